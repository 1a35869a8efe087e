#include "app/app.h"

#include <boost/json.hpp>

#include "practice/atomic.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/platform.h"
#include "server/http_server.h"

namespace fs = std::filesystem;

namespace ov {

std::atomic<bool> desktopWindowReady{false};

void WakeSignal::notify() {
  {
    std::lock_guard l(mu_);
    if (closed_ || pending_) return;
    pending_ = true;
  }
  cv_.notify_one();
}

bool WakeSignal::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock l(mu_);
  cv_.wait_until(l, deadline, [&] { return pending_ || closed_; });
  if (closed_ || !pending_) return false;
  pending_ = false;
  return true;
}

void WakeSignal::close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool WakeSignal::closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

bool WakeSignal::pending() const {
  std::lock_guard l(mu_);
  return pending_;
}

App::App() = default;
App::~App() = default;

void App::requestDocumentBackup() { backupWake.notify(); }

Status App::saveConfig() {
  boost::json::object obj;
  auto current = readWholeFile(configFile);
  if (current) {
    auto v = parseJSON(*current);
    if (!v) return fail(v.error());
    if (!v->is_object()) return fail("JSON non valido: le impostazioni non sono un oggetto");
    obj = std::move(v->get_object());
    if (auto s = backupConfiguration(configFile, *current); !s) return s;
  } else if (!current.error().is(errFileNotFound)) {
    return fail(current.error());
  }
  // Keys of our own replace those on disk; a field left out because it is empty or false
  // also removes its key, so that a cleared value stays cleared after a restart.
  auto own = settingsObject(cfg);
  for (const char* k : {"shared_archive", "backup_dir"}) {
    if (!own.contains(k)) obj.erase(k);
  }
  for (auto& kv : own) obj[kv.key()] = kv.value();
  return atomicWrite(configFile, configText(obj));
}

Result<std::unique_ptr<App>> createAppIn(const fs::path& root) {
  auto a = std::make_unique<App>();
  a->root = root;
  a->configFile = root / "config.json";
  a->jobsFile = root / "archive.json";
  a->certDir = root / "certs";
  if (auto s = platform::makeOwnerDirs(root); !s) return fail(s.error());

  bool fresh = false;
  auto bytes = readWholeFile(a->configFile);
  if (!bytes) {
    if (!bytes.error().is(errFileNotFound)) return fail(bytes.error());
    fresh = true;
  } else {
    auto s = parseSettings(*bytes);
    if (!s) return fail(s.error());
    a->cfg = std::move(*s);
  }
  if (a->cfg.AdminKey.empty() || a->cfg.CaptureKey.empty()) {
    if (!fresh) return fail("Configurazione esistente incompleta: chiavi conservate, ripristino necessario");
    a->cfg.AdminKey = randomToken(32);
    a->cfg.CaptureKey = randomToken(32);
    a->cfg.ID = randomToken(8);
  }
  if (a->cfg.ExportDir.empty()) a->cfg.ExportDir = pathText(defaultExport());
  if (fresh) {
    if (auto s = a->saveConfig(); !s) return fail(s.error());
  }
  auto archive = loadArchiveWithBackup(a->jobsFile);
  if (!archive) return fail(archive.error());
  a->jobs = std::move(archive->jobs);
  a->archiveRecovery = archive->fromPrevious;
  (void)cleanupAtomicTemps(root, a->clock->now());
  return a;
}

Result<std::unique_ptr<App>> createApp() { return createAppIn(appRoot()); }

}  // namespace ov

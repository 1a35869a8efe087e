#include "app/app.h"

#include <boost/json.hpp>

#include <thread>

#include "app/run.h"
#include "app/selftest.h"
#include "capture/single_save.h"
#include "practice/atomic.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/platform.h"
#include "server/http_server.h"

namespace fs = std::filesystem;

namespace ov {

App::App(const fs::path& root, platform::FileSystem& files)
    : store(root, clock, backupWake, files),
      folderMove(store, files),
      backups(store, workMu, backupWake, files),
      practices(store, backupWake, files),
      pairing(root / "certs", clock),
      updates(root, store),
      api(server::Services{store, practices, backups, folderMonitor, office, codes, pairing, workMu, clock,
                           [this](JsonWriter& j) {
                             DiagnosticSnapshot d = diagnosticSnapshot();
                             auto selftest = candidateChecks();
                             auto integrity = backups.inspectArchive();
                             auto backup = backups.backupDiagnostic();
                             writeDiagnostics(j, d, integrity, backup, selftest);
                           },
                           updates, updateMu, publishMu,
                           [](std::chrono::milliseconds delay, std::unique_lock<SharedMutex> gate) {
                             scheduleUpdateRestart(delay, std::move(gate));
                           },
                           folderMove}) {}

App::~App() = default;

Result<std::unique_ptr<App>> createAppIn(const fs::path& root, platform::FileSystem& files) {
  auto a = std::make_unique<App>(root, files);
  if (auto s = a->store.open(); !s) return fail(s.error());
  a->pairing.captureKey = a->store.captureKey();
  // A calm first start: the default documents folder exists before the first request.
  if (auto s = prepareDefaultExport(a->store.exportDirectory()); !s) {
    logLine(cat("Cartella documenti predefinita non preparata: ", s.error().message()));
  }
  // A move of the documents that a crash or a closing cut short is resumed (or finished).
  if (a->folderMove.resume()) logLine("Spostamento documenti interrotto: ripreso all'avvio");
  (void)cleanupAtomicTemps(root, a->clock.now());
  // The folders beyond the data folder may lie on a slow share: swept aside, so that
  // start-up never waits on them.
  std::thread([root, docs = a->store.exportDirectory(), now = a->clock.now()] { sweepTemporaryFiles(root, docs, now); })
      .detach();
  return a;
}

Result<std::unique_ptr<App>> createApp() { return createAppIn(appRoot()); }

}  // namespace ov

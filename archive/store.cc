// The archive store: loading the settings and the archive, saving them, and the archive
// transaction of the shared archive.
#include "archive/store.h"

#include <boost/json.hpp>

#include <system_error>

#include "common/json.h"
#include "common/text.h"
#include "platform/platform.h"
#include "practice/atomic.h"
#include "practice/documents_folder.h"

namespace fs = std::filesystem;

namespace ov {

namespace {

constexpr std::string_view kReconnect = "riconnetti la rete e riprova";
constexpr std::string_view kRetry = "riprova";
constexpr std::string_view kUnreadable = "archivio non leggibile; verifica la connessione o il ripristino";
constexpr std::string_view kNotJoined = "attiva l\u2019archivio unico su questa postazione prima di salvare";

constexpr auto kWriteLockWait = std::chrono::seconds(5);
constexpr auto kReadLockWait = std::chrono::seconds(1);

}  // namespace

ArchiveStore::ArchiveStore(fs::path root, const Clock& clock, WakeSignal& backupWake, platform::FileSystem& files)
    : root(std::move(root)),
      configFile(this->root / "config.json"),
      jobsFile(this->root / "archive.json"),
      clock(clock),
      files(files),
      backupWake_(backupWake) {}

std::string ArchiveStore::exportDirectory() {
  MutexLock l(mu);
  return cfg.ExportDir;
}

Status ArchiveStore::open() {
  if (auto s = platform::makeOwnerDirs(root); !s) return fail(s.error());

  bool fresh = false;
  auto bytes = readWholeFile(configFile);
  if (!bytes) {
    if (!bytes.error().is(errFileNotFound)) return fail(bytes.error());
    fresh = true;
  } else {
    auto s = parseSettings(*bytes);
    if (!s) return fail(s.error());
    cfg = std::move(*s);
  }
  if (cfg.AdminKey.empty() || cfg.CaptureKey.empty()) {
    if (!fresh) return fail("Configurazione esistente incompleta: chiavi conservate, ripristino necessario");
    cfg.AdminKey = randomToken(32);
    cfg.CaptureKey = randomToken(32);
    cfg.ID = randomToken(8);
  }
  if (cfg.ExportDir.empty()) cfg.ExportDir = pathText(defaultExport());
  if (fresh) {
    if (auto s = saveConfig(); !s) return fail(s.error());
  }
  auto archive = loadArchiveWithBackup(jobsFile);
  if (!archive) return fail(archive.error());
  jobs = std::move(archive->jobs);
  archiveRecovery = archive->fromPrevious;
  return ok();
}

Status ArchiveStore::saveConfig() {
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

fs::path ArchiveStore::sharedPathLocked() const {
  return pathFrom(cfg.ExportDir) / kSharedArchiveFolder / "archive.json";
}

Result<ArchiveRelease> ArchiveStore::sharedTransactionLocked(bool write) {
  const std::string& dir = cfg.ExportDir;
  if (dir.empty() || (!cfg.SharedArchive && !write)) return ArchiveRelease();
  if (!cfg.SharedArchive) {
    if (auto s = ensureCaptureExport(dir); !s) return fail(archiveUnavailable(s.error().message()));
  }
  fs::path docs = pathFrom(dir);
  std::error_code ec;
  if (!fs::is_directory(fs::status(docs, ec)) || ec) return fail(archiveUnavailable(kReconnect));

  auto lock = waitArchiveLock(docs / kArchiveLockName, write ? kWriteLockWait : kReadLockWait);
  if (!lock) {
    // A disk that is full, failing or read-only says so, rather than "try again".
    std::string_view fault = storageFaultText(lock.error());
    return fail(archiveUnavailable(fault.empty() ? kRetry : fault));
  }
  ArchiveRelease release(std::move(*lock));

  fs::path folder = docs / kSharedArchiveFolder;
  if (cfg.SharedArchive) {
    auto st = fs::symlink_status(folder, ec);
    if (ec || !fs::is_directory(st) || fs::is_symlink(st)) return fail(archiveUnavailable(kReconnect));
    auto list = readSharedJobs(sharedPathLocked());
    if (!list) return fail(archiveUnavailable(kUnreadable));
    jobs = std::move(*list);
    return release;
  }
  // Not joined: another PC that made this folder a shared archive owns its practices.
  (void)fs::symlink_status(folder, ec);
  if (!ec) return fail(archiveUnavailable(kNotJoined));
  if (ec != std::errc::no_such_file_or_directory) return fail(fileError("stat", folder, ec));
  return release;
}

Status ArchiveStore::refreshShared() {
  MutexLock l(mu);
  if (!cfg.SharedArchive) return ok();
  auto tx = sharedTransactionLocked(false);
  if (!tx) return fail(tx.error());
  tx->release();
  return ok();
}

bool ArchiveStore::sharedEnabled() {
  MutexLock l(mu);
  return cfg.SharedArchive;
}

std::pair<bool, std::string> ArchiveStore::sharedSettings() {
  MutexLock l(mu);
  return {cfg.SharedArchive, cfg.BackupDir};
}

Status ArchiveStore::saveJobs() {
  if (archiveRecovery) return fail("Archivio in recupero: ripristino da verificare prima di salvare");
  if (!cfg.SharedArchive) return writeArchiveWithBackup(files, jobsFile, jobs);
  fs::path path = sharedPathLocked();
  // The shared file must still be present and sound just before it is replaced.
  if (auto current = readSharedJobs(path); !current) return fail(current.error());
  return writeSharedArchive(files, path, jobs);
}

}  // namespace ov

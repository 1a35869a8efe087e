// The backup service: snapshot backups of the documents and the archive into the backup
// folder, the background worker that runs them, restore into a new folder, and the archive
// inspection of the diagnostics. Built by App with the archive store it copies from, the
// update gate its worker tries, and the wake signal that practice changes send.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>
#include <mutex>
#include <shared_mutex>

#include "archive/store.h"
#include "backup/backup_types.h"
#include "common/error.h"
#include "common/thread_annotations.h"
#include "common/time.h"
#include "common/wake_signal.h"
#include "platform/file_system.h"

namespace ov {

class BackupService {
 public:
  // Backup objects, manifests and restores are written through `files`.
  BackupService(ArchiveStore& store, SharedMutex& workGate, WakeSignal& wake, platform::FileSystem& files);
  BackupService(const BackupService&) = delete;
  BackupService& operator=(const BackupService&) = delete;

  Mutex backupMu ACQUIRED_BEFORE(store.mutex());  // one snapshot backup or restore at a time
  Mutex backupStatusMu;                           // inner; guards backupStatus
  localBackupStatus backupStatus GUARDED_BY(backupStatusMu);

  // The backup folder, from the settings of the store the caller holds (`held`).
  Result<std::filesystem::path> documentBackupPath(const ArchiveStore::Transaction& held) const;
  // One backup run; takes backupMu, and holds the store while it reads and publishes.
  BackupOutcome snapshotBackup() EXCLUDES(backupMu, store.mutex());
  // The background task of the backup runs, until `stop` is closed.
  void runBackupWorker(WakeSignal& stop);
  // Asks the worker for a run, without waiting.
  void requestDocumentBackup() { wake.notify(); }
  // Asks the worker for a run at once ("Esegui backup ora"), without the delay that groups
  // the wake-ups of practice changes; false when a run is already under way.
  bool requestBackupNow() {
    if (running.load()) return false;
    runNow = true;
    wake.notify();
    return true;
  }

  // What the settings view shows of the runs, read without any lock: whether a run is under
  // way, its documents taken so far of those it found, and the practices of the last run's
  // archive.
  std::atomic<bool> runNow{false};
  std::atomic<bool> running{false};
  std::atomic<int> progressDone{0};
  std::atomic<int> progressTotal{0};
  std::atomic<int> runPractices{0};
  // The error of the last run that did not complete (its system text), for the diagnostics
  // and the log; empty after a complete run.
  std::string lastRunError GUARDED_BY(backupStatusMu);
  // The folder the last restore copy went to, which "Apri cartella" opens; empty before.
  std::string lastRestoreDir GUARDED_BY(backupStatusMu);
  // The status of the last run, for the diagnostics reply.
  localBackupStatus backupDiagnostic() EXCLUDES(backupStatusMu);
  // Restores the newest snapshot into a new folder of the data folder and returns its
  // path. The caller holds the update gate's shared side.
  Result<std::filesystem::path> restoreLocalBackup() EXCLUDES(backupMu, store.mutex());
  // Whether the newest 500 practices still have sound documents; reads only.
  archiveIntegrity inspectArchive() EXCLUDES(store.mutex());

  // The names (as documentKey) that single-document receipts reserve, for the settings
  // `cfg` of the data folder `root`; given by the caller, which knows the receipts. An
  // error stops the listing or the removal.
  using ReservedNames =
      std::function<Result<std::set<std::string>>(const Settings& cfg, const std::filesystem::path& root)>;
  // The leftovers of the documents folder (integrity.cc): its documents that no practice
  // names and no receipt reserves, by name, at most kLeftoversListed of them (`truncated`
  // tells there were more). Holds the store and the shared archive's transaction while it
  // reads. Errors: the transaction's, the receipts', "Cartella documenti non raggiungibile".
  static constexpr std::size_t kLeftoversListed = 500;
  Result<std::vector<leftoverDocument>> listLeftovers(const ReservedNames& reserved, bool* truncated)
      EXCLUDES(store.mutex());
  // Removes each of `names` that is, at this moment, still a leftover: a name of a photo or
  // a signature (nothing else: no folder, no separator), not named by a practice nor
  // reserved, a regular file (not a link) directly in the documents folder. Each removal
  // goes through `files`. Holds the store and the shared archive's write transaction, so no
  // practice can take one of the names meanwhile. Refused whole while the archive is in
  // recovery ("Archivio in recupero: rimozione bloccata").
  Result<leftoverRemoval> removeLeftovers(const std::vector<std::string>& names, const ReservedNames& reserved)
      EXCLUDES(store.mutex());

  ArchiveStore& store;
  SharedMutex& workGate;  // the update gate; only ever tried
  WakeSignal& wake;             // the worker's wake-up
  platform::FileSystem& files;
};

}  // namespace ov

// The backup service: snapshot backups of the documents and the archive into the backup
// folder, the background worker that runs them, restore into a new folder, and the archive
// inspection of the diagnostics. Built by App with the archive store it copies from, the
// update gate its worker tries, and the wake signal that practice changes send.
#pragma once

#include <filesystem>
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
  // The status of the last run, for the diagnostics reply.
  localBackupStatus backupDiagnostic() EXCLUDES(backupStatusMu);
  // Restores the newest snapshot into a new folder of the data folder and returns its
  // path. The caller holds the update gate's shared side.
  Result<std::filesystem::path> restoreLocalBackup() EXCLUDES(backupMu, store.mutex());
  // Whether the newest 500 practices still have sound documents; reads only.
  archiveIntegrity inspectArchive() EXCLUDES(store.mutex());

  ArchiveStore& store;
  SharedMutex& workGate;  // the update gate; only ever tried
  WakeSignal& wake;             // the worker's wake-up
  platform::FileSystem& files;
};

}  // namespace ov

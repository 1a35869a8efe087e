// The archive store: the settings, the practice list and the recovery flag under one lock
// (mu), and the archive's place: archive.json in the data folder, or the shared archive of
// the documents folder once this PC has joined it. Built by App, which hands it to the
// services that read or change practices.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_cache.h"
#include "archive/shared_archive.h"
#include "common/error.h"
#include "common/thread_annotations.h"
#include "common/time.h"
#include "common/wake_signal.h"
#include "platform/file_system.h"
#include "practice/job.h"
#include "practice/settings.h"

namespace ov {

class ArchiveStore {
 public:
  // `root` is the data folder; `backupWake` is signalled after the archive has changed;
  // the archive file is written through `files`.
  ArchiveStore(std::filesystem::path root, const Clock& clock, WakeSignal& backupWake, platform::FileSystem& files);
  ArchiveStore(const ArchiveStore&) = delete;
  ArchiveStore& operator=(const ArchiveStore&) = delete;

  // Reads config.json (a first start writes one with fresh keys) and the archive file with
  // its previous copy. Errors: those of the files, and "Configurazione esistente
  // incompleta: chiavi conservate, ripristino necessario" when a kept file lacks a key.
  // Runs before the store is shared with any other thread, so it touches the fields
  // without mu.
  Status open() NO_THREAD_SAFETY_ANALYSIS;

  Mutex mu;                                    // guards cfg, jobs, archiveRecovery, cache_
  Settings cfg GUARDED_BY(mu);
  std::vector<Job> jobs GUARDED_BY(mu);
  bool archiveRecovery GUARDED_BY(mu) = false;
  // The keys in cfg: set by open and never changed afterwards, so read without mu.
  const std::string& adminKey() const NO_THREAD_SAFETY_ANALYSIS { return cfg.AdminKey; }
  const std::string& captureKey() const NO_THREAD_SAFETY_ANALYSIS { return cfg.CaptureKey; }

  const std::filesystem::path root;        // the data folder
  const std::filesystem::path configFile;  // root / "config.json"
  const std::filesystem::path jobsFile;    // root / "archive.json"
  const Clock& clock;
  platform::FileSystem& files;  // the file system the archive file is written through

  // Settings.ExportDir, read with mu held (mu must not be held by the caller).
  std::string exportDirectory() EXCLUDES(mu);
  // Persists cfg; the caller holds mu (except open, before any request).
  Status saveConfig() REQUIRES(mu);
  // Writes jobs to wherever the archive lives; the caller holds mu, and with the shared
  // archive on also a transaction with write intent. A file that is provably the one this
  // store wrote or read last is neither read nor parsed again, and becomes the previous
  // copy by a hard link (a copy where the file system has no links); any other file is
  // read, proved sound and copied, as a file changed by hand or by another PC must be.
  Status saveJobs() REQUIRES(mu);
  // The path of the shared archive file in the documents folder; the caller holds mu.
  std::filesystem::path sharedPathLocked() const REQUIRES(mu);
  // Opens an archive transaction (write: true for changes). The caller holds mu until it
  // has released the result. With the shared archive on, jobs then holds the fresh list.
  Result<ArchiveRelease> sharedTransactionLocked(bool write) REQUIRES(mu);
  // Reloads jobs from the shared archive when it is on; takes mu itself.
  Status refreshShared() EXCLUDES(mu);
  // cfg.SharedArchive, and with it cfg.BackupDir, read under mu.
  bool sharedEnabled() EXCLUDES(mu);
  std::pair<bool, std::string> sharedSettings() EXCLUDES(mu);
  // Joins the shared archive of the documents folder (archive/migration.cc): the number
  // of practices in it afterwards. Takes mu for the whole operation.
  Result<int> enableSharedArchive() EXCLUDES(mu);

 private:
  // Saves jobs to the archive file at `path` (the shared archive's when `shared`).
  Status saveArchiveFile(const std::filesystem::path& path, bool shared) REQUIRES(mu);

  WakeSignal& backupWake_;
  ArchiveFileCache cache_ GUARDED_BY(mu);  // the archive file written or read last
};

}  // namespace ov

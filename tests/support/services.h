// The storage services of one data folder, built directly as App builds them but without
// the server, the listeners or the embedded web assets: the archive store, the backup
// service with its update gate and wake signal, the practice service and the folder probe.
// For the archive, capture, backup and storage tests, which test these services and not the
// program around them.
#pragma once

#include <filesystem>
#include <memory>

#include "archive/store.h"
#include "backup/service.h"
#include "capture/practice_service.h"
#include "common/error.h"
#include "common/thread_annotations.h"
#include "common/time.h"
#include "common/wake_signal.h"
#include "platform/file_system.h"
#include "practice/documents_folder.h"

namespace ov::test {

struct Services {
  // The services of the data folder `root`, writing through `files` (a test's faulty one,
  // or the system's); nothing is read until openServices opens the store.
  explicit Services(const std::filesystem::path& root, platform::FileSystem& files = platform::systemFileSystem())
      : store(root, clock, backupWake, files),
        backups(store, workMu, backupWake, files),
        practices(store, backupWake, files) {}
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  AppClock clock;          // the system clock unless a test sets another
  SharedMutex workMu;      // the update gate the backup worker tries
  WakeSignal backupWake;   // wakes the backup worker
  ArchiveStore store;
  BackupService backups;
  PracticeService practices;
  FolderMonitor folderMonitor;
};

// Builds the services of `root` and opens them as the program's start does: the store
// opened (a first start writes config.json), and day-old temporaries of the data folder,
// its receipts and the documents folder swept (here before returning).
Result<std::unique_ptr<Services>> openServices(const std::filesystem::path& root,
                                               platform::FileSystem& files = platform::systemFileSystem());

}  // namespace ov::test

// The application object: it builds the program's services, owns them for the life of the
// process, and hands each the collaborators it uses.
//
// Lock order, outermost first (a lock may be taken while holding only those above it):
//   App::updateMu              one update installation at a time
//   App::workMu                the update gate; try_lock_shared / try_lock only, never waited for
//   App::publishMu or BackupService::backupMu   an update publication, or a backup run or restore
//   ArchiveStore's lock        settings, practice list, recovery flag: held only by an
//                              ArchiveStore::Transaction (or by the store's own readers)
//   the cross-PC archive lock file in the documents folder (Transaction::openArchive)
// The store stays held while an archive change waits for that lock file and while
// documents are written to a possibly slow share. The inner locks are taken alone and never
// nest: BackupService::backupStatusMu, the update progress, FolderMonitor (folder probe),
// OfficeState (tablet table), practiceRegistry (practice codes), the desktop-window record.
// PracticeService::commitMu_ (the line of creations waiting for a shared save) is taken
// alone or inside the store's lock, never around another lock.
// The locks declare this order where both are in view (ACQUIRED_BEFORE / ACQUIRED_AFTER) and
// their guarded fields (GUARDED_BY); clang checks both (scripts/check-thread-safety.sh).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/folder_move.h"
#include "archive/store.h"
#include "backup/service.h"
#include "capture/practice_codes.h"
#include "capture/practice_service.h"
#include "common/error.h"
#include "common/program.h"
#include "common/thread_annotations.h"
#include "common/time.h"
#include "common/wake_signal.h"
#include "lan/office.h"
#include "lan/pairing.h"
#include "platform/file_system.h"
#include "practice/documents_folder.h"
#include "server/handlers.h"
#include "update/service.h"

namespace ov {

namespace server {
class HttpServer;
}  // namespace server

struct AssetFile;      // common/assets.h
struct checkResult;    // app/selftest.h
struct DiagnosticSnapshot;  // app/selftest.h

class App {
 public:
  // The services of the data folder `root`; nothing is read until createAppIn opens them.
  // The storage services write through `files`: the system's, or a test's.
  explicit App(const std::filesystem::path& root, platform::FileSystem& files = platform::systemFileSystem());
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The clock every time rule reads; the system clock unless a test sets another.
  AppClock clock;

  Mutex updateMu ACQUIRED_BEFORE(workMu);  // one update installation at a time
  SharedMutex workMu;                      // the update gate; try_lock_shared / try_lock only
  // One update-package publication at a time.
  Mutex publishMu ACQUIRED_AFTER(workMu) ACQUIRED_BEFORE(store.mutex());
  WakeSignal backupWake;     // wakes the backup worker

  // The services, in the order they are built (each only uses those above it).
  ArchiveStore store;           // settings, practice list, recovery flag (its Transaction)
  FolderMove folderMove;        // moving the documents to another folder, with its journal
  BackupService backups;        // snapshot backups, their worker, restore
  PracticeService practices;    // practice creation, queries, removal, single saves
  FolderMonitor folderMonitor;  // the documents-folder probe, with its own lock
  OfficeState office;           // the tablet heartbeats, with its own lock
  practiceRegistry codes;       // the pending hand-off codes, with their own lock
  PairingService pairing;       // LAN address, certificates, pairing link
  UpdateService updates;        // office updates folder, online feed, installation

  // Written during start-up before serving begins, only read afterwards.
  std::unique_ptr<server::HttpServer> desktopServer;
  std::unique_ptr<server::HttpServer> tabletServer;

  // The request handlers of both listeners, over the services above.
  server::Handlers api;

  // Stops both HTTP servers, letting running requests finish within 15 seconds.
  void shutdownServers();

  // The self-test (app/selftest.cc): its five lines over the embedded asset set or a
  // given one, the start-up run that logs them, and the diagnostics snapshot.
  std::vector<checkResult> candidateChecks();
  std::vector<checkResult> candidateChecks(std::span<const AssetFile> assets);
  void startupChecks();
  DiagnosticSnapshot diagnosticSnapshot();
};

// Builds the App from the data folder (appRoot).
Result<std::unique_ptr<App>> createApp();
// The same on a given data folder.
Result<std::unique_ptr<App>> createAppIn(const std::filesystem::path& root,
                                         platform::FileSystem& files = platform::systemFileSystem());

}  // namespace ov

// The application object: every piece of state of the running program, and the locks that
// guard it. Lock order, outermost first: updateMu, workMu, publishMu or backupMu, mu, then
// the cross-PC archive lock file. The inner locks (backup status, update progress, folder
// probe, tablet table, practice codes, desktop-window record) are taken alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "practice/settings.h"
#include "practice/job.h"
#include "backup/backup_types.h"
#include "practice/documents_folder.h"
#include "common/error.h"
#include "common/time.h"
#include "lan/office.h"
#include "capture/practice_codes.h"
#include "platform/file_system.h"

namespace ov {

namespace server {
class HttpServer;
class Request;
class Response;
}  // namespace server

class ArchiveRelease;  // archive/shared_archive.h
struct AssetFile;      // common/assets.h
struct checkResult;    // app/selftest.h
struct DiagnosticSnapshot;  // app/selftest.h

// The recent-practices list of App::listJobs.
struct JobListing {
  std::vector<Job> jobs;  // newest first, at most 250
  std::size_t total = 0;  // every practice in the archive
  std::size_t today = 0;  // practices created on the current local date
};

inline constexpr std::string_view kVersion = "0.9.13";
inline constexpr std::string_view kAppID = "orvanta-original-lan-v080";
inline constexpr int kDesktopPort = 18885;
inline constexpr int kTabletPort = 18886;

// A queue with room for one signal and no values; a second signal while one waits is
// dropped. Closing it wakes every waiter for good.
class WakeSignal {
 public:
  // Puts one signal without waiting; does nothing when one is already queued.
  void notify();
  // Waits until a signal arrives (true, the signal is taken), the deadline passes (false)
  // or the queue is closed (false).
  bool waitUntil(std::chrono::steady_clock::time_point deadline);
  void close();
  bool closed() const;
  bool pending() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // guarded by mu_
  bool closed_ = false;   // guarded by mu_
};

// Set once, when the desktop window has been found; read by the health reply.
extern std::atomic<bool> desktopWindowReady;

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  std::mutex mu;                  // guards cfg, jobs, archiveRecovery
  std::mutex updateMu;            // one update installation at a time
  std::mutex backupMu;            // one snapshot backup or restore at a time
  std::mutex backupStatusMu;      // inner; guards backupStatus
  localBackupStatus backupStatus; // guarded by backupStatusMu
  WakeSignal backupWake;          // wakes the backup worker
  std::mutex publishMu;           // one update-package publication at a time
  std::shared_mutex workMu;       // the update gate; try_lock_shared / try_lock only

  bool archiveRecovery = false;   // guarded by mu
  Settings cfg;                   // guarded by mu
  std::vector<Job> jobs;          // guarded by mu
  FolderMonitor folderMonitor;    // inner; the documents-folder probe, with its own lock
  OfficeState office;             // inner lock of its own: the tablet heartbeats
  practiceRegistry practices;     // inner lock of its own: the pending hand-off codes

  // Written during start-up before serving begins, only read afterwards.
  std::filesystem::path root;
  std::filesystem::path configFile;
  std::filesystem::path jobsFile;
  std::filesystem::path certDir;
  std::string tabletIP;
  std::unique_ptr<server::HttpServer> desktopServer;
  std::unique_ptr<server::HttpServer> tabletServer;

  // The clock every time rule reads; the system clock unless a test sets another.
  const Clock* clock = &SystemClock::instance();
  // The file system the storage code writes through: documents, receipts, the archive file,
  // backup objects and manifests, restores. The system's unless a test sets another before
  // serving begins.
  platform::FileSystem* files = &platform::systemFileSystem();

  // The request handlers (server/): the application handler of both listeners, the
  // tablet gate in front of it on the LAN listener, and the API router's dispatcher.
  void ServeHTTP(server::Response& w, server::Request& r);
  void serveTablet(server::Response& w, server::Request& r);
  void handleAPI(server::Response& w, server::Request& r);

  // Keys and the origin test of the API (server/auth.cc). The keys are read without mu:
  // they never change after createApp.
  bool authorized(const server::Request& r, bool adminOnly) const;
  bool authenticated(server::Response& w, const server::Request& r, bool adminOnly) const;
  bool originValid(server::Response& w, const server::Request& r) const;
  // Route handlers of the route table (server/api.cc; the others are in server/routes.h).
  // Each runs once its row's key, place and work checks have passed.
  void handleSession(server::Response& w, server::Request& r);
  void handlePairing(server::Response& w, server::Request& r);
  // The practice routes (server/jobs_routes.cc).
  void handleListJobs(server::Response& w, server::Request& r);
  void handleCreateJob(server::Response& w, server::Request& r);
  void handleOpenFolder(server::Response& w, server::Request& r);
  // Settings, restore copy and diagnostics (server/maintenance.cc).
  void handleConfig(server::Response& w, server::Request& r);
  void handleRestoreLocal(server::Response& w, server::Request& r);
  void handleDiagnostics(server::Response& w, server::Request& r);
  // Photo analysis and the PC editor's save (server/editor_routes.cc).
  void handleAnalyze(server::Response& w, server::Request& r);
  void handleEditorSave(server::Response& w, server::Request& r);

  // Settings.ExportDir, read with mu held (mu must not be held by the caller).
  std::string exportDirectory() {
    std::lock_guard l(mu);
    return cfg.ExportDir;
  }

  // Persists cfg; the caller holds mu (except createApp, before any request).
  Status saveConfig();
  // Writes jobs to wherever the archive lives; the caller holds mu, and with the shared
  // archive on also a transaction with write intent (archive/shared_archive.cc).
  Status saveJobs();

  // The shared archive (archive/shared_archive.cc). The path of the shared archive file
  // in the documents folder; the caller holds mu.
  std::filesystem::path sharedPathLocked() const;
  // Opens an archive transaction (write: true for changes). The caller holds mu until it
  // has released the result. With the shared archive on, jobs then holds the fresh list.
  Result<ArchiveRelease> sharedTransactionLocked(bool write);
  // Reloads jobs from the shared archive when it is on; takes mu itself.
  Status refreshShared();
  // cfg.SharedArchive, and with it cfg.BackupDir, read under mu.
  bool sharedEnabled();
  std::pair<bool, std::string> sharedSettings();
  // Asks the backup worker for a run, without waiting.
  void requestDocumentBackup();

  // Snapshot backups and restore (backup/). The backup folder; the caller holds mu.
  Result<std::filesystem::path> documentBackupPathLocked() const;
  // One backup run; takes backupMu, and mu while it reads and publishes.
  BackupOutcome snapshotBackup();
  // The background task of the backup runs, until `stop` is closed.
  void runBackupWorker(WakeSignal& stop);
  // The status of the last run, for the diagnostics reply.
  localBackupStatus backupDiagnostic();
  // Restores the newest snapshot into a new folder of the data folder and returns its
  // path. The caller holds the update gate's shared side.
  Result<std::filesystem::path> restoreLocalBackup();
  // Whether the newest 500 practices still have sound documents; reads only.
  archiveIntegrity inspectArchive();

  // Practices (capture/practices.cc, capture/job_queries.cc). makeJob turns a posted photo
  // and signature into two documents and one practice, or returns the practice an earlier
  // request with the same client request identifier created. Each takes mu itself.
  Result<Job> makeJob(const boost::json::object& body);
  JobListing listJobs();
  std::optional<Job> getJob(std::string_view id);
  Result<std::vector<Job>> dailyHistory(std::string_view date);
  Status deleteJob(std::string_view id);
  // One lone document ("FOTO" or "FIRMA") saved under a receipt for the client request
  // identifier `id`, so that a repeat returns the same file (capture/single_save.cc).
  // Returns the file name. The caller holds mu and an archive transaction with write
  // intent, has refused the recovery state and has checked the documents folder.
  Result<std::string> saveSingleWithReceiptLocked(std::string_view id, const std::string& name,
                                                  const std::string& surname, std::string_view kind,
                                                  std::string_view bytes);
  // Stops both HTTP servers, letting running requests finish within 15 seconds.
  void shutdownServers();

  // Joins the shared archive of the documents folder (archive/migration.cc): the number
  // of practices in it afterwards. Takes mu for the whole operation.
  Result<int> enableSharedArchive();

  // The self-test (app/selftest.cc): its five lines over the embedded asset set or a
  // given one, the start-up run that logs them, and the diagnostics snapshot.
  std::vector<checkResult> candidateChecks();
  std::vector<checkResult> candidateChecks(std::span<const AssetFile> assets);
  void startupChecks();
  DiagnosticSnapshot diagnosticSnapshot();

  // The office updates folder beside the documents folder (update/locations.cc).
  std::filesystem::path updatesDir();
};

// Builds the App from the data folder (appRoot).
Result<std::unique_ptr<App>> createApp();
// The same on a given data folder.
Result<std::unique_ptr<App>> createAppIn(const std::filesystem::path& root);

}  // namespace ov

// The request handlers over the application's services: what the API reaches, and the
// handlers of both listeners. app/ builds the services and fills in Services; nothing here
// sees the application object itself.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "archive/store.h"
#include "backup/service.h"
#include "capture/practice_codes.h"
#include "capture/practice_service.h"
#include "common/json.h"
#include "common/thread_annotations.h"
#include "common/time.h"
#include "lan/office.h"
#include "lan/pairing.h"
#include "practice/documents_folder.h"
#include "update/service.h"

namespace ov::server {

class Request;
class Response;

// The services the API reaches, each built and owned by the application.
struct Services {
  ArchiveStore& store;
  PracticeService& practices;
  BackupService& backups;
  FolderMonitor& folderMonitor;
  OfficeState& office;
  practiceRegistry& codes;
  PairingService& pairing;
  SharedMutex& workMu;  // the update gate; only ever tried
  const Clock& clock;
  // Writes the diagnostics reply's body: the snapshot of the program, the self-test, the
  // archive inspection and the backup status.
  std::function<void(JsonWriter&)> diagnostics;
  UpdateService& updates;
  Mutex& updateMu;   // one update installation at a time; only ever tried
  Mutex& publishMu;  // one publication into the office updates folder at a time
  // Ends the process `delay` after an installation has started its updater (the delayed
  // exit of the start-up code); `gate`, the update gate's write side, is held until then.
  std::function<void(std::chrono::milliseconds delay, std::unique_lock<SharedMutex> gate)> scheduleRestart;
};

// The handlers reach the services as the fields of Services they inherit.
class Handlers : public Services {
 public:
  explicit Handlers(const Services& s) : Services(s) {}
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;

  // The application handler of both listeners, the tablet gate in front of it on the LAN
  // listener (server/front.cc), and the API router's dispatcher (server/api.cc).
  void ServeHTTP(Response& w, Request& r);
  void serveTablet(Response& w, Request& r);
  void handleAPI(Response& w, Request& r);

  // Keys and the origin test of the API (server/auth.cc). The keys are read without
  // the store's lock: they never change once the store has been opened.
  bool authorized(const Request& r, bool adminOnly) const;
  bool authenticated(Response& w, const Request& r, bool adminOnly) const;
  bool originValid(Response& w, const Request& r) const;
  // Route handlers of the route table (server/api.cc; the others are in server/routes.h).
  // Each runs once its row's key, place and work checks have passed.
  void handleSession(Response& w, Request& r);
  void handlePairing(Response& w, Request& r);
  // The practice routes (server/jobs_routes.cc).
  void handleListJobs(Response& w, Request& r);
  void handleCreateJob(Response& w, Request& r);
  void handleOpenFolder(Response& w, Request& r);
  // Settings, restore copy and diagnostics (server/maintenance.cc).
  void handleConfig(Response& w, Request& r);
  void handleRestoreLocal(Response& w, Request& r);
  void handleDiagnostics(Response& w, Request& r);
  // Photo analysis and the PC editor's save (server/editor_routes.cc).
  void handleAnalyze(Response& w, Request& r);
  void handleEditorSave(Response& w, Request& r);
};

}  // namespace ov::server

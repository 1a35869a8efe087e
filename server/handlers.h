// The request handlers over the application's services: what the API reaches, and the
// handlers of both listeners. app/ builds the services and fills in Services; nothing here
// sees the application object itself.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "archive/folder_move.h"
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
  // The move of the documents to another folder (settings view).
  FolderMove& folderMove;
};

// The handlers reach the services as the fields of Services they inherit.
class Handlers : public Services {
 public:
  explicit Handlers(const Services& s) : Services(s) {}
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;

  // The application handler of both listeners, the tablet gate in front of it on the LAN
  // listener (server/front.cc), and the API router's dispatcher (server/api.cc). Each takes
  // the request and its reply in the server's order, as every route does (server/routes.h),
  // so that a test calls them with a request it built (Request::make) and a reply without
  // a connection.
  void ServeHTTP(Request& r, Response& w);
  void serveTablet(Request& r, Response& w);
  void handleAPI(Request& r, Response& w);

  // Keys and the origin test of the API (server/auth.cc). The keys are read without
  // the store's lock: they never change once the store has been opened.
  bool authorized(const Request& r, bool adminOnly) const;
  bool authenticated(const Request& r, Response& w, bool adminOnly) const;
  bool originValid(const Request& r, Response& w) const;
};

}  // namespace ov::server

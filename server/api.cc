#include "server/api.h"

#include <shared_mutex>
#include <vector>

#include "app/app.h"
#include "server/auth.h"
#include "server/front.h"
#include "server/http_server.h"

namespace ov::server {

namespace {

using R = Role;
using P = Place;
using W = Work;
using O = Owner;

// One row per route, in the order of the API's documentation.
const Route kRoutes[] = {
    {"GET", "/api/health", R::none, P::bothListeners, W::none, O::front, nullptr},
    {"GET", "/api/session", R::any, P::bothListeners, W::none, O::table, &App::handleSession},
    {"GET", "/api/pairing", R::admin, P::loopbackListener, W::none, O::table, &App::handlePairing},
    {"GET", "/api/jobs", R::admin, P::loopbackListener, W::none, O::table, &App::handleListJobs},
    {"POST", "/api/jobs", R::any, P::bothListeners, W::work, O::table, &App::handleCreateJob},
    {"DELETE", "/api/jobs/{id}", R::admin, P::loopbackListener, W::work, O::table, nullptr},
    {"GET", "/api/jobs/{id}/photo", R::admin, P::loopbackListener, W::none, O::table, nullptr},
    {"GET", "/api/jobs/{id}/signature", R::admin, P::loopbackListener, W::none, O::table, nullptr},
    {"GET", "/api/jobs/{id}/zip", R::admin, P::loopbackListener, W::none, O::table, nullptr},
    {"POST", "/api/open-folder", R::admin, P::loopbackListener, W::none, O::table, &App::handleOpenFolder},
    {"POST", "/api/analyze", R::any, P::bothListeners, W::none, O::table, &App::handleAnalyze},
    {"POST", "/api/editor/save", R::admin, P::pcExact, W::work, O::table, &App::handleEditorSave},
    {"GET", "/api/config", R::admin, P::loopbackListener, W::none, O::table, &App::handleConfig},
    {"POST", "/api/config", R::admin, P::loopbackListener, W::work, O::table, &App::handleConfig},
    {"POST", "/api/shared/enable", R::admin, P::pc, W::work, O::maintenance, nullptr},
    {"POST", "/api/backup/destination", R::admin, P::pc, W::work, O::maintenance, nullptr},
    {"POST", "/api/backup/restore-local", R::admin, P::pcExact, W::ownWork, O::table, &App::handleRestoreLocal},
    {"POST", "/api/diagnostics", R::admin, P::pcExact, W::none, O::table, &App::handleDiagnostics},
    {"GET", "/api/update", R::admin, P::loopbackListener, W::none, O::table, nullptr},
    {"POST", "/api/update/install", R::admin, P::loopbackListener, W::none, O::table, nullptr},
    {"GET", "/api/update/progress", R::admin, P::loopbackListener, W::none, O::table, nullptr},
    {"POST", "/api/update/publish", R::admin, P::pcExact, W::work, O::table, nullptr},
    {"POST", "/api/office/heartbeat", R::captureOnly, P::loopbackListener, W::work, O::office, nullptr},
    {"POST", "/api/lan/heartbeat", R::captureOnly, P::bothListeners, W::work, O::office, nullptr},
    {"GET", "/api/office/status", R::admin, P::pc, W::none, O::office, nullptr},
    {"GET", "/api/office/history", R::admin, P::pc, W::none, O::office, nullptr},
    {"GET", "/api/office/folder", R::admin, P::pc, W::none, O::office, nullptr},
    {"POST", "/api/lan/practice", R::admin, P::pc, W::ownWork, O::practiceCodes, nullptr},
    {"POST", "/api/lan/claim", R::captureOnly, P::bothListeners, W::ownWork, O::practiceCodes, nullptr},
    {"GET", "/api/lan/status", R::admin, P::pc, W::none, O::practiceCodes, nullptr},
    {"GET", "/api/lan/diagnostics", R::admin, P::pc, W::none, O::practiceCodes, nullptr},
};

bool isPracticeID(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The elements of an item path with leading and trailing "/" removed.
std::vector<std::string_view> pathElements(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace

std::span<const Route> apiRoutes() { return kRoutes; }

const Route* findRoute(std::string_view method, std::string_view path) {
  for (const auto& r : kRoutes) {
    if (r.method == method && r.path == path) return &r;
  }
  return nullptr;
}

bool isWorkRoute(std::string_view method, std::string_view path) {
  if (method == "DELETE" && path.starts_with("/api/jobs/")) return true;
  const Route* r = findRoute(method, path);
  return r != nullptr && r->work == Work::work;
}

}  // namespace ov::server

namespace ov {

using server::jsonError;

void App::handleAPI(server::Response& w, server::Request& r) {
  if (r.method != "GET" && !originValid(w, r)) return;

  // Work admission: held until the reply has been written, never waited for.
  std::shared_lock<std::shared_mutex> work(workMu, std::defer_lock);
  if (server::isWorkRoute(r.method, r.path) && authorized(r, false)) {
    if (!work.try_lock()) {
      jsonError(w, 409, "Aggiornamento in corso: conserva la pratica e riprova");
      return;
    }
  }

  if (handleMaintenance0913(w, r) || handlePracticeCompat(w, r) || handleOfficeAPI(w, r)) return;

  if (const server::Route* route = server::findRoute(r.method, r.path);
      route != nullptr && route->owner == server::Owner::table && route->handler != nullptr) {
    if (route->role == server::Role::any && !authenticated(w, r, false)) return;
    if (route->role == server::Role::admin && !authenticated(w, r, true)) return;
    (this->*(route->handler))(w, r);
    return;
  }

  auto parts = server::pathElements(r.path);
  if (parts.size() >= 3 && parts[0] == "api" && parts[1] == "jobs" && server::isPracticeID(parts[2])) {
    handlePracticeItem(w, r, std::string(parts[2]), parts);
    return;
  }
  jsonError(w, 404, "Endpoint non disponibile");
}

void App::handleSession(server::Response& w, server::Request& r) {
  JsonWriter j;
  j.beginObject().key("ok").boolean(true).field("role", authorized(r, true) ? "admin" : "capture").endObject();
  server::jsonOut(w, 200, j);
}

// The maintenance, practice-code and office sub-handlers are in server/maintenance.cc,
// server/practice_codes.cc and server/office.cc.

}  // namespace ov

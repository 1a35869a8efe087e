/*
 * Dispatches API requests from one constant table in which a row pairs a method and path with the
 * checks to pass and the handler to call. handleAPI() takes the first matching row, applies its
 * checks and calls the handler; a failed check writes its own reply and ends the request.
 * requestBodyLimit() tries the checks of the same row without replying, to decide how much body
 * may be read, so a change to a check in one belongs in the other too. A route whose handler reads
 * a body also needs an entry in routeBodyLimit(). Requests share the update gate, workMu, which
 * they hold in shared mode.
 */
#include "server/api.h"

#include <shared_mutex>
#include <vector>

#include "server/handlers.h"
#include "server/auth.h"
#include "server/front.h"
#include "server/http_server.h"
#include "server/routes.h"
#include "update/manifest.h"

namespace ov::server {

namespace {

using R = Role;
using P = Place;
using W = Work;

constexpr std::string_view kPcOnly = "Disponibile solo sul PC";
constexpr std::string_view kLocalPcOnly = "Disponibile solo sul PC locale";

// One row per route, matched in this order: the exact paths, the practice item patterns,
// then the removals under /api/jobs/ that name no practice. A "*" row follows the rows of
// its path and answers every other method.
const Route kRoutes[] = {
    {"GET", "/api/health", R::none, P::bothListeners, W::none, healthRoute},
    {"GET", "/api/session", R::any, P::bothListeners, W::none, sessionRoute},
    {"GET", "/api/pairing", R::admin, P::loopbackListener, W::none, pairingRoute},
    {"GET", "/api/jobs", R::admin, P::loopbackListener, W::none, listJobsRoute},
    {"POST", "/api/jobs", R::any, P::bothListeners, W::work, createJobRoute},
    {"POST", "/api/open-folder", R::admin, P::loopbackListener, W::none, openFolderRoute},
    {"POST", "/api/analyze", R::any, P::bothListeners, W::none, analyzeRoute},
    {"POST", "/api/editor/save", R::admin, P::pcExact, W::work, editorSaveRoute,
     "Editor PC disponibile solo sulla postazione locale"},
    {"GET", "/api/config", R::admin, P::loopbackListener, W::none, configRoute},
    {"POST", "/api/config", R::admin, P::loopbackListener, W::work, configRoute},
    {"POST", "/api/folder/check", R::admin, P::loopbackListener, W::none, folderCheckRoute},
    {"GET", "/api/folder/move", R::admin, P::loopbackListener, W::none, folderMoveRoute},
    {"POST", "/api/folder/move", R::admin, P::pc, W::work, folderMoveRoute, kLocalPcOnly},
    {"GET", "/api/backup/status", R::admin, P::loopbackListener, W::none, backupStatusRoute},
    {"POST", "/api/backup/run", R::admin, P::pc, W::none, backupRunRoute, kLocalPcOnly},
    {"POST", "/api/backup/open-restore", R::admin, P::pcExact, W::none, openRestoreRoute,
     "Disponibile solo sul PC locale"},
    {"POST", "/api/shared/enable", R::admin, P::pc, W::work, sharedEnableRoute, kLocalPcOnly},
    {"*", "/api/shared/enable", R::admin, P::pc, W::none, operationUnavailable, kLocalPcOnly},
    {"POST", "/api/backup/destination", R::admin, P::pc, W::work, backupDestinationRoute, kLocalPcOnly},
    {"*", "/api/backup/destination", R::admin, P::pc, W::none, operationUnavailable, kLocalPcOnly},
    {"POST", "/api/backup/restore-local", R::admin, P::pcExact, W::ownWork, restoreLocalRoute,
     "Ripristino disponibile solo sul PC", "Aggiornamento in corso"},
    {"POST", "/api/diagnostics", R::admin, P::pcExact, W::none, diagnosticsRoute,
     "Diagnostica disponibile solo sul PC"},
    {"GET", "/api/maintenance/leftovers", R::admin, P::pc, W::none, leftoversRoute, kLocalPcOnly},
    {"POST", "/api/maintenance/leftovers/remove", R::admin, P::pc, W::work, removeLeftoversRoute, kLocalPcOnly},
    {"GET", "/api/update", R::admin, P::loopbackListener, W::none, updateCheckRoute},
    {"POST", "/api/update/install", R::admin, P::loopbackListener, W::none, updateInstallRoute},
    {"GET", "/api/update/progress", R::admin, P::loopbackListener, W::none, updateProgressRoute},
    {"POST", "/api/update/publish", R::admin, P::pcExact, W::work, updatePublishRoute,
     "Pubblicazione consentita soltanto dal PC locale"},
    {"POST", "/api/office/heartbeat", R::captureOnly, P::loopbackListener, W::work, heartbeatRoute,
     "Heartbeat riservato ai tablet"},
    {"POST", "/api/lan/heartbeat", R::captureOnly, P::bothListeners, W::work, heartbeatRoute,
     "Heartbeat riservato ai tablet"},
    {"GET", "/api/office/status", R::admin, P::pc, W::none, officeStatusRoute, kPcOnly},
    {"*", "/api/office/status", R::none, P::loopbackListener, W::none, methodNotAllowed},
    {"GET", "/api/office/history", R::admin, P::pc, W::none, officeHistoryRoute, kPcOnly},
    {"*", "/api/office/history", R::none, P::loopbackListener, W::none, methodNotAllowed},
    {"GET", "/api/office/folder", R::admin, P::pc, W::none, officeFolderRoute, kPcOnly},
    {"*", "/api/office/folder", R::none, P::loopbackListener, W::none, methodNotAllowed},
    {"POST", "/api/lan/practice", R::admin, P::pc, W::ownWork, issueCodeRoute, kPcOnly, kUpdateRunning},
    {"*", "/api/lan/practice", R::admin, P::pc, W::none, methodNotAllowed, kPcOnly},
    {"POST", "/api/lan/claim", R::captureOnly, P::bothListeners, W::ownWork, claimCodeRoute,
     "Associazione riservata ai tablet", kUpdateRunning},
    {"*", "/api/lan/claim", R::none, P::loopbackListener, W::none, methodNotAllowed},
    {"GET", "/api/lan/status", R::admin, P::pc, W::none, codesStatusRoute, kPcOnly},
    {"*", "/api/lan/status", R::admin, P::pc, W::none, methodNotAllowed, kPcOnly},
    {"GET", "/api/lan/diagnostics", R::admin, P::pc, W::none, codesDiagnosticsRoute, kPcOnly},
    {"*", "/api/lan/diagnostics", R::admin, P::pc, W::none, methodNotAllowed, kPcOnly},
    {"DELETE", "/api/jobs/{id}", R::admin, P::loopbackListener, W::work, deletePracticeRoute},
    {"GET", "/api/jobs/{id}/photo", R::admin, P::loopbackListener, W::none, practicePhotoRoute},
    {"GET", "/api/jobs/{id}/signature", R::admin, P::loopbackListener, W::none, practiceSignatureRoute},
    {"GET", "/api/jobs/{id}/zip", R::admin, P::loopbackListener, W::none, practiceZipRoute},
    {"DELETE", "/api/jobs/{id}/*", R::admin, P::loopbackListener, W::work, practiceOtherRoute},
    {"*", "/api/jobs/{id}/*", R::admin, P::loopbackListener, W::none, practiceOtherRoute},
    {"DELETE", "/api/jobs/*", R::none, P::loopbackListener, W::work, noEndpoint},
};

bool matchElements(std::string_view pattern, std::string_view path) {
  auto want = pathElements(pattern);
  auto have = pathElements(path);
  for (size_t i = 0; i < want.size(); ++i) {
    // Tested before the length of the path, so that a final "*" also matches when no element is
    // left for it.
    if (want[i] == "*" && i + 1 == want.size()) return true;
    if (i >= have.size()) return false;
    // An element that is not a practice identifier fails the whole row, and the search goes on
    // with the later rows.
    if (want[i] == "{id}" ? !isPracticeID(have[i]) : want[i] != have[i]) return false;
  }
  return have.size() == want.size();
}

bool matchPath(std::string_view pattern, std::string_view path) {
  if (pattern.find('{') != std::string_view::npos) return matchElements(pattern, path);
  if (pattern.ends_with('*')) return path.starts_with(pattern.substr(0, pattern.size() - 1));
  // An exact pattern gets no trimming of slashes: "/api/health/" does not match "/api/health".
  return pattern == path;
}

}  // namespace

// Upper-case digits are refused, so an identifier has a single spelling, and an accepted one
// contains no slash or dot.
bool isPracticeID(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The elements are views into the caller's text and must not outlive it. A doubled slash inside
// the path yields an empty element: "a//b" gives "a", "" and "b".
std::vector<std::string_view> pathElements(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> out;
  size_t start = 0;
  // With "<=" an empty path, or one made of slashes alone, still yields one empty element; with
  // "<" it would yield none.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::span<const Route> apiRoutes() { return kRoutes; }

// Table order decides: a POST to /api/office/status skips the GET row and lands on the "*" row
// below it, which answers 405. A path with no "*" row gives nullptr for a wrong method, so a PUT
// to /api/config ends as a 404. The pointer refers to the static table and stays valid.
const Route* matchRoute(std::string_view method, std::string_view path) {
  for (const auto& r : kRoutes) {
    if ((r.method == "*" || r.method == method) && matchPath(r.path, path)) return &r;
  }
  return nullptr;
}

// Compares the texts directly, without matchPath() or the "*" method. That suffices while each
// both-listeners row has a named method and an exact path; a pattern in such a row would not be
// expanded here.
const Route* tabletRoute(std::string_view method, std::string_view path) {
  for (const auto& r : kRoutes) {
    if (r.place == Place::bothListeners && r.method == method && r.path == path) return &r;
  }
  return nullptr;
}

// These three have the handler signature so that they can stand in table rows, and they run after
// the checks of their row. The "*" row of /api/lan/practice therefore asks for the administrator
// key before it answers 405, while that of /api/office/status asks for none.
void methodNotAllowed(server::Handlers&, Request&, Response& w) { jsonError(w, 405, "Metodo non consentito"); }
void operationUnavailable(server::Handlers&, Request&, Response& w) { jsonError(w, 405, "Operazione non disponibile"); }
void noEndpoint(server::Handlers&, Request&, Response& w) { jsonError(w, 404, "Endpoint non disponibile"); }

}  // namespace ov::server

namespace ov {

using server::jsonError;

// Every check in one order: origin, the work admission, the key, the capture-only refusal,
// the place, the route's own work admission, then the handler. The update gate, once
// entered, is held until the reply has been written; it is never waited for.
void server::Handlers::handleAPI(server::Request& r, server::Response& w) {
  // Comes before the route is looked at, so a foreign origin gets 403 even for a path that does
  // not exist. originValid() has already replied when it returns false.
  if (r.method != "GET" && !originValid(r, w)) return;
  const server::Route* route = server::matchRoute(r.method, r.path);
  // Declared at function level and left unlocked, so that whichever test below takes it, it is
  // held through the handler and released on every return. Shared mode lets several requests hold
  // the gate together.
  std::shared_lock<SharedMutex> work(workMu, std::defer_lock);
  // A request without a valid key does not touch the gate and goes on to its 401. Either key
  // counts here, so the capture key on an administrator route gets 409 while the gate is closed
  // and 401 otherwise.
  if (route != nullptr && route->work == server::Work::work && authorized(r, false) && !work.try_lock()) {
    return jsonError(w, 409, server::kUpdateRunning);
  }
  if (route == nullptr) return jsonError(w, 404, "Endpoint non disponibile");

  switch (route->role) {
    case server::Role::none:
      break;
    case server::Role::any:
      if (!authenticated(r, w, false)) return;
      break;
    case server::Role::admin:
      if (!authenticated(r, w, true)) return;
      break;
    case server::Role::captureOnly:
      if (!authenticated(r, w, false)) return;
      // The first test lets both keys through, so a request without a key gets 401 and the
      // administrator key gets 403 with the text of the row.
      if (authorized(r, true)) return jsonError(w, 403, route->refusal);
      break;
  }
  if ((route->place == server::Place::pc && !server::isLoopback(r.remoteAddress)) ||
      (route->place == server::Place::pcExact && !server::isExactLoopback(r.remoteAddress))) {
    return jsonError(w, 403, route->refusal);
  }
  // A row has one Work value, so the lock cannot be held already at this point; try_lock() on a
  // lock that is already owned would throw.
  if (route->work == server::Work::ownWork && !work.try_lock()) return jsonError(w, 409, route->busy);
  route->handler(*this, r, w);
}

// The row asks for either key, so a caller that is not the administrator must hold the capture
// key; with a row open to all, "capture" would no longer follow.
void server::sessionRoute(server::Handlers& app, server::Request& r, server::Response& w) {
  JsonWriter j;
  j.beginObject().key("ok").boolean(true).field("role", app.authorized(r, true) ? "admin" : "capture").endObject();
  server::jsonOut(w, 200, j);
}

}  // namespace ov

namespace ov::server {

// The rows whose handlers read a body, with the limit each reads it within; every other
// request's body is refused unread.
std::uint64_t routeBodyLimit(std::string_view method, std::string_view path) {
  struct Limit {
    std::string_view method, path;
    std::uint64_t bytes;
  };
  // Method and path must repeat the text of the table row exactly, because they are compared with
  // the matched row and not with the request.
  static constexpr Limit kLimits[] = {
      {"POST", "/api/jobs", kImageBodyLimit},
      {"POST", "/api/analyze", kImageBodyLimit},
      {"POST", "/api/editor/save", kImageBodyLimit},
      {"POST", "/api/config", kSettingsBodyLimit},
      {"POST", "/api/shared/enable", kSettingsBodyLimit},
      {"POST", "/api/folder/check", kSettingsBodyLimit},
      {"POST", "/api/folder/move", kSettingsBodyLimit},
      {"POST", "/api/backup/run", kSmallBodyLimit},
      {"POST", "/api/backup/open-restore", kSmallBodyLimit},
      {"POST", "/api/backup/destination", kSettingsBodyLimit},
      {"POST", "/api/maintenance/leftovers/remove", kLeftoversBodyLimit},
      {"POST", "/api/update/publish", kPackageLimit + 1},
      {"POST", "/api/office/heartbeat", kSmallBodyLimit},
      {"POST", "/api/lan/heartbeat", kSmallBodyLimit},
      {"POST", "/api/lan/practice", kSmallBodyLimit},
      {"POST", "/api/lan/claim", kSmallBodyLimit},
  };
  // Uses the same lookup as handleAPI(), so the limit belongs to the row that will answer. POST
  // /api/lan/claim gives 4096; POST /api/backup/restore-local has a route but no entry, and gives
  // 0.
  const Route* route = matchRoute(method, path);
  if (route == nullptr) return 0;
  for (const auto& l : kLimits) {
    if (l.method == route->method && l.path == route->path) return l.bytes;
  }
  return 0;
}

}  // namespace ov::server

namespace ov::server {

// The body a request may bring to the handler that will answer it: none when the request
// is refused before its body is read (no such route on this listener, a foreign Host or
// origin, a
// missing or wrong key, the wrong place, an update being installed), otherwise its route's
// limit. The handler makes the same checks again; this one only spares reading a body
// that would be refused unread.
std::uint64_t requestBodyLimit(const Handlers& h, const Request& r, bool tabletListener) {
  std::uint64_t limit = routeBodyLimit(r.method, r.path);
  const Route* route = matchRoute(r.method, r.path);
  // Every entry with a limit is a POST, so a GET ends here.
  if (limit == 0 || route == nullptr) return 0;
  if (!tabletListener) {
    // The loopback listener answers 421 to a Host that does not name this PC (the reply
    // is only looked at, never sent).
    Response scratch;
    if (!loopbackHostValid(r, scratch)) return 0;
  } else {
    // On the tablet listener a query string alone is enough to refuse the body.
    if (tabletRoute(r.method, r.path) == nullptr || !r.rawQuery.empty()) return 0;
    // The whole header is compared, so the administrator key and a key without "Bearer " give 0
    // here, although authorized() would accept both.
    if (route->role != Role::none && !subtleEqual(r.header("Authorization"), "Bearer " + h.store.captureKey())) return 0;
  }
  std::string origin = r.header("Origin");
  std::string host = r.header("Host");
  // The rule of Handlers::originValid(), repeated because that one writes a reply.
  if (r.method != "GET" && !origin.empty() && origin != "http://" + host && origin != "https://" + host) return 0;
  switch (route->role) {
    case Role::none:
      break;
    case Role::any:
      if (!h.authorized(r, false)) return 0;
      break;
    case Role::admin:
      if (!h.authorized(r, true)) return 0;
      break;
    case Role::captureOnly:
      if (!h.authorized(r, false) || h.authorized(r, true)) return 0;
      break;
  }
  if ((route->place == Place::pc && !isLoopback(r.remoteAddress)) ||
      (route->place == Place::pcExact && !isExactLoopback(r.remoteAddress))) {
    return 0;
  }
  // Both kinds of gated route are probed at once. The lock ends with this block, so the gate is
  // not held while the body arrives; an update that starts in between is caught by handleAPI(),
  // which answers 409.
  if (route->work != Work::none) {
    std::shared_lock<SharedMutex> work(h.workMu, std::try_to_lock);
    if (!work.owns_lock()) return 0;
  }
  return limit;
}

}  // namespace ov::server

// The practice-code routes: issuing a code on the PC, claiming it on a tablet, the status
// and the diagnostics of the pending codes.
#include <algorithm>
#include <shared_mutex>

#include "app/app.h"
#include "capture/practice_codes.h"
#include "practice/naming.h"
#include "common/text.h"
#include "server/auth.h"
#include "server/front.h"
#include "server/http_server.h"

namespace ov {

namespace {

using server::jsonError;
using server::jsonOut;

constexpr std::string_view kUpdateRunning = "Aggiornamento in corso: conserva la pratica e riprova";

void claimRoute(App& app, server::Response& w, server::Request& r) {
  if (r.method != "POST") return jsonError(w, 405, "Metodo non consentito");
  if (!app.authenticated(w, r, false)) return;
  if (app.authorized(r, true)) return jsonError(w, 403, "Associazione riservata ai tablet");
  // Held until the reply has been written.
  std::shared_lock work(app.workMu, std::try_to_lock);
  if (!work.owns_lock()) return jsonError(w, 409, kUpdateRunning);
  auto body = server::readJSON(r, server::kSmallBodyLimit);
  if (!body) return jsonError(w, 400, "Codice non valido");
  auto entry = app.codes.claim(server::textField(*body, "code"), app.clock.now());
  if (!entry) return jsonError(w, 400, entry.error().message());
  JsonWriter j;
  writePracticeEntry(j, *entry);
  jsonOut(w, 200, j);
}

void issueRoute(App& app, server::Response& w, server::Request& r) {
  if (r.method != "POST") return jsonError(w, 405, "Metodo non consentito");
  std::shared_lock work(app.workMu, std::try_to_lock);
  if (!work.owns_lock()) return jsonError(w, 409, kUpdateRunning);
  auto body = server::readJSON(r, server::kSmallBodyLimit);
  if (!body) return jsonError(w, 400, "Dati non validi");
  auto name = cleanName(server::textField(*body, "name"));
  if (!name) return jsonError(w, 400, name.error().message());
  auto surname = cleanName(server::textField(*body, "surname"));
  if (!surname) return jsonError(w, 400, surname.error().message());
  auto code = app.codes.issue(std::move(*name), std::move(*surname), app.clock.now());
  if (!code) return jsonError(w, 409, code.error().message());
  JsonWriter j;
  j.beginObject()
      .field("code", *code)
      .key("expires_in")
      .number(static_cast<std::int64_t>(kPracticeCodeLifetime.count()))
      .endObject();
  jsonOut(w, 201, j);
}

void statusRoute(App& app, server::Response& w, server::Request& r) {
  if (r.method != "GET") return jsonError(w, 405, "Metodo non consentito");
  SysTime now = app.clock.now();
  std::size_t pending = app.codes.count(now);
  auto tablets = app.office.snapshot(now);
  auto online = std::count_if(tablets.begin(), tablets.end(), [](const TabletStatus& t) { return t.Online; });
  JsonWriter j;
  j.beginObject()
      .key("pending")
      .number(static_cast<std::uint64_t>(pending))
      .field("scope", "postazione locale")
      .key("tablets")
      .number(static_cast<std::int64_t>(online))
      .endObject();
  jsonOut(w, 200, j);
}

void diagnosticsRoute(App& app, server::Response& w, server::Request& r) {
  if (r.method != "GET") return jsonError(w, 405, "Metodo non consentito");
  std::string folder;
  bool recovery;
  {
    std::lock_guard l(app.store.mu);
    folder = app.store.cfg.ExportDir;
    recovery = app.store.archiveRecovery;
  }
  JsonWriter j;
  j.beginObject()
      .key("archive_recovery_required")
      .boolean(recovery)
      .key("connected")
      .boolean(true)
      .field("folder", folder)
      .field("version", kVersion)
      .field("writer", "local")
      .endObject();
  jsonOut(w, 200, j);
}

}  // namespace

bool App::handlePracticeCompat(server::Response& w, server::Request& r) {
  if (r.path == "/api/lan/claim") {
    claimRoute(*this, w, r);
    return true;
  }
  void (*route)(App&, server::Response&, server::Request&) = nullptr;
  if (r.path == "/api/lan/practice") {
    route = issueRoute;
  } else if (r.path == "/api/lan/status") {
    route = statusRoute;
  } else if (r.path == "/api/lan/diagnostics") {
    route = diagnosticsRoute;
  } else {
    return false;
  }
  // The PC routes test key and place before the method.
  if (!authenticated(w, r, true)) return true;
  if (!server::isLoopback(r.remoteAddress)) {
    jsonError(w, 403, "Disponibile solo sul PC");
    return true;
  }
  route(*this, w, r);
  return true;
}

}  // namespace ov

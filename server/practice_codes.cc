// The practice-code routes: issuing a code on the PC, claiming it on a tablet, the status
// and the diagnostics of the pending codes.
#include <algorithm>

#include "common/program.h"
#include "server/handlers.h"
#include "capture/practice_codes.h"
#include "practice/naming.h"
#include "common/text.h"
#include "server/auth.h"
#include "server/front.h"
#include "server/http_server.h"
#include "server/routes.h"

namespace ov {

using server::jsonError;
using server::jsonOut;

// The router has refused the administrator key and holds the update gate.
void server::claimCodeRoute(server::Handlers& app, Request& r, Response& w) {
  auto body = server::readJSON(r, server::kSmallBodyLimit);
  if (!body) return jsonError(w, 400, "Codice non valido");
  // The tablet's heartbeat identifier, when it sends one, tells a code claimed by this
  // tablet from one claimed by another; anything else counts as no identifier.
  std::string device = server::textField(*body, "device");
  if (device.size() != 32 || !std::all_of(device.begin(), device.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    device.clear();
  }
  auto entry = app.codes.claim(server::textField(*body, "code"), app.clock.now(), device);
  if (!entry) return jsonError(w, 400, entry.error().message());
  JsonWriter j;
  writePracticeEntry(j, *entry);
  jsonOut(w, 200, j);
}

// The router holds the update gate.
void server::issueCodeRoute(server::Handlers& app, Request& r, Response& w) {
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

void server::codesStatusRoute(server::Handlers& app, Request&, Response& w) {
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

void server::codesDiagnosticsRoute(server::Handlers& app, Request&, Response& w) {
  ArchiveStore::State state = app.store.state();
  std::string folder = std::move(state.exportDir);
  bool recovery = state.recovery;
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

}  // namespace ov

// The office routes: tablet heartbeats, office status, the documents-folder poll and the
// day history.
#include "common/program.h"
#include "server/handlers.h"
#include "lan/office.h"
#include "server/auth.h"
#include "server/front.h"
#include "server/http_server.h"
#include "server/routes.h"

namespace ov {

// The router has refused the administrator key.
void server::heartbeatRoute(server::Handlers& app, Request& r, Response& w) {
  auto body = server::readJSON(r, server::kSmallBodyLimit);
  if (!body) return jsonError(w, 400, "Heartbeat non valido");

  TabletHeartbeat hb;
  hb.ID = server::textField(*body, "id");
  hb.Client = server::textField(*body, "client");
  hb.Version = server::textField(*body, "version");
  std::string device = server::textField(*body, "device");
  if (hb.ID.empty() && !device.empty()) {
    // The old web client names itself only by "device" and reports no queue.
    hb.ID = std::move(device);
    hb.Client = kCompatClient;
    hb.Version = kCompatVersion;
    hb.Pending = 0;
  } else {
    const boost::json::value* pending = body->if_contains("pending");
    if (pending == nullptr) return jsonError(w, 400, "Coda non valida");
    if (pending->is_int64()) {
      hb.Pending = pending->get_int64();
    } else if (!pending->is_null()) {
      // A text, a fraction, an exponent form or a number beyond 64 bits.
      return jsonError(w, 400, "Coda non valida");
    }
  }
  if (auto st = app.office.beat(app.clock.now(), std::move(hb)); !st) {
    return jsonError(w, 400, st.error().message());
  }
  JsonWriter j;
  j.beginObject()
      .key("heartbeat_seconds")
      .number(kHeartbeatSeconds)
      .key("ok")
      .boolean(true)
      .field("pc_version", kVersion)
      .endObject();
  jsonOut(w, 200, j);
}

void server::officeStatusRoute(server::Handlers& app, Request&, Response& w) {
  bool recovery = app.store.inRecovery();
  auto tablets = app.office.snapshot(app.clock.now());
  JsonWriter j;
  j.beginObject()
      .key("archive_recovery_required")
      .boolean(recovery)
      .field("compatibility", "non verificata per client nativi senza heartbeat")
      .field("pc_version", kVersion)
      .field("scope", "postazione locale")
      .key("tablets")
      .beginArray();
  for (const auto& t : tablets) writeTabletStatus(j, t);
  j.endArray().endObject();
  jsonOut(w, 200, j);
}

// Whether the documents folder can take a new file, from the cached probe.
void server::officeFolderRoute(server::Handlers& app, Request&, Response& w) {
  std::string folder = app.store.exportDirectory();
  JsonWriter j;
  writeFolderCheck(j, app.folderMonitor.check(folder, app.clock.now()));
  jsonOut(w, 200, j);
}

// The practices of one day (the `date` parameter, local calendar day).
void server::officeHistoryRoute(server::Handlers& app, Request& r, Response& w) {
  auto jobs = app.practices.dailyHistory(r.queryParam("date"));
  if (!jobs) return jsonError(w, 400, jobs.error().message());
  JsonWriter j;
  j.beginObject().key("jobs").beginArray();
  for (const auto& job : *jobs) writeJob(j, job);
  j.endArray().field("scope", "postazione locale").key("total").number(static_cast<std::int64_t>(jobs->size()));
  j.endObject();
  jsonOut(w, 200, j);
}

}  // namespace ov

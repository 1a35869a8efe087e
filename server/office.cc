// The office routes: tablet heartbeats, office status, the documents-folder poll and the
// day history (whole, or page by page).
#include "common/program.h"
#include "server/handlers.h"
#include "lan/office.h"
#include "server/auth.h"
#include "server/front.h"
#include "server/http_server.h"
#include "server/jobs_routes.h"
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

// The practices of one day (the `date` parameter, local calendar day): every one, or, with
// `offset` or `limit`, one page of them and its position, `total` counting the whole day.
void server::officeHistoryRoute(server::Handlers& app, Request& r, Response& w) {
  std::string date = r.queryParam("date");
  auto page = pageRequest(r);
  if (page && !page->given) {
    auto jobs = app.practices.dailyHistory(date);
    if (!jobs) return jsonError(w, 400, jobs.error().message());
    JsonWriter j;
    j.beginObject().key("jobs").beginArray();
    for (const auto& job : *jobs) writeJob(j, job);
    j.endArray().field("scope", "postazione locale").key("total").number(static_cast<std::int64_t>(jobs->size()));
    j.endObject();
    return jsonOut(w, 200, j);
  }
  if (!localDayBounds(date)) return jsonError(w, 400, "Data non valida");
  if (!page) return jsonError(w, 400, page.error().message());
  if (auto s = app.store.refreshShared(); !s) return jsonError(w, 400, s.error().message());
  JobSearch day;
  day.from = date;
  day.to = date;
  day.offset = page->offset;
  day.limit = page->limit;
  auto found = app.practices.findJobs(day);
  if (!found) return jsonError(w, 400, found.error().message());
  JsonWriter j;
  j.beginObject().key("jobs").beginArray();
  for (const auto& job : found->jobs) writeJob(j, job);
  j.endArray();
  j.key("limit").number(static_cast<std::uint64_t>(found->limit));
  j.key("offset").number(static_cast<std::uint64_t>(found->offset));
  j.field("scope", "postazione locale").key("total").number(static_cast<std::uint64_t>(found->matched));
  j.endObject();
  jsonOut(w, 200, j);
}

}  // namespace ov

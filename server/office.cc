#include "server/office.h"

#include <algorithm>

#include "app/app.h"
#include "server/auth.h"
#include "server/front.h"
#include "server/http_server.h"
#include "server/routes.h"

namespace ov {

namespace {

bool isDeviceID(std::string_view s) {
  if (s.size() != 32) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

void writeTabletStatus(JsonWriter& j, const TabletStatus& s) {
  j.beginObject()
      .field("id", s.ID)
      .field("client", s.Client)
      .field("version", s.Version)
      .field("last_seen", rfc3339Local(s.Seen))
      .key("pending")
      .number(s.Pending)
      .key("online")
      .boolean(s.Online)
      .endObject();
}

Status OfficeState::beat(SysTime now, TabletHeartbeat hb) {
  if (!isDeviceID(hb.ID) || hb.Pending < 0 || hb.Pending > kMaxPendingCaptures ||
      (hb.Client != "web" && hb.Client != "android") || hb.Version.size() > 32) {
    return fail("Dati dispositivo non validi");
  }
  std::lock_guard l(mu_);
  std::erase_if(tablets_, [&](const auto& e) { return now - e.second.Seen > kTabletRetention; });
  if (!tablets_.contains(hb.ID) && tablets_.size() >= kMaxTablets) return fail("Limite dispositivi raggiunto");
  hb.Seen = now;
  std::string id = hb.ID;
  tablets_.insert_or_assign(std::move(id), std::move(hb));
  return ok();
}

std::vector<TabletStatus> OfficeState::snapshot(SysTime now) const {
  std::vector<TabletStatus> out;
  std::lock_guard l(mu_);
  // The table is ordered by identifier, in byte order.
  for (const auto& [id, hb] : tablets_) {
    if (now - hb.Seen > kTabletRetention) continue;
    TabletStatus s;
    static_cast<TabletHeartbeat&>(s) = hb;
    s.Online = now - hb.Seen <= kTabletOnline;
    out.push_back(std::move(s));
  }
  return out;
}

// The router has refused the administrator key.
void server::heartbeatRoute(App& app, Response& w, Request& r) {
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
  if (auto st = app.office.beat(app.clock->now(), std::move(hb)); !st) {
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

void server::officeStatusRoute(App& app, Response& w, Request&) {
  bool recovery;
  {
    std::lock_guard l(app.mu);
    recovery = app.archiveRecovery;
  }
  auto tablets = app.office.snapshot(app.clock->now());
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
void server::officeFolderRoute(App& app, Response& w, Request&) {
  std::string folder;
  {
    std::lock_guard l(app.mu);
    folder = app.cfg.ExportDir;
  }
  JsonWriter j;
  writeFolderCheck(j, app.folderMonitor.check(folder, app.clock->now()));
  jsonOut(w, 200, j);
}

// The practices of one day (the `date` parameter, local calendar day).
void server::officeHistoryRoute(App& app, Response& w, Request& r) {
  auto jobs = app.dailyHistory(r.queryParam("date"));
  if (!jobs) return jsonError(w, 400, jobs.error().message());
  JsonWriter j;
  j.beginObject().key("jobs").beginArray();
  for (const auto& job : *jobs) writeJob(j, job);
  j.endArray().field("scope", "postazione locale").key("total").number(static_cast<std::int64_t>(jobs->size()));
  j.endObject();
  jsonOut(w, 200, j);
}

}  // namespace ov

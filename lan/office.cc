// The office table of tablet heartbeats, kept in memory.
#include "lan/office.h"

#include <algorithm>

namespace ov {

namespace {

bool isDeviceID(std::string_view s) {
  // Upper-case digits are refused, so one identifier cannot appear under two spellings as two
  // keys.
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
  MutexLock l(mu_);
  // Runs before the limit check, so expired tablets free their places. A report exactly 24 hours
  // old is kept.
  std::erase_if(tablets_, [&](const auto& e) { return now - e.second.Seen > kTabletRetention; });
  // The limit stops only new identifiers: with 64 tablets stored, a known one can still report.
  if (!tablets_.contains(hb.ID) && tablets_.size() >= kMaxTablets) return fail("Limite dispositivi raggiunto");
  hb.Seen = now;
  // Copied first because the next line moves `hb`, its ID included.
  std::string id = hb.ID;
  tablets_.insert_or_assign(std::move(id), std::move(hb));
  return ok();
}

std::vector<TabletStatus> OfficeState::snapshot(SysTime now) const {
  std::vector<TabletStatus> out;
  MutexLock l(mu_);
  // The table is ordered by identifier, in byte order.
  for (const auto& [id, hb] : tablets_) {
    // Expired entries are only skipped here; they leave the table at the next valid report.
    if (now - hb.Seen > kTabletRetention) continue;
    TabletStatus s;
    static_cast<TabletHeartbeat&>(s) = hb;
    // Exactly 90 seconds still counts as online.
    s.Online = now - hb.Seen <= kTabletOnline;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace ov

// The office at a glance: the latest heartbeat of every tablet, kept in memory only (the
// office routes of server/ report it).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/thread_annotations.h"
#include "common/time.h"

namespace ov {

// Tablets kept at most, how long a silent tablet is kept, how long after its last report
// it counts as online, and the report interval tablets are told.
inline constexpr std::size_t kMaxTablets = 64;
inline constexpr std::chrono::hours kTabletRetention{24};
inline constexpr std::chrono::seconds kTabletOnline{90};
inline constexpr int kHeartbeatSeconds = 30;
// Pending captures a tablet may report at most.
inline constexpr std::int64_t kMaxPendingCaptures = 1000;
// What a heartbeat of the old web client (only "device") is recorded as.
inline constexpr std::string_view kCompatClient = "web";
inline constexpr std::string_view kCompatVersion = "0.8.8-web";

// One tablet's latest report.
struct TabletHeartbeat {
  std::string ID;       // 32 lower-case hexadecimal digits, chosen by the tablet
  std::string Client;   // "web" or "android"
  std::string Version;  // at most 32 bytes
  SysTime Seen{};       // when the PC received the report
  std::int64_t Pending = 0;  // captures still unsent, 0 to 1000
};

// A tablet as the status reply shows it.
struct TabletStatus : TabletHeartbeat {
  bool Online = false;
};

// Writes the fields of a status in order: id, client, version, last_seen, pending, online.
void writeTabletStatus(JsonWriter& j, const TabletStatus& s);

class OfficeState {
 public:
  // Validates and stores one report as seen at `now`, dropping tablets silent for more
  // than 24 hours first. Fails with "Dati dispositivo non validi" or, for a new tablet
  // when 64 are known, "Limite dispositivi raggiunto".
  Status beat(SysTime now, TabletHeartbeat hb) EXCLUDES(mu_);
  // Every tablet heard within 24 hours, sorted by identifier, with its online mark.
  std::vector<TabletStatus> snapshot(SysTime now) const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::map<std::string, TabletHeartbeat> tablets_ GUARDED_BY(mu_);  // keyed by ID
};

}  // namespace ov

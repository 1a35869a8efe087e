// The background task of the document backup: first run 10 seconds after start, then 2
// seconds after the last wake signal, 5 minutes after a complete run, 10 seconds after a
// failed one or while an update holds the gate; it ends when its stop signal closes.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "backup/service.h"
#include "common/thread_annotations.h"


namespace ov {

inline constexpr auto kBackupFirstDelay = std::chrono::seconds(10);
inline constexpr auto kBackupWakeDelay = std::chrono::seconds(2);
inline constexpr auto kBackupSuccessDelay = std::chrono::seconds(300);
inline constexpr auto kBackupRetryDelay = std::chrono::seconds(10);

// The worker's loop. Its timer reads the store clock's monotonic time, so a test moves a
// ManualClock instead of waiting; the wait itself looks at the clock at least every
// 100 ms of real time and returns at once on a wake signal.
class BackupWorker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  BackupWorker(BackupService& service, WakeSignal& stop) : service_(service), stop_(stop) {}
  void run();

  // The time the armed timer fires, on the store clock's monotonic scale; none while a run
  // is under way or after the end.
  std::optional<TimePoint> armed() const EXCLUDES(mu_);
  // Timer expiries that found the gate free and ran a backup, and those that did not.
  int runs() const EXCLUDES(mu_);
  int deferred() const EXCLUDES(mu_);

 private:
  enum class Event { timer, wake, stop };
  Event waitFor(TimePoint deadline);
  void arm(std::optional<TimePoint> t) EXCLUDES(mu_);

  BackupService& service_;
  WakeSignal& stop_;
  mutable Mutex mu_;
  std::optional<TimePoint> armed_ GUARDED_BY(mu_);
  int runs_ GUARDED_BY(mu_) = 0;
  int deferred_ GUARDED_BY(mu_) = 0;
};

}  // namespace ov

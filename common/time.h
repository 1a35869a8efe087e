// Time: the RFC 3339 forms the program writes, and the injectable clock that every rule
// depending on time reads, so that tests move time instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/thread_annotations.h"

namespace ov {

using SysTime = std::chrono::system_clock::time_point;

// UTC with whole seconds and the zone letter: 2026-12-18T09:44:59Z.
std::string rfc3339UTC(SysTime t);
// Local time with the fraction of the second (trailing zeros dropped, none when zero) and
// the zone's offset, "Z" when it is zero: 2026-12-18T10:44:59.123+01:00.
std::string rfc3339Local(SysTime t);
// Reads the whole-second UTC form written by rfc3339UTC (and any offset form).
std::optional<SysTime> parseRFC3339(std::string_view text);
// The local date and time of the log: 2026/12/18 10:44:59.
std::string logTimestamp(SysTime t);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now() const = 0;
  // Monotonic time for intervals.
  virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
};

// The real clock.
class SystemClock final : public Clock {
 public:
  SysTime now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steadyNow() const override { return std::chrono::steady_clock::now(); }
  static const SystemClock& instance();
};

// The clock of one application, which its services read: the system clock unless a test
// points it at another clock.
class AppClock final : public Clock {
 public:
  void use(const Clock* c) { target_.store(c); }
  SysTime now() const override { return target_.load()->now(); }
  std::chrono::steady_clock::time_point steadyNow() const override { return target_.load()->steadyNow(); }

 private:
  std::atomic<const Clock*> target_{&SystemClock::instance()};
};

// A clock that moves only when told to; for tests.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SysTime start = SysTime(std::chrono::seconds(1'800'000'000))) : wall_(start) {}
  SysTime now() const override {
    MutexLock l(mu_);
    return wall_;
  }
  std::chrono::steady_clock::time_point steadyNow() const override {
    MutexLock l(mu_);
    return std::chrono::steady_clock::time_point(steady_);
  }
  void advance(std::chrono::nanoseconds d) {
    MutexLock l(mu_);
    wall_ += std::chrono::duration_cast<SysTime::duration>(d);
    steady_ += d;
  }
  void set(SysTime t) {
    MutexLock l(mu_);
    wall_ = t;
  }

 private:
  mutable Mutex mu_;
  SysTime wall_ GUARDED_BY(mu_);
  std::chrono::nanoseconds steady_ GUARDED_BY(mu_){std::chrono::hours(1000)};
};

}  // namespace ov

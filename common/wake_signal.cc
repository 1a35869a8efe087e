// The one-place signal queue.
#include "common/wake_signal.h"

namespace ov {

void WakeSignal::notify() {
  {
    MutexLock l(mu_);
    if (closed_ || pending_) return;
    pending_ = true;
  }
  // Notified after the lock is let go, so the woken waiter need not wait for it.
  cv_.notify_one();
}

bool WakeSignal::waitUntil(std::chrono::steady_clock::time_point deadline) {
  UniqueLock l(mu_);
  cv_.wait_until(l, deadline, [&]() REQUIRES(mu_) { return pending_ || closed_; });
  // Closing wins over a queued signal: with both flags set, the wait returns false and pending_
  // stays true.
  if (closed_ || !pending_) return false;
  pending_ = false;
  return true;
}

void WakeSignal::close() {
  {
    MutexLock l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool WakeSignal::closed() const {
  MutexLock l(mu_);
  return closed_;
}

bool WakeSignal::pending() const {
  MutexLock l(mu_);
  return pending_;
}

}  // namespace ov

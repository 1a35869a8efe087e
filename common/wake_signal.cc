// The one-place signal queue.
#include "common/wake_signal.h"

namespace ov {

void WakeSignal::notify() {
  {
    std::lock_guard l(mu_);
    if (closed_ || pending_) return;
    pending_ = true;
  }
  cv_.notify_one();
}

bool WakeSignal::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock l(mu_);
  cv_.wait_until(l, deadline, [&] { return pending_ || closed_; });
  if (closed_ || !pending_) return false;
  pending_ = false;
  return true;
}

void WakeSignal::close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool WakeSignal::closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

bool WakeSignal::pending() const {
  std::lock_guard l(mu_);
  return pending_;
}

}  // namespace ov

// A queue with room for one signal and no values: the backup worker's wake-up and the
// stop signal of the background tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/thread_annotations.h"

namespace ov {

// A second signal while one waits is dropped. Closing it wakes every waiter for good.
class WakeSignal {
 public:
  // Puts one signal without waiting; does nothing when one is already queued.
  void notify() EXCLUDES(mu_);
  // Waits until a signal arrives (true, the signal is taken), the deadline passes (false)
  // or the queue is closed (false).
  bool waitUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);
  void close() EXCLUDES(mu_);
  bool closed() const EXCLUDES(mu_);
  bool pending() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace ov

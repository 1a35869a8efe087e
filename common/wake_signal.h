// A queue with room for one signal and no values: the backup worker's wake-up and the
// stop signal of the background tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ov {

// A second signal while one waits is dropped. Closing it wakes every waiter for good.
class WakeSignal {
 public:
  // Puts one signal without waiting; does nothing when one is already queued.
  void notify();
  // Waits until a signal arrives (true, the signal is taken), the deadline passes (false)
  // or the queue is closed (false).
  bool waitUntil(std::chrono::steady_clock::time_point deadline);
  void close();
  bool closed() const;
  bool pending() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // guarded by mu_
  bool closed_ = false;   // guarded by mu_
};

}  // namespace ov

// Work on a list of items spread over a few threads, with the results taken in the list's
// order: item i is worked on by a helper thread at most `window` items ahead of the one
// being taken, so that only that many results wait in memory at once.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ov {

// The helper threads a run of CPU-bound work may use: the cores, at most `limit`.
inline std::size_t workThreads(std::size_t limit) {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, limit);
}

// Calls part(from, to) over [0, n) cut into consecutive pieces, one per thread (the
// caller's among them), with `threads` threads at most and pieces of at least `grain`
// items; returns when every piece is done. For scans of a large list that memory, rather
// than the processor, holds back.
inline void inPieces(std::size_t n, std::size_t threads, std::size_t grain,
                     const std::function<void(std::size_t, std::size_t)>& part) {
  std::size_t pieces = std::clamp<std::size_t>(n / std::max<std::size_t>(grain, 1), 1, std::max<std::size_t>(threads, 1));
  if (pieces <= 1) {
    part(0, n);
    return;
  }
  std::size_t step = (n + pieces - 1) / pieces;
  std::vector<std::thread> others;
  for (std::size_t p = 1; p < pieces; ++p) {
    others.emplace_back(part, std::min(n, p * step), std::min(n, (p + 1) * step));
  }
  part(0, std::min(n, step));
  for (auto& t : others) t.join();
}

// Calls work(i) for every i below n, on `threads` helper threads (none: on the caller's),
// and take(i, result) on the caller's thread in order of i. When take returns false
// nothing more is taken, the helpers stop after the items they hold, and the call returns
// false; true when every item was taken.
template <class T>
bool inOrder(std::size_t n, std::size_t threads, std::size_t window, const std::function<T(std::size_t)>& work,
             const std::function<bool(std::size_t, T&)>& take) {
  if (threads == 0 || n < 2) {
    for (std::size_t i = 0; i < n; ++i) {
      T r = work(i);
      if (!take(i, r)) return false;
    }
    return true;
  }
  window = std::max<std::size_t>(window, 1);
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::optional<T>> results(n);  // guarded by mu
  std::size_t next = 0;                       // guarded by mu: the next item to work on
  std::size_t taken = 0;                      // guarded by mu: items taken so far
  bool stop = false;                          // guarded by mu
  auto helper = [&] {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock l(mu);
        changed.wait(l, [&] { return stop || next >= n || next < taken + window; });
        if (stop || next >= n) return;
        i = next++;
      }
      T r = work(i);
      {
        std::lock_guard l(mu);
        results[i].emplace(std::move(r));
      }
      changed.notify_all();
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 0; t < std::min(threads, n); ++t) helpers.emplace_back(helper);
  bool all = true;
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<T> r;
    {
      std::unique_lock l(mu);
      changed.wait(l, [&] { return results[i].has_value(); });
      r = std::move(results[i]);
      results[i].reset();
      taken = i + 1;
    }
    changed.notify_all();
    if (!take(i, *r)) {
      all = false;
      break;
    }
  }
  {
    std::lock_guard l(mu);
    stop = true;
  }
  changed.notify_all();
  for (auto& h : helpers) h.join();
  return all;
}

}  // namespace ov

/*
 * Decodes share one count of pixels under a mutex: take() waits until its share fits and returns a
 * lease, whose deleter calls give() to lower the count and wake the waiters.
 */
#include "practice/decode_budget.h"

#include <algorithm>

#include "platform/platform.h"

namespace ov {

const ErrorIdentity errDecodeBusy{"decodeBusy"};

Result<std::shared_ptr<void>> PixelBudget::take(std::uint64_t pixels, std::chrono::milliseconds wait,
                                                std::uint64_t framePixels) {
  // With a capacity of 48,000,000, a request for 60,000,000 becomes 48,000,000 and fits once used_
  // is 0; unclamped it could never fit.
  pixels = std::min(pixels, capacity_);
  UniqueLock l(mu_);
  ++waiting_;
  bool got = freed_.wait_for(l, wait, [&]() REQUIRES(mu_) { return capacity_ - used_ >= pixels; });
  --waiting_;
  if (!got) return fail(std::string(kDecodeBusyMessage), errDecodeBusy);
  used_ += pixels;
  l.unlock();
  // The lease carries no data of its own: its deleter gives the share back.
  bool large = framePixels >= kReleaseMemoryAfterPixels;
  return std::shared_ptr<void>(static_cast<void*>(this), [pixels, large](void* budget) {
    static_cast<PixelBudget*>(budget)->give(pixels, large);
  });
}

void PixelBudget::give(std::uint64_t pixels, bool large) {
  bool release = false;
  {
    MutexLock l(mu_);
    used_ -= pixels;
    release = large && used_ == 0 && waiting_ == 0;
    if (release) ++releases_;
  }
  // Waiters want different amounts, so all are woken: a single one might still not fit while a
  // smaller one sleeps on.
  freed_.notify_all();
  if (release) platform::releaseFreeMemory();
}

int PixelBudget::waiting() const {
  MutexLock l(mu_);
  return waiting_;
}

std::uint64_t PixelBudget::releases() const {
  MutexLock l(mu_);
  return releases_;
}

std::uint64_t PixelBudget::inUse() const {
  MutexLock l(mu_);
  return used_;
}

PixelBudget& uploadDecodeBudget() {
  static PixelBudget budget(kDecodePixelBudget);
  return budget;
}

}  // namespace ov

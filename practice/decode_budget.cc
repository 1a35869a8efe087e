/*
 * Lends out shares of a fixed pixel count: take waits until enough is free and returns a lease
 * whose destruction calls give, which wakes the waiters.
 */
#include "practice/decode_budget.h"

#include <algorithm>

namespace ov {

const ErrorIdentity errDecodeBusy{"decodeBusy"};

Result<std::shared_ptr<void>> PixelBudget::take(std::uint64_t pixels, std::chrono::milliseconds wait) {
  // Without this cap, a request above the capacity could never be met and would always time out.
  pixels = std::min(pixels, capacity_);
  UniqueLock l(mu_);
  if (!freed_.wait_for(l, wait, [&]() REQUIRES(mu_) { return capacity_ - used_ >= pixels; })) {
    return fail(std::string(kDecodeBusyMessage), errDecodeBusy);
  }
  used_ += pixels;
  l.unlock();
  // The lease carries no data of its own: its deleter gives the share back.
  return std::shared_ptr<void>(static_cast<void*>(this), [pixels](void* budget) {
    static_cast<PixelBudget*>(budget)->give(pixels);
  });
}

void PixelBudget::give(std::uint64_t pixels) {
  {
    MutexLock l(mu_);
    used_ -= pixels;
  }
  // Waiters need different amounts, so all recheck.
  freed_.notify_all();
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

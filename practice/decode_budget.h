// The budget of decoded pixels that every decode of an uploaded image draws from. An
// upload of a few hundred kilobytes can announce 24 million pixels, and decoding it holds
// several bytes per pixel (coefficients of a progressive scan, then the pixels): the
// budget bounds what all decodes running at once may hold, so that a burst of such
// uploads waits its turn instead of exhausting the PC's memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/error.h"
#include "common/thread_annotations.h"

namespace ov {

// A decode that found the budget spent for longer than it may wait.
extern const ErrorIdentity errDecodeBusy;
inline constexpr std::string_view kDecodeBusyMessage =
    "Server occupato: troppe immagini in elaborazione, riprovare tra poco";

// Pixels every decode running at once may hold together: two images of the largest size
// an upload may have (24,000,000 pixels), or hundreds of document-sized ones.
inline constexpr std::uint64_t kDecodePixelBudget = 48'000'000;
// A decode of a frame at least this large (in pixels) that ends when no other decode holds
// or waits for a share gives the allocator's free memory back to the system
// (platform::releaseFreeMemory): otherwise the pages of a large decode, and of the upload
// it came with, stay with the process, idle, until the next one.
inline constexpr std::uint64_t kReleaseMemoryAfterPixels = 1'000'000;
// How long a decode waits for its share before it is refused.
inline constexpr std::chrono::milliseconds kDecodeBudgetWait{20'000};

class PixelBudget {
 public:
  explicit PixelBudget(std::uint64_t capacity) : capacity_(capacity) {}
  PixelBudget(const PixelBudget&) = delete;
  PixelBudget& operator=(const PixelBudget&) = delete;

  // Takes `pixels` (at most the capacity: more is taken as the whole capacity), waiting up
  // to `wait` while earlier holders give theirs back. The share is returned when the last
  // copy of the lease is destroyed; the budget must outlive its leases. `framePixels`, the
  // size of the frame decoded: when it is at least kReleaseMemoryAfterPixels and the
  // budget is left with no holder and no one waiting, the free memory is released. Error:
  // kDecodeBusyMessage with errDecodeBusy.
  Result<std::shared_ptr<void>> take(std::uint64_t pixels, std::chrono::milliseconds wait,
                                     std::uint64_t framePixels = 0) EXCLUDES(mu_);
  // Times the free memory was released, and decodes waiting for a share now (for tests
  // and diagnostics).
  std::uint64_t releases() const EXCLUDES(mu_);
  int waiting() const EXCLUDES(mu_);
  std::uint64_t inUse() const EXCLUDES(mu_);
  std::uint64_t capacity() const { return capacity_; }

 private:
  void give(std::uint64_t pixels, bool large) EXCLUDES(mu_);

  const std::uint64_t capacity_;
  mutable Mutex mu_;
  std::condition_variable_any freed_;
  std::uint64_t used_ GUARDED_BY(mu_) = 0;
  int waiting_ GUARDED_BY(mu_) = 0;
  std::uint64_t releases_ GUARDED_BY(mu_) = 0;
};

// The one budget of the process, of kDecodePixelBudget pixels.
PixelBudget& uploadDecodeBudget();

}  // namespace ov

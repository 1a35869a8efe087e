// The decode budget: shares taken and given back, waiting and refusal, and the decoder
// drawing on it only after the header has shown the image is one the caller can use.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "practice/decode_budget.h"
#include "capture/image_checks.h"
#include "practice/jpeg.h"
#include "tests/capture/jpeg_support.h"

namespace ov {
namespace {

using namespace std::chrono_literals;

TEST(PixelBudget, SharesAreTakenAndGivenBack) {
  PixelBudget b(100);
  auto first = b.take(60, 0ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(b.inUse(), 60u);
  auto refused = b.take(50, 0ms);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errDecodeBusy));
  EXPECT_EQ(refused.error().message(), kDecodeBusyMessage);
  {
    auto copy = *first;  // copies of a lease hold one share
    first->reset();
    EXPECT_EQ(b.inUse(), 60u);
  }
  EXPECT_EQ(b.inUse(), 0u);
  // More than the whole budget is taken as the whole budget, so it can always run alone.
  auto whole = b.take(1000, 0ms);
  ASSERT_TRUE(whole);
  EXPECT_EQ(b.inUse(), 100u);
}

TEST(PixelBudget, AWaiterRunsWhenAnEarlierDecodeEnds) {
  PixelBudget b(100);
  auto held = b.take(100, 0ms);
  ASSERT_TRUE(held);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto r = b.take(80, 60s);
    got = r.has_value();
  });
  ASSERT_TRUE(test::eventually([&] { return b.inUse() == 100u; }));
  held->reset();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(b.inUse(), 0u);
}

TEST(PixelBudget, TheLastLargeDecodeToEndReleasesTheFreeMemory) {
  PixelBudget b(10'000'000);
  struct Step {
    const char* what;
    std::uint64_t frame;  // the frame size of the decode that ends
    bool otherHolder;     // another decode still holds a share
    bool otherWaiter;     // another decode waits for one
    std::uint64_t releases;
  } steps[] = {
      {"a small decode alone", kReleaseMemoryAfterPixels - 1, false, false, 0},
      {"a large decode alone", kReleaseMemoryAfterPixels, false, false, 1},
      {"a large decode beside another", 6'000'000, true, false, 0},
      {"a large decode with one waiting", 6'000'000, false, true, 0},
  };
  std::uint64_t before = b.releases();
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    auto lease = b.take(st.frame < 6'000'000 ? st.frame : 6'000'000, 0ms, st.frame);
    ASSERT_TRUE(lease);
    std::shared_ptr<void> other;
    std::thread waiter;
    if (st.otherHolder) other = *b.take(100, 0ms, st.frame);
    if (st.otherWaiter) {
      waiter = std::thread([&] { (void)b.take(9'000'000, 60s, st.frame); });
      ASSERT_TRUE(test::eventually([&] { return b.waiting() == 1; }));
    }
    std::uint64_t at = b.releases();
    lease->reset();
    if (st.otherWaiter) {
      waiter.join();  // its own share is then given back alone and large: a release of its own
      at += 1;
    }
    EXPECT_EQ(b.releases() - at, st.releases);
    other.reset();
  }
  EXPECT_GE(b.releases(), before + 1);
}

TEST(DecodeBudget, ARowDecodeTakesWhatTheDecoderHolds) {
  PixelBudget& b = uploadDecodeBudget();
  test::TempDir dir;
  Image src = test::smoothImage(1200, 1600);
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::uint64_t share;
  } cases[] = {
      {"baseline: rows of blocks", {"-quality", "90"}, 1200u * 64u},
      {"progressive: every coefficient", {"-quality", "90", "-interlace", "JPEG"}, 1200u * 1600u},
  };
  for (const auto& c : cases) {
    std::string jpeg = test::convertToJPEG(dir, src, c.options);
    ASSERT_FALSE(jpeg.empty()) << c.what;
    struct Probe : RowReceiver {
      PixelBudget& b;
      std::uint64_t held = 0;
      int rows = 0;
      RowFrame frame;
      explicit Probe(PixelBudget& budget) : b(budget) {}
      int scaleFor(int, int) override { return 8; }
      Status begin(const RowFrame& f) override {
        frame = f;
        held = b.inUse();
        return ok();
      }
      void row(int, const std::uint8_t*) override { ++rows; }
    } probe(b);
    ASSERT_TRUE(decodeJPEGRows(test::dataURL(jpeg), probe)) << c.what;
    EXPECT_EQ(probe.held, c.share) << c.what;
    EXPECT_EQ(probe.frame.scale, 8);
    EXPECT_EQ(probe.frame.outWidth, 150);
    EXPECT_EQ(probe.frame.outHeight, 200);
    EXPECT_EQ(probe.rows, 200);
    EXPECT_EQ(b.inUse(), 0u);
  }
}

TEST(DecodeBudget, ADecodedUploadHoldsItsPixelsUntilItIsGone) {
  PixelBudget& b = uploadDecodeBudget();
  std::string jpeg = *encodeJPEGQuality(test::smoothImage(64, 48), 90);
  {
    auto img = decodeJPEG(test::dataURL(jpeg));
    ASSERT_TRUE(img) << img.error().message();
    EXPECT_EQ(b.inUse(), 64u * 48u);
  }
  EXPECT_EQ(b.inUse(), 0u);
}

TEST(DecodeBudget, DocumentsOfAnotherSizeAreRefusedFromTheHeaderBeforeTheBudget) {
  PixelBudget& b = uploadDecodeBudget();
  // The whole budget is held elsewhere: a decode would wait and then be refused as busy.
  auto all = b.take(b.capacity(), 0ms);
  ASSERT_TRUE(all);
  std::string big = *encodeJPEGQuality(test::smoothImage(1200, 1600), 80);
  std::string signatureSized = *encodeJPEGQuality(test::smoothImage(kSignatureWidth, kSignatureHeight), 80);
  struct Case {
    const char* what;
    Result<Image> got;
    std::string message;
  } cases[] = {
      {"photo", decodeJPEGSized(test::dataURL(big), kPhotoWidth, kPhotoHeight,
                                requiredSizeMessage(kPhotoWidth, kPhotoHeight)),
       "Dimensioni richieste: 260\xC3\x97" "315 pixel"},
      {"signature", decodeJPEGSized(test::dataURL(big), kSignatureWidth, kSignatureHeight, kSignatureSizeMessage),
       "Dimensioni firma richieste: 236\xC3\x97" "47 pixel"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(c.got.error().message(), c.message) << c.what;
  }
  all->reset();
  auto fits = decodeJPEGSized(test::dataURL(signatureSized), kSignatureWidth, kSignatureHeight, kSignatureSizeMessage);
  ASSERT_TRUE(fits) << fits.error().message();
}

}  // namespace
}  // namespace ov

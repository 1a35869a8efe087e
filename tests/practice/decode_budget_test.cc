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

// libFuzzer target for the upload decoder: the input, as JPEG bytes inside a data URL and
// as the raw upload text, must decode or fail cleanly, never crash, leak or hang; and the
// upload's Base64 reader must agree with the common one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "capture/image_checks.h"
#include "practice/jpeg.h"
#include "common/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string url = std::string(ov::kJPEGDataURLPrefix) + ov::base64Encode(bytes);
  if (auto img = ov::decodeJPEG(url)) {
    // Whatever decodes must be a consistent image that the checks can walk.
    if (img->pix.size() != static_cast<std::size_t>(img->width) * img->height * img->channels) __builtin_trap();
    (void)ov::measureImage(*img);
    (void)ov::preflight(*img);
    (void)ov::checkSignature(*img);
  }
  (void)ov::decodeJPEG(bytes);
  // The upload's Base64 reader accepts exactly what the common one does.
  auto fast = ov::decodeStrictBase64(bytes);
  auto common = ov::base64Decode(bytes);
  if (fast.has_value() != common.has_value() || (fast && *fast != *common)) __builtin_trap();
  return 0;
}

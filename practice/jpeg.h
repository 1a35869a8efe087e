// JPEG in and out: the strict decoder of uploaded data URLs and the encoder that fits an
// image of the exact document size into its byte limit at the highest quality that fits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ov {

// The two document kinds and their fixed sizes.
inline constexpr int kPhotoWidth = 260;
inline constexpr int kPhotoHeight = 315;
inline constexpr std::size_t kPhotoMaxBytes = 35000;
inline constexpr int kSignatureWidth = 236;
inline constexpr int kSignatureHeight = 47;
inline constexpr std::size_t kSignatureMaxBytes = 20000;

// The upload form of an image.
inline constexpr std::string_view kJPEGDataURLPrefix = "data:image/jpeg;base64,";

// Uploads above these bounds are refused before any full decode.
inline constexpr std::size_t kMaxUploadBytes = 8 * 1024 * 1024;
inline constexpr std::uint64_t kMaxUploadPixels = 24'000'000;

// 16-bit components (the 8-bit value times 257) of one pixel.
struct RGB16 {
  std::uint32_t r, g, b;
};

// A decoded image, 8 bits per component, rows top to bottom. A grey image (one component)
// is encoded as a one-component JPEG; every other image is held as RGB.
struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;  // 1 = grey, 3 = RGB
  // The share of the decode budget (practice/decode_budget.h) that a decoded upload holds
  // for as long as its pixels live; empty for images built in the program. Declared
  // before the pixels, so that they are freed before the share is given back.
  std::shared_ptr<void> budgetLease;
  std::vector<std::uint8_t> pix;

  static Image rgb(int w, int h);
  static Image grey(int w, int h);
  bool isGrey() const { return channels == 1; }
  bool empty() const { return width <= 0 || height <= 0; }
  std::uint8_t* at(int x, int y) { return pix.data() + (static_cast<std::size_t>(y) * width + x) * channels; }
  const std::uint8_t* at(int x, int y) const {
    return pix.data() + (static_cast<std::size_t>(y) * width + x) * channels;
  }
  RGB16 rgb16(int x, int y) const {
    const std::uint8_t* p = at(x, y);
    if (channels == 1) return {p[0] * 257u, p[0] * 257u, p[0] * 257u};
    return {p[0] * 257u, p[1] * 257u, p[2] * 257u};
  }
};

// The decoder or the encoder ran out of memory (the PC is busy with other images, or the
// process is held to a memory limit): a passing condition, answered like a spent decode
// budget, with kDecodeBusyMessage (practice/decode_budget.h), so that a tablet sends the
// image again later.
extern const ErrorIdentity errJPEGOutOfMemory;

// Decodes an uploaded "data:image/jpeg;base64," URL: exact prefix, standard Base64 of at
// most 8 MiB, a frame of at most 24,000,000 pixels read from the header before the full
// decode; baseline and progressive, grey, YCbCr, RGB, CMYK and YCCK. The decode takes its
// frame's pixels from the shared decode budget before anything is allocated, and the
// image holds them until it is destroyed.
// Errors: "Formato immagine non valido: richiesto JPEG"; "Immagine danneggiata o troppo
// grande"; "JPEG non leggibile" (header), "JPEG non leggibile: oltre 24.000.000 pixel";
// kDecodeBusyMessage with errDecodeBusy when the budget stays spent, with
// errJPEGOutOfMemory when memory runs out; the decoder's own message.
Result<Image> decodeJPEG(std::string_view text);

// The output of a decode row by row, reported before its first row.
struct RowFrame {
  int width = 0;   // the frame, as its header gives it
  int height = 0;
  int scale = 1;   // output pixel (x, y) stands for the frame's scale × scale pixels from (x·scale, y·scale)
  int outWidth = 0;
  int outHeight = 0;
  int channels = 0;  // 1 = grey, 3 = RGB
};

// What receives a decode row by row.
class RowReceiver {
 public:
  virtual ~RowReceiver() = default;
  // The reduction for a frame of width × height pixels: 1, 2, 4 or 8 (any other value is
  // taken as 1).
  virtual int scaleFor(int width, int height) = 0;
  // Before the first row; an error ends the decode with it.
  virtual Status begin(const RowFrame& frame) = 0;
  // Output row y, top to bottom, of outWidth × channels bytes, valid during the call only.
  // Must not throw.
  virtual void row(int y, const std::uint8_t* pixels) = 0;
};

// Decodes an upload as decodeJPEG does (the same checks and errors), but at the reduction
// the receiver chooses from the frame size (libjpeg's DCT scaling: an output pixel is
// computed from the frame's blocks at that size, close to the mean of the pixels it stands
// for) and row by row: each row goes to the receiver before the next is decoded, and no
// picture is kept. Its share of the decode budget is what the decoder holds: the frame's
// pixels for a file of several scans (progressive), whose coefficients stay to the end,
// 64 rows' worth for a single scan.
Status decodeJPEGRows(std::string_view text, RowReceiver& rows);

// Like decodeJPEG for an upload that must be exactly width × height pixels (a document):
// any other frame size is refused from the header alone, before the budget is drawn on
// or anything is decoded, with `wrongSize` as the message.
Result<Image> decodeJPEGSized(std::string_view text, int width, int height, std::string_view wrongSize);

// The message of an image that is not the size a document needs:
// "Dimensioni richieste: %d×%d pixel".
std::string requiredSizeMessage(int width, int height);

// Standard Base64 with padding, accepting exactly what base64Decode (common/text.h)
// accepts, in one pass into a buffer of the final size.
std::optional<std::string> decodeStrictBase64(std::string_view text);

// Decodes JPEG bytes with no size bounds (the program's own files).
Result<Image> decodeJPEGBytes(std::string_view bytes);

// Records the qualities an encoding search tried, in order; for tests and diagnostics.
struct EncodeTrace {
  std::vector<int> qualities;
  int quality = 0;  // the result's
};

// Re-encodes an image of exactly width × height pixels into at most maxBytes bytes, at the
// highest whole quality from 35 to 92 that fits, or the one below it: 92 first, then the
// qualities that the sizes of the attempts so far predict (see predictQuality), at most
// three encodings in all once one fits, into one buffer.
Result<std::string> encodeJPEG(const Image& image, int width, int height, std::size_t maxBytes,
                               EncodeTrace* trace = nullptr);

// One encoding at a given quality (1 to 100), with the settings of encodeJPEG: baseline
// Huffman coding with the standard tables, IJG-scaled standard quantisation tables, 4:2:0
// YCbCr or one grey component, no application segments and no restart markers.
Result<std::string> encodeJPEGQuality(const Image& image, int quality);

}  // namespace ov

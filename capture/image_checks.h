// Checks of decoded images: the advisory quality warnings of a photo, the measures shown
// by the photo analysis, and the acceptance test of a signature.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "practice/jpeg.h"
#include "common/error.h"

namespace ov {

// Warnings in their fixed order; an empty list means none (callers write null).
using Warnings = std::vector<std::string>;

// Pixel luminance at (x, y) on the 8-bit scale: (0.299 R + 0.587 G + 0.114 B) / 257 on the
// 16-bit components, in doubles.
double luminance(const Image& image, int x, int y);

// Light, contrast and (only for a 260 × 315 photo) background warnings, from a grid of
// about 90 × 110 samples of the grid luminance (299 R + 587 G + 114 B) / 1000 / 257.
Warnings preflight(const Image& image);

struct ImageMeasures {
  double brightness = 0;
  double contrast = 0;
  double sharpness = 0;
};

// Mean, standard deviation and mean neighbour difference of the pixel luminance on a grid
// of at most about 110 points along the longer side.
ImageMeasures measureImage(const Image& image);

// Accepts a 236 × 47 signature with enough ink (luminance below 145) spread over at least
// 8 × 2 pixels, and not more than 6,655 ink pixels.
Status checkSignature(const Image& image);
// The refusal of a signature of another pixel size.
inline constexpr std::string_view kSignatureSizeMessage = "Dimensioni firma richieste: 236\xC3\x97" "47 pixel";

// The analysis's warning about the faces a client's detector counted in the photo: "Nessun
// volto rilevato" for none, "Più volti nella foto" for two or more, nothing for one or when
// the client did not count (nullopt).
Warnings faceCountWarnings(std::optional<std::int64_t> faces);

// The warnings recorded with a practice, computed from the final photo JPEG.
Warnings compressedPhotoWarnings(std::string_view jpegBytes);

// What the photo analysis reports about an uploaded photo.
struct PhotoAnalysis {
  ImageMeasures measures;
  Warnings warnings;  // preflight
  int width = 0;
  int height = 0;
  // Only for a photo already of 260 × 315 pixels: the byte count of its final encoding,
  // or the encoder's error instead.
  std::optional<std::size_t> encodedBytes;
  std::optional<Error> encodeError;
};

// Decodes the upload (decodeJPEG's errors unchanged) and measures it; the warnings end with
// faceCountWarnings of the client's count `faces`.
Result<PhotoAnalysis> analyzePhoto(std::string_view dataURL, std::optional<std::int64_t> faces = std::nullopt);

}  // namespace ov

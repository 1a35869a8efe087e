#include "capture/image_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace ov {

namespace {

// The three products of the pixel luminance for every 8-bit value: the same multiplications
// as the formula, made once.
struct LuminanceTables {
  double r[256], g[256], b[256];
  LuminanceTables() {
    for (unsigned v = 0; v < 256; ++v) {
      r[v] = 0.299 * (v * 257u);
      g[v] = 0.587 * (v * 257u);
      b[v] = 0.114 * (v * 257u);
    }
  }
};
const LuminanceTables kLum;

inline double pixelLuminance(const Image& img, int x, int y) {
  const std::uint8_t* p = img.at(x, y);
  if (img.channels == 1) return (kLum.r[p[0]] + kLum.g[p[0]] + kLum.b[p[0]]) / 257;
  return (kLum.r[p[0]] + kLum.g[p[1]] + kLum.b[p[2]]) / 257;
}

double gridLuminance(const Image& img, int x, int y) {
  RGB16 p = img.rgb16(x, y);
  std::int64_t v = 299 * static_cast<std::int64_t>(p.r) + 587 * static_cast<std::int64_t>(p.g) +
                   114 * static_cast<std::int64_t>(p.b);
  return static_cast<double>(v) / 1000 / 257;
}

struct Stats {
  double count = 0, sum = 0, sumSq = 0;
  void add(double v) {
    count += 1;
    sum += v;
    sumSq += v * v;
  }
  double mean() const { return sum / count; }
  double stddev() const {
    double m = mean();
    return std::sqrt(std::max(0.0, sumSq / count - m * m));
  }
};

// One top corner of a 260 × 315 photo: rows 0, 3, …, 42 by distances 0, 3, …, 36 from the
// side edge.
Stats cornerStats(const Image& img, bool left) {
  Stats s;
  for (int y = 0; y <= 42; y += 3) {
    for (int d = 0; d <= 36; d += 3) s.add(gridLuminance(img, left ? d : kPhotoWidth - 1 - d, y));
  }
  return s;
}

}  // namespace

double luminance(const Image& image, int x, int y) { return pixelLuminance(image, x, y); }

Warnings preflight(const Image& image) {
  Warnings w;
  if (image.empty()) return w;
  int W = image.width, H = image.height;
  int stepX = std::max(1, static_cast<int>(static_cast<double>(W) / 90));
  int stepY = std::max(1, static_cast<int>(static_cast<double>(H) / 110));
  Stats s;
  for (int y = 0; y < H; y += stepY) {
    for (int x = 0; x < W; x += stepX) s.add(gridLuminance(image, x, y));
  }
  if (s.count == 0) return w;
  double mean = s.mean();
  if (mean < 90) {
    w.emplace_back("Illuminazione insufficiente: aumentare la luce");
  } else if (mean > 232) {
    w.emplace_back("Possibile sovraesposizione");
  }
  if (s.stddev() < 23) w.emplace_back("Contrasto basso: controllare il volto");
  if (W == kPhotoWidth && H == kPhotoHeight) {
    Stats l = cornerStats(image, true), r = cornerStats(image, false);
    double lm = l.mean(), rm = r.mean();
    if (std::min(lm, rm) < 150) w.emplace_back("Sfondo forse troppo scuro");
    if (std::max(l.stddev(), r.stddev()) > 36 || std::abs(lm - rm) > 34) {
      w.emplace_back("Possibile sfondo non uniforme");
    }
  }
  return w;
}

ImageMeasures measureImage(const Image& image) {
  if (image.empty()) return {};
  int W = image.width, H = image.height;
  int step = std::max(1, static_cast<int>(static_cast<double>(std::max(W, H)) / 110));
  Stats s;
  double diffSum = 0, diffCount = 0;
  for (int y = 0; y < H; y += step) {
    for (int x = 0; x < W; x += step) {
      double l = pixelLuminance(image, x, y);
      s.add(l);
      if (x + step < W) {
        diffSum += std::abs(l - pixelLuminance(image, x + step, y));
        diffCount += 1;
      }
      if (y + step < H) {
        diffSum += std::abs(l - pixelLuminance(image, x, y + step));
        diffCount += 1;
      }
    }
  }
  return {s.mean(), s.stddev(), diffSum / std::max(1.0, diffCount)};
}

Status checkSignature(const Image& image) {
  if (image.width != kSignatureWidth || image.height != kSignatureHeight) {
    return fail(std::string(kSignatureSizeMessage));
  }
  // A pixel is ink when its luminance is below 145, that is when the weighted sum is
  // below 145 · 257; only sums within a hair of that bound need the division itself to
  // decide exactly as the formula does.
  constexpr double kBound = 145.0 * 257;
  auto isInk = [](double sum) {
    if (sum < kBound - 1e-6) return true;
    if (sum > kBound + 1e-6) return false;
    return sum / 257 < 145;
  };
  int ink = 0, minX = kSignatureWidth, maxX = -1, minY = kSignatureHeight, maxY = -1;
  const int ch = image.channels;
  for (int y = 0; y < kSignatureHeight; ++y) {
    const std::uint8_t* p = image.at(0, y);
    for (int x = 0; x < kSignatureWidth; ++x, p += ch) {
      double sum = ch == 1 ? kLum.r[p[0]] + kLum.g[p[0]] + kLum.b[p[0]] : kLum.r[p[0]] + kLum.g[p[1]] + kLum.b[p[2]];
      if (isInk(sum)) {
        ++ink;
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
      }
    }
  }
  if (ink < 12 || maxX - minX < 8 || maxY - minY < 2) return fail("Firma vuota o incompleta: acquisire nuovamente");
  if (ink > 6655) return fail("Firma troppo scura: controllare lo sfondo");
  return ok();
}

Warnings compressedPhotoWarnings(std::string_view jpegBytes) {
  auto img = decodeJPEGBytes(jpegBytes);
  if (!img) return {"JPEG finale non leggibile"};
  Warnings w = preflight(*img);
  if (measureImage(*img).sharpness < 2) w.emplace_back("JPEG finale poco nitido: controllare il dettaglio");
  return w;
}

Result<PhotoAnalysis> analyzePhoto(std::string_view dataURL) {
  auto img = decodeJPEG(dataURL);
  if (!img) return fail(img.error());
  PhotoAnalysis a;
  a.measures = measureImage(*img);
  a.warnings = preflight(*img);
  a.width = img->width;
  a.height = img->height;
  if (img->width == kPhotoWidth && img->height == kPhotoHeight) {
    auto enc = encodeJPEG(*img, kPhotoWidth, kPhotoHeight, kPhotoMaxBytes);
    if (enc) {
      a.encodedBytes = enc->size();
    } else {
      a.encodeError = enc.error();
    }
  }
  return a;
}

}  // namespace ov

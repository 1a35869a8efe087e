#include "capture/image_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "practice/decode_budget.h"

namespace ov {

namespace {

// The three products of the pixel luminance for every 8-bit value: the same multiplications
// as the formula, made once.
struct LuminanceTables {
  double r[256], g[256], b[256];
  LuminanceTables() {
    for (unsigned v = 0; v < 256; ++v) {
      // Multiplying by 257 widens a byte to 16 bits, so 255 becomes 65535.
      r[v] = 0.299 * (v * 257u);
      g[v] = 0.587 * (v * 257u);
      b[v] = 0.114 * (v * 257u);
    }
  }
};
// Filled once during static initialisation and constant afterwards, so concurrent requests read it
// without a lock.
const LuminanceTables kLum;

inline double pixelLuminance(const Image& img, int x, int y) {
  const std::uint8_t* p = img.at(x, y);
  // A grey pixel has one byte, which stands in for red, green and blue alike.
  if (img.channels == 1) return (kLum.r[p[0]] + kLum.g[p[0]] + kLum.b[p[0]]) / 257;
  return (kLum.r[p[0]] + kLum.g[p[1]] + kLum.b[p[2]]) / 257;
}

double gridLuminance(const Image& img, int x, int y) {
  RGB16 p = img.rgb16(x, y);
  std::int64_t v = 299 * static_cast<std::int64_t>(p.r) + 587 * static_cast<std::int64_t>(p.g) +
                   114 * static_cast<std::int64_t>(p.b);
  // The weighted sum is exact in integers until this division: white gives 65535 · 1000, then
  // 65535, then 255.
  return static_cast<double>(v) / 1000 / 257;
}

struct Stats {
  double count = 0, sum = 0, sumSq = 0;
  void add(double v) {
    count += 1;
    sum += v;
    sumSq += v * v;
  }
  // Divides by count, so at least one sample must have been added.
  double mean() const { return sum / count; }
  double stddev() const {
    double m = mean();
    // Rounding can push the variance of a flat image just below zero, and the square root would
    // then be NaN.
    return std::sqrt(std::max(0.0, sumSq / count - m * m));
  }
};

// One top corner of a 260 × 315 photo: rows 0, 3, …, 42 by distances 0, 3, …, 36 from the
// side edge.
Stats cornerStats(const Image& img, bool left) {
  // Takes 15 rows of 13 samples, 195 in all. The right corner is mirrored, reading columns 259
  // down to 223, so the caller must have checked the photo size first.
  Stats s;
  for (int y = 0; y <= 42; y += 3) {
    for (int d = 0; d <= 36; d += 3) s.add(gridLuminance(img, left ? d : kPhotoWidth - 1 - d, y));
  }
  return s;
}

}  // namespace

double luminance(const Image& image, int x, int y) { return pixelLuminance(image, x, y); }

namespace {

// The steps of the two sampling grids for a picture of W × H pixels.
int measureStep(int W, int H) { return std::max(1, static_cast<int>(static_cast<double>(std::max(W, H)) / 110)); }
int preflightStepX(int W) { return std::max(1, static_cast<int>(static_cast<double>(W) / 90)); }
int preflightStepY(int H) { return std::max(1, static_cast<int>(static_cast<double>(H) / 110)); }

// Light and contrast warnings from the grid luminance at the preflight grid's points,
// gridLum(x, y) for x, y on that grid.
template <class GridLum>
Warnings lightWarnings(int W, int H, GridLum gridLum) {
  Warnings w;
  int stepX = preflightStepX(W), stepY = preflightStepY(H);
  Stats s;
  for (int y = 0; y < H; y += stepY) {
    for (int x = 0; x < W; x += stepX) s.add(gridLum(x, y));
  }
  if (s.count == 0) return w;
  double mean = s.mean();
  if (mean < 90) {
    w.emplace_back("Illuminazione insufficiente: aumentare la luce");
  } else if (mean > 232) {
    w.emplace_back("Possibile sovraesposizione");
  }
  if (s.stddev() < 23) w.emplace_back("Contrasto basso: controllare il volto");
  return w;
}

// The measures from the pixel luminance at the measure grid's points, lum(x, y) for x, y
// on that grid.
template <class Lum>
ImageMeasures measureWith(int W, int H, Lum lum) {
  int step = measureStep(W, H);
  Stats s;
  double diffSum = 0, diffCount = 0;
  for (int y = 0; y < H; y += step) {
    for (int x = 0; x < W; x += step) {
      double l = lum(x, y);
      s.add(l);
      if (x + step < W) {
        diffSum += std::abs(l - lum(x + step, y));
        diffCount += 1;
      }
      if (y + step < H) {
        diffSum += std::abs(l - lum(x, y + step));
        diffCount += 1;
      }
    }
  }
  return {s.mean(), s.stddev(), diffSum / std::max(1.0, diffCount)};
}

}  // namespace

Warnings preflight(const Image& image) {
  if (image.empty()) return {};
  int W = image.width, H = image.height;
  Warnings w = lightWarnings(W, H, [&](int x, int y) { return gridLuminance(image, x, y); });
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
  return measureWith(image.width, image.height, [&](int x, int y) { return pixelLuminance(image, x, y); });
}

Status checkSignature(const Image& image) {
  // The loops below run over the fixed signature size, so this test also keeps them inside the
  // image.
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
  // The extremes start outside the image on opposite sides, so the first ink pixel sets all four.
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
  // The differences exclude one end: ink from column 20 to 28 gives 8 and passes, so at least 9
  // columns and 3 rows must be spanned.
  if (ink < 12 || maxX - minX < 8 || maxY - minY < 2) return fail("Firma vuota o incompleta: acquisire nuovamente");
  // The limit is about 60 % of the 11,092 pixels.
  if (ink > 6655) return fail("Firma troppo scura: controllare lo sfondo");
  return ok();
}

Warnings faceCountWarnings(std::optional<std::int64_t> faces) {
  if (!faces) return {};
  if (*faces == 0) return {"Nessun volto rilevato"};
  if (*faces >= 2) return {"Pi\xC3\xB9 volti nella foto"};
  return {};
}

Warnings compressedPhotoWarnings(std::string_view jpegBytes) {
  auto img = decodeJPEGBytes(jpegBytes);
  // An unreadable JPEG is itself reported as a warning, and no other check runs.
  if (!img) return {"JPEG finale non leggibile"};
  Warnings w = preflight(*img);
  if (measureImage(*img).sharpness < 2) w.emplace_back("JPEG finale poco nitido: controllare il dettaglio");
  return w;
}

namespace {

// The reduction of a photo's decode for the analysis: the largest of 8, 4 and 2 (libjpeg's
// DCT scaling) whose output pixel is at most a quarter of the closest spacing of the
// sample grids, so that each sample stands for a small area around its point; 1 (the full
// picture) for a photo of the document size, which is also encoded.
int analysisScale(int W, int H) {
  if (W == kPhotoWidth && H == kPhotoHeight) return 1;
  int spacing = std::min({measureStep(W, H), preflightStepX(W), preflightStepY(H)});
  for (int scale : {8, 4, 2}) {
    if (scale * 4 <= spacing) return scale;
  }
  return 1;
}

// The rows of a reduced decode, kept only as the luminances at the two grids' points: the
// pixel luminance at the measure grid's, the grid luminance at the preflight grid's. A
// photo of the document size is kept whole instead.
class AnalysisRows : public RowReceiver {
 public:
  int scaleFor(int width, int height) override { return analysisScale(width, height); }

  Status begin(const RowFrame& f) override {
    frame = f;
    try {
      if (f.scale == 1 && f.width == kPhotoWidth && f.height == kPhotoHeight) {
        image = f.channels == 1 ? Image::grey(f.width, f.height) : Image::rgb(f.width, f.height);
        return ok();
      }
      measure.init(measureStep(f.width, f.height), measureStep(f.width, f.height), f);
      light.init(preflightStepX(f.width), preflightStepY(f.height), f);
    } catch (const std::bad_alloc&) {
      return fail(Error(std::string(kDecodeBusyMessage), errJPEGOutOfMemory));
    }
    return ok();
  }

  void row(int y, const std::uint8_t* pixels) override {
    if (!image.empty()) {
      std::copy_n(pixels, static_cast<std::size_t>(frame.outWidth) * frame.channels, image.at(0, y));
      return;
    }
    measure.take(y, pixels, frame, [&](const std::uint8_t* p) { return pixelLum(p); });
    light.take(y, pixels, frame, [&](const std::uint8_t* p) { return gridLum(p); });
  }

  // The values at the points x = 0, stepX, … and y = 0, stepY, … of the frame, each read
  // from the output pixel that stands for it.
  struct Grid {
    int stepX = 1, stepY = 1, nx = 0, ny = 0, next = 0;
    std::vector<double> v;
    void init(int sx, int sy, const RowFrame& f) {
      stepX = sx;
      stepY = sy;
      nx = (f.width - 1) / sx + 1;
      ny = (f.height - 1) / sy + 1;
      v.assign(static_cast<std::size_t>(nx) * ny, 0.0);
    }
    template <class F>
    void take(int outY, const std::uint8_t* pixels, const RowFrame& f, F value) {
      // stepY is at least the scale: one grid row at most per output row.
      while (next < ny && next * stepY / f.scale == outY) {
        for (int i = 0; i < nx; ++i) v[static_cast<std::size_t>(next) * nx + i] = value(pixels + (i * stepX / f.scale) * f.channels);
        ++next;
      }
    }
    double at(int x, int y) const { return v[static_cast<std::size_t>(y / stepY) * nx + x / stepX]; }
  };

  double pixelLum(const std::uint8_t* p) const {
    if (frame.channels == 1) return (kLum.r[p[0]] + kLum.g[p[0]] + kLum.b[p[0]]) / 257;
    return (kLum.r[p[0]] + kLum.g[p[1]] + kLum.b[p[2]]) / 257;
  }
  double gridLum(const std::uint8_t* p) const {
    std::int64_t r = p[0] * 257, g = (frame.channels == 1 ? p[0] : p[1]) * 257, b = (frame.channels == 1 ? p[0] : p[2]) * 257;
    return static_cast<double>(299 * r + 587 * g + 114 * b) / 1000 / 257;
  }

  RowFrame frame;
  Image image;  // the whole photo of the document size
  Grid measure, light;
};

}  // namespace

Result<PhotoAnalysis> analyzePhoto(std::string_view dataURL, std::optional<std::int64_t> faces) {
  auto withFaces = [&](PhotoAnalysis a) {
    for (std::string& w : faceCountWarnings(faces)) a.warnings.push_back(std::move(w));
    return a;
  };
  AnalysisRows rows;
  if (auto s = decodeJPEGRows(dataURL, rows); !s) return fail(s.error());
  PhotoAnalysis a;
  a.width = rows.frame.width;
  a.height = rows.frame.height;
  if (!rows.image.empty()) {
    a.measures = measureImage(rows.image);
    a.warnings = preflight(rows.image);
    auto enc = encodeJPEG(rows.image, kPhotoWidth, kPhotoHeight, kPhotoMaxBytes);
    if (enc) {
      a.encodedBytes = enc->size();
    } else {
      a.encodeError = enc.error();
    }
    return withFaces(std::move(a));
  }
  const int W = a.width, H = a.height;
  a.measures = measureWith(W, H, [&](int x, int y) { return rows.measure.at(x, y); });
  a.warnings = lightWarnings(W, H, [&](int x, int y) { return rows.light.at(x, y); });
  return withFaces(std::move(a));
}

}  // namespace ov

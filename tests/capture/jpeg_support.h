// Images for the capture tests: synthetic pixels, PPM/PGM files for the peer tools, and
// JPEG files written by ImageMagick and by libjpeg itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "practice/jpeg.h"
#include "common/text.h"
#include "tests/support/test_util.h"

namespace ov::test {

inline constexpr const char* kConvert = "/usr/bin/convert";

// A smooth colour gradient with a few soft shapes: compresses well.
inline Image smoothImage(int w, int h) {
  Image img = Image::rgb(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = img.at(x, y);
      p[0] = static_cast<std::uint8_t>(40 + x * 180 / w);
      p[1] = static_cast<std::uint8_t>(60 + y * 150 / h);
      p[2] = static_cast<std::uint8_t>(((x - w / 2) * (x - w / 2) + (y - h / 3) * (y - h / 3)) < (w * w / 16) ? 200 : 90);
    }
  return img;
}

// Deterministic black-and-white pixel noise: compresses badly at every quality.
inline Image noiseImage(int w, int h, int channels = 3, std::uint32_t seed = 12345) {
  Image img = channels == 1 ? Image::grey(w, h) : Image::rgb(w, h);
  for (size_t i = 0; i < img.pix.size(); i += channels) {
    seed = seed * 1103515245u + 12345u;
    std::uint8_t v = (seed >> 30) & 1 ? 255 : 0;
    for (int c = 0; c < channels; ++c) img.pix[i + c] = v;
  }
  return img;
}

inline Image uniformImage(int w, int h, std::uint8_t v) {
  Image img = Image::rgb(w, h);
  std::fill(img.pix.begin(), img.pix.end(), v);
  return img;
}

// P6 for RGB, P5 for grey.
inline std::string netpbm(const Image& img) {
  std::string s = std::string(img.isGrey() ? "P5" : "P6") + "\n" + std::to_string(img.width) + " " +
                  std::to_string(img.height) + "\n255\n";
  s.append(reinterpret_cast<const char*>(img.pix.data()), img.pix.size());
  return s;
}

inline std::string dataURL(const std::string& jpeg) { return std::string(kJPEGDataURLPrefix) + base64Encode(jpeg); }

// Runs ImageMagick on `input` written as a netpbm file, returns the JPEG it writes.
inline std::string convertToJPEG(const TempDir& dir, const Image& input, const std::vector<std::string>& options) {
  auto in = dir / (input.isGrey() ? "in.pgm" : "in.ppm");
  writeFile(in, netpbm(input));
  auto out = dir / "out.jpg";
  std::vector<std::string> argv{kConvert, in.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("jpg:" + out.string());
  auto r = runProcess(argv);
  if (r.exitCode != 0) return {};
  return readFile(out);
}

// The sum of absolute differences per component, averaged.
inline double meanAbsDiff(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height) return 1e9;
  double d = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      RGB16 p = a.rgb16(x, y), q = b.rgb16(x, y);
      d += std::abs(static_cast<double>(p.r) - q.r) + std::abs(static_cast<double>(p.g) - q.g) +
           std::abs(static_cast<double>(p.b) - q.b);
    }
  return d / (3.0 * a.width * a.height) / 257;
}

}  // namespace ov::test

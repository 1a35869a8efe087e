// The capture pipeline for one photo and one signature (decode the upload, re-encode into
// the byte limit, check the signature), in the easy case (quality 92 fits: one encoding),
// a limit that quality 79 just meets and one that only 35 meets, each beside libjpeg-turbo
// alone doing the same decode and the same encodings of the same pixels, and beside the
// floor: the same decode and one encoding at the quality the search ends at.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

#include "capture/image_checks.h"
#include "practice/jpeg.h"
#include "common/text.h"

namespace ov {
namespace {

Image portrait(int w, int h) {
  Image img = Image::rgb(w, h);
  std::uint32_t seed = 7;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      int grain = static_cast<int>(seed >> 28) - 8;
      int dx = x - w / 2, dy = y - h / 2;
      bool face = dx * dx * 4 + dy * dy * 3 < w * w;
      std::uint8_t* p = img.at(x, y);
      p[0] = static_cast<std::uint8_t>(std::clamp((face ? 200 : 225) + grain + x / 8, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp((face ? 160 : 228) + grain + y / 10, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp((face ? 140 : 232) + grain, 0, 255));
    }
  return img;
}

Image signature() {
  Image img = Image::rgb(kSignatureWidth, kSignatureHeight);
  for (int y = 0; y < kSignatureHeight; ++y)
    for (int x = 0; x < kSignatureWidth; ++x) {
      int t = (x - 20) % 40;
      int mid = 8 + (t < 20 ? t : 40 - t) * 30 / 20;
      bool ink = x >= 20 && x <= 209 && y >= mid && y < mid + 3;
      std::uint8_t v = ink ? 30 : 248;
      std::uint8_t* p = img.at(x, y);
      p[0] = p[1] = p[2] = v;
    }
  return img;
}

// libjpeg-turbo alone: decode the same bytes to RGB, encode at the given qualities with
// the same settings, whole output each time.
void rawDecode(const std::string& jpeg, std::vector<std::uint8_t>& pix) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr e;
  d.err = jpeg_std_error(&e);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  pix.resize(static_cast<size_t>(d.output_width) * d.output_height * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = pix.data() + static_cast<size_t>(d.output_scanline) * d.output_width * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
}

size_t rawEncode(const std::vector<std::uint8_t>& pix, int w, int h, int quality) {
  jpeg_compress_struct c{};
  jpeg_error_mgr e;
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  c.write_JFIF_header = FALSE;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(pix.data()) + static_cast<size_t>(c.next_scanline) * w * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return size;
}

struct Case {
  std::string upload;  // the data URL
  std::string bytes;   // the JPEG inside it
  int w, h;
  size_t maxBytes;
  bool signature;
  std::vector<int> qualities;  // what the search tries
  int quality = 0;             // where it ends
};

// kind: 0 the document limit, 1 the size at quality 79, 2 the size at quality 35.
Case makeCase(bool sig, int kind) {
  Image img = sig ? signature() : portrait(kPhotoWidth, kPhotoHeight);
  Case c;
  c.bytes = *encodeJPEGQuality(img, 95);
  c.upload = std::string(kJPEGDataURLPrefix) + base64Encode(c.bytes);
  c.w = img.width;
  c.h = img.height;
  c.signature = sig;
  Image decoded = *decodeJPEG(c.upload);
  c.maxBytes = sig ? kSignatureMaxBytes : kPhotoMaxBytes;
  if (kind == 1) c.maxBytes = encodeJPEGQuality(decoded, 79)->size();
  if (kind == 2) c.maxBytes = encodeJPEGQuality(decoded, 35)->size();
  EncodeTrace trace;
  (void)encodeJPEG(decoded, c.w, c.h, c.maxBytes, &trace);
  c.qualities = trace.qualities;
  c.quality = trace.quality;
  return c;
}

void BM_Pipeline(benchmark::State& state) {
  Case c = makeCase(state.range(0) == 1, static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto img = decodeJPEG(c.upload);
    auto out = encodeJPEG(*img, c.w, c.h, c.maxBytes);
    benchmark::DoNotOptimize(out);
    if (c.signature) {
      auto st = checkSignature(*img);
      benchmark::DoNotOptimize(st);
    }
  }
  state.counters["encodings"] = static_cast<double>(c.qualities.size());
  state.counters["quality"] = c.quality;
}

void BM_LibjpegAlone(benchmark::State& state) {
  Case c = makeCase(state.range(0) == 1, static_cast<int>(state.range(1)));
  std::vector<std::uint8_t> pix;
  for (auto _ : state) {
    rawDecode(c.bytes, pix);
    for (int q : c.qualities) benchmark::DoNotOptimize(rawEncode(pix, c.w, c.h, q));
  }
  state.counters["encodings"] = static_cast<double>(c.qualities.size());
}

// The floor: the decode and one encoding at the quality the search ends at, and for a
// signature the same check of its ink as the pipeline makes (work of its own, not of the
// search), so that the ratio is that of the encodings.
void BM_EncodeFloor(benchmark::State& state) {
  Case c = makeCase(state.range(0) == 1, static_cast<int>(state.range(1)));
  std::vector<std::uint8_t> pix;
  Image checked = *decodeJPEG(c.upload);
  for (auto _ : state) {
    rawDecode(c.bytes, pix);
    benchmark::DoNotOptimize(rawEncode(pix, c.w, c.h, c.quality));
    if (c.signature) {
      auto st = checkSignature(checked);
      benchmark::DoNotOptimize(st);
    }
  }
  state.counters["quality"] = c.quality;
}

// Arguments: {0 photo / 1 signature, the limit: 0 the document's / 1 quality 79's / 2 35's}.
#define OV_CASES ->ArgNames({"signature", "limit"})->ArgsProduct({{0, 1}, {0, 1, 2}})
BENCHMARK(BM_Pipeline) OV_CASES;
BENCHMARK(BM_LibjpegAlone) OV_CASES;
BENCHMARK(BM_EncodeFloor) OV_CASES;

}  // namespace
}  // namespace ov

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <map>

#include <jpeglib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "practice/decode_budget.h"
#include "practice/jpeg.h"
#include "common/text.h"
#include "tests/capture/jpeg_support.h"

namespace ov {
namespace {

using test::TempDir;

// ---- Encoder settings, checked against libjpeg-turbo's own cjpeg -----------------------

// cjpeg writes a JFIF segment right after start-of-image; the documents carry none.
std::string withoutJFIF(const std::string& jpeg) {
  // The casts matter where char is signed: a plain 0xFF byte would then compare as -1. A file
  // without the segment comes back unchanged.
  if (jpeg.size() < 6 || static_cast<unsigned char>(jpeg[2]) != 0xFF || static_cast<unsigned char>(jpeg[3]) != 0xE0) {
    return jpeg;
  }
  // The length field counts its own two bytes but not the marker. A length of 00 10 is 16, so the
  // rest of the file starts at 4 + 16 = 20, behind the two bytes of start-of-image.
  size_t len = (static_cast<unsigned char>(jpeg[4]) << 8) | static_cast<unsigned char>(jpeg[5]);
  return jpeg.substr(0, 2) + jpeg.substr(4 + len);
}

std::string cjpeg(const TempDir& dir, const Image& img, int quality) {
  auto in = dir / (img.isGrey() ? "peer.pgm" : "peer.ppm");
  test::writeFile(in, test::netpbm(img));
  auto out = dir / "peer.jpg";
  std::vector<std::string> argv{"cjpeg", "-quality", std::to_string(quality), "-baseline"};
  if (img.isGrey()) {
    argv.push_back("-grayscale");
  } else {
    argv.insert(argv.end(), {"-sample", "2x2"});
  }
  argv.insert(argv.end(), {"-outfile", out.string(), in.string()});
  auto r = test::runProcess(argv);
  // ASSERT cannot be used in a function that returns a value, so a failed run is recorded and the
  // caller goes on with whatever the output file holds.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return test::readFile(out);
}

Image astronautPhoto(const TempDir& dir) {
  auto out = dir / "astro.rgb";
  // The caret makes the resized picture cover 260 × 315, and -extent then cuts the overhang around
  // the centre. The output is headerless, three bytes per pixel: 260 × 315 × 3 = 245,700.
  auto r = test::runProcess({test::kConvert, std::string(ORVANTA_FIXTURES) + "/astronaut.png", "-resize", "260x315^",
                             "-gravity", "center", "-extent", "260x315", "-depth", "8", "rgb:" + out.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string raw = test::readFile(out);
  Image img = Image::rgb(260, 315);
  EXPECT_EQ(raw.size(), img.pix.size());
  // The size check above does not stop the function, so the smaller of the two sizes bounds the
  // copy.
  std::copy_n(raw.begin(), std::min(raw.size(), img.pix.size()), reinterpret_cast<char*>(img.pix.data()));
  return img;
}

TEST(EncodeJPEG, SameBytesAsCjpeg) {
  TempDir dir;
  Image photo = astronautPhoto(dir);
  Image grey = Image::grey(236, 47);
  // Dark marks on a light ground: x = 30, y = 0 gives 210, above 200, and so 20, while x = 0, y =
  // 0 gives 245.
  for (int y = 0; y < 47; ++y)
    for (int x = 0; x < 236; ++x) *grey.at(x, y) = static_cast<std::uint8_t>((x * 7 + y * 13) % 256 > 200 ? 20 : 245);
  struct Case {
    const char* what;
    Image img;
  } cases[] = {
      {"photo", photo},
      {"noise, odd size", test::noiseImage(37, 23)},
      {"smooth signature size", test::smoothImage(236, 47)},
      {"grey", grey},
      {"grey noise", test::noiseImage(260, 315, 1)},
  };
  // With 2x2 sampling, colour is coded in groups of 16 × 16 pixels. A 37 × 23 image fills no whole
  // number of them, so the way edges are padded is compared too.
  for (const auto& c : cases) {
    for (int q : {35, 50, 75, 89, 92, 100}) {
      auto ours = encodeJPEGQuality(c.img, q);
      ASSERT_TRUE(ours) << ours.error().message();
      std::string peer = withoutJFIF(cjpeg(dir, c.img, q));
      ASSERT_GT(peer.size(), 100u);
      // Comparing inside EXPECT_TRUE keeps a failure from printing two binary files; the sizes are
      // enough to start from.
      EXPECT_TRUE(*ours == peer) << c.what << " at quality " << q << ": " << ours->size() << " vs " << peer.size();
    }
  }
  // The layout: start-of-image, then the quantisation tables; no application segment,
  // no restart interval; baseline frame.
  auto j = encodeJPEGQuality(photo, 92);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->substr(0, 4), "\xFF\xD8\xFF\xDB");
  EXPECT_EQ(j->substr(j->size() - 2), "\xFF\xD9");
  // In scan data a 0xFF byte is followed by a stuffed zero, so compressed pixels cannot look like
  // this marker.
  EXPECT_EQ(j->find("\xFF\xDD"), std::string::npos);
  EXPECT_NE(j->find("\xFF\xC0"), std::string::npos);
}

// ---- The quality search ---------------------------------------------------------------

// Images whose sizes fall differently with quality: a photograph, grain of several
// strengths over it, a smooth gradient, a hard texture and a signature-sized one.
std::vector<std::pair<std::string, Image>> searchImages(const TempDir& dir) {
  std::vector<std::pair<std::string, Image>> out;
  Image photo = astronautPhoto(dir);
  out.emplace_back("photograph", photo);
  for (int amplitude : {6, 14, 28}) {
    Image grain = photo;
    std::uint32_t seed = 12345u + static_cast<std::uint32_t>(amplitude);
    for (auto& v : grain.pix) {
      seed = seed * 1664525u + 1013904223u;
      int d = static_cast<int>(seed >> 24) % (2 * amplitude + 1) - amplitude;
      v = static_cast<std::uint8_t>(std::clamp(v + d, 0, 255));
    }
    out.emplace_back(cat("grain ", amplitude), grain);
  }
  Image smooth = Image::rgb(260, 315);
  for (int y = 0; y < 315; ++y)
    for (int x = 0; x < 260; ++x) {
      std::uint8_t* p = smooth.at(x, y);
      p[0] = static_cast<std::uint8_t>(x * 255 / 259);
      p[1] = static_cast<std::uint8_t>(y * 255 / 314);
      p[2] = 128;
    }
  out.emplace_back("smooth", smooth);
  Image texture = Image::rgb(260, 315);
  for (int y = 0; y < 315; ++y)
    for (int x = 0; x < 260; ++x) {
      std::uint8_t* p = texture.at(x, y);
      p[0] = static_cast<std::uint8_t>(((x * 37) ^ (y * 91)) & 0xFF);
      p[1] = static_cast<std::uint8_t>(((x * y) >> 3) & 0xFF);
      p[2] = static_cast<std::uint8_t>((x * 13 + y * 7) % 256);
    }
  out.emplace_back("texture", texture);
  out.emplace_back("signature grain", test::noiseImage(236, 47));
  return out;
}

// What the search gives for `image` under `limit`: bytes within the limit at a quality
// whose encoding fits and no higher than the highest that does; with nothing fitting at
// 35, the operator's text. Returns how far below the highest the result is (-1 for the
// failure), and the encodings it took in `encodings`.
int searchResult(const Image& image, size_t limit, const std::map<int, size_t>& size, size_t& encodings) {
  int highest = 0;
  for (const auto& [q, n] : size) {
    if (n <= limit) highest = q;
  }
  EncodeTrace trace;
  auto r = encodeJPEG(image, image.width, image.height, limit, &trace);
  encodings = trace.qualities.size();
  if (highest == 0) {
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().message(), "JPEG troppo grande: migliorare lo sfondo o rifare la foto");
    }
    EXPECT_LE(trace.qualities.size(), 6u);
    return -1;
  }
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return 100;
  EXPECT_LE(r->size(), limit);
  EXPECT_LE(trace.quality, highest);
  EXPECT_TRUE(*r == *encodeJPEGQuality(image, trace.quality));
  return highest - trace.quality;
}

std::map<int, size_t> sizesOf(const Image& image) {
  std::map<int, size_t> size;
  for (int q = 35; q <= 92; ++q) size[q] = encodeJPEGQuality(image, q)->size();
  return size;
}

// Limits at each quality's size (and one byte under it: the hardest for a guess, which
// lands on the quality just too large), for images whose sizes grow steadily with
// quality: within one step of the highest in most cases, never more than three encodings.
TEST(EncodeJPEG, QualitySearchAtEveryLimit) {
  TempDir dir;
  std::map<int, int> below;  // steps below the highest -> cases
  int cases = 0;
  for (const auto& [what, image] : searchImages(dir)) {
    if (what == "smooth") continue;  // sizes a few bytes apart, not steadily growing
    auto size = sizesOf(image);
    std::vector<size_t> limits;
    for (int q = 35; q <= 92; ++q) limits.insert(limits.end(), {size[q], size[q] - 1});
    limits.push_back(size[92] * 3);
    for (size_t limit : limits) {
      SCOPED_TRACE(cat(what, ", limit ", limit));
      size_t encodings = 0;
      int steps = searchResult(image, limit, size, encodings);
      if (steps < 0) continue;
      ++cases;
      ++below[steps];
      EXPECT_LE(encodings, 3u);
    }
  }
  std::string histogram;
  for (auto [steps, n] : below) histogram += cat(" ", steps, ":", n);
  RecordProperty("steps_below_highest", histogram);
  SCOPED_TRACE(cat("steps below the highest:", histogram));
  EXPECT_GE(below[0] + below[1], cases * 85 / 100);
}

// The document limits, on photos from smooth to grainy enough to fit only at low
// qualities (or not at all), and on signatures: the highest quality that fits or the one
// below it, in at most three encodings.
TEST(EncodeJPEG, QualitySearchAtTheDocumentLimits) {
  TempDir dir;
  auto images = searchImages(dir);
  Image photo = images[0].second;
  for (int amplitude = 10; amplitude <= 90; amplitude += 8) {
    Image grain = photo;
    std::uint32_t seed = 777u + static_cast<std::uint32_t>(amplitude);
    for (auto& v : grain.pix) {
      seed = seed * 1664525u + 1013904223u;
      int d = static_cast<int>(seed >> 24) % (2 * amplitude + 1) - amplitude;
      v = static_cast<std::uint8_t>(std::clamp(v + d, 0, 255));
    }
    images.emplace_back(cat("grain ", amplitude), grain);
  }
  for (std::uint32_t seed : {1u, 2u}) images.emplace_back(cat("noise ", seed), test::noiseImage(260, 315, 3, seed));
  images.emplace_back("signature noise", test::noiseImage(236, 47, 3, 9));
  for (const auto& [what, image] : images) {
    SCOPED_TRACE(what);
    size_t limit = image.width == 260 ? kPhotoMaxBytes : kSignatureMaxBytes;
    size_t encodings = 0;
    int steps = searchResult(image, limit, sizesOf(image), encodings);
    if (steps < 0) continue;
    EXPECT_LE(steps, 1);
    EXPECT_LE(encodings, 3u);
  }
}

TEST(EncodeJPEG, NoisePhotoFailsAtThirtyFive) {
  Image noise = test::noiseImage(260, 315);
  EncodeTrace trace;
  auto r = encodeJPEG(noise, 260, 315, kPhotoMaxBytes, &trace);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "JPEG troppo grande: migliorare lo sfondo o rifare la foto");
  EXPECT_LE(trace.qualities.size(), 6u);
  EXPECT_EQ(trace.qualities.back(), 35);
  EXPECT_GT(encodeJPEGQuality(noise, 35)->size(), kPhotoMaxBytes);
  // The same text for a signature.
  auto s = encodeJPEG(test::noiseImage(236, 47), 236, 47, 1000);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "JPEG troppo grande: migliorare lo sfondo o rifare la foto");
}

TEST(EncodeJPEG, ExactSizeOnly) {
  // Width and height must match exactly, and the message names the wanted size, not the one
  // received. The literals are split after \x97 because a hex escape would otherwise swallow the
  // digits that follow.
  struct Case {
    int w, h, wantW, wantH;
    const char* msg;
  } cases[] = {
      {261, 315, 260, 315, "Dimensioni richieste: 260\xC3\x97" "315 pixel"},
      {260, 314, 260, 315, "Dimensioni richieste: 260\xC3\x97" "315 pixel"},
      {260, 315, 236, 47, "Dimensioni richieste: 236\xC3\x97" "47 pixel"},
  };
  for (const auto& c : cases) {
    auto r = encodeJPEG(test::smoothImage(c.w, c.h), c.wantW, c.wantH, 35000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.msg);
  }
  auto sig = encodeJPEG(test::smoothImage(236, 47), 236, 47, kSignatureMaxBytes);
  ASSERT_TRUE(sig);
  auto back = decodeJPEG(test::dataURL(*sig));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 236);
  EXPECT_EQ(back->height, 47);
  EXPECT_FALSE(back->isGrey());
  // A grey image stays one component.
  Image g = Image::grey(236, 47);
  std::fill(g.pix.begin(), g.pix.end(), 200);
  auto gj = encodeJPEG(g, 236, 47, kSignatureMaxBytes);
  ASSERT_TRUE(gj);
  EXPECT_TRUE(decodeJPEG(test::dataURL(*gj))->isGrey());
}

// ---- Decoding -------------------------------------------------------------------------

// A CMYK or YCCK file written by libjpeg, with or without Adobe's segment; `ink` holds
// plain ink values and is stored inverted when the segment is written.
std::string writeFourComponent(int w, int h, const std::vector<std::uint8_t>& ink, J_COLOR_SPACE space, bool adobe) {
  jpeg_compress_struct c{};
  // The standard error manager ends the process on a fatal libjpeg error, so no call below returns
  // a failure to check.
  jpeg_error_mgr e;
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  // Starting from null and zero makes libjpeg allocate the buffer itself. It outlives
  // jpeg_destroy_compress, which is why it is copied into a string and then freed here.
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  // The order of these calls counts: the defaults are derived from in_color_space, and
  // jpeg_set_colorspace then replaces the colour space they chose.
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, space);
  jpeg_set_quality(&c, 95, TRUE);
  // This has to follow jpeg_set_colorspace, which sets the flag itself for CMYK and YCCK.
  c.write_Adobe_marker = adobe ? TRUE : FALSE;
  jpeg_start_compress(&c, TRUE);
  std::vector<std::uint8_t> row(w * 4);
  for (int y = 0; y < h; ++y) {
    for (int i = 0; i < w * 4; ++i) {
      std::uint8_t v = ink[y * w * 4 + i];
      // With the segment, full ink 255 is stored as 0 and 128 as 127.
      row[i] = adobe ? 255 - v : v;
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(mem), size);
  free(mem);
  return out;
}

TEST(DecodeJPEG, ColourModelsAndProgressive) {
  TempDir dir;
  Image src = test::smoothImage(120, 90);
  struct Case {
    const char* what;
    std::vector<std::string> options;
    bool grey;
    double tolerance;  // mean absolute difference on the 8-bit scale
  } cases[] = {
      {"baseline", {"-quality", "95"}, false, 3},
      {"progressive", {"-quality", "95", "-interlace", "JPEG"}, false, 3},
      {"grey", {"-quality", "95", "-colorspace", "Gray"}, true, 60},
      {"grey progressive", {"-quality", "95", "-colorspace", "Gray", "-interlace", "JPEG"}, true, 60},
      {"CMYK (Adobe, inverted)", {"-quality", "95", "-colorspace", "CMYK"}, false, 4},
      {"CMYK progressive", {"-quality", "95", "-colorspace", "CMYK", "-interlace", "JPEG"}, false, 4},
      {"4:4:4", {"-quality", "95", "-sampling-factor", "1x1"}, false, 3},
  };
  for (const auto& c : cases) {
    std::string jpeg = test::convertToJPEG(dir, src, c.options);
    ASSERT_FALSE(jpeg.empty()) << c.what;
    auto img = decodeJPEG(test::dataURL(jpeg));
    ASSERT_TRUE(img) << c.what << ": " << img.error().message();
    EXPECT_EQ(img->width, 120);
    EXPECT_EQ(img->height, 90);
    EXPECT_EQ(img->isGrey(), c.grey) << c.what;
    // Grey files are measured against the colour source, so the lost colour counts as difference
    // and the tolerance is 60. The check after this loop is the close one for grey.
    EXPECT_LT(test::meanAbsDiff(*img, src), c.tolerance) << c.what;
  }
  // A grey file against the grey version of the pixels.
  Image g = Image::grey(64, 48);
  // A ramp that repeats on each row, from 0 at the left to 63 * 4 = 252 at the right.
  for (int i = 0; i < 64 * 48; ++i) g.pix[i] = static_cast<std::uint8_t>(i % 64 * 4);
  auto gj = test::convertToJPEG(dir, g, {"-quality", "98", "-colorspace", "Gray"});
  auto gd = decodeJPEG(test::dataURL(gj));
  ASSERT_TRUE(gd);
  EXPECT_TRUE(gd->isGrey());
  EXPECT_LT(test::meanAbsDiff(*gd, g), 2);
}

TEST(DecodeJPEG, FourComponentFiles) {
  // Left half red ink-wise (M and Y full), right half 50 % black.
  int w = 32, h = 16;
  std::vector<std::uint8_t> ink(w * h * 4, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Four bytes per pixel, in the order cyan, magenta, yellow, black.
      std::uint8_t* p = &ink[(y * w + x) * 4];
      if (x < w / 2) {
        p[1] = 255;
        p[2] = 255;
      } else {
        p[3] = 128;
      }
    }
  struct Case {
    const char* what;
    J_COLOR_SPACE space;
    bool adobe;
  } cases[] = {
      {"CMYK with Adobe segment (inverted)", JCS_CMYK, true},
      {"CMYK without Adobe segment (plain)", JCS_CMYK, false},
      {"YCCK (Adobe)", JCS_YCCK, true},
  };
  // The same ink must give the same colours in all three files, so the decoder has to undo the
  // inversion exactly when the file calls for it. Plain red ink 0, 255, 255, 0 taken as inverted
  // would be 255, 0, 0, 255, which is black.
  for (const auto& c : cases) {
    auto img = decodeJPEG(test::dataURL(writeFourComponent(w, h, ink, c.space, c.adobe)));
    ASSERT_TRUE(img) << c.what << ": " << img.error().message();
    ASSERT_FALSE(img->isGrey());
    // Both samples lie twelve columns from the colour edge at x = 16, away from the blur that
    // lossy coding leaves there.
    const std::uint8_t* red = img->at(4, 8);
    EXPECT_GT(red[0], 240) << c.what;
    EXPECT_LT(red[1], 15) << c.what;
    EXPECT_LT(red[2], 15) << c.what;
    const std::uint8_t* grey = img->at(28, 8);
    // Black ink of 128 without other inks leaves 255 - 128 = 127 in all channels.
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(grey[ch], 127, 6) << c.what;
  }
}

// A small grey JPEG whose frame header is rewritten to announce another size.
std::string withFrameSize(std::string jpeg, int w, int h) {
  // After the marker come two length bytes and the precision byte, then height and width, high
  // byte first. A height of 4001 is 0x0FA1 and is written as 0F A1 at offsets 5 and 6. The scan
  // data is untouched and still covers only the small image.
  size_t sof = jpeg.find("\xFF\xC0");
  EXPECT_NE(sof, std::string::npos);
  jpeg[sof + 5] = static_cast<char>(h >> 8);
  jpeg[sof + 6] = static_cast<char>(h & 0xFF);
  jpeg[sof + 7] = static_cast<char>(w >> 8);
  jpeg[sof + 8] = static_cast<char>(w & 0xFF);
  return jpeg;
}

long peakRSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // VmHWM is the highest resident memory so far, in KiB, and it does not fall when memory is
    // freed. stol skips the leading blanks and stops before the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(DecodeJPEG, PixelBoundBeforeFullDecode) {
  Image g = Image::grey(16, 16);
  std::string small = *encodeJPEGQuality(g, 90);
  long before = peakRSSKiB();
  // 6000 × 4001 is 24,006,000 pixels, just over the bound, while 6000 × 4000 meets it exactly.
  auto big = decodeJPEG(test::dataURL(withFrameSize(small, 6000, 4001)));
  long after = peakRSSKiB();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "JPEG non leggibile: oltre 24.000.000 pixel");
  // A full decode would have filled 24 MB of pixels.
  EXPECT_LT(after - before, 8 * 1024);
  // 6000 × 4000 passes the header check and only then fails, where the scan data ends.
  auto edge = decodeJPEG(test::dataURL(withFrameSize(small, 6000, 4000)));
  ASSERT_FALSE(edge);
  EXPECT_EQ(edge.error().message(), "JPEG danneggiato: dati dell'immagine non validi");
}

long virtualSizeKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

// A decode that finds no memory is a passing state of the PC, told apart from a file that
// cannot be decoded: its own identity and the busy text a tablet retries. The decode runs
// in a child process whose address space is held just above what it maps already.
TEST(DecodeJPEG, MemoryRunningOutIsAPassingStateOfItsOwn) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's shadow memory needs the address space this test takes away";
#else
  TempDir dir;
  // Progressive 4:4:4: the decoder holds every coefficient (some 90 MB) besides the pixels.
  auto out = dir / "large.jpg";
  auto r = test::runProcess({test::kConvert, "-size", "4000x4000", "xc:#7f8a90", "-interlace", "JPEG",
                             "-sampling-factor", "1x1", "-quality", "100", out.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string url = test::dataURL(test::readFile(out));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(virtualSizeKiB() + 48 * 1024) * 1024;
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
    auto img = decodeJPEG(url);
    if (img) _exit(4);
    if (!img.error().is(errJPEGOutOfMemory) || img.error().is(errDecodeBusy)) _exit(5);
    _exit(img.error().message() == kDecodeBusyMessage ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no limit, 4: decoded, 5: other error, 6: other text";
#endif
}

TEST(DecodeJPEG, RefusedInputs) {
  std::string good = *encodeJPEGQuality(test::smoothImage(64, 64), 90);
  std::string b64 = base64Encode(good);
  std::string fixture = test::readFile(std::string(ORVANTA_FIXTURES) + "/truncated.jpg");
  size_t sos = good.find("\xFF\xDA");
  // The length counts its own two bytes but not the marker. For three components it is 12, so the
  // scan data begins 14 bytes after the marker.
  size_t sosLen = (static_cast<unsigned char>(good[sos + 2]) << 8) | static_cast<unsigned char>(good[sos + 3]);
  size_t scanStart = sos + 2 + sosLen;
  std::string badHuffman = good.substr(0, scanStart);
  // FF 00 in a scan stands for one data byte of ones, and no JPEG Huffman code consists of ones
  // alone, so decoding meets an invalid code. The string needs its explicit length because of the
  // zero byte, and the end marker added below keeps the file from counting as cut short.
  for (int i = 0; i < 200; ++i) badHuffman += std::string("\xFF\x00", 2);
  badHuffman += "\xFF\xD9";
  std::string precision12 = good;
  // Offset 4 from the frame marker holds the sample precision, which is 8 in the valid file.
  precision12[good.find("\xFF\xC0") + 4] = 12;
  // One string sits on the upload limit and one a byte above: the first must get as far as the
  // JPEG header, the second is refused for its size.
  std::string zeros8MiB(kMaxUploadBytes, '\0');
  std::string zerosOver(kMaxUploadBytes + 1, '\0');

  // The messages follow the stages of decoding: the data URL prefix, compared with case, then
  // base64 and size, then the JPEG header. Two further texts belong to the scan data.
  const char* kFormat = "Formato immagine non valido: richiesto JPEG";
  const char* kDamaged = "Immagine danneggiata o troppo grande";
  const char* kHeader = "JPEG non leggibile";
  struct Case {
    const char* what;
    std::string text;
    std::string msg;
  } cases[] = {
      {"png type", "data:image/png;base64," + b64, kFormat},
      {"type in capitals", "data:image/JPEG;base64," + b64, kFormat},
      {"no comma", "data:image/jpeg;base64" + b64, kFormat},
      {"raw base64", b64, kFormat},
      {"empty", "", kFormat},
      {"empty payload", "data:image/jpeg;base64,", kDamaged},
      {"bad characters", "data:image/jpeg;base64,!!!!", kDamaged},
      {"URL-safe alphabet", "data:image/jpeg;base64,-_-_", kDamaged},
      {"length not a multiple of 4", "data:image/jpeg;base64," + b64.substr(0, b64.size() - 1), kDamaged},
      {"missing padding", "data:image/jpeg;base64,QQ", kDamaged},
      {"white space", "data:image/jpeg;base64, " + b64, kDamaged},
      {"over 8 MiB", test::dataURL(zerosOver), kDamaged},
      {"exactly 8 MiB of zeros", test::dataURL(zeros8MiB), kHeader},
      {"not a JPEG", test::dataURL("hello world"), kHeader},
      {"truncated fixture", test::dataURL(fixture), kHeader},
      {"12-bit precision", test::dataURL(precision12), kHeader},
      {"cut in the scan", test::dataURL(good.substr(0, scanStart + 40)), "JPEG incompleto: il file è troncato"},
      {"cut before the end marker", test::dataURL(good.substr(0, good.size() - 2)), "JPEG incompleto: il file è troncato"},
      {"bad Huffman codes", test::dataURL(badHuffman), "JPEG danneggiato: dati dell'immagine non validi"},
  };
  for (const auto& c : cases) {
    auto r = decodeJPEG(c.text);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.msg) << c.what;
  }
  // The refusals above are built largely from this file, so they mean something only if it decodes
  // unaltered.
  ASSERT_TRUE(decodeJPEG(test::dataURL(good)));
  // Bytes after the end marker are ignored.
  ASSERT_TRUE(decodeJPEG(test::dataURL(good + "trailing")));
}

TEST(DecodeStrictBase64, AcceptsExactlyWhatBase64DecodeAccepts) {
  // A fixed seed makes a failing text come back on the next run. Unsigned arithmetic wraps by
  // definition, and the shift drops the low bits, the least random ones of such a generator.
  std::uint32_t seed = 99;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/==-_ \n\x80";
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Even rounds start from a real encoding, and half of those get one character replaced; odd
    // rounds are random text of up to 12 characters, mostly invalid.
    if (i % 2 == 0) {
      std::string raw;
      for (size_t n = next() % 40; n > 0; --n) raw.push_back(static_cast<char>(next()));
      text = base64Encode(raw);
      if (i % 4 == 0 && !text.empty()) text[next() % text.size()] = chars[next() % chars.size()];
    } else {
      for (size_t n = next() % 13; n > 0; --n) text.push_back(chars[next() % chars.size()]);
    }
    auto want = base64Decode(text);
    auto got = decodeStrictBase64(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (want) {
      ASSERT_EQ(*got, *want) << text;
      ++accepted;
    }
  }
  // The 5,000 rounds with i % 4 == 2 are unaltered encodings, so passing this also takes accepted
  // texts among the altered or random ones, such as empty strings. It keeps the comparison from
  // resting on refusals alone.
  EXPECT_GT(accepted, 5000);
  EXPECT_FALSE(decodeStrictBase64("QR=="));  // non-zero unused bits
  EXPECT_FALSE(decodeStrictBase64("QUJ="));
  EXPECT_EQ(*decodeStrictBase64("QUI="), "AB");
}

TEST(DecodeJPEG, RepeatedScansRefused) {
  // A progressive file with its scans repeated far beyond any real encoder's output.
  TempDir dir;
  std::string prog = test::convertToJPEG(dir, test::smoothImage(16, 16), {"-interlace", "JPEG"});
  // The untouched file must decode, so that the refusal below comes from the repeated scans.
  ASSERT_TRUE(decodeJPEG(test::dataURL(prog)));
  size_t firstSOS = prog.find("\xFF\xDA");
  size_t eoi = prog.rfind("\xFF\xD9");
  // Repeat the last scan (an AC refinement or AC first scan): a bogus progression that
  // libjpeg tolerates with a warning, or the scan limit; either way it is refused.
  size_t lastSOS = prog.rfind("\xFF\xDA");
  // Taken from its marker up to, but not including, the end marker, so the copies can follow one
  // another directly.
  std::string scan = prog.substr(lastSOS, eoi - lastSOS);
  std::string many = prog.substr(0, eoi);
  for (int i = 0; i < 600; ++i) many += scan;
  many += "\xFF\xD9";
  ASSERT_NE(firstSOS, std::string::npos);
  auto r = decodeJPEG(test::dataURL(many));
  ASSERT_FALSE(r);
}

TEST(DecodeJPEGBytes, OwnFilesWithoutBounds) {
  Image g = Image::grey(16, 16);
  // decodeJPEG refuses this announced size by its pixel count. Here the error comes from the scan
  // data instead, which shows that the bound is not applied.
  std::string big = withFrameSize(*encodeJPEGQuality(g, 90), 6000, 4001);
  auto r = decodeJPEGBytes(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "JPEG danneggiato: dati dell'immagine non validi");  // past the header
  EXPECT_FALSE(decodeJPEGBytes(""));
}

}  // namespace
}  // namespace ov

/*
 * Pins the limits and the arithmetic of the checks on photos and signatures. Most pictures are
 * computed pixel by pixel, so that the mean, the spread or the amount of ink falls just on one
 * side of a limit, with a neighbouring case on the other side. Because the checks look at a grid
 * of sampled points, several patterns are laid out to match the sampling step. The later tests go
 * through real JPEG data: the warnings for the final file, the complete analysis, and the analysis
 * of large photos held against the measures of a full decode.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "capture/image_checks.h"
#include "tests/capture/jpeg_support.h"

namespace ov {
namespace {

// The messages are spelled out here instead of being taken from the program, so a changed wording
// fails these tests.
const std::string kDark = "Illuminazione insufficiente: aumentare la luce";
const std::string kBright = "Possibile sovraesposizione";
const std::string kFlat = "Contrasto basso: controllare il volto";
const std::string kDarkBg = "Sfondo forse troppo scuro";
const std::string kUneven = "Possibile sfondo non uniforme";
const std::string kBlurry = "JPEG finale poco nitido: controllare il dettaglio";

Image greyImage(int w, int h, const std::function<std::uint8_t(int, int)>& f) {
  Image img = Image::grey(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) *img.at(x, y) = f(x, y);
  return img;
}

bool has(const Warnings& w, const std::string& s) { return std::find(w.begin(), w.end(), s) != w.end(); }

TEST(Luminance, Formula) {
  Image img = Image::rgb(2, 1);
  img.pix = {255, 0, 0, 10, 200, 30};
  // A channel is widened from 8 to 16 bits by a factor of 257 (255 gives 65535, 10 gives 2570),
  // and dividing by 257 brings the result back to the scale 0 to 255. Pure red gives 0.299 · 255 =
  // 76.245.
  EXPECT_DOUBLE_EQ(luminance(img, 0, 0), (0.299 * 65535) / 257);
  EXPECT_DOUBLE_EQ(luminance(img, 1, 0), (0.299 * 2570 + 0.587 * 51400 + 0.114 * 7710) / 257);
  Image g = Image::grey(1, 1);
  g.pix = {77};
  // The three weights add up to 1, so a grey keeps its value, apart from rounding in the last
  // digits.
  EXPECT_NEAR(luminance(g, 0, 0), 77, 1e-9);
}

TEST(Luminance, BitExactForEveryGreyAndAColourGrid) {
  auto formula = [](RGB16 p) { return (0.299 * p.r + 0.587 * p.g + 0.114 * p.b) / 257; };
  Image g = Image::grey(256, 1);
  for (int v = 0; v < 256; ++v) g.pix[v] = static_cast<std::uint8_t>(v);
  for (int v = 0; v < 256; ++v) ASSERT_EQ(luminance(g, v, 0), formula(g.rgb16(v, 0))) << v;
  Image c = Image::rgb(1, 1);
  for (int r = 0; r < 256; r += 3)
    for (int gr = 0; gr < 256; gr += 5)
      for (int b = 0; b < 256; b += 7) {
        c.pix = {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(gr), static_cast<std::uint8_t>(b)};
        // Compares the doubles for equality, with no tolerance, so a faster way to compute
        // luminance must round exactly like the formula. The steps 3, 5 and 7 give 86 · 52 · 37 =
        // 165464 colours.
        ASSERT_EQ(luminance(c, 0, 0), formula(c.rgb16(0, 0))) << r << " " << gr << " " << b;
      }
}

TEST(Preflight, DarkBrightFlatAndBackgroundWarningsAtTheirThresholds) {
  // Rows of sampled points alternate between a and b (the vertical step is 2 for 220 rows).
  auto bands = [](std::uint8_t a, std::uint8_t b) {
    // Dividing y by the step of 2 makes neighbouring sampled rows alternate, half of them a and
    // half b. The standard deviation is then |a - b| / 2: 100 and 145 give 22.5, which is flat,
    // while 100 and 147 give 23.5, which is not.
    return greyImage(180, 220, [=](int, int y) { return (y / 2) % 2 == 0 ? a : b; });
  };
  // Columns alternate between the sampled (even) and the skipped (odd) ones.
  auto oddColumns = [](int w) { return greyImage(w, 220, [](int x, int) -> std::uint8_t { return x % 2 ? 255 : 0; }); };
  // A 260 × 315 photo with a given value in each top corner area and 200 elsewhere.
  auto corners = [](std::uint8_t left, std::uint8_t right) {
    // The areas mirror each other: x up to 36 on the left, and from 259 - 36 = 223 on the right.
    // The limits show in the cases: a difference of 34 between the corners passes and 35 is
    // uneven. With 149 and 183 the background counts as dark although the two average 166.
    return greyImage(260, 315, [=](int x, int y) -> std::uint8_t {
      if (y <= 42 && x <= 36) return left;
      if (y <= 42 && x >= 223) return right;
      return (y / 2) % 2 ? 255 : 150;  // contrast enough elsewhere (sampled rows alternate)
    });
  };
  // Both corners striped by sample column (7 columns a, 6 columns b): standard deviation
  // |a - b| · sqrt(42) / 13.
  auto striped = [](std::uint8_t a, std::uint8_t b) {
    return greyImage(260, 315, [=](int x, int y) -> std::uint8_t {
      // The distance to the nearer side edge gives both corners the same stripes and so the same
      // mean. A warning for an uneven background can then come only from the spread inside a
      // corner.
      int d = std::min(x, 259 - x);
      // `d / 3` numbers the stripes 0 to 12, of which seven are even. For 229 and 157 the
      // deviation is 72 · 6.481 / 13 = 35.9, for 230 and 157 it is 36.4, and the limit lies
      // between them.
      if (y <= 42 && d <= 36) return (d / 3) % 2 == 0 ? a : b;
      return (y / 2) % 2 ? 255 : 150;
    });
  };
  // Uniform pictures pin the brightness limits: 89 is dark and 90 is not, 232 passes and 233 is
  // too bright. They have no spread, so they are flat as well. The 260 × 315 pictures can get
  // background warnings, while the 1200 × 1600 ones get none, even when black.
  struct Case {
    const char* what;
    Image img;
    Warnings want;
  } cases[] = {
      {"uniform grey 128 photo", test::uniformImage(260, 315, 128), {kFlat, kDarkBg}},
      {"uniform 89, other size", test::uniformImage(1200, 1600, 89), {kDark, kFlat}},
      {"uniform 90, other size", test::uniformImage(1200, 1600, 90), {kFlat}},
      {"uniform 232", test::uniformImage(1200, 1600, 232), {kFlat}},
      {"uniform 233", test::uniformImage(1200, 1600, 233), {kBright, kFlat}},
      {"black 1200 × 1600 never gets background warnings", test::uniformImage(1200, 1600, 0), {kDark, kFlat}},
      {"standard deviation 22.5", bands(100, 145), {kFlat}},
      {"standard deviation 23.5", bands(100, 147), {}},
      {"step 2 skips odd columns", oddColumns(180), {kDark, kFlat}},
      {"step 1 below 180 columns", oddColumns(179), {}},
      {"uniform 150 photo", test::uniformImage(260, 315, 150), {kFlat}},
      {"uniform 149 photo", test::uniformImage(260, 315, 149), {kFlat, kDarkBg}},
      {"corners 150 and 184", corners(150, 184), {}},
      {"corners 150 and 185", corners(150, 185), {kUneven}},
      {"corners 185 and 150", corners(185, 150), {kUneven}},
      {"corners 149 and 183", corners(149, 183), {kDarkBg}},
      {"corners 120 and 200", corners(120, 200), {kDarkBg, kUneven}},
      {"corner deviation 35.9", striped(229, 157), {}},
      {"corner deviation 36.4", striped(230, 157), {kUneven}},
      {"empty image", Image{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(preflight(c.img), c.want) << c.what;
}

TEST(MeasureImage, BrightnessContrastAndSharpnessOfTheSampledPixels) {
  // The values are 0, 10, 20 above 30, 40, 50. Their mean is 25 and their squares add up to 5500.
  // Four horizontal differences of 10 and three vertical ones of 30 make 130 over 7 pairs.
  Image small = greyImage(3, 2, [](int x, int y) -> std::uint8_t { return static_cast<std::uint8_t>(10 * x + 30 * y); });
  auto cols = [](int w) { return greyImage(w, 10, [](int x, int) -> std::uint8_t { return x % 2 ? 255 : 0; }); };
  struct Case {
    const char* what;
    Image img;
    ImageMeasures want;
  } cases[] = {
      {"no pixels", Image{}, {0, 0, 0}},
      {"uniform", test::uniformImage(260, 315, 128), {128, 0, 0}},
      {"3 × 2 by hand", small, {25, std::sqrt(5500.0 / 6 - 625), 130.0 / 7}},
      {"220 wide: step 2 sees only even columns", cols(220), {0, 0, 0}},
      {"219 wide: step 1 sees every column", cols(219), {0, 0, 0}},
  };
  // The 219-wide case: 219 columns × 10 rows; 110 even columns (0), 109 odd (255).
  cases[4].want.brightness = 255.0 * 109 / 219;
  // Population deviation: the mean of the squares less the square of the mean, under the root.
  cases[4].want.contrast = std::sqrt(255.0 * 255 * 109 / 219 - cases[4].want.brightness * cases[4].want.brightness);
  // Each row has 218 neighbouring pairs that differ by 255. The 219 · 9 vertical pairs differ by 0
  // but still count in the divisor, which gives about 133.9.
  cases[4].want.sharpness = 255.0 * 218 * 10 / (218 * 10 + 219 * 9);
  for (const auto& c : cases) {
    ImageMeasures m = measureImage(c.img);
    EXPECT_NEAR(m.brightness, c.want.brightness, 1e-9) << c.what;
    // The tolerance is wider here because the root magnifies rounding: an error of 1e-12 in a
    // variance near zero becomes 1e-6.
    EXPECT_NEAR(m.contrast, c.want.contrast, 1e-6) << c.what;
    EXPECT_NEAR(m.sharpness, c.want.sharpness, 1e-9) << c.what;
  }
}

TEST(CheckSignature, EmptyOrTooDarkSignaturesAtTheirThresholds) {
  const std::string kEmptySig = "Firma vuota o incompleta: acquisire nuovamente";
  const std::string kTooDark = "Firma troppo scura: controllare lo sfondo";
  auto sig = [](const std::function<bool(int, int)>& ink, std::uint8_t inkValue = 0) {
    return greyImage(236, 47, [&](int x, int y) -> std::uint8_t { return ink(x, y) ? inkValue : 255; });
  };
  // A sawtooth line 3 pixels thick from x = 20 to x = 209.
  auto saw = [](int x, int y) {
    if (x < 20 || x > 209) return false;
    int t = (x - 20) % 40;
    // The middle of the line goes from row 8 down to row 38 and back every 40 columns; t = 10
    // gives 8 + 10 · 30 / 20 = 23. The thickness reaches row 40 at most, inside the 47 rows.
    // Multiplying before dividing keeps the slope in whole numbers.
    int mid = 8 + (t < 20 ? t : 40 - t) * 30 / 20;
    return y >= mid && y < mid + 3;
  };
  // The first n pixels in row order.
  auto firstN = [](int n) { return [n](int x, int y) { return y * 236 + x < n; }; };
  // n pixels in one row-spread pattern covering x 0..(n-1)*2 over rows 10..12.
  auto scattered = [](int n) { return [n](int x, int y) { return x % 2 == 0 && x / 2 < n && y == 10 + (x / 2) % 3; }; };
  // Cases differ from their neighbour in one quantity. The spread pixels show that 12 are enough
  // and 11 are not. The blocks have well over 12, so only their extent decides: last minus first
  // position must reach 8 across and 2 down. The canvas has 236 · 47 = 11092 pixels, so 6655 of
  // them are just under 60 % and 6656 just over.
  struct Case {
    const char* what;
    Image img;
    std::string err;  // empty: accepted
  } cases[] = {
      {"all white", sig([](int, int) { return false; }), kEmptySig},
      {"dot of 12 in 3 × 4", sig([](int x, int y) { return x >= 100 && x < 103 && y >= 20 && y < 24; }), kEmptySig},
      {"sawtooth line", sig(saw), ""},
      {"all black", sig([](int, int) { return true; }), kTooDark},
      {"12 ink pixels spread wide", sig(scattered(12)), ""},
      {"11 ink pixels spread wide", sig(scattered(11)), kEmptySig},
      {"span 8 across", sig([](int x, int y) { return x >= 50 && x <= 58 && y >= 10 && y <= 12; }), ""},
      {"span 7 across", sig([](int x, int y) { return x >= 50 && x <= 57 && y >= 10 && y <= 12; }), kEmptySig},
      {"span 1 down", sig([](int x, int y) { return x >= 50 && x <= 80 && y >= 10 && y <= 11; }), kEmptySig},
      {"span 2 down", sig([](int x, int y) { return x >= 50 && x <= 80 && y >= 10 && y <= 12; }), ""},
      {"6655 ink pixels", sig(firstN(6655)), ""},
      {"6656 ink pixels", sig(firstN(6656)), kTooDark},
      {"line at luminance 144 is ink", sig(saw, 144), ""},
      {"line at luminance 145 is not", sig(saw, 145), kEmptySig},
      {"colour ink", [&] {
         Image img = Image::rgb(236, 47);
         for (int y = 0; y < 47; ++y)
           for (int x = 0; x < 236; ++x) {
             std::uint8_t* p = img.at(x, y);
             // This ink has a luminance of 0.299 · 20 + 0.587 · 40 + 0.114 · 160 = 47.7, far below
             // the 144 that still counts as ink, although its blue channel alone is above that.
             bool ink = saw(x, y);
             p[0] = ink ? 20 : 250;
             p[1] = ink ? 40 : 250;
             p[2] = ink ? 160 : 250;
           }
         return img;
       }(), ""},
  };
  for (const auto& c : cases) {
    auto r = checkSignature(c.img);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.err) << c.what;
    }
  }
  // One pixel too wide, one too high, and the size of a photo. The pictures are blank, so getting
  // the message about the size shows that the size is checked before the ink.
  for (auto [w, h] : {std::pair{237, 47}, {236, 48}, {260, 315}}) {
    auto r = checkSignature(test::uniformImage(w, h, 255));
    ASSERT_FALSE(r);
    // The literal is split because a hex escape takes in all hex digits that follow it: without
    // the break, the 47 would become part of `\x97`.
    EXPECT_EQ(r.error().message(), "Dimensioni firma richieste: 236\xC3\x97" "47 pixel");
  }
}

TEST(CompressedPhotoWarnings, FromTheFinalJPEG) {
  auto grey = encodeJPEG(test::uniformImage(260, 315, 128), 260, 315, kPhotoMaxBytes);
  ASSERT_TRUE(grey);
  // A uniform picture has no differences between neighbouring points, so the sharpness warning is
  // added to the two that `preflight` gives.
  EXPECT_EQ(compressedPhotoWarnings(*grey), (Warnings{kFlat, kDarkBg, kBlurry}));
  EXPECT_EQ(compressedPhotoWarnings("not a jpeg"), Warnings{"JPEG finale non leggibile"});
  EXPECT_EQ(compressedPhotoWarnings(grey->substr(0, 300)), Warnings{"JPEG finale non leggibile"});
  // A real portrait on a light studio background.
  test::TempDir dir;
  auto out = dir / "astro.jpg";
  // The `^` resizes until the picture covers 260 × 315, and `-extent` then cuts the centre out of
  // it, so the portrait is not distorted.
  auto r = test::runProcess({test::kConvert, std::string(ORVANTA_FIXTURES) + "/astronaut.png", "-resize", "260x315^",
                             "-gravity", "center", "-extent", "260x315", "-quality", "95", out.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto photo = decodeJPEG(test::dataURL(test::readFile(out)));
  ASSERT_TRUE(photo);
  auto final_ = encodeJPEG(*photo, 260, 315, kPhotoMaxBytes);
  ASSERT_TRUE(final_);
  Warnings w = compressedPhotoWarnings(*final_);
  EXPECT_FALSE(has(w, kBlurry));
  EXPECT_FALSE(has(w, kFlat));
  // For a sharp picture the result is just what `preflight` says about the decoded final JPEG,
  // with nothing added.
  EXPECT_EQ(w, preflight(*decodeJPEGBytes(*final_)));
}

TEST(AnalyzePhoto, SizeMeasuresWarningsAndTheFinalEncoding) {
  test::TempDir dir;
  // The three photos lead to the three outcomes of the trial encoding: the smooth one fits the
  // limit and reports its size, the noisy one does not fit and reports an error, and the large
  // one, not being 260 × 315, reports neither.
  std::string smooth = test::dataURL(*encodeJPEGQuality(test::smoothImage(260, 315), 95));
  std::string noise = test::dataURL(*encodeJPEGQuality(test::noiseImage(260, 315), 95));
  std::string big = test::dataURL(*encodeJPEGQuality(test::uniformImage(1200, 1600, 40), 90));

  auto a = analyzePhoto(smooth);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->width, 260);
  EXPECT_EQ(a->height, 315);
  ASSERT_TRUE(a->encodedBytes);
  EXPECT_EQ(*a->encodedBytes, encodeJPEG(*decodeJPEG(smooth), 260, 315, kPhotoMaxBytes)->size());
  EXPECT_FALSE(a->encodeError);
  EXPECT_EQ(a->warnings, preflight(*decodeJPEG(smooth)));
  EXPECT_DOUBLE_EQ(a->measures.sharpness, measureImage(*decodeJPEG(smooth)).sharpness);

  auto n = analyzePhoto(noise);
  // A photo that cannot be encoded small enough is still analysed: the call succeeds and carries
  // the failure in `encodeError`.
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->encodedBytes);
  ASSERT_TRUE(n->encodeError);
  EXPECT_EQ(n->encodeError->message(), "JPEG troppo grande: migliorare lo sfondo o rifare la foto");

  auto b = analyzePhoto(big);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->width, 1200);
  EXPECT_FALSE(b->encodedBytes);
  EXPECT_FALSE(b->encodeError);
  EXPECT_EQ(b->warnings, (Warnings{kDark, kFlat}));

  auto bad = analyzePhoto("data:image/png;base64,AAAA");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Formato immagine non valido: richiesto JPEG");
}

}  // namespace
}  // namespace ov

namespace ov {
namespace {

// A camera-like picture: soft shapes with sensor grain (the benchmark's photo).
Image grainPhoto(int w, int h, int grainAmplitude) {
  Image img = Image::rgb(w, h);
  // A fixed seed gives the same grain in every run, so the tolerances further down are tested
  // against the same picture.
  std::uint32_t seed = 11;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Unsigned arithmetic wraps at 2^32 by definition, which this generator relies on.
      seed = seed * 1103515245u + 12345u;
      // The top five bits give 0 to 31. With an amplitude of 16 the grain runs from -16 to 15. The
      // low bits of such a generator repeat after short periods, so they are not used.
      int grain = grainAmplitude == 0 ? 0 : static_cast<int>(seed >> 27) * grainAmplitude / 16 - grainAmplitude;
      long dx = x - w / 2, dy = y - h / 2;
      // An ellipse around the centre that reaches w / 4 to each side and about 0.29 · w up and
      // down: 1500 and 1732 pixels for a width of 6000.
      bool face = dx * dx * 4 + dy * dy * 3 < static_cast<long>(w) * w / 4;
      std::uint8_t* p = img.at(x, y);
      // The ramp adds 0 to 29 from left to right. Background, grain and ramp can reach 215 + 15 +
      // 29 = 259, which would wrap to a dark pixel without the clamp.
      p[0] = static_cast<std::uint8_t>(std::clamp((face ? 190 : 215) + grain + x * 30 / w, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp((face ? 150 : 220) + grain + y * 30 / h, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp((face ? 130 : 226) + grain, 0, 255));
    }
  return img;
}

// A fixture photo resized by ImageMagick to w × h and written as JPEG with `options`.
std::string fixtureJPEG(const test::TempDir& dir, const char* fixture, int w, int h,
                        const std::vector<std::string>& options) {
  auto out = dir / "fixture.jpg";
  // The `!` makes ImageMagick take the exact size and ignore the proportions of the fixture.
  std::vector<std::string> argv{test::kConvert, std::string(ORVANTA_FIXTURES) + "/" + fixture, "-resize",
                                cat(w, "x", h, "!")};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("jpg:" + out.string());
  auto r = test::runProcess(argv);
  // An ASSERT would need a function returning void. The caller stops on empty data instead.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return test::readFile(out);
}

// The analysis decodes a large photo at a reduced scale, row by row, and samples the
// output pixel that stands for each point; its answers are those of the full decode's
// measures, within what averaging a few pixels around each point changes.
TEST(AnalyzePhoto, AReducedDecodeAnswersAsTheFullDecode) {
  test::TempDir dir;
  struct Case {
    std::string what;
    std::string jpeg;
    int scale;               // the reduction the analysis takes
    double brightness;       // largest difference allowed, 8-bit scale
    double contrast;
    double sharpness;
  };
  std::vector<Case> cases;
  auto ours = [](const Image& img, int q) { return *encodeJPEGQuality(img, q); };
  // Photographs: differences of a few hundredths in brightness, a few tenths in contrast
  // and sharpness (the samples average the grain within 2 to 8 pixels around their points).
  cases.push_back({"astronaut 6000x4000", fixtureJPEG(dir, "astronaut.png", 6000, 4000, {"-quality", "90"}), 8, 0.5, 0.5, 1});
  cases.push_back({"astronaut 6000x4000 progressive",
                   fixtureJPEG(dir, "astronaut.png", 6000, 4000, {"-quality", "90", "-interlace", "JPEG"}), 8, 0.5, 0.5, 1});
  cases.push_back({"coffee 4032x3024", fixtureJPEG(dir, "coffee.png", 4032, 3024, {"-quality", "90"}), 8, 0.5, 0.5, 1});
  cases.push_back({"coffee 1920x1080 4:4:4",
                   fixtureJPEG(dir, "coffee.png", 1920, 1080, {"-quality", "92", "-sampling-factor", "1x1"}), 2, 0.5, 0.5, 1});
  cases.push_back({"astronaut 1280x720 grey",
                   fixtureJPEG(dir, "astronaut.png", 1280, 720, {"-quality", "90", "-colorspace", "Gray"}), 1, 0, 0, 0});
  cases.push_back({"coffee 3000x2000 CMYK", fixtureJPEG(dir, "coffee.png", 3000, 2000, {"-quality", "92", "-colorspace", "CMYK"}),
                   4, 0.5, 0.5, 1});
  cases.push_back({"smooth synthetic 6000x4000", ours(grainPhoto(6000, 4000, 0), 85), 8, 0.5, 0.5, 0.5});
  // Grain of ±16 levels from pixel to pixel, finer than an output pixel at 1/8: averaged
  // away, it no longer adds to the contrast and to the differences between samples.
  cases.push_back({"grainy synthetic 6000x4000", ours(grainPhoto(6000, 4000, 16), 85), 8, 0.5, 2, 10});
  cases.push_back({"uniform 1200x1600", ours(test::uniformImage(1200, 1600, 40), 90), 2, 0.01, 0.01, 0.01});
  cases.push_back({"261x315", ours(test::smoothImage(261, 315), 95), 1, 0, 0, 0});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.jpeg.empty());
    std::string url = test::dataURL(c.jpeg);
    auto full = decodeJPEG(url);
    ASSERT_TRUE(full) << full.error().message();
    ImageMeasures want = measureImage(*full);
    Warnings wantWarnings = preflight(*full);
    // The size is kept because `full` is about to be given up.
    int w = full->width, h = full->height;
    // Replaces the decoded picture with an error to release its pixels, 72 MB at 6000 × 4000 in
    // RGB, before the analysis decodes the photo again. `full` has no picture from here on.
    full = fail("");
    auto got = analyzePhoto(url);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->width, w);
    EXPECT_EQ(got->height, h);
    // The warnings get no tolerance: the small differences allowed in the measures must not carry
    // one of these photos across a limit.
    EXPECT_EQ(got->warnings, wantWarnings);
    EXPECT_NEAR(got->measures.brightness, want.brightness, c.brightness);
    EXPECT_NEAR(got->measures.contrast, want.contrast, c.contrast);
    EXPECT_NEAR(got->measures.sharpness, want.sharpness, c.sharpness);
    // Without a reduction both ways measure the same pixels, so the values must be equal to the
    // last bit.
    if (c.scale == 1) {
      EXPECT_EQ(got->measures.brightness, want.brightness);
      EXPECT_EQ(got->measures.contrast, want.contrast);
      EXPECT_EQ(got->measures.sharpness, want.sharpness);
    }
    std::printf("%-36s full %8.3f %8.3f %8.3f  reduced %8.3f %8.3f %8.3f\n", c.what.c_str(), want.brightness,
                want.contrast, want.sharpness, got->measures.brightness, got->measures.contrast,
                got->measures.sharpness);
  }
}

}  // namespace
}  // namespace ov

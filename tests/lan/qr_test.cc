// The QR encoder: Reed-Solomon against published vectors, the picture pinned byte for byte,
// and a real decoder (rsvg-convert + zbarimg) reading the text back.
#include "lan/qr.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "tests/support/test_util.h"

namespace ov {
namespace {

using test::TempDir;

// Tests the encoder from its arithmetic outwards: multiplication in the field, parity codewords,
// then whole SVG documents, and finally a scan by outside programs. The symbols are 49 modules
// wide inside a margin of four, so module (x, y) is drawn as a unit square at (x + 4, y + 4) and a
// light module is simply not drawn. The golden picture and the pattern checks both rely on that
// exact text, so a change in how the squares are written breaks them even if the symbol still
// scans.
std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(GfMultiply, FieldOfTheQRStandard) {
  EXPECT_EQ(gfMultiply(0, 0x57), 0);
  EXPECT_EQ(gfMultiply(0x57, 1), 0x57);
  EXPECT_EQ(gfMultiply(2, 0x80), 0x1D);  // x^8 reduces by 0x11D
  EXPECT_EQ(gfMultiply(0x8E, 0x47), gfMultiply(0x47, 0x8E));
  // Powers of 2 run through all 255 non-zero elements; 2^25 = 3 in this field.
  std::set<int> seen;
  // Starts at 2^0, so after step i it holds 2^i.
  std::uint8_t p = 1;
  for (int i = 1; i <= 255; ++i) {
    p = gfMultiply(p, 2);
    seen.insert(p);
    if (i == 25) {
      EXPECT_EQ(p, 3);
    }
  }
  // Back at 1 after 255 steps with 255 distinct values: a shorter cycle would leave the set
  // smaller, and a zero would have stayed zero to the end.
  EXPECT_EQ(p, 1);
  EXPECT_EQ(seen.size(), 255u);
  // Distributive over XOR.
  for (int a : {3, 0x53, 0xFF})
    for (int b : {7, 0x1D, 0xCA})
      for (int c : {1, 0x80, 0xEE})
        EXPECT_EQ(gfMultiply(a, b ^ c), gfMultiply(a, b) ^ gfMultiply(a, c));
}

TEST(RsParity, PublishedVectors) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    // Its length is also the number of parity codewords asked for: 10 for the two 1-M cases, 18
    // for 5-Q.
    std::vector<std::uint8_t> ecc;
  };
  const std::vector<Case> cases = {
      // The worked example of ISO/IEC 18004: "01234567" as version 1-M.
      {"01234567 1-M",
       bytes({0x10, 0x20, 0x0C, 0x56, 0x61, 0x80, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11}),
       bytes({0xA5, 0x24, 0xD4, 0xC1, 0xED, 0x36, 0xC7, 0x87, 0x2C, 0x55})},
      // "HELLO WORLD" as version 1-M.
      {"HELLO WORLD 1-M", bytes({32, 91, 11, 120, 209, 114, 220, 77, 67, 64, 236, 17, 236, 17, 236, 17}),
       bytes({196, 35, 39, 119, 235, 215, 231, 226, 93, 23})},
      // First block of a version 5-Q symbol (18 error-correction codewords).
      {"5-Q block 1", bytes({67, 85, 70, 134, 87, 38, 85, 194, 119, 50, 6, 18, 6, 103, 38}),
       bytes({213, 199, 11, 45, 115, 247, 241, 223, 229, 248, 154, 117, 154, 111, 86, 161, 111, 39})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rsParity(c.data, static_cast<int>(c.ecc.size())), c.ecc) << c.name;
  }
}

// The two blocks of version 8-L for the empty text: 0x40 0x00 then pad codewords.
TEST(RsParity, Version8LBlocksOfTheEmptyText) {
  // Four bits 0100 for byte mode, eight bits of length 0 and four terminator bits make exactly
  // these two codewords. Padding then starts at size 2, which is even, so 0xEC comes first and
  // 0x11 second.
  std::vector<std::uint8_t> data = {0x40, 0x00};
  while (data.size() < 194) data.push_back(data.size() % 2 == 0 ? 0xEC : 0x11);
  // Cutting at 97, an odd index, makes the second block start with 0x11, so the blocks differ even
  // within the padding.
  std::vector<std::uint8_t> b1(data.begin(), data.begin() + 97), b2(data.begin() + 97, data.end());
  // As any ISO/IEC 18004 encoder writes them for version 8-L.
  EXPECT_EQ(rsParity(b1, 24), bytes({123, 139, 60, 248, 1, 5, 17, 181, 174, 215, 127, 34,
                                     21, 235, 177, 206, 137, 128, 211, 34, 241, 233, 72, 200}));
  EXPECT_EQ(rsParity(b2, 24), bytes({58, 185, 20, 112, 142, 111, 112, 146, 65, 26, 135, 18,
                                     67, 117, 214, 218, 239, 53, 169, 186, 224, 173, 166, 35}));
}

// The symbol of "Orvanta", row by row from the top, "#" for a dark module.
const char* const kOrvantaModules[49] = {
    "#######...###.##..##..###.###.###.###...#.#######",
    "#.....#...####.###.##..#...#...#...#..###.#.....#",
    "#.###.#.#....###.###.#.##.#.#.#.#.#.#..##.#.###.#",
    "#.###.#...#..#.#.#.#.###....#...#...##.#..#.###.#",
    "#.###.#..##.####.###.######...#...#.......#.###.#",
    "#.....#....###.###.##.#...#.#...#...#.#...#.....#",
    "#######.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#######",
    "........#.#.....#...###...##..##..##..##.........",
    "###.#####.....###.###.######...#...#...####...#..",
    "#.#..#.##.##...#...#..#..#.##.###.###.##.#...#.#.",
    "..#...##.###.#.###.##...####..##..##..#####.####.",
    "####...#....####.###..##..#...#...#...##.#.#...##",
    "##.#.#####...#.###.##.##....#...#...#...####...#.",
    "##.#.#...###.#.#.#.#.#.##.#...#...#...#.##.###.##",
    "###.#.####.#.#.###.#####..#.#.#.#.#.#.#..###.####",
    ".#####....#..###.###.#.#..#..#...#...#..#.##.#.##",
    "..#.####.###.#..##..####....###.###.###.#..#.####",
    ".##.#.......##..##..##.##.#..#...#...#..#.###.#..",
    "#####.#...##..#...#..###..#.###.###.###...##....#",
    ".##..#...#.#....#...##...#.#.#.#.#.#.#..#.#......",
    "...####..#.##.#.#.#.###.####.###.###.####...##..#",
    ".#..##.#####....#...#.#..#.###.###.###.#..#...#.#",
    "...######.##..#...#..#######.###.###.########..##",
    "#####...#.#.....#...###...##..##..##..###...#.###",
    "#..##.#.#.....###.#####.#.##...#...#....#.#.#.#.#",
    "...##...#......#...#..#...###.###.###.###...#..#.",
    ".##.#####.#..#.###.##.######..##..##..#######.##.",
    "#.#.#........###.###...#......#...#...##.#.#...##",
    "......#..##.##.###.###.##.#.#...#...#.....###..#.",
    "##.#.....#####.#.#.#...#......#...#...##...#.#..#",
    "..#..##...##.#.###.##..##.#.#.#.#.#.#.#.#.#######",
    ".#...#.#.#.#.###.###.#.#.....#...#...#.##..#.#..#",
    ".#.##.###.#.##..##..#.#.##..###.###.#####.#.####.",
    "####.#.##....#..##..###.###..#...#...#..#...##...",
    "##########....#...#...#..#..###.###.#####.#..##.#",
    "..#.##.##.#.....#...###.##.#.#.#.#.#.#.##...##...",
    ".##..#####..#.#.#.#.#.#.##.#.###.###.#####..#.#.#",
    "##.##...###.#...#...###.######.###.###..###.#.##.",
    ".#...###......#...#...#..#.#.###.###.###.#.....##",
    ".###......#.#...#...#.#.##.#..##..##..##.#..#.#.#",
    "###...##..###.###.##########...#...#....#####.###",
    "........#..#...#...#..#...###.###.###.#.#...#.##.",
    "#######.#.####.###.##.#.#.##..##..##..#.#.#.#..#.",
    "#.....#.##.#.###.###..#...#...#...#...###...#.###",
    "#.###.#.#..###.###.########.#...#...#...#####.##.",
    "#.###.#..#.#.#.#.#.#.#...#....#...#...#...#..#.#.",
    "#.###.#.######.###.###..###.#.#.#.#.#.#.#...###.#",
    "#.....#.####.###.###.##..#...#...#...#....#..#.#.",
    "#######.##..##..##..##..###.###.###.###.#.#.#####",
};

TEST(QrSVG, GoldenDocument) {
  std::string expected =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 57 57\">"
      "<rect width=\"57\" height=\"57\" fill=\"white\"/><g fill=\"#0A4447\">";
  // Rows outside, columns inside: the documents are compared as strings, so the squares must be
  // appended in the encoder's own order. The dark module at the top left gives x="4" y="4".
  for (int y = 0; y < 49; ++y)
    for (int x = 0; x < 49; ++x)
      if (kOrvantaModules[y][x] == '#')
        expected += "<rect x=\"" + std::to_string(x + 4) + "\" y=\"" + std::to_string(y + 4) +
                    "\" width=\"1\" height=\"1\"/>";
  expected += "</g></svg>";

  auto svg = qrSVG("Orvanta");
  ASSERT_TRUE(svg.has_value());
  EXPECT_EQ(*svg, expected);
  // The hash and the size do not come from kOrvantaModules, so changing the table and the encoder
  // together still fails here.
  EXPECT_EQ(sha256Hex(*svg), "50243d3a08eb708507a595937112fca803e027236dfa46fbc7cdf1d65230732c");
  EXPECT_EQ(svg->size(), 51648u);
  // Reproducible from call to call.
  EXPECT_EQ(*qrSVG("Orvanta"), *svg);
}

TEST(QrSVG, FixedFunctionPatterns) {
  // Whatever the text, format information (level L, mask 0), version information
  // (version 8) and the always-dark module sit where the standard puts them.
  auto svg = qrSVG("https://192.168.1.20:18886/");
  ASSERT_TRUE(svg.has_value());
  // Looks for the start of the module's square in the text; not found means light. The closing
  // quote after y keeps a search for 4 from matching 40.
  auto dark = [&](int x, int y) {
    return svg->find("<rect x=\"" + std::to_string(x + 4) + "\" y=\"" + std::to_string(y + 4) + "\" ") !=
           std::string::npos;
  };
  const char* format = "111011111000100";  // bit 14 first
  // The string has its highest bit first, so bit i is character 14 - i: bit 0 is the final 0, bit
  // 2 the last 1.
  auto fbit = [&](int i) { return format[14 - i] == '1'; };
  // First copy, around the top left finder. Bits 0 to 5 go down column 8; row 6 belongs to the
  // timing pattern, so bit 6 moves on to row 7.
  for (int i = 0; i <= 5; ++i) EXPECT_EQ(dark(8, i), fbit(i)) << i;
  EXPECT_EQ(dark(8, 7), fbit(6));
  EXPECT_EQ(dark(8, 8), fbit(7));
  EXPECT_EQ(dark(7, 8), fbit(8));
  // Bits 9 to 14 run left from x = 5 to x = 0; column 6, the other timing line, is skipped between
  // bit 8 at x = 7 and bit 9.
  for (int i = 9; i < 15; ++i) EXPECT_EQ(dark(14 - i, 8), fbit(i)) << i;
  // Second copy, split in two: bits 0 to 7 run left from x = 48 to 41 along row 8, and bits 8 to
  // 14 run down column 8 from row 42 to 48.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(dark(48 - i, 8), fbit(i)) << i;
  for (int i = 8; i < 15; ++i) EXPECT_EQ(dark(8, 34 + i), fbit(i)) << i;
  // The dark module lies directly above the column part of the second copy; it carries no format
  // bit, so it is checked by itself.
  EXPECT_TRUE(dark(8, 41));
  const char* version = "001000010110111100";
  for (int i = 0; i < 18; ++i) {
    bool bit = version[17 - i] == '1';
    // A block three wide and six high, left of the top right finder. Bit 4 gives 38 + 4 % 3 = 39
    // and 4 / 3 = 1, so module (39, 1), which is dark.
    EXPECT_EQ(dark(38 + i % 3, i / 3), bit) << i;
    // The other copy is the same block with x and y exchanged: bit 4 is at (1, 39).
    EXPECT_EQ(dark(i / 3, 38 + i % 3), bit) << i;
  }
  EXPECT_EQ(svg->find('\n'), std::string::npos);
  EXPECT_EQ(svg->find("> <"), std::string::npos);
}

TEST(QrSVG, LongerThanCapacityIsRefused) {
  // Version 8-L holds 194 data codewords, 1552 bits. Mode and length take 12, and 192 bytes take
  // 1536, which leaves 4 for the terminator; 193 bytes would need 1556.
  EXPECT_TRUE(qrSVG(std::string(192, 'a')).has_value());
  auto r = qrSVG(std::string(193, 'a'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "QR: link troppo lungo");
  EXPECT_FALSE(qrSVG(std::string(4000, 'a')).has_value());
}

// Renders the document with librsvg and reads it with zbar, byte for byte.
std::string decode(const std::string& svg) {
  TempDir dir;
  test::writeFile(dir / "code.svg", svg);
  auto render = test::runProcess(
      {"rsvg-convert", "-z", "8", "-o", (dir / "code.png").string(), (dir / "code.svg").string()});
  // EXPECT, because gtest's ASSERT returns without a value and so cannot be used in a function
  // that returns a string.
  EXPECT_EQ(render.exitCode, 0) << render.err;
  // The options make zbarimg print the bare bytes, with no symbol type in front and no character
  // conversion; the caller compares the output as it is.
  auto scan = test::runProcess({"zbarimg", "--nodbus", "--raw", "-q", "-Sbinary", (dir / "code.png").string()});
  EXPECT_EQ(scan.exitCode, 0) << "no symbol found: " << scan.err;
  return scan.out;
}

TEST(QrSVG, RealDecoderReadsTheTextBack) {
  // A missing tool fails the test instead of skipping it, so this check cannot drop out unnoticed.
  ASSERT_TRUE(test::haveCommand("rsvg-convert")) << "librsvg2-bin is missing";
  ASSERT_TRUE(test::haveCommand("zbarimg")) << "zbar-tools is missing";

  // 192 bytes of every kind the link may carry: letters, digits, URL punctuation, UTF-8.
  std::string mixed = "https://192.168.1.20:18886/#pair=AZaz09-_&pin=%20?x=1;y=2 ";
  mixed += "\xC3\xA0\xC3\xA8\xC3\xAC\xE2\x82\xAC\xF0\x9F\x98\x80";  // à è ì € and an emoji
  while (mixed.size() < 192) mixed += "#&=Qz";
  // The filler adds five bytes at a time: from 71 bytes it reaches 196, and the cut takes off
  // four. They are plain ASCII, so no UTF-8 character is split.
  mixed.resize(192);
  ASSERT_EQ(mixed.size(), 192u);
  std::string allLow, allHigh;  // every byte value, in two symbols
  // Both strings have exactly 192 bytes, the most a symbol takes, and they overlap from 64 to 191.
  // This one begins with a zero byte, so it must travel with its length and not as a C string.
  for (int b = 0; b < 192; ++b) allLow.push_back(static_cast<char>(b));
  for (int b = 64; b < 256; ++b) allHigh.push_back(static_cast<char>(b));

  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"pairing link",
       "https://192.168.100.200:18886/#pair=Ab3_-xYz0123456789abcdefghijklmnopqrstuvwxy&pin="
       "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
      {"mixed 192 bytes", mixed},
      {"bytes 0-191", allLow},
      {"bytes 64-255", allHigh},
  };
  // The empty text must scan too: zbarimg has to find a symbol and print nothing.
  for (const auto& [name, text] : cases) {
    auto svg = qrSVG(text);
    ASSERT_TRUE(svg.has_value()) << name;
    EXPECT_EQ(decode(*svg), text) << name;
  }
}

}  // namespace
}  // namespace ov

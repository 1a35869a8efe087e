/*
 * Turns a short text into a QR symbol and writes that symbol as SVG. qrSVG checks the length, has
 * the fixed patterns drawn into a Grid, and then fills the remaining cells with the bits that
 * codewords returns. The order matters: placeData finds its free cells through the marks that
 * drawFunctionPatterns leaves behind. The field multiplication and the parity division serve the
 * error correction of each block. Nothing is kept from one call to the next.
 */
#include "lan/qr.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace ov {

namespace {

// A side is 17 + 4 x version modules, here 17 + 32 = 49. The block sizes, alignment positions and
// version word also fit version 8 alone, so this number cannot change by itself.
constexpr int kSize = 49;                 // modules per side, version 8
constexpr int kQuiet = 4;                 // quiet zone on each side, in modules
constexpr size_t kDataCodewords = 194;    // 2 blocks of 97
constexpr size_t kBlockData = 97;
constexpr int kBlockECC = 24;
constexpr size_t kTotalCodewords = 242;   // 2 x (97 + 24)
constexpr size_t kDataBits = kDataCodewords * 8;

// The BCH-protected format word for level L (01) and mask 0 (000), bit 0 least
// significant; this is 111011111000100.
constexpr std::uint32_t formatBits() {
  std::uint32_t data = 0b01000;
  std::uint32_t r = data;
  // Each step shifts the remainder and cancels bit 10 when it appears, so r stays below 1024. It
  // runs 8, 16 and so on to 512, then 1024 ^ 0x537 = 311, 622, 491, and ends at 982.
  for (int i = 0; i < 10; ++i) r = (r << 1) ^ ((r >> 9) * 0x537);
  return ((data << 10) | r) ^ 0x5412;
}
// The BCH-protected version word for version 8; this is 001000010110111100.
constexpr std::uint32_t versionBits() {
  std::uint32_t r = 8;
  for (int i = 0; i < 12; ++i) r = (r << 1) ^ ((r >> 11) * 0x1F25);
  return (8u << 12) | r;
}
static_assert(formatBits() == 0b111011111000100);
static_assert(versionBits() == 0b001000010110111100);

// The module grid: dark modules and the function-module mark, both indexed [y][x].
struct Grid {
  std::array<std::array<std::uint8_t, kSize>, kSize> dark{};
  std::array<std::array<std::uint8_t, kSize>, kSize> function{};

  // Draws a function module; cells outside the grid are ignored.
  void set(int x, int y, bool isDark) {
    // The finder loops depend on this check: around centre 3 they reach coordinate -1, and around
    // centre 45 they reach 49.
    if (x < 0 || y < 0 || x >= kSize || y >= kSize) return;
    dark[y][x] = isDark ? 1 : 0;
    function[y][x] = 1;
  }
};

void drawFunctionPatterns(Grid& g) {
  // Timing patterns.
  for (int i = 0; i < kSize; ++i) {
    // Timing runs over the whole row and column first; the finder patterns drawn next overwrite
    // its ends.
    g.set(i, 6, i % 2 == 0);
    g.set(6, i, i % 2 == 0);
  }
  // Finder patterns with their separators.
  const int finders[3][2] = {{3, 3}, {kSize - 4, 3}, {3, kSize - 4}};
  for (const auto& c : finders) {
    for (int dy = -4; dy <= 4; ++dy) {
      for (int dx = -4; dx <= 4; ++dx) {
        // d is the ring number around the centre: 0 and 1 are the dark core, 2 a light ring, 3 the
        // dark frame and 4 the light separator.
        int d = std::max(std::abs(dx), std::abs(dy));
        g.set(c[0] + dx, c[1] + dy, d != 2 && d != 4);
      }
    }
  }
  // Alignment patterns.
  const int pos[3] = {6, 24, 42};
  for (int ix = 0; ix < 3; ++ix) {
    for (int iy = 0; iy < 3; ++iy) {
      int cx = pos[ix], cy = pos[iy];
      // These three centres would land on the finder patterns; the other six of the nine
      // combinations are drawn.
      if ((cx == 6 && cy == 6) || (cx == 6 && cy == 42) || (cx == 42 && cy == 6)) continue;
      for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
          g.set(cx + dx, cy + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
        }
      }
    }
  }
  // Format information, two copies.
  const std::uint32_t f = formatBits();
  auto fbit = [f](int i) { return ((f >> i) & 1) != 0; };
  // This copy bends around the top-left finder and jumps over the timing line: bit 6 goes to y = 7
  // instead of 6, and bit 9 to x = 5.
  for (int i = 0; i <= 5; ++i) g.set(8, i, fbit(i));
  g.set(8, 7, fbit(6));
  g.set(8, 8, fbit(7));
  g.set(7, 8, fbit(8));
  for (int i = 9; i < 15; ++i) g.set(14 - i, 8, fbit(i));
  for (int i = 0; i < 8; ++i) g.set(kSize - 1 - i, 8, fbit(i));
  for (int i = 8; i < 15; ++i) g.set(8, kSize - 15 + i, fbit(i));
  // This module is always dark and carries no format bit; it sits at y = 41, directly above bit 8
  // of the second copy.
  g.set(8, kSize - 8, true);
  // Version information, two copies.
  const std::uint32_t v = versionBits();
  for (int i = 0; i < 18; ++i) {
    bool bit = ((v >> i) & 1) != 0;
    // The bits fill a 3 by 6 block: bit 0 lands at a = 38, b = 0 and bit 17 at a = 40, b = 5.
    int a = kSize - 11 + i % 3, b = i / 3;
    g.set(a, b, bit);
    g.set(b, a, bit);
  }
}

// The 242 codewords of `text`: data codewords with padding, the error correction of both
// blocks, interleaved.
std::vector<std::uint8_t> codewords(std::string_view text) {
  // Needs a text of at most kQRCapacity bytes, which qrSVG checks. At 192 bytes the header and
  // text take 4 + 8 + 1536 = 1548 bits, and the four terminator bits fill the 1552 exactly.
  std::vector<std::uint8_t> data;
  data.reserve(kDataCodewords);
  std::uint32_t acc = 0;  // pending bits, most significant first
  int accBits = 0;
  size_t totalBits = 0;
  auto put = [&](std::uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      acc = (acc << 1) | ((value >> i) & 1);
      ++accBits;
      ++totalBits;
      if (accBits == 8) {
        data.push_back(static_cast<std::uint8_t>(acc));
        acc = 0;
        accBits = 0;
      }
    }
  };
  put(0b0100, 4);
  put(static_cast<std::uint32_t>(text.size()), 8);
  for (unsigned char c : text) put(c, 8);
  for (int i = 0; i < 4 && totalBits < kDataBits; ++i) put(0, 1);
  while (accBits != 0) put(0, 1);
  // The XOR makes the filler alternate between 0xEC and 0x11 until both blocks are full, which the
  // two spans below rely on.
  for (std::uint8_t pad = 0xEC; data.size() < kDataCodewords; pad ^= 0xEC ^ 0x11) data.push_back(pad);

  std::span<const std::uint8_t> b1(data.data(), kBlockData), b2(data.data() + kBlockData, kBlockData);
  std::vector<std::uint8_t> e1 = rsParity(b1, kBlockECC), e2 = rsParity(b2, kBlockECC);
  std::vector<std::uint8_t> out;
  out.reserve(kTotalCodewords);
  for (size_t i = 0; i < kBlockData; ++i) {
    out.push_back(b1[i]);
    out.push_back(b2[i]);
  }
  for (int i = 0; i < kBlockECC; ++i) {
    out.push_back(e1[i]);
    out.push_back(e2[i]);
  }
  return out;
}

void placeData(Grid& g, const std::vector<std::uint8_t>& cw) {
  size_t bit = 0;
  const size_t nbits = cw.size() * 8;
  for (int right = kSize - 1; right >= 1; right -= 2) {
    // Column 6 is all timing, so the pairs shift by one from here: after 8 comes 5, then 3, and 1
    // covers columns 1 and 0.
    if (right == 6) right = 5;
    const bool upward = ((right + 1) & 2) == 0;
    for (int vert = 0; vert < kSize; ++vert) {
      const int y = upward ? kSize - 1 - vert : vert;
      for (int j = 0; j < 2; ++j) {
        const int x = right - j;
        if (g.function[y][x]) continue;
        bool b = false;
        if (bit < nbits) b = ((cw[bit / 8] >> (7 - bit % 8)) & 1) != 0;
        ++bit;
        const bool mask = (x + y) % 2 == 0;
        // The mask inverts data cells where x + y is even; function cells were skipped above and
        // stay unmasked.
        g.dark[y][x] = (b != mask) ? 1 : 0;
      }
    }
  }
}

void appendInt(std::string& out, int n) {
  // The recursion writes the leading digits first, so 52 gives "5" and then "2". n must not be
  // negative.
  if (n >= 10) appendInt(out, n / 10);
  out.push_back(static_cast<char>('0' + n % 10));
}

}  // namespace

std::uint8_t gfMultiply(std::uint8_t a, std::uint8_t b) {
  unsigned x = a, y = b, p = 0;
  while (y != 0) {
    if (y & 1) p ^= x;
    x <<= 1;
    // Doubling 0x80 gives 0x100, which this reduces to 0x1D, so x fits in a byte again before the
    // next round.
    if (x >= 0x100) x ^= 0x11D;
    y >>= 1;
  }
  return static_cast<std::uint8_t>(p);
}

std::vector<std::uint8_t> rsParity(std::span<const std::uint8_t> data, int n) {
  if (n <= 0) return {};
  const size_t len = static_cast<size_t>(n);
  // Generator polynomial, leading coefficient 1 left implicit.
  std::vector<std::uint8_t> g(len, 0);
  // Starts as the polynomial 1; each round multiplies it by (x + root), with root running 1, 2, 4.
  // Going upward in j, g[j + 1] still holds its old value when it is added.
  g[len - 1] = 1;
  std::uint8_t root = 1;
  for (size_t i = 0; i < len; ++i) {
    for (size_t j = 0; j < len; ++j) {
      g[j] = gfMultiply(g[j], root);
      if (j + 1 < len) g[j] ^= g[j + 1];
    }
    root = gfMultiply(root, 2);
  }
  std::vector<std::uint8_t> r(len, 0);
  for (std::uint8_t b : data) {
    // One step of polynomial division, with r as the remainder. For n = 1 the generator is x + 1
    // and the parity is the XOR of the bytes: 1 and 2 give 3.
    const std::uint8_t f = b ^ r[0];
    for (size_t j = 0; j + 1 < len; ++j) r[j] = r[j + 1];
    r[len - 1] = 0;
    for (size_t j = 0; j < len; ++j) r[j] ^= gfMultiply(g[j], f);
  }
  return r;
}

Result<std::string> qrSVG(std::string_view text) {
  if (text.size() > kQRCapacity) return fail("QR: link troppo lungo");
  Grid g;
  drawFunctionPatterns(g);
  placeData(g, codewords(text));

  std::string out;
  out.reserve(25000);
  // The view box is the symbol plus both quiet zones: 49 + 2 x 4 = 57.
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 57 57\">";
  out += "<rect width=\"57\" height=\"57\" fill=\"white\"/>";
  out += "<g fill=\"#0A4447\">";
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      if (!g.dark[y][x]) continue;
      out += "<rect x=\"";
      appendInt(out, x + kQuiet);
      out += "\" y=\"";
      appendInt(out, y + kQuiet);
      out += "\" width=\"1\" height=\"1\"/>";
    }
  }
  out += "</g></svg>";
  return out;
}

}  // namespace ov

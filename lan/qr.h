// The program's own QR-code encoder (ISO/IEC 18004 Model 2) for the pairing link.
// Every symbol has the same shape: version 8 (49 x 49 modules), error-correction level L,
// byte mode, mask pattern 0. Choosing the mask by penalty scoring is deliberately absent:
// the picture for a given text is always the same.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ov {

// The largest input a symbol carries, in bytes.
inline constexpr size_t kQRCapacity = 192;

// The QR code of `text` as an SVG document (no line ends, no whitespace between elements,
// 57 x 57 user units with the quiet zone). Fails only with "QR: link troppo lungo" when
// the text is longer than kQRCapacity bytes.
Result<std::string> qrSVG(std::string_view text);

// The n Reed-Solomon error-correction codewords of `data` (GF(256) with 0x11D, generator
// element 2), as the QR standard defines them.
std::vector<std::uint8_t> rsParity(std::span<const std::uint8_t> data, int n);

// The product of two elements of GF(256) reduced by x^8 + x^4 + x^3 + x^2 + 1.
std::uint8_t gfMultiply(std::uint8_t a, std::uint8_t b);

}  // namespace ov

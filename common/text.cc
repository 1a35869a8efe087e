/*
 * Turns bytes into Base64 or hexadecimal text and back from Base64, draws random values and
 * computes SHA-256 through OpenSSL. One encoder and one decoder serve both Base64 alphabets,
 * chosen by an argument, and the public functions are thin calls into them. Random integers and
 * tokens both draw on randomBytes, so its exception reaches their callers too. Malformed text, by
 * contrast, is an ordinary result: decoding returns nullopt.
 */
#include "common/text.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <new>
#include <stdexcept>

namespace ov {

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Without the unsigned cast a byte of 0x80 or above could be sign-extended and overwrite its
  // neighbours' bits in the OR below.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // One byte left gives two characters, the second filled up with four zero bits: "M" (0x4D)
  // becomes "TQ", plus "==" when padded.
  if (rest == 1) {
    unsigned v = byte(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

int value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

std::optional<std::string> decode(std::string_view text, bool url) {
  if (!url) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two "=" are cut off. Any other "=" stays in the text and is refused by value(), as
    // in "A===" or "TQ=x".
    size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    text.remove_suffix(padding);
  } else if (text.size() % 4 == 1) {
    // A single character beyond whole groups of four holds six bits, too few for a byte.
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c, url);
    if (v < 0) return std::nullopt;
    // Bits already written out are not cleared; they move up and drop off the top, which is well
    // defined for unsigned.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The unused low bits of the last character must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}
}  // namespace

std::string base64Encode(std::string_view data) { return encode(data, kStd, true); }
std::string base64URLEncode(std::string_view data) { return encode(data, kURL, false); }
std::optional<std::string> base64Decode(std::string_view text) { return decode(text, false); }
std::optional<std::string> base64URLDecode(std::string_view text) { return decode(text, true); }

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  // The length is passed as an int, so n must fit in one.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("sorgente casuale del sistema non disponibile");
  }
  return out;
}

std::uint32_t randomUint32() {
  std::string b = randomBytes(4);
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[3]));
}

std::string randomToken(size_t n) { return base64URLEncode(randomBytes(n)); }

std::string sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  // The one-shot digest fails only when OpenSSL finds no memory for its context: that is
  // an allocation failure like any other, never a digest of whatever the buffer held.
  if (SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md) == nullptr) throw std::bad_alloc();
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string hexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // A negative char would index outside kHex.
    auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view data) { return hexLower(sha256(data)); }

}  // namespace ov

// Encodings and random values shared by every subsystem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov {

// RFC 4648 Base64: standard alphabet with padding, and the URL-safe alphabet without.
std::string base64Encode(std::string_view data);
std::string base64URLEncode(std::string_view data);
// Decoding refuses any character outside the alphabet and, for the standard form, a
// length or padding that is not exact.
std::optional<std::string> base64Decode(std::string_view text);
std::optional<std::string> base64URLDecode(std::string_view text);

// n bytes from the operating system's cryptographic source. A failure of the source is an
// internal failure: it throws, and ends the current flow.
std::string randomBytes(size_t n);
std::uint32_t randomUint32();
// n random bytes as unpadded URL-safe Base64 (43 characters for 32 bytes, 11 for 8).
std::string randomToken(size_t n);

// SHA-256 as raw bytes and as 64 lower-case hexadecimal digits.
std::string sha256(std::string_view data);
std::string sha256Hex(std::string_view data);
std::string hexLower(std::string_view bytes);

}  // namespace ov

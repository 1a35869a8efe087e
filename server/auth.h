// Keys, the origin test, the PC-only place tests and the reading of JSON bodies.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "server/http_server.h"

namespace ov::server {

// Body limits by route.
inline constexpr std::int64_t kImageBodyLimit = 13'631'488;   // photo and signature uploads
inline constexpr std::int64_t kSettingsBodyLimit = 8192;      // settings changes
inline constexpr std::int64_t kSmallBodyLimit = 4096;         // heartbeats and practice codes
inline constexpr std::int64_t kLeftoversBodyLimit = 128 * 1024;  // the leftovers confirmed for removal

// Reads the body as one JSON object (key to raw value) within `limit` bytes. Fails with
// "Formato richiesta non valido" without reading when the content type is not JSON, with
// "Dati mancanti" for the literal null, otherwise with the decoder's message.
Result<boost::json::object> readJSON(Request& r, std::int64_t limit);

// A text field of a body: missing, null or not a string reads as "".
std::string textField(const boost::json::object& body, std::string_view key);
// The field `key` when it holds true; false when it is missing, false or of another type.
bool boolField(const boost::json::object& body, std::string_view key);

// The key an `Authorization` header presents: the text after "Bearer " (exactly that: this
// letter case and one space) when the header begins with it, otherwise the whole header.
// `bearer` tells which form it was; the tablet listener accepts only the "Bearer " form.
struct PresentedKey {
  std::string key;
  bool bearer = false;
};
PresentedKey presentedKey(std::string_view authorization);

// The remote host is in the loopback range (127.0.0.0/8 or ::1).
bool isLoopback(std::string_view remote);
// The remote host is exactly "127.0.0.1" or "::1".
bool isExactLoopback(std::string_view remote);

}  // namespace ov::server

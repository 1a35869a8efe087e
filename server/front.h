// Replies shared by every handler: JSON replies and the key comparison.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "server/http_server.h"

namespace ov::server {

// Writes a JSON reply: the value's text (compact) and a line end, with the JSON content
// type and "no-store". A failure to write is ignored.
void jsonOut(Response& w, int status, std::string_view json);
void jsonOut(Response& w, int status, const JsonWriter& value);
// The error reply {"error": message}.
void jsonError(Response& w, int status, std::string_view message);

// Compares two keys in time that does not depend on where they differ.
bool subtleEqual(std::string_view a, std::string_view b);

// The content type of a served file by its extension.
std::string contentTypeFor(std::string_view path);

// The security headers set on every reply of the application handler.
void setSecurityHeaders(Response& w);

// The health reply's JSON text.
std::string healthJSON(bool desktopReady);

}  // namespace ov::server

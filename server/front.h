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

// True when an Accept-Encoding value admits a gzip-coded reply ("gzip", "x-gzip" or "*",
// any case, with a q-value other than zero; an explicit gzip coding decides over "*").
bool acceptsGzip(std::string_view acceptEncoding);

// The security headers set on every reply of the application handler.
void setSecurityHeaders(Response& w);

// The loopback listener's gate: the Host header must name this PC by its loopback address
// and the listener's own port ("127.0.0.1:%d", "localhost:%d" or "[::1]:%d"), so that a page
// of another site whose name has been pointed at 127.0.0.1 cannot reach the service. Other
// values are answered 421 with "Indirizzo della richiesta non valido per questo PC" and
// false is returned.
bool loopbackHostValid(const Request& r, Response& w);

// The health reply's JSON text.
std::string healthJSON(bool desktopReady);

}  // namespace ov::server

/*
 * Answers the web requests of the application and holds the reply helpers that other handlers
 * share. ServeHTTP puts the security headers on the reply, then sends API paths to handleAPI and
 * treats the rest as GET requests for files of the asset set. Requests to the tablet port enter
 * through serveTablet, which narrows the API to the tablet routes and checks the capture key
 * before passing on to ServeHTTP. A file leaves in one of three forms: whole and gzip-coded, whole
 * and plain, or as a single byte range.
 */
#include "server/front.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/program.h"
#include "server/handlers.h"
#include "common/assets.h"
#include "common/text.h"
#include "server/api.h"
#include "server/auth.h"
#include "server/routes.h"

namespace ov::server {

void jsonOut(Response& w, int status, std::string_view json) {
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.setHeader("Cache-Control", "no-store");
  // The view cannot grow, so the text is copied once to take the line end and then moved into the
  // reply.
  std::string body(json);
  body += '\n';
  (void)w.send(status, std::move(body));
}

void jsonOut(Response& w, int status, const JsonWriter& value) { jsonOut(w, status, value.text()); }

void jsonError(Response& w, int status, std::string_view message) {
  JsonWriter j;
  j.beginObject().field("error", message).endObject();
  jsonOut(w, status, j);
}

bool subtleEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Both keys are hashed so that CRYPTO_memcmp runs over digests of one length; its time depends
  // on that length, not on the bytes. Only a difference in key length returns early.
  std::string da = sha256(a);
  std::string db = sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::string contentTypeFor(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  // Only the last path element is searched for a dot, so "v1.2/readme" has no extension and is
  // served as application/octet-stream.
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(base.substr(dot));
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".wasm") return "application/wasm";
  if (ext == ".webmanifest") return "application/manifest+json";
  // Lets "photo.PNG" match ".png" in the table. The unsigned char parameter matters, because
  // tolower is undefined for negative values other than EOF.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {".css", "text/css; charset=utf-8"},   {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},  {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},  {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},                {".json", "application/json"},
      {".pdf", "application/pdf"},           {".png", "image/png"},
      {".svg", "image/svg+xml"},             {".txt", "text/plain; charset=utf-8"},
      {".webp", "image/webp"},               {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& [e, t] : kTable) {
    if (e == ext) return std::string(t);
  }
  return "application/octet-stream";
}

void setSecurityHeaders(Response& w) {
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setHeader("Referrer-Policy", "no-referrer");
  w.setHeader("Cross-Origin-Resource-Policy", "same-origin");
  w.setHeader("X-Frame-Options", "DENY");
  w.setHeader("Permissions-Policy", "geolocation=(), microphone=()");
  // 'wasm-unsafe-eval' lets pages compile WebAssembly without opening JavaScript eval, and blob:
  // is needed for images and media that a page creates itself.
  w.setHeader("Content-Security-Policy",
              "default-src 'self'; img-src 'self' blob: data:; media-src 'self' blob:; connect-src 'self'; "
              "script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; object-src 'none'; "
              "base-uri 'none'; frame-ancestors 'none'; form-action 'self'");
}

bool loopbackHostValid(const Request& r, Response& w) {
  std::string port = std::to_string(r.localPort);
  std::string host = r.header("Host");
  for (const char* name : {"127.0.0.1:", "localhost:", "[::1]:"}) {
    // The whole value must match, port included: for port 8080, "localhost:8080" passes, while
    // "localhost" or another port is refused.
    if (host == name + port) return true;
  }
  // The refusal is sent from here without going through ServeHTTP, so it has to set these headers
  // itself.
  setSecurityHeaders(w);
  jsonError(w, 421, "Indirizzo della richiesta non valido per questo PC");
  return false;
}

std::string healthJSON(bool desktopReady) {
  JsonWriter j;
  j.beginObject()
      .field("app_id", kAppID)
      .key("collaudo")
      .boolean(false)
      .key("desktop_window_ready")
      .boolean(desktopReady)
      .key("ok")
      .boolean(true)
      .field("service", "Orvanta")
      .field("version", kVersion)
      .endObject();
  return j.take();
}

namespace {

void notFound(Response& w) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  (void)w.send(404, "404 page not found\n");
}

// A range already fitted to the file: length is at least 1 and start + length never exceeds the
// size, which keeps the caller's "start + length - 1" from wrapping.
struct ByteRange {
  std::uint64_t start;
  std::uint64_t length;
};

// Parses a Range header against a file of `size` bytes. nullopt: malformed or nothing
// satisfiable (416); an empty list: serve the whole file.
std::optional<std::vector<ByteRange>> parseRange(std::string_view h, std::uint64_t size) {
  if (h.empty()) return std::vector<ByteRange>{};
  constexpr std::string_view kPrefix = "bytes=";
  if (!h.starts_with(kPrefix)) return std::nullopt;
  h.remove_prefix(kPrefix.size());
  std::vector<ByteRange> out;
  // Remembers that a well-formed range missed the file, which an empty list alone could not tell
  // from a header without ranges.
  bool noOverlap = false;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  auto number = [](std::string_view s, std::uint64_t* v) {
    // Nineteen digits reach at most 9999999999999999999, below the 64-bit limit of about 1.8e19,
    // so the sum below cannot overflow.
    if (s.empty() || s.size() > 19) return false;
    std::uint64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    *v = n;
    return true;
  };
  size_t pos = 0;
  while (pos <= h.size()) {
    size_t comma = h.find(',', pos);
    std::string_view part = trim(h.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    pos = comma == std::string_view::npos ? h.size() + 1 : comma + 1;
    // Empty elements are skipped, so "bytes=0-1,,5-6" gives two ranges and a bare "bytes=" gives
    // the whole file.
    if (part.empty()) continue;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = trim(part.substr(0, dash));
    std::string_view b = trim(part.substr(dash + 1));
    ByteRange r{};
    if (a.empty()) {
      std::uint64_t n;
      if (b.empty() || !number(b, &n)) return std::nullopt;
      // A suffix range counts from the end: with 1200 bytes, "-500" starts at 700, and "-5000" is
      // cut to the whole file.
      if (n > size) n = size;
      r.start = size - n;
      r.length = n;
      if (n == 0) {
        noOverlap = true;
        continue;
      }
    } else {
      std::uint64_t s;
      if (!number(a, &s)) return std::nullopt;
      // A start past the end is no syntax error: this range is dropped, and the others in the list
      // can still be served.
      if (s >= size) {
        noOverlap = true;
        continue;
      }
      r.start = s;
      if (b.empty()) {
        r.length = size - s;
      } else {
        std::uint64_t e;
        if (!number(b, &e) || s > e) return std::nullopt;
        // An end past the file is cut to the last byte: "1000-5000" of 1200 bytes ends at 1199 and
        // has length 200. The order of s and e is tested before this cut.
        if (e >= size) e = size - 1;
        r.length = e - s + 1;
      }
    }
    out.push_back(r);
  }
  // Refused only when no range survived and at least one missed the file; otherwise the survivors
  // are returned.
  if (out.empty() && noOverlap) return std::nullopt;
  return out;
}

}  // namespace

// True when an Accept-Encoding value admits gzip: a "gzip" (or "x-gzip") or "*" coding whose
// q-value is not zero; a "gzip" coding given explicitly decides over "*".
bool acceptsGzip(std::string_view accept) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  auto iequalsAscii = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  // Three states are needed: unset means the coding was not named, which differs from being named
  // with a zero q-value.
  std::optional<bool> gzip, any;
  size_t pos = 0;
  while (pos <= accept.size()) {
    size_t comma = accept.find(',', pos);
    if (comma == std::string_view::npos) comma = accept.size();
    std::string_view item = trim(accept.substr(pos, comma - pos));
    pos = comma + 1;
    size_t semi = item.find(';');
    std::string_view coding = trim(item.substr(0, semi));
    bool allowed = true;
    while (semi != std::string_view::npos) {
      size_t next = item.find(';', semi + 1);
      std::string_view param = trim(item.substr(semi + 1, next == std::string_view::npos ? next : next - semi - 1));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        std::string_view q = trim(param.substr(2));
        // "0", "0.", "0.0", "0.00", "0.000": refused; anything else admits the coding.
        allowed = !(q.size() >= 1 && q[0] == '0' && q.find_first_not_of("0.", 0) == std::string_view::npos);
      }
      semi = next;
    }
    if (iequalsAscii(coding, "gzip") || iequalsAscii(coding, "x-gzip")) {
      // "gzip" and "x-gzip" count as one coding, and one admitted mention is enough: "gzip;q=0,
      // x-gzip" gives true.
      gzip = gzip.value_or(false) || allowed;
    } else if (coding == "*") {
      any = allowed;
    }
  }
  // With "gzip;q=0, *" the explicit refusal wins and the result is false; an empty header names
  // nothing and also gives false.
  if (gzip) return *gzip;
  return any.value_or(false);
}

namespace {

// The steps depend on their order: the gzip form goes first and only for plain requests, then the
// preconditions, then ranges, which apply to the uncompressed bytes.
void serveAsset(Response& w, Request& r, const AssetFile& file) {
  w.setHeader("Content-Type", contentTypeFor(file.name));
  // "no-cache" lets a browser store the file but makes it ask again before each reuse.
  w.setHeader("Cache-Control", "no-cache");
  // A file kept compressed is sent compressed to a client that accepts it, whole (ranges
  // are ranges of the plain bytes); either way caches learn that the answer depends on it.
  if (!file.gzip.empty()) {
    w.setHeader("Vary", "Accept-Encoding");
    if (r.header("Range").empty() && r.header("If-Match").empty() && r.header("If-None-Match").empty() &&
        acceptsGzip(r.header("Accept-Encoding"))) {
      w.setHeader("Content-Encoding", "gzip");
      (void)w.sendStatic(200, file.gzip);
      return;
    }
  }
  std::uint64_t size = file.data.size();
  std::string ifMatch = r.header("If-Match");
  // No ETag is sent with a file, so a listed tag can match nothing and only "*" lets the request
  // through.
  if (!ifMatch.empty() && ifMatch != "*") {
    (void)w.send(412, "");
    return;
  }
  // "*" matches because the file exists, hence 304; a specific tag cannot match, and the request
  // goes on to the full answer.
  if (!r.header("If-None-Match").empty() && r.header("If-None-Match") == "*") {
    w.removeHeader("Content-Type");
    (void)w.send(304, "");
    return;
  }
  std::string range = r.header("Range");
  // Without validators an If-Range never matches: the whole file is sent.
  if (!r.header("If-Range").empty()) range.clear();
  w.setHeader("Accept-Ranges", "bytes");
  auto ranges = parseRange(range, size);
  if (!ranges) {
    w.setHeader("Content-Range", cat("bytes */", size));
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    (void)w.send(416, "invalid range: failed to overlap\n");
    return;
  }
  std::uint64_t total = 0;
  for (const auto& br : *ranges) total += br.length;
  if (ranges->size() == 1 && total <= size) {
    const auto& br = ranges->front();
    // The end in Content-Range is inclusive: start 700 and length 500 of 1200 bytes give "bytes
    // 700-1199/1200".
    w.setHeader("Content-Range", cat("bytes ", br.start, "-", br.start + br.length - 1, "/", size));
    (void)w.sendStatic(206, file.data.substr(br.start, br.length));
    return;
  }
  // No range, several ranges (served whole), or ranges adding up past the file.
  (void)w.sendStatic(200, file.data);
}

}  // namespace

}  // namespace ov::server

namespace ov {

using server::jsonError;
using server::jsonOut;

void server::healthRoute(server::Handlers&, Request&, Response& w) {
  jsonOut(w, 200, healthJSON(desktopWindowReady.load()));
}

void server::Handlers::ServeHTTP(server::Request& r, server::Response& w) {
  // Set before any branch, so the error replies below carry the headers too.
  server::setSecurityHeaders(w);
  // The health request is a row of the route table, answered without a key.
  if (r.path.size() > 4 && r.path.starts_with("/api/")) {
    handleAPI(r, w);
    return;
  }
  if (r.method != "GET") {
    jsonError(w, 405, "Metodo non consentito");
    return;
  }
  std::string rest = r.path == "/" ? "/index.html" : r.path;
  if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  // Refuses two dots anywhere in the name, even inside an element such as "a..b", and backslashes,
  // before any lookup.
  if (rest.find("..") != std::string::npos || rest.find('\\') != std::string::npos) return server::notFound(w);
  // A valid name of the set: no empty element, no "." element, no trailing "/".
  bool valid = !rest.empty() && rest.back() != '/' && rest.front() != '/' && rest.find("//") == std::string::npos;
  if (valid) {
    size_t start = 0;
    while (start <= rest.size()) {
      size_t end = rest.find('/', start);
      if (end == std::string::npos) end = rest.size();
      // Compares one whole element at a time, so "a/./b" is invalid while "a.b" is not.
      if (rest.compare(start, end - start, ".") == 0) valid = false;
      start = end + 1;
    }
  }
  // An invalid name is never looked up and gets the same 404 as an absent file.
  const AssetFile* file = valid ? findAsset("web/" + rest) : nullptr;
  if (file == nullptr) return server::notFound(w);
  server::serveAsset(w, r, *file);
}

void server::Handlers::serveTablet(server::Request& r, server::Response& w) {
  if (r.path.size() > 4 && r.path.starts_with("/api/")) {
    const server::Route* route = server::tabletRoute(r.method, r.path);
    // A query string is refused even on a listed route, so tablet requests cannot carry parameters
    // in the address.
    if (route == nullptr || !r.rawQuery.empty()) {
      jsonError(w, 403, "Operazione non consentita sulla porta tablet");
      return;
    }
    // Only the capture key, and only in the "Bearer " form, is accepted here.
    server::PresentedKey key = server::presentedKey(r.header("Authorization"));
    // Routes with Role::none need no key. For the others the bearer test comes first, so a key
    // given in another form is refused without being compared.
    if (route->role != server::Role::none && !(key.bearer && server::subtleEqual(key.key, store.captureKey()))) {
      jsonError(w, 401, "Tablet non associato");
      return;
    }
  }
  // Web files arrive here without a key, and API requests that passed the checks above are still
  // handled by handleAPI.
  ServeHTTP(r, w);
}

}  // namespace ov

/*
 * Decides which feed address is used, which download addresses are allowed and where the updates
 * folder lies. The URL checks share parseURL, which reduces an address to lower-case scheme and
 * host plus two flags; an address it can't parse is refused by validDownloadURL and is not local
 * for isTestLocalFeed. shownUpdateFeed works on the text alone and hides placeholder hosts.
 */
#include "update/locations.h"

#include <curl/curl.h>

#include <optional>

#include "common/error.h"
#include "platform/platform.h"

#ifndef ORVANTA_UPDATE_FEED_URL
#error "ORVANTA_UPDATE_FEED_URL is set by the build"
#endif

namespace fs = std::filesystem;

#include <cctype>

namespace ov {

std::string_view builtInUpdateFeedURL() { return ORVANTA_UPDATE_FEED_URL; }

// The environment variable wins over the built-in address once surrounding whitespace is cut; a
// value of whitespace alone counts as unset.
std::string onlineUpdateFeedURL() {
  std::string v = platform::getEnv("ORVANTA_UPDATE_FEED");
  const char* ws = " \t\r\n\v\f";
  auto first = v.find_first_not_of(ws);
  if (first != std::string::npos) {
    auto last = v.find_last_not_of(ws);
    return v.substr(first, last - first + 1);
  }
  return std::string(builtInUpdateFeedURL());
}

namespace {

struct ParsedURL {
  std::string scheme, host;
  bool hasUser = false, hasFragment = false;
};

std::string lowerText(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The parts of an absolute URL the rules look at, by libcurl's parser; nullopt when it
// does not parse. The host comes without its port and, for IPv6, without brackets.
std::optional<ParsedURL> parseURL(std::string_view address) {
  // The explicit length 5 keeps the NUL in the set. Without it, an address with an embedded NUL
  // would be cut short by c_str() below and only its first part checked.
  if (address.find_first_of(std::string_view(" \t\r\n\0", 5)) != std::string_view::npos) return std::nullopt;
  // An absolute URL with an authority: "scheme://" and a host right after it (libcurl
  // itself would read "https:///x" as the host "x").
  auto sep = address.find("://");
  if (sep == std::string_view::npos || sep == 0 || sep + 3 >= address.size() || address[sep + 3] == '/' ||
      address[sep + 3] == '?' || address[sep + 3] == '#') {
    return std::nullopt;
  }
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<ParsedURL> out;
  std::string text(address);
  // Unknown schemes are let through the parser, so that the caller decides on the scheme.
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    ParsedURL p;
    // Returns false when the URL lacks the part, which is how user and fragment are detected. The
    // text is libcurl's and is freed after the copy.
    auto part = [u](CURLUPart what, std::string& into) {
      char* v = nullptr;
      if (curl_url_get(u, what, &v, 0) != CURLUE_OK || v == nullptr) return false;
      into = v;
      curl_free(v);
      return true;
    };
    std::string ignored;
    part(CURLUPART_SCHEME, p.scheme);
    part(CURLUPART_HOST, p.host);
    p.hasUser = part(CURLUPART_USER, ignored) || part(CURLUPART_PASSWORD, ignored);
    p.hasFragment = part(CURLUPART_FRAGMENT, ignored) || address.find('#') != std::string_view::npos;
    if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
    p.scheme = lowerText(p.scheme);
    p.host = lowerText(p.host);
    out = std::move(p);
  }
  curl_url_cleanup(u);
  return out;
}

bool isLoopbackIP(const std::string& host) {
  if (host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  // 127.0.0.0/8 in dotted decimal.
  int parts = 0;
  size_t i = 0;
  // The bound includes the end of the text, so "127.0.0." yields an empty last part and is
  // refused.
  while (i <= host.size()) {
    size_t dot = host.find('.', i);
    std::string p = host.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
    // The length check comes before std::stoi, which therefore never sees more than three digits.
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos || std::stoi(p) > 255) {
      return false;
    }
    if (parts == 0 && p != "127") return false;
    ++parts;
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  // Short forms are refused: "127.1" has only two parts.
  return parts == 4;
}

}  // namespace

std::string shownUpdateFeed() {
  std::string url = onlineUpdateFeedURL();
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/:?#"));
  std::string lower;
  for (char c : host) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower.empty() || lower == "invalid" || lower.ends_with(".invalid")) return {};
  return url;
}

bool isTestLocalFeed(std::string_view address) {
  auto p = parseURL(address);
  if (!p) return false;
  return p->host == "localhost" || isLoopbackIP(p->host);
}

Status validDownloadURL(std::string_view address, bool allowLoopbackHTTP) {
  auto p = parseURL(address);
  if (!p || p->hasUser || p->hasFragment || p->host.empty()) return fail("Indirizzo download non valido");
  if (p->scheme == "https") return ok();
  if (p->scheme == "http" && allowLoopbackHTTP &&
      (p->host == "localhost" || p->host == "127.0.0.1" || p->host == "::1")) {
    return ok();
  }
  return fail("Per gli aggiornamenti è richiesto HTTPS");
}

// The result is a sibling of the export folder: "/data/export" and "/data/export/" both give a
// folder directly in "/data".
fs::path updatesDirFor(const std::string& exportDir) {
  fs::path p = pathFrom(exportDir).lexically_normal();
  // A trailing separator leaves an empty last element: drop it before taking the parent.
  if (!p.empty() && p.filename().empty() && p.has_relative_path()) p = p.parent_path();
  return p.parent_path() / pathFrom(kUpdatesFolderName);
}


}  // namespace ov

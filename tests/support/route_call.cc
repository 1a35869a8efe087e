/*
 * Runs the application's handlers directly on a request built from a Call and turns the Response
 * they fill into a Reply. The four entry points, desktop, tablet, dispatch and route, differ in
 * how much of the server's path they go through, and all end in serve(). LocalApp supplies the App
 * whose handlers are called.
 */
#include "tests/support/route_call.h"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "server/front.h"
#include "server/handlers.h"

namespace fs = std::filesystem;

namespace ov::test {

namespace {

// The bytes are taken as unsigned char because std::tolower is undefined for negative values.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The handler gets its own copy, as it takes the request by non-const reference and may change it.
template <typename Serve>
Reply serve(const server::Request& built, Serve&& handler) {
  server::Request r = built;
  server::Response w;
  handler(r, w);
  Reply out;
  out.status = w.sent() ? w.status() : 500;
  out.headers = w.headers();
  out.body = w.sent() ? w.body() : std::string();
  return out;
}

}  // namespace

LocalApp::LocalApp() {
  auto a = createAppIn(dir_ / "data");
  if (!a) throw std::runtime_error("createApp: " + a.error().message());
  app_ = std::move(*a);
  // The Transaction is a temporary, so it ends with this statement.
  ArchiveStore::Transaction(app_->store).settings().ExportDir = (dir_ / "documenti").string();
}

Call& Call::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Call& Call::bearer(const std::string& key) {
  if (!key.empty()) header("Authorization", "Bearer " + key);
  return *this;
}

// Replaces the body but appends the header: a second call leaves two Content-Type headers.
Call& Call::json(std::string text) {
  header("Content-Type", "application/json");
  body = std::move(text);
  return *this;
}

Call& Call::from(std::string address) {
  remoteAddress = std::move(address);
  return *this;
}

server::Request Call::request() const {
  server::Request r = server::Request::make(method, target, headers, body);
  r.remoteAddress = remoteAddress;
  r.localPort = localPort;
  r.tls = tls;
  return r;
}

// With repeated headers the first one wins.
std::string Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return {};
}

// The error_code overload reports bad input without throwing. A body that is the literal null
// gives the same result as one that doesn't parse.
boost::json::value Reply::json() const {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  return ec ? boost::json::value() : v;
}

std::string Reply::error() const {
  boost::json::value v = json();
  if (!v.is_object()) return {};
  const auto* e = v.get_object().if_contains("error");
  return e != nullptr && e->is_string() ? std::string(e->get_string()) : std::string();
}

Reply desktop(server::Handlers& api, const Call& call) {
  Call c = call;
  // A Host given by the test is kept, so a wrong one reaches the check below.
  bool hasHost = std::any_of(c.headers.begin(), c.headers.end(), [](const auto& h) { return sameName(h.first, "Host"); });
  if (!hasHost) c.header("Host", "127.0.0.1:" + std::to_string(c.localPort));
  return serve(c.request(), [&](server::Request& r, server::Response& w) {
    // When the check refuses, the API isn't called and the reply is whatever the check put in w.
    if (server::loopbackHostValid(r, w)) api.ServeHTTP(r, w);
  });
}

// Taken by value, so forcing tls leaves the caller's Call unchanged.
Reply tablet(server::Handlers& api, Call call) {
  call.tls = true;
  return serve(call.request(), [&](server::Request& r, server::Response& w) { api.serveTablet(r, w); });
}

Reply dispatch(server::Handlers& api, const Call& call) {
  return serve(call.request(), [&](server::Request& r, server::Response& w) { api.handleAPI(r, w); });
}

Reply route(server::RouteHandler handler, server::Handlers& api, const Call& call) {
  return serve(call.request(), [&](server::Request& r, server::Response& w) { handler(api, r, w); });
}

}  // namespace ov::test

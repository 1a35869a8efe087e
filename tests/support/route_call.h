// Requests to the application's handlers without a socket: a request built as a listener
// would hand it over (Request::make), a reply that belongs to no connection, and what was
// sent read back. For what the routes decide; body limits as the connection applies them,
// chunked bodies, TLS and slow peers still need the real sockets of server_harness.h.
#pragma once

#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "server/api.h"
#include "server/http_server.h"
#include "tests/support/test_util.h"

namespace ov::test {

// An App in a fresh data folder, its documents folder ("documenti") in the temporary
// folder too, as ServedApp builds it, but served by no listener.
class LocalApp {
 public:
  LocalApp();
  App& app() { return *app_; }
  server::Handlers& api() { return app_->api; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::unique_ptr<App> app_;
};

// One request: method, target, headers, body and what the listener knows of the peer. By
// default it comes from 127.0.0.1 to the loopback listener's port.
struct Call {
  Call(std::string method, std::string target) : method(std::move(method)), target(std::move(target)) {}
  // Adds a header.
  Call& header(std::string name, std::string value);
  // Adds "Authorization: Bearer " and the key (nothing when the key is empty).
  Call& bearer(const std::string& key);
  // The body, sent as "application/json".
  Call& json(std::string text);
  // The peer's address.
  Call& from(std::string address);
  // The request as the server would hand it to its handler.
  server::Request request() const;

  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remoteAddress = "127.0.0.1";
  int localPort = 18885;
  bool tls = false;
};

// The reply as the connection would send it: a handler that sent nothing is answered 500
// with an empty body.
struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A header's value ("" when absent; the name's case is ignored).
  std::string header(std::string_view name) const;
  // The body as JSON (null when it is not JSON).
  boost::json::value json() const;
  // The "error" text of an error reply ("" when there is none).
  std::string error() const;
};

// The loopback listener's handler: the Host test, then Handlers::ServeHTTP. A call without a
// Host header names "127.0.0.1" and its port, as a browser of the PC does.
Reply desktop(server::Handlers& api, const Call& call);
// The LAN listener's handler over TLS: Handlers::serveTablet.
Reply tablet(server::Handlers& api, Call call);
// The dispatcher alone (Handlers::handleAPI).
Reply dispatch(server::Handlers& api, const Call& call);
// One route handler, as the dispatcher calls it once its row's checks have passed.
Reply route(server::RouteHandler handler, server::Handlers& api, const Call& call);

}  // namespace ov::test

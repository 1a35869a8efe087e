// An App served in-process on ephemeral loopback ports, for API tests through real sockets.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "server/http_server.h"
#include "tests/support/test_util.h"

namespace ov::test {

// A self-signed certificate for 127.0.0.1, made with the openssl command.
struct TestCert {
  std::filesystem::path cert, key;
};
TestCert makeTestCert(const std::filesystem::path& dir);

class ServedApp {
 public:
  // Builds an App in a fresh data folder; exportDir inside the temporary folder too.
  ServedApp();
  ~ServedApp();

  App& app() { return *app_; }
  const TempDir& dir() const { return dir_; }
  // Plain HTTP on loopback with App::ServeHTTP (the desktop listener).
  std::string desktopURL() const { return "http://127.0.0.1:" + std::to_string(desktopPort_); }
  // TLS on loopback with App::serveTablet (the tablet listener).
  std::string tabletURL() const { return "https://127.0.0.1:" + std::to_string(tabletPort_); }
  int desktopPort() const { return desktopPort_; }
  int tabletPort() const { return tabletPort_; }
  const TestCert& cert() const { return cert_; }
  server::HttpServer& desktopServer() { return *desktop_; }

 private:
  TempDir dir_;
  std::unique_ptr<App> app_;
  TestCert cert_;
  std::unique_ptr<server::HttpServer> desktop_, tablet_;
  std::unique_ptr<server::Listener> dl_, tl_;
  std::thread dt_, tt_;
  int desktopPort_ = 0, tabletPort_ = 0;
};

// A request reaches the served App through another process or the kernel's sockets, which
// the thread checker cannot see as ordering anything. The served handlers and the request
// helpers below pass through this fence before and after each request, so that what a test
// changes in the App before a request happens before the request's handler, and what the
// handler did happens before what the test does once the reply is in.
void requestFence();

struct CurlReply {
  int status = 0;
  std::string headers;  // the raw header block of the final reply
  std::string body;
  int exitCode = 0;
};

// Runs curl with the given extra arguments against url, returning status, headers and body.
CurlReply curl(const std::string& url, const std::vector<std::string>& args = {});

// Sends raw bytes on a plain TCP connection and returns everything read until the server
// closes or the time runs out.
std::string rawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout);

// A plain TCP connection to a loopback port for peers that misbehave: one that sends and
// never reads, or one that connects and stays silent. Closed when destroyed.
class RawConnection {
 public:
  // receiveBuffer > 0 shrinks the socket's receive buffer before connecting, so that a
  // reply stalls after a few kilobytes.
  explicit RawConnection(int port, int receiveBuffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool connected() const { return fd_ >= 0; }
  // Sends all bytes (blocking); false when the connection failed.
  bool sendAll(const std::string& bytes);
  // Everything read until the server closes or the time runs out.
  std::string readUntilEnd(std::chrono::milliseconds timeout);
  // True when the server has ended the connection (end of stream or reset) within the
  // time, whether or not unread replies are waiting.
  bool endedByServer(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

// The value of a header in a raw header block ("" when absent).
std::string headerValue(const std::string& headers, const std::string& name);

}  // namespace ov::test

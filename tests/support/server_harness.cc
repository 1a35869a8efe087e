/*
 * Serves a real App over loopback sockets and gives tests two kinds of client: the curl program
 * and a raw TCP connection. ServedApp builds the App, a certificate and two listeners, then runs a
 * plain desktop server and a TLS tablet server, each on its own thread. Handlers and clients both
 * pass through requestFence(), which orders their memory accesses through one shared mutex.
 */
#include "tests/support/server_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "server/api.h"
#include "server/front.h"

namespace fs = std::filesystem;

namespace ov::test {

TestCert makeTestCert(const fs::path& dir) {
  TestCert c{dir / "test.crt", dir / "test.key"};
  auto r = runProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Orvanta test",
                       "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-days", "2", "-keyout",
                       c.key.string(), "-out", c.cert.string()});
  if (r.exitCode != 0) throw std::runtime_error("openssl req failed: " + r.err);
  return c;
}

ServedApp::ServedApp() {
  fs::path root = dir_ / "data";
  auto a = createAppIn(root);
  if (!a) throw std::runtime_error("createApp: " + a.error().message());
  app_ = std::move(*a);
  ArchiveStore::Transaction(app_->store).settings().ExportDir = (dir_ / "documenti").string();
  cert_ = makeTestCert(dir_.path());

  // Port 0 lets the system pick a free port, so several harnesses can run at once; the real
  // numbers are read back below.
  auto dl = server::Listener::listen("127.0.0.1:0");
  auto tl = server::Listener::listen("127.0.0.1:0");
  if (!dl || !tl) throw std::runtime_error("listen failed");
  dl_ = std::move(*dl);
  tl_ = std::move(*tl);
  desktopPort_ = dl_->port();
  tabletPort_ = tl_->port();

  server::ServerOptions d;
  // The handlers keep a plain pointer, valid because the destructor joins both server threads
  // before app_ is destroyed.
  App* app = app_.get();
  d.handler = [app](server::Request& r, server::Response& w) {
    requestFence();
    if (server::loopbackHostValid(r, w)) app->api.ServeHTTP(r, w);
    requestFence();
  };
  server::ServerOptions t;
  t.handler = [app](server::Request& r, server::Response& w) {
    requestFence();
    app->api.serveTablet(r, w);
    requestFence();
  };
  t.certFile = cert_.cert.string();
  t.keyFile = cert_.key.string();
  // Bodies within the route's limit, as the program reads them.
  d.bodyLimit = [app](const server::Request& r) { return server::requestBodyLimit(app->api, r, false); };
  t.bodyLimit = [app](const server::Request& r) { return server::requestBodyLimit(app->api, r, true); };
  desktop_ = std::make_unique<server::HttpServer>(std::move(d));
  tablet_ = std::make_unique<server::HttpServer>(std::move(t));
  // Started last, since the threads use the servers and listeners set up above.
  dt_ = std::thread([this] { (void)desktop_->serve(*dl_); });
  tt_ = std::thread([this] { (void)tablet_->serve(*tl_); });
}

ServedApp::~ServedApp() {
  // Both servers are closed before the joins, because a thread ends only when its serve() returns.
  desktop_->close();
  tablet_->close();
  dt_.join();
  tt_.join();
}

// Does no work under the lock: releasing a mutex and then locking it in another thread makes what
// the first wrote visible to the second. The static makes it one mutex for the whole process.
void requestFence() {
  static std::mutex mu;
  std::lock_guard l(mu);
}

CurlReply curl(const std::string& url, const std::vector<std::string>& args) {
  requestFence();
  TempDir tmp;
  fs::path headers = tmp / "headers";
  fs::path body = tmp / "body";
  // Headers and body go to files, so standard output holds just the status code printed by -w. The
  // "*" keeps proxy settings in the environment from diverting the request.
  std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "*", "-D", headers.string(), "-o", body.string(),
                                   "-w", "%{http_code}", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  auto r = runProcess(argv);
  requestFence();
  CurlReply out;
  out.exitCode = r.exitCode;
  // Without a response curl prints 000, which becomes 0; exitCode then tells why.
  out.status = std::atoi(r.out.c_str());
  out.body = readFile(body);
  std::string all = readFile(headers);
  // Keep only the last header block (after a 100 Continue, for example).
  auto last = all.rfind("\r\n\r\n", all.size() >= 4 ? all.size() - 4 : 0);
  out.headers = (last == std::string::npos || last + 4 >= all.size()) ? all : all.substr(last + 4);
  return out;
}

std::string rawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  requestFence();
  // Declared before the connection and so destroyed after it: the fence is passed once the socket
  // is closed, on the early return too.
  struct After {
    ~After() { requestFence(); }
  } after;
  RawConnection c(port);
  if (!c.connected()) return {};
  (void)c.sendAll(bytes);
  return c.readUntilEnd(timeout);
}

RawConnection::RawConnection(int port, int receiveBuffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  // Set before connect(), because TCP settles its window scaling during the handshake.
  if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    // A negative fd_ marks a failed connection, and the methods below test for it.
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::sendAll(const std::string& bytes) {
  size_t off = 0;
  while (fd_ >= 0 && off < bytes.size()) {
    // send() may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

// The timeout covers the whole read, not each wait: with 1000 ms, data arriving after 300 leaves
// 700 for the next poll. Whatever came before the end, an error or the deadline is returned, with
// nothing to tell these apart.
std::string RawConnection::readUntilEnd(std::chrono::milliseconds timeout) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool RawConnection::endedByServer(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  // POLLIN isn't asked for, so unread data neither wakes the poll nor is consumed; POLLHUP and
  // POLLERR are reported unasked.
  pollfd p{fd_, POLLRDHUP, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Returns the first match, ignoring the name's case, with leading spaces removed: "ETag:  x" gives
// "x" for "etag". A status line such as "HTTP/1.1 200 OK" has no colon and is skipped.
std::string headerValue(const std::string& headers, const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  size_t pos = 0;
  while (pos < headers.size()) {
    size_t end = headers.find("\r\n", pos);
    // A last line without CRLF is still read; pos then passes the end and stops the loop.
    if (end == std::string::npos) end = headers.size();
    std::string line = headers.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string k = line.substr(0, colon);
      std::transform(k.begin(), k.end(), k.begin(), ::tolower);
      if (k == lower) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        return v;
      }
    }
    pos = end + 2;
  }
  return {};
}

}  // namespace ov::test

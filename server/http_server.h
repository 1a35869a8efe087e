// The HTTP/1.1 server under both listeners: plain on loopback, TLS on the LAN. I/O runs on
// the server's own threads; every request's handler runs on a worker thread, where it may
// block (an archive lock wait, a slow share). The handler reads the body itself, within a
// limit it chooses once it has seen the route, so a body over its limit is refused without
// being read into memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/thread_annotations.h"

namespace boost::asio::ssl {
class context;
}

namespace ov::server {

// The TLS 1.2 suites a TLS server offers (OpenSSL names): ECDHE key exchange with AEAD only.
extern const char* const kTLS12Ciphers;

extern const ErrorIdentity errBodyTooLarge;  // the body is over the limit the handler set
extern const ErrorIdentity errServerClosed;  // the server was closed by the program

// The reply (503) to a request that the server cannot take on now: no thread, memory or
// descriptor to spare, or the memory of request bodies spent. The tablet retries it.
inline constexpr std::string_view kServerBusyMessage = "Server occupato: riprovare tra poco";

class Connection;

// The memory of the request bodies being read or handled at once. A body above a small
// size is counted against it before a byte of it is read (its declared length, or the
// route's limit for a chunked one), and given back once its handler has returned; a body
// that finds the memory spent waits a bounded time and is then refused with 503. Once the
// last count is given back after a large body, the freed memory goes back to the system
// (platform::releaseFreeMemory).
class BodyMemory {
 public:
  explicit BodyMemory(std::uint64_t capacity) : capacity_(capacity) {}
  BodyMemory(const BodyMemory&) = delete;
  BodyMemory& operator=(const BodyMemory&) = delete;

  // Counts `bytes` (more than the capacity counts as the whole capacity) now, or once
  // enough was given back, in the order asked; `granted` then runs, on this thread or the
  // one that gives back. Returns a ticket for cancel(), 0 when granted at once.
  std::uint64_t take(std::uint64_t bytes, std::function<void()> granted) EXCLUDES(mu_);
  // Withdraws a waiting request: true when it was still waiting (`granted` never runs).
  bool cancel(std::uint64_t ticket) EXCLUDES(mu_);
  void give(std::uint64_t bytes) EXCLUDES(mu_);
  std::uint64_t inUse() const EXCLUDES(mu_);
  std::uint64_t capacity() const { return capacity_; }

 private:
  struct Waiter {
    std::uint64_t ticket, bytes;
    std::function<void()> granted;
  };
  const std::uint64_t capacity_;
  mutable Mutex mu_;
  std::uint64_t used_ GUARDED_BY(mu_) = 0;
  std::uint64_t nextTicket_ GUARDED_BY(mu_) = 1;
  std::vector<Waiter> waiters_ GUARDED_BY(mu_);  // oldest first
};

// The bodies' memory of the process, which both listeners share: 192 MiB, room for
// fourteen uploads of the largest size at once.
inline constexpr std::uint64_t kBodyMemoryBudget = 192u << 20;
std::shared_ptr<BodyMemory> processBodyMemory();

// Decodes one part of a query string ('+' is a space, %XX a byte); false on a malformed
// escape.
bool decodeQueryText(std::string_view in, std::string* out);

// One request as the handler sees it.
class Request {
 public:
  std::string method;
  std::string target;    // the request target as sent
  std::string path;      // the decoded path
  std::string rawQuery;  // the text after "?", empty when none or bare
  std::string remoteAddress;  // peer IP address text
  int localPort = 0;          // the port of the listener that accepted the connection
  bool tls = false;

  // The value of a request header ("" when absent); several values are joined by ", ".
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The first value of a query parameter ("" when absent); "+" reads as a space and
  // %XX escapes are decoded; a pair with a malformed escape is skipped.
  std::string queryParam(std::string_view key) const;
  // The declared body length, when the request declares one.
  std::optional<std::uint64_t> contentLength() const { return contentLength_; }
  // True when the request carries a body (a length above zero, or chunked).
  bool hasBody() const { return hasBody_; }
  // Reads the whole body, at most `limit` bytes; a longer body fails with errBodyTooLarge
  // before more than `limit` bytes are held. Can be called once. (The server has read the
  // body already, within ServerOptions::bodyLimit, which bounds `limit` too.)
  Result<std::string> readBody(std::uint64_t limit);

  // A request built outside the server, with its whole body given (a route called directly,
  // as the tests do): `target` is split into path and query as the server splits it, the
  // body's length is declared, and readBody applies its limit to `body`.
  static Request make(std::string method, std::string target,
                      std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {});

 private:
  friend struct RequestInit;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<std::uint64_t> contentLength_;
  bool hasBody_ = false;
  bool expectContinue_ = false;
  Connection* conn_ = nullptr;
  // The whole body: given to make(), or read by the server before the handler ran.
  std::optional<std::string> givenBody_;
  bool bodyOverLimit_ = false;         // the server found the body over the route's limit
  std::shared_ptr<void> bodyLease_;    // the body's count in the body memory
};

// The reply. Headers are set first; send() hands status, headers and body to the connection
// and returns at once: the connection writes them within its write deadline, and reads the
// connection's next request only once they are written, so a peer that does not read
// holds no handler thread. A handler that must act only after its reply has reached the
// peer (a restart after an update) calls waitWritten(). A reply that the handler leaves
// unsent is sent when it returns (500 with an empty body when no status was chosen).
class Response {
 public:
  void setHeader(std::string_view name, std::string value);
  void addHeader(std::string_view name, std::string value);
  std::string header(std::string_view name) const;
  void removeHeader(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

  // Queues status, headers and body for writing. Fails only when a reply was already sent.
  Status send(int status, std::string body);
  // The same with a body that lives as long as the program (the embedded assets): it is
  // written from where it lies, so a slow reader of a large file holds no copy of it.
  Status sendStatic(int status, std::string_view body);
  // Blocks until the sent reply is written; fails when the write failed or its deadline
  // passed (the connection is then gone) or the server was closed.
  Status waitWritten();
  bool sent() const { return sent_; }
  int status() const { return status_; }
  // The body sent by a reply that belongs to no connection (one built by its default
  // constructor, for a request built by Request::make); empty for a served reply.
  const std::string& body() const { return body_; }

 private:
  friend struct RequestInit;
  std::vector<std::pair<std::string, std::string>> headers_;
  Connection* conn_ = nullptr;
  bool sent_ = false;
  int status_ = 0;
  std::string body_;
};

using Handler = std::function<void(Request&, Response&)>;

// A bound, listening TCP socket, not yet served.
class Listener {
 public:
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();
  // Binds "host:port" (":port" for every interface, IPv6 and IPv4).
  static Result<std::unique_ptr<Listener>> listen(const std::string& address);
  void close();
  int port() const { return port_; }
  const std::string& address() const { return address_; }

 private:
  friend class HttpServer;
  std::intptr_t fd_ = -1;
  bool v6_ = false;
  int port_ = 0;
  std::string address_;
};

struct ServerOptions {
  Handler handler;
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
  std::size_t maxHeaderBytes = 64 * 1024;
  // Each piece of a reply must be taken by the peer within this time, or the connection
  // is dropped.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(10)};
  // Requests served on one connection; the last reply closes it.
  std::size_t maxRequestsPerConnection = 100;
  // Connections open at once (0: no cap). A connection beyond it closes the one that made
  // the least progress (the oldest unfinished request head, whether or not part of it has
  // arrived), or is refused when every connection is busy with a request.
  std::size_t maxConnections = 0;
  // Connections open at once from one peer address other than loopback (0: no cap). A
  // newcomer beyond it closes that peer's own connection of least progress, or is refused.
  std::size_t maxConnectionsPerPeer = 0;
  // TLS: the certificate chain and key files in PEM; empty for plain HTTP.
  std::string certFile;
  std::string keyFile;
  // Handler threads kept at most; requests beyond wait for a free one.
  std::size_t maxWorkers = 128;
  // Starts a worker thread running `loop` (empty: std::thread). A start that throws (the
  // system has no thread to give) refuses the request that needed the worker with 503.
  std::function<std::thread(std::function<void()>)> startWorker;
  // The most body a request may bring, from its head (the route's limit; 0: a body that
  // no handler reads, or one of a request to be refused unread). The server reads the body within it, on its own threads,
  // before the request takes a worker; a declared length over it is not read at all, and
  // the handler's readBody then fails with errBodyTooLarge. Empty: defaultBodyLimit.
  std::function<std::uint64_t(const Request&)> bodyLimit;
  std::uint64_t defaultBodyLimit = 16u << 20;
  // A body must arrive at minBodyRate bytes a second at least, counted from its start,
  // once bodyGrace has passed; a slower one is cut off with 408.
  std::chrono::milliseconds bodyGrace{std::chrono::seconds(30)};
  std::uint64_t minBodyRate = 8192;
  // The memory that request bodies are counted against (empty: processBodyMemory()), and
  // how long a body waits for its share before the request is refused with 503.
  std::shared_ptr<BodyMemory> bodyMemory;
  std::chrono::milliseconds bodyMemoryWait{std::chrono::seconds(10)};
  // Called with an error of a single request (a failing handler); may be empty.
  std::function<void(const std::string&)> onRequestError;
};

class HttpServer {
 public:
  explicit HttpServer(ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves the listener until the server is closed; returns errServerClosed then, any
  // other error when serving could not start or failed. Takes the listener's socket.
  Status serve(Listener& listener);
  // Stops accepting, closes idle connections and waits for running requests to finish
  // until `deadline`; fails when the deadline passed first (the caller then closes).
  Status shutdown(std::chrono::steady_clock::time_point deadline);
  // Closes the listener and every connection at once.
  void close();

  // Connections open now (for tests and diagnostics).
  std::size_t openConnections() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ov::server

// The server's inside, shared by http_server.cc (requests, replies, listeners, the worker
// pool, accepting) and the two connection kinds, each compiled in a file of its own
// (connection_plain.cc, connection_tls.cc) from the template in connection_impl.h. Not part
// of the server's interface: only server/http_server.cc and server/connection_*.cc include it.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"
#include "server/http_server.h"

namespace ov::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits a request target into its decoded path and raw query; false when the escapes
// are malformed.
inline bool splitTarget(std::string_view target, std::string* path, std::string* query) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto scheme = target.find("://");
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  *query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  auto hash = query->find('#');
  if (hash != std::string::npos) query->resize(hash);
  path->clear();
  for (size_t i = 0; i < rawPath.size(); ++i) {
    char c = rawPath[i];
    if (c == '%') {
      if (i + 2 >= rawPath.size()) return false;
      int h = hexValue(rawPath[i + 1]);
      int l = hexValue(rawPath[i + 2]);
      if (h < 0 || l < 0) return false;
      path->push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else {
      path->push_back(c);
    }
  }
  return true;
}

inline std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

inline std::string addressText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

// A body is framed either by its length or by a lone "chunked" coding; any other list of
// transfer codings ("chunked, identity", "gzip, chunked", "identity") is refused, since a
// peer and this server could disagree on where such a body ends.
inline bool transferCodingAccepted(const Request& req) {
  if (!req.hasHeader("Transfer-Encoding")) return true;
  return iequals(trimSpace(req.header("Transfer-Encoding")), "chunked");
}


class Connection {
 public:
  virtual ~Connection() = default;
  virtual Result<std::string> readBody(Request& req, std::uint64_t limit) = 0;
  virtual Status send(Response& res, int status, std::string body) = 0;
  virtual Status sendStatic(Response& res, int status, std::string_view body) = 0;
  virtual Status waitWritten() = 0;
};

// The server's access to the private parts of requests and replies.
struct RequestInit {
  static auto& headers(Request& r) { return r.headers_; }
  static auto& contentLength(Request& r) { return r.contentLength_; }
  static auto& hasBody(Request& r) { return r.hasBody_; }
  static auto& expectContinue(Request& r) { return r.expectContinue_; }
  static auto& givenBody(Request& r) { return r.givenBody_; }
  static auto& bodyOverLimit(Request& r) { return r.bodyOverLimit_; }
  static auto& bodyLease(Request& r) { return r.bodyLease_; }
  static void attach(Request& r, Response& w, Connection* c) {
    r.conn_ = c;
    w.conn_ = c;
  }
};

class ConnBase : public Connection {
 public:
  virtual void start() = 0;
  // Closes the connection unless a request is being handled (idleOnly), or at once.
  virtual void closeFromServer(bool idleOnly) = 0;
  // Closes the connection if it is waiting for a request head (none of it received yet,
  // or only part of it), then calls `then` with whether it did.
  virtual void closeIfIdle(std::function<void(bool)> then) = 0;
  // Since when the connection waits for its present request head (steady-clock ticks),
  // whether or not part of the head has arrived; 0 while a request is being read whole,
  // handled or answered, or once it is claimed for closing.
  std::atomic<std::int64_t> headSince{0};
  // The peer's address; set before the connection is registered, then only read.
  std::string peer;
};

// Whether a peer address is this PC's own (loopback): the PC is never limited per address.
inline bool loopbackPeer(std::string_view a) { return a.starts_with("127.") || a == "::1"; }

// {"error":"Server occupato: riprovare tra poco"}, and the whole raw 503 reply with it.
inline std::string busyJSON() { return std::string("{\"error\":\"") + std::string(kServerBusyMessage) + "\"}"; }
inline std::string busyReplyText(unsigned version) {
  std::string body = busyJSON();
  return std::string(version == 10 ? "HTTP/1.0" : "HTTP/1.1") +
         " 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n"
         "X-Content-Type-Options: nosniff\r\nRetry-After: 2\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::int64_t nowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

class HttpServer::Impl {
 public:
  explicit Impl(ServerOptions o)
      : opt(std::move(o)), guard(asio::make_work_guard(ioc)), guard2(asio::make_work_guard(ioc2)) {}

  bool noConnections() {
    MutexLock l(connMu);
    for (auto& [id, w] : conns) {
      if (!w.expired()) return false;
    }
    return true;
  }

  // Stops the I/O loop once every connection is gone, or after two seconds at most.
  void stopWhenIdle(std::chrono::steady_clock::time_point limit) {
    if (noConnections() || std::chrono::steady_clock::now() >= limit) {
      ioc.stop();
      ioc2.stop();
      return;
    }
    auto t = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(20));
    t->async_wait([this, t, limit](boost::system::error_code) { stopWhenIdle(limit); });
  }

  ServerOptions opt;
  // Declared before the I/O context: handlers still queued there when it is destroyed
  // hold connections, whose destructors use this bookkeeping.
  mutable Mutex connMu;
  std::condition_variable_any connCv;
  std::map<std::uint64_t, std::weak_ptr<ConnBase>> conns GUARDED_BY(connMu);
  std::uint64_t nextConn GUARDED_BY(connMu) = 0;
  std::map<std::string, std::size_t, std::less<>> perPeer GUARDED_BY(connMu);  // open connections by address
  std::atomic<bool> stopping{false};
  std::atomic<bool> closed{false};
  std::optional<asio::ssl::context> ssl;
  // Two I/O loops of one thread each. A connection lives on one of them and all its work
  // runs on that loop's thread, so its steps never run at once without a strand: a strand
  // that finds no memory to schedule itself stays locked for good, and the connections on
  // it would hang. Posting to a plain loop either queues the work or fails cleanly.
  // The second is declared first so that it outlives the first: a pending accept on the
  // first loop holds the socket made for a connection on the second.
  asio::io_context ioc2;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  asio::executor_work_guard<asio::io_context::executor_type> guard2;
  // True once the second loop has its thread; until then every connection is on the first.
  std::atomic<bool> twoLoops{false};
  std::atomic<unsigned> nextLoop{0};
  // Every use of the acceptor (accepting, closing) runs on the first loop's thread.
  asio::io_context::executor_type acceptExec{ioc.get_executor()};
  std::optional<tcp::acceptor> acceptor;

  // The loop a new connection lives on: the two in turn.
  asio::io_context::executor_type connectionLoop() {
    if (!twoLoops.load()) return ioc.get_executor();
    return (nextLoop.fetch_add(1) & 1) ? ioc2.get_executor() : ioc.get_executor();
  }

  Mutex poolMu;
  std::condition_variable_any poolCv;
  std::deque<std::function<void()>> queue GUARDED_BY(poolMu);
  std::vector<std::thread> workers GUARDED_BY(poolMu);
  std::size_t idle GUARDED_BY(poolMu) = 0;
  bool poolStop GUARDED_BY(poolMu) = false;

  // Queues a job for a worker; false when it could not be queued: a new worker was needed
  // and the system gave no thread (or no memory for one), and the job was dropped.
  bool runOnWorker(std::function<void()> job) {
    MutexLock l(poolMu);
    try {
      queue.push_back(std::move(job));
    } catch (const std::bad_alloc&) {
      return false;
    }
    // An idle worker takes the job unless the jobs already waiting have claimed them all
    // (a woken worker counts as idle until it runs): then a new worker starts, up to the cap.
    if (queue.size() <= idle || workers.size() >= opt.maxWorkers) {
      poolCv.notify_one();
      return true;
    }
    try {
      workers.reserve(workers.size() + 1);
      auto loop = [this] { workerLoop(); };
      workers.push_back(opt.startWorker ? opt.startWorker(loop) : std::thread(loop));
      return true;
    } catch (const std::exception&) {
      // No thread (std::system_error) or no memory: the job is taken back and refused,
      // unless a worker is free for it after all.
      if (queue.size() <= idle) {
        poolCv.notify_one();
        return true;
      }
      queue.pop_back();
      return false;
    }
  }

  void workerLoop() {
    UniqueLock l(poolMu);
    for (;;) {
      ++idle;
      poolCv.wait(l, [&]() REQUIRES(poolMu) { return poolStop || !queue.empty(); });
      --idle;
      if (queue.empty()) return;
      auto job = std::move(queue.front());
      queue.pop_front();
      l.unlock();
      try {
        job();
        job = nullptr;
      } catch (...) {
        // A job answers its own failures; whatever still escapes costs that request only.
        job = nullptr;
      }
      l.lock();
    }
  }

  std::uint64_t add(const std::shared_ptr<ConnBase>& c) {
    MutexLock l(connMu);
    auto id = nextConn++;
    conns[id] = c;
    ++perPeer[c->peer];
    return id;
  }

  void remove(std::uint64_t id, const std::string& peer) {
    {
      MutexLock l(connMu);
      conns.erase(id);
      if (auto it = perPeer.find(peer); it != perPeer.end() && --it->second == 0) perPeer.erase(it);
    }
    connCv.notify_all();
  }

  // Connections open now from this peer address.
  std::size_t fromPeer(const std::string& peer) {
    MutexLock l(connMu);
    auto it = perPeer.find(peer);
    return it == perPeer.end() ? 0 : it->second;
  }

  void forEachConn(bool idleOnly) {
    std::vector<std::shared_ptr<ConnBase>> live;
    {
      MutexLock l(connMu);
      for (auto& [id, w] : conns) {
        if (auto c = w.lock()) live.push_back(std::move(c));
      }
    }
    for (auto& c : live) c->closeFromServer(idleOnly);
  }

  void accept();
  void acceptLater();
  void admit(std::shared_ptr<ConnBase> c, int attempts = 3);

  // The connection that made the least progress, other than `except` (and, with `peer`
  // given, one of that peer's): the one whose unfinished request head it has waited for
  // longest, claimed for closing. A peer that sends a head a line at a time gains nothing
  // over one that sends nothing.
  std::shared_ptr<ConnBase> leastProgress(const ConnBase* except, std::string_view peer) {
    // Every connection looked at is held until the lock is released: a reference dropped
    // under the lock may be the last one, and the connection's destructor takes the lock.
    std::vector<std::shared_ptr<ConnBase>> seen;
    std::shared_ptr<ConnBase> best;
    MutexLock l(connMu);
    std::int64_t bestSince = 0;
    for (auto& [id, w] : conns) {
      auto c = w.lock();
      if (c) seen.push_back(c);
      if (!c || c.get() == except || (!peer.empty() && c->peer != peer)) continue;
      std::int64_t since = c->headSince.load();
      if (since != 0 && (!best || since < bestSince)) {
        best = std::move(c);
        bestSince = since;
      }
    }
    // Claimed: the next newcomer picks another one.
    if (best) best->headSince = 0;
    return best;
  }

  std::size_t liveConnections() {
    MutexLock l(connMu);
    std::size_t n = 0;
    for (auto& [id, w] : conns) n += w.expired() ? 0 : 1;
    return n;
  }

  // Reports a request that could not be served. Never throws: it is called where memory
  // may have run out, and a report that cannot be written is left out.
  template <class... Parts>
  void requestError(const Parts&... parts) noexcept {
    try {
      if (opt.onRequestError) opt.onRequestError(cat(parts...));
    } catch (const std::exception&) {
    }
  }

  // The busy refusal as the I/O side writes it, made once at the start.
  const std::string busyReply10 = busyReplyText(10);
  const std::string busyReply11 = busyReplyText(11);
};

// A new connection of each kind on an accepted socket, registered with the server.
std::shared_ptr<ConnBase> newPlainConnection(HttpServer::Impl* srv, tcp::socket socket, std::string peer);
std::shared_ptr<ConnBase> newTLSConnection(HttpServer::Impl* srv, tcp::socket socket, std::string peer,
                                           asio::ssl::context& ctx);

// The peer's address text of an accepted socket ("" when it is already gone).
inline std::string peerAddress(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? std::string() : addressText(ep.address());
}

inline constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);
// Bodies up to this size are not counted in the body memory (a heartbeat, a setting).
inline constexpr std::uint64_t kUncountedBody = 64u << 10;
// Memory is given back to the system after a body of at least this size.
inline constexpr std::uint64_t kReleaseAfter = 1u << 20;

}  // namespace ov::server

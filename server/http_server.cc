#include "server/http_server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/thread_annotations.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace ov::server {

const char* const kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

const ErrorIdentity errBodyTooLarge{"bodyTooLarge"};
const ErrorIdentity errServerClosed{"serverClosed"};

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits a request target into its decoded path and raw query; false when the escapes
// are malformed.
bool splitTarget(std::string_view target, std::string* path, std::string* query) {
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

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string addressText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

// A body is framed either by its length or by a lone "chunked" coding; any other list of
// transfer codings ("chunked, identity", "gzip, chunked", "identity") is refused, since a
// peer and this server could disagree on where such a body ends.
bool transferCodingAccepted(const Request& req) {
  if (!req.hasHeader("Transfer-Encoding")) return true;
  return iequals(trimSpace(req.header("Transfer-Encoding")), "chunked");
}

}  // namespace

// ---- Request and Response ----------------------------------------------------------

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
  static void attach(Request& r, Response& w, Connection* c) {
    r.conn_ = c;
    w.conn_ = c;
  }
};

std::string Request::header(std::string_view name) const {
  std::string out;
  for (const auto& [k, v] : headers_) {
    if (!iequals(k, name)) continue;
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

std::string Request::queryParam(std::string_view key) const {
  auto decode = [](std::string_view in, std::string* out) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '+') {
        out->push_back(' ');
      } else if (in[i] == '%') {
        if (i + 2 >= in.size()) return false;
        int h = hexValue(in[i + 1]);
        int l = hexValue(in[i + 2]);
        if (h < 0 || l < 0) return false;
        out->push_back(static_cast<char>(h * 16 + l));
        i += 2;
      } else {
        out->push_back(in[i]);
      }
    }
    return true;
  };
  std::string_view q = rawQuery;
  size_t pos = 0;
  while (pos <= q.size()) {
    size_t amp = q.find('&', pos);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view pair = q.substr(pos, amp - pos);
    pos = amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string k, v;
    if (!decode(pair.substr(0, eq), &k)) continue;
    if (!decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), &v)) continue;
    if (k == key) return v;
  }
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  return std::any_of(headers_.begin(), headers_.end(), [&](const auto& kv) { return iequals(kv.first, name); });
}

Result<std::string> Request::readBody(std::uint64_t limit) {
  if (conn_ != nullptr) return conn_->readBody(*this, limit);
  if (!givenBody_) return fail("richiesta senza connessione");
  std::string body = std::move(*givenBody_);
  givenBody_.reset();
  if (body.size() > limit) return fail(Error("corpo della richiesta oltre il limite", errBodyTooLarge));
  return body;
}

Request Request::make(std::string method, std::string target,
                      std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  if (!splitTarget(r.target, &r.path, &r.rawQuery)) r.path = r.target;
  r.remoteAddress = "127.0.0.1";
  r.headers_ = std::move(headers);
  r.hasBody_ = !body.empty();
  r.contentLength_ = body.size();
  r.givenBody_ = std::move(body);
  return r;
}

void Response::setHeader(std::string_view name, std::string value) {
  removeHeader(name);
  headers_.emplace_back(std::string(name), std::move(value));
}

void Response::addHeader(std::string_view name, std::string value) {
  headers_.emplace_back(std::string(name), std::move(value));
}

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (iequals(k, name)) return v;
  }
  return {};
}

void Response::removeHeader(std::string_view name) {
  std::erase_if(headers_, [&](const auto& kv) { return iequals(kv.first, name); });
}

Status Response::send(int status, std::string body) {
  if (sent_) return fail("risposta già inviata");
  sent_ = true;
  status_ = status;
  if (conn_ == nullptr) {
    body_ = std::move(body);
    return {};
  }
  return conn_->send(*this, status, std::move(body));
}

Status Response::sendStatic(int status, std::string_view body) {
  if (sent_) return fail("risposta già inviata");
  sent_ = true;
  status_ = status;
  if (conn_ == nullptr) {
    body_ = std::string(body);
    return {};
  }
  return conn_->sendStatic(*this, status, body);
}

Status Response::waitWritten() {
  if (!sent_) return fail("risposta non inviata");
  if (conn_ == nullptr) return {};
  return conn_->waitWritten();
}

// ---- Listener ----------------------------------------------------------------------

// The listening socket is made with Asio's portable socket calls but outside any event
// loop: the server adopts it later with assign(). Opened on an io_context, it would have to
// be released from it, which on Windows needs a call that unbinds the socket from the
// completion port and that Windows-compatible systems such as Wine do not all implement.
namespace sops = asio::detail::socket_ops;

Listener::~Listener() { close(); }

void Listener::close() {
  if (fd_ < 0) return;
  sops::state_type state = 0;
  boost::system::error_code ec;
  sops::close(static_cast<asio::detail::socket_type>(fd_), state, true, ec);
  fd_ = -1;
}

Result<std::unique_ptr<Listener>> Listener::listen(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return fail(cat("listen tcp ", address, ": indirizzo senza porta"));
  std::string host = address.substr(0, colon);
  std::string portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9' || port > 65535) return fail(cat("listen tcp ", address, ": porta non valida"));
    port = port * 10 + (c - '0');
  }
  if (portText.empty() || port > 65535) return fail(cat("listen tcp ", address, ": porta non valida"));

  boost::system::error_code ec;
  bool v6 = false;
  tcp::endpoint ep;
  if (host.empty()) {
    v6 = true;
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  } else {
    auto ip = asio::ip::make_address(host, ec);
    if (ec) return fail(cat("listen tcp ", address, ": indirizzo non valido"));
    v6 = ip.is_v6();
    ep = tcp::endpoint(ip, static_cast<unsigned short>(port));
  }
  asio::detail::socket_type sock = asio::detail::invalid_socket;
  auto attempt = [&](const tcp::endpoint& e, bool dual) -> boost::system::error_code {
    boost::system::error_code err;
    asio::detail::socket_type s = sops::socket(e.protocol().family(), SOCK_STREAM, IPPROTO_TCP, err);
    if (s == asio::detail::invalid_socket) return err;
    sops::state_type state = 0;
    if (dual) {
      int off = 0;
      sops::setsockopt(s, state, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off), err);
    }
#ifndef _WIN32
    // On Windows the same option would let another program take the port while it is ours.
    int on = 1;
    sops::setsockopt(s, state, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on), err);
#endif
    err.clear();
    sops::bind(s, e.data(), e.size(), err);
    if (!err) sops::listen(s, asio::socket_base::max_listen_connections, err);
    if (err) {
      boost::system::error_code ignored;
      sops::close(s, state, true, ignored);
      return err;
    }
    sock = s;
    return err;
  };
  ec = attempt(ep, host.empty());
  if (ec && host.empty() && (ec == asio::error::address_family_not_supported)) {
    v6 = false;
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    ec = attempt(ep, false);
  }
  if (ec) {
    std::string why = ec.message();
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return fail(cat("listen tcp ", address, ": ", why));
  }
  auto l = std::make_unique<Listener>();
  l->fd_ = static_cast<std::intptr_t>(sock);
  l->v6_ = v6;
  l->address_ = address;
  tcp::endpoint local;
  std::size_t len = local.capacity();
  if (sops::getsockname(sock, local.data(), &len, ec) != 0) return fail(cat("listen tcp ", address, ": ", ec.message()));
  local.resize(len);
  l->port_ = local.port();
  return l;
}

// ---- Server ------------------------------------------------------------------------

class ConnBase : public Connection {
 public:
  virtual void start() = 0;
  // Closes the connection unless a request is being handled (idleOnly), or at once.
  virtual void closeFromServer(bool idleOnly) = 0;
  // Closes the connection if it is idle, then calls `then` with whether it did.
  virtual void closeIfIdle(std::function<void(bool)> then) = 0;
  // Since when the connection waits for a request (steady-clock ticks); 0 while busy.
  std::atomic<std::int64_t> idleSince{0};
};

std::int64_t nowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

class HttpServer::Impl {
 public:
  explicit Impl(ServerOptions o) : opt(std::move(o)), guard(asio::make_work_guard(ioc)) {}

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
  std::atomic<bool> stopping{false};
  std::atomic<bool> closed{false};
  std::optional<asio::ssl::context> ssl;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  // Every use of the acceptor (accepting, closing) runs on this strand: the I/O loop has
  // two threads and the acceptor is not safe for concurrent use.
  asio::strand<asio::io_context::executor_type> acceptStrand{asio::make_strand(ioc)};
  std::optional<tcp::acceptor> acceptor;

  Mutex poolMu;
  std::condition_variable_any poolCv;
  std::deque<std::function<void()>> queue GUARDED_BY(poolMu);
  std::vector<std::thread> workers GUARDED_BY(poolMu);
  std::size_t idle GUARDED_BY(poolMu) = 0;
  bool poolStop GUARDED_BY(poolMu) = false;

  void runOnWorker(std::function<void()> job) {
    MutexLock l(poolMu);
    queue.push_back(std::move(job));
    // An idle worker takes the job unless the jobs already waiting have claimed them all
    // (a woken worker counts as idle until it runs): then a new worker starts, up to the cap.
    if (queue.size() <= idle || workers.size() >= opt.maxWorkers) {
      poolCv.notify_one();
      return;
    }
    // A thread the system cannot start (no address space or memory left for its stack)
    // leaves the job queued for the workers there are, instead of ending the process.
    try {
      workers.emplace_back([this] { workerLoop(); });
    } catch (const std::exception&) {
      poolCv.notify_one();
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
      job();
      job = nullptr;
      l.lock();
    }
  }

  std::uint64_t add(const std::shared_ptr<ConnBase>& c) {
    MutexLock l(connMu);
    auto id = nextConn++;
    conns[id] = c;
    return id;
  }

  void remove(std::uint64_t id) {
    {
      MutexLock l(connMu);
      conns.erase(id);
    }
    connCv.notify_all();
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
  void admit(std::shared_ptr<ConnBase> c);

  // The connection that has waited longest for a request, other than `except`, claimed for
  // closing.
  std::shared_ptr<ConnBase> oldestIdle(const ConnBase* except) {
    // Every connection looked at is held until the lock is released: a reference dropped
    // under the lock may be the last one, and the connection's destructor takes the lock.
    std::vector<std::shared_ptr<ConnBase>> seen;
    std::shared_ptr<ConnBase> best;
    MutexLock l(connMu);
    std::int64_t bestSince = 0;
    for (auto& [id, w] : conns) {
      auto c = w.lock();
      if (c) seen.push_back(c);
      if (!c || c.get() == except) continue;
      std::int64_t since = c->idleSince.load();
      if (since != 0 && (!best || since < bestSince)) {
        best = std::move(c);
        bestSince = since;
      }
    }
    // Claimed: the next newcomer picks another one.
    if (best) best->idleSince = 0;
    return best;
  }

  std::size_t liveConnections() {
    MutexLock l(connMu);
    std::size_t n = 0;
    for (auto& [id, w] : conns) n += w.expired() ? 0 : 1;
    return n;
  }

  void requestError(const std::string& what) {
    if (opt.onRequestError) opt.onRequestError(what);
  }
};

namespace {

template <class Stream>
class Conn final : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  Conn(HttpServer::Impl* srv, Stream stream) : srv_(srv), stream_(std::move(stream)) {}
  ~Conn() override { srv_->remove(id_); }

  void setID(std::uint64_t id) { id_ = id; }

  void start() override {
    auto self = this->shared_from_this();
    idleSince = nowTicks();
    asio::dispatch(stream_.get_executor(), [self] {
      beast::error_code ec;
      auto ep = beast::get_lowest_layer(self->stream_).socket().remote_endpoint(ec);
      if (!ec) self->remote_ = addressText(ep.address());
      auto local = beast::get_lowest_layer(self->stream_).socket().local_endpoint(ec);
      if (!ec) self->localPort_ = local.port();
      if constexpr (kTLS) {
        beast::get_lowest_layer(self->stream_).expires_after(self->srv_->opt.headerTimeout);
        self->stream_.async_handshake(asio::ssl::stream_base::server, [self](beast::error_code e) {
          if (e) return self->closeNow();
          self->readHeader(false);
        });
      } else {
        self->readHeader(true);
      }
    });
  }

  void closeIfIdle(std::function<void(bool)> then) override {
    auto self = this->shared_from_this();
    asio::post(stream_.get_executor(), [self, then = std::move(then)] {
      // Already closed: its descriptor is free, which is all the newcomer needs.
      if (!beast::get_lowest_layer(self->stream_).socket().is_open()) return then(true);
      // Part of a request has arrived, or a request is being handled: not idle (and, being
      // claimed, not picked again while so).
      bool idle = !self->inHandler_ && !self->writing_ && self->buffer_.size() == 0;
      if (idle) self->closeNow();
      then(idle);
    });
  }

  void closeFromServer(bool idleOnly) override {
    auto self = this->shared_from_this();
    asio::post(stream_.get_executor(), [self, idleOnly] {
      // A connection is idle only while it waits for a new request with nothing of it
      // received; bytes already read (a pipelined request, a header on its way) make it
      // active, like a request in its handler.
      if (idleOnly && (self->inHandler_ || self->writing_ || self->buffer_.size() > 0)) return;
      self->closeNow();
    });
  }

  Result<std::string> readBody(Request& req, std::uint64_t limit) override {
    if (bodyRead_) return fail("corpo della richiesta già letto");
    bodyRead_ = true;
    if (!req.hasBody()) {
      bodyConsumed_ = true;
      return std::string();
    }
    if (req.contentLength() && *req.contentLength() > limit) {
      keepAlive_ = false;
      return fail(Error("corpo della richiesta oltre il limite", errBodyTooLarge));
    }
    auto done = std::make_shared<std::promise<Result<std::string>>>();
    auto fut = done->get_future();
    auto self = this->shared_from_this();
    bool expect = RequestInit::expectContinue(req);
    asio::post(stream_.get_executor(), [self, done, limit, expect] {
      auto readRest = [self, done, limit] {
        self->bodyParser_.emplace(std::move(*self->headerParser_));
        self->bodyParser_->body_limit(limit);
        http::async_read(self->stream_, self->buffer_, *self->bodyParser_,
                         [self, done](beast::error_code ec, std::size_t) {
                           if (ec == http::error::body_limit) {
                             self->keepAlive_ = false;
                             done->set_value(fail(Error("corpo della richiesta oltre il limite", errBodyTooLarge)));
                           } else if (ec) {
                             self->keepAlive_ = false;
                             done->set_value(fail(cat("lettura della richiesta: ", ec.message())));
                           } else {
                             self->bodyConsumed_ = true;
                             done->set_value(std::move(self->bodyParser_->get().body()));
                           }
                         });
      };
      if (!expect) return readRest();
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      beast::get_lowest_layer(self->stream_).expires_after(self->srv_->opt.writeTimeout);
      asio::async_write(self->stream_, asio::buffer(kContinue), [self, done, readRest](beast::error_code ec, std::size_t) {
        beast::get_lowest_layer(self->stream_).expires_never();
        if (ec) {
          self->keepAlive_ = false;
          done->set_value(fail(cat("scrittura della risposta: ", ec.message())));
          return;
        }
        readRest();
      });
    });
    return wait(fut);
  }

  Status send(Response& res, int status, std::string body) override {
    std::size_t length = body.size();
    return queue<http::string_body>(res, status, length, [&](std::string& b) { b = std::move(body); });
  }

  Status sendStatic(Response& res, int status, std::string_view body) override {
    using Span = http::span_body<const char>::value_type;
    return queue<http::span_body<const char>>(res, status, body.size(),
                                              [&](Span& b) { b = Span(body.data(), body.size()); });
  }

  Status waitWritten() override {
    if (!written_) return fail("risposta non inviata");
    return wait(*written_);
  }

 private:
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

  template <class Future>
  auto wait(Future& fut) -> std::decay_t<decltype(fut.get())> {
    while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (srv_->closed.load()) return fail(Error("server chiuso", errServerClosed));
    }
    return fut.get();
  }

  // Builds the reply with its headers and hands it to the strand for writing.
  template <class Body, class SetBody>
  Status queue(Response& res, int status, std::size_t length, SetBody setBody) {
    auto msg = std::make_shared<http::response<Body>>();
    msg->version(version_);
    msg->result(static_cast<unsigned>(status));
    for (const auto& [k, v] : res.headers()) msg->insert(k, v);
    if (!msg->count(http::field::date)) msg->set(http::field::date, httpDate());
    bool bodyAllowed = status >= 200 && status != 204 && status != 304;
    if (!headMethod_ && bodyAllowed) setBody(msg->body());
    if (bodyAllowed) msg->content_length(length);
    bool keep = keepAlive_ && bodyConsumed_ && !srv_->stopping.load();
    msg->keep_alive(keep);
    keepAlive_ = keep;
    auto done = std::make_shared<std::promise<Status>>();
    written_ = done->get_future().share();
    auto sr = std::make_shared<http::response_serializer<Body>>(*msg);
    auto self = this->shared_from_this();
    asio::post(stream_.get_executor(), [self, msg, sr, done] {
      self->writing_ = true;
      self->writeSome(msg, sr, done);
    });
    return ok();
  }

  // Writes the reply piece by piece; each piece must be taken by the peer within the write
  // deadline, or the connection is dropped. A large reply to a slow but reading tablet
  // goes on; a peer that stops reading loses its connection after one deadline. Runs on
  // the connection's strand.
  template <class Body>
  void writeSome(std::shared_ptr<http::response<Body>> msg, std::shared_ptr<http::response_serializer<Body>> sr,
                 std::shared_ptr<std::promise<Status>> done) {
    beast::get_lowest_layer(stream_).expires_after(srv_->opt.writeTimeout);
    auto self = this->shared_from_this();
    http::async_write_some(stream_, *sr, [self, msg, sr, done](beast::error_code ec, std::size_t) {
      if (!ec && !sr->is_done()) return self->writeSome(msg, sr, done);
      beast::get_lowest_layer(self->stream_).expires_never();
      self->writing_ = false;
      if (ec) {
        self->writeFailed_ = true;
        self->closeNow();
        done->set_value(fail(cat("scrittura della risposta: ", ec.message())));
      } else {
        done->set_value(ok());
      }
      if (self->nextPending_) {
        self->nextPending_ = false;
        self->next();
      }
    });
  }

  // After a request: the next one on a kept connection, or the end of the connection.
  // Runs on the strand once the handler has returned and its reply is written.
  void next() {
    if (keepAlive_ && !writeFailed_ && !srv_->stopping.load()) {
      readHeader(false);
    } else if (writeFailed_) {
      closeNow();
    } else {
      closeGracefully();
    }
  }

  static std::string httpDate() {
    auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    // Day and month names are fixed by HTTP; the calendar comes from the UTC breakdown.
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    long long secs = static_cast<long long>(now);
    long long daysSince = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    long long sod = secs - daysSince * 86400;
    // civil from days
    long long z = daysSince + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = static_cast<long long>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    unsigned d = doy - (153 * mp + 2) / 5 + 1;
    unsigned m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    tm.tm_wday = static_cast<int>(((daysSince % 7) + 11) % 7);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02lld:%02lld:%02lld GMT", days[tm.tm_wday], d, months[m - 1], y,
                  sod / 3600, (sod / 60) % 60, sod % 60);
    return buf;
  }

  void readHeader(bool first) {
    (void)first;
    if (srv_->stopping.load()) return closeNow();
    headerParser_.emplace();
    headerParser_->header_limit(static_cast<std::uint32_t>(srv_->opt.maxHeaderBytes));
    // The handler sets the body's limit once it knows the route.
    headerParser_->body_limit(boost::none);
    bodyParser_.reset();
    beast::get_lowest_layer(stream_).expires_after(srv_->opt.headerTimeout);
    idleSince = buffer_.size() == 0 ? nowTicks() : 0;
    auto self = this->shared_from_this();
    http::async_read_header(stream_, buffer_, *headerParser_, [self](beast::error_code ec, std::size_t) {
      self->idleSince = 0;
      if (ec) return self->headerFailed(ec);
      beast::get_lowest_layer(self->stream_).expires_never();
      self->dispatchRequest();
    });
  }

  void headerFailed(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      return rawReplyAndClose("HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
                              "Connection: close\r\n\r\n431 Request Header Fields Too Large");
    }
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
        ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated) {
      return closeNow();
    }
    if (ec.category() == http::make_error_code(http::error::bad_method).category()) {
      return rawReplyAndClose("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                              "Connection: close\r\n\r\n400 Bad Request");
    }
    closeNow();
  }

  void rawReplyAndClose(std::string text) {
    auto data = std::make_shared<std::string>(std::move(text));
    auto self = this->shared_from_this();
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
    asio::async_write(stream_, asio::buffer(*data), [self, data](beast::error_code, std::size_t) { self->closeNow(); });
  }

  void dispatchRequest() {
    auto& h = headerParser_->get();
    auto req = std::make_shared<Request>();
    req->method = std::string(h.method_string());
    req->target = std::string(h.target());
    if (!splitTarget(req->target, &req->path, &req->rawQuery)) {
      return rawReplyAndClose("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                              "Connection: close\r\n\r\n400 Bad Request: invalid URI");
    }
    for (const auto& f : h) {
      RequestInit::headers(*req).emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    if (!transferCodingAccepted(*req)) {
      return rawReplyAndClose("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                              "Connection: close\r\n\r\n400 Bad Request: unsupported transfer coding");
    }
    req->remoteAddress = remote_;
    req->localPort = localPort_;
    req->tls = kTLS;
    if (auto n = headerParser_->content_length()) RequestInit::contentLength(*req) = *n;
    RequestInit::hasBody(*req) = headerParser_->chunked() || (req->contentLength() && *req->contentLength() > 0);
    RequestInit::expectContinue(*req) = iequals(h[http::field::expect], "100-continue");
    version_ = h.version();
    // A connection serves a bounded number of requests; the last reply closes it, so a
    // peer that pipelines thousands of requests and never reads holds little for long.
    keepAlive_ = h.keep_alive() && ++requests_ < srv_->opt.maxRequestsPerConnection;
    headMethod_ = h.method() == http::verb::head;
    bodyRead_ = false;
    bodyConsumed_ = !req->hasBody();
    inHandler_ = true;
    auto self = this->shared_from_this();
    srv_->runOnWorker([self, req] { self->handle(*req); });
  }

  void handle(Request& req) {
    Response res;
    RequestInit::attach(req, res, this);
    try {
      srv_->opt.handler(req, res);
      if (!res.sent()) (void)res.send(500, "");
    } catch (const std::exception& e) {
      srv_->requestError(cat(req.method, " ", req.path, ": ", e.what()));
      keepAlive_ = false;
      if (!res.sent()) {
        auto self = this->shared_from_this();
        asio::post(stream_.get_executor(), [self] { self->closeNow(); });
        return;
      }
    }
    auto self = this->shared_from_this();
    asio::post(stream_.get_executor(), [self] {
      self->inHandler_ = false;
      // A reply still on its way: the next request is read once it is written.
      if (self->writing_) {
        self->nextPending_ = true;
        return;
      }
      self->next();
    });
  }

  void closeGracefully() {
    auto self = this->shared_from_this();
    if constexpr (kTLS) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(1));
      // A peer still sending (a body refused before it was read) makes the exchange of
      // close notices fail: what it sends is then drained as it is.
      stream_.async_shutdown([self](beast::error_code e) {
        if (e && e != asio::error::operation_aborted && e != beast::error::timeout) return self->drainThenClose();
        self->closeNow();
      });
    } else {
      drainThenClose();
    }
  }

  // Ends the sending side, then reads and drops what the peer still sends until it closes
  // its side, within a short time and amount: closing with unread bytes would reset the
  // connection and destroy the reply on its way to a peer that is still sending its body.
  void drainThenClose() {
    beast::error_code ec;
    auto& layer = beast::get_lowest_layer(stream_);
    layer.socket().shutdown(tcp::socket::shutdown_send, ec);
    layer.expires_after(kDrainTime);
    drainStep(std::make_shared<Drain>());
  }
  struct Drain {
    std::array<char, 16384> buf;
    std::size_t total = 0;
  };
  void drainStep(std::shared_ptr<Drain> d) {
    auto self = this->shared_from_this();
    beast::get_lowest_layer(stream_).async_read_some(asio::buffer(d->buf), [self, d](beast::error_code e, std::size_t n) {
      d->total += n;
      if (e || d->total > kDrainBytes) return self->closeNow();
      self->drainStep(d);
    });
  }
  static constexpr auto kDrainTime = std::chrono::seconds(2);
  static constexpr std::size_t kDrainBytes = 16u << 20;

  void closeNow() {
    idleSince = 0;
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(stream_).socket();
    if (sock.is_open()) {
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    }
  }

  HttpServer::Impl* srv_;
  Stream stream_;
  std::uint64_t id_ = 0;
  std::string remote_;
  int localPort_ = 0;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> headerParser_;
  std::optional<http::request_parser<http::string_body>> bodyParser_;
  unsigned version_ = 11;
  // Written on the connection's strand before the handler starts or by the handler's own
  // thread while it runs; never by both at once.
  bool keepAlive_ = true;
  bool headMethod_ = false;
  bool bodyRead_ = false;
  bool bodyConsumed_ = true;
  bool inHandler_ = false;
  // The reply of the handler on its way; written and read by the handler's thread only.
  std::optional<std::shared_future<Status>> written_;
  // On the strand only: a reply is being written, the next request waits for it, a write
  // failed (the connection is gone).
  bool writing_ = false;
  bool nextPending_ = false;
  bool writeFailed_ = false;
  std::size_t requests_ = 0;  // requests read on this connection; on the strand
};

}  // namespace

void HttpServer::Impl::accept() {
  acceptor->async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open() || stopping.load()) return;
      // Out of descriptors or a transient failure: try again shortly.
      auto t = std::make_shared<asio::steady_timer>(acceptStrand, std::chrono::milliseconds(50));
      t->async_wait([this, t](beast::error_code) {
        if (acceptor->is_open() && !stopping.load()) accept();
      });
      return;
    }
    beast::error_code nd;
    socket.set_option(tcp::no_delay(true), nd);
    std::shared_ptr<ConnBase> c;
    if (ssl) {
      auto conn = std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(
          this, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *ssl));
      conn->setID(add(conn));
      c = conn;
    } else {
      auto conn = std::make_shared<Conn<beast::tcp_stream>>(this, beast::tcp_stream(std::move(socket)));
      conn->setID(add(conn));
      c = conn;
    }
    admit(std::move(c));
    accept();
  });
}

// Starts a new connection within the cap: over it, the connection that has waited longest
// for a request is closed to make room, and without such a one the newcomer is refused.
void HttpServer::Impl::admit(std::shared_ptr<ConnBase> c) {
  if (opt.maxConnections == 0 || liveConnections() <= opt.maxConnections) return c->start();
  auto victim = oldestIdle(c.get());
  if (!victim) return;  // the newcomer's socket closes with it
  victim->closeIfIdle([c](bool closed) {
    if (closed) c->start();
  });
}

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpServer::~HttpServer() {
  close();
  {
    MutexLock l(impl_->poolMu);
    impl_->poolStop = true;
  }
  impl_->poolCv.notify_all();
  std::vector<std::thread> workers;
  {
    MutexLock l(impl_->poolMu);
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
}

Status HttpServer::serve(Listener& listener) {
  if (impl_->closed.load()) return fail(Error("server chiuso", errServerClosed));
  if (listener.fd_ < 0) return fail("listener già chiuso");
  if (!impl_->opt.certFile.empty()) {
    try {
      impl_->ssl.emplace(asio::ssl::context::tls_server);
      SSL_CTX* ctx = impl_->ssl->native_handle();
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
      // TLS 1.2 only with forward secrecy and authenticated encryption: ECDHE with AES-GCM
      // or ChaCha20-Poly1305; no RSA key exchange, no CBC. TLS 1.3 suites all qualify.
      if (SSL_CTX_set_cipher_list(ctx, kTLS12Ciphers) != 1) return fail("tls: suite di cifratura non disponibili");
      SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
      impl_->ssl->use_certificate_chain_file(impl_->opt.certFile);
      impl_->ssl->use_private_key_file(impl_->opt.keyFile, asio::ssl::context::pem);
    } catch (const std::exception& e) {
      return fail(cat("tls: ", e.what()));
    }
  }
  beast::error_code ec;
  impl_->acceptor.emplace(impl_->acceptStrand);
  impl_->acceptor->assign(listener.v6_ ? tcp::v6() : tcp::v4(),
                          static_cast<tcp::acceptor::native_handle_type>(listener.fd_), ec);
  if (ec) return fail(cat("serve: ", ec.message()));
  listener.fd_ = -1;
  asio::post(impl_->acceptStrand, [this] { impl_->accept(); });
  std::thread second([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  second.join();
  return fail(Error("server chiuso", errServerClosed));
}

Status HttpServer::shutdown(std::chrono::steady_clock::time_point deadline) {
  impl_->stopping = true;
  asio::post(impl_->acceptStrand, [this] {
    beast::error_code ec;
    if (impl_->acceptor) impl_->acceptor->close(ec);
  });
  impl_->forEachConn(true);
  UniqueLock l(impl_->connMu);
  bool done = impl_->connCv.wait_until(l, deadline, [&]() REQUIRES(impl_->connMu) {
    for (auto& [id, w] : impl_->conns) {
      if (!w.expired()) return false;
    }
    return true;
  });
  l.unlock();
  if (!done) return fail("tempo di arresto scaduto con richieste ancora in corso");
  close();
  return ok();
}

void HttpServer::close() {
  impl_->stopping = true;
  if (impl_->closed.exchange(true)) return;
  asio::post(impl_->acceptStrand, [this] {
    beast::error_code ec;
    if (impl_->acceptor) impl_->acceptor->close(ec);
  });
  impl_->forEachConn(false);
  impl_->guard.reset();
  // Connections still busy in a handler keep their own references; their sockets are
  // closed, so the loop runs dry and serve() returns.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  asio::post(impl_->ioc, [this, limit] { impl_->stopWhenIdle(limit); });
}

std::size_t HttpServer::openConnections() const {
  MutexLock l(impl_->connMu);
  std::size_t n = 0;
  for (auto& [id, w] : impl_->conns) n += w.expired() ? 0 : 1;
  return n;
}

}  // namespace ov::server

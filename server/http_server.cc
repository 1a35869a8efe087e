#include "server/http_server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <openssl/ssl.h>

#include "platform/platform.h"
#include "server/connection.h"

namespace ov::server {

const char* const kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

const ErrorIdentity errBodyTooLarge{"bodyTooLarge"};
const ErrorIdentity errServerClosed{"serverClosed"};

// ---- Body memory -------------------------------------------------------------------

std::uint64_t BodyMemory::take(std::uint64_t bytes, std::function<void()> granted) {
  bytes = std::min(bytes, capacity_);
  {
    MutexLock l(mu_);
    if (!waiters_.empty() || used_ + bytes > capacity_) {
      auto ticket = nextTicket_++;
      waiters_.push_back({ticket, bytes, std::move(granted)});
      return ticket;
    }
    used_ += bytes;
  }
  granted();
  return 0;
}

bool BodyMemory::cancel(std::uint64_t ticket) {
  MutexLock l(mu_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.ticket == ticket; });
  if (it == waiters_.end()) return false;
  waiters_.erase(it);
  return true;
}

void BodyMemory::give(std::uint64_t bytes) {
  bytes = std::min(bytes, capacity_);
  bool idle = false;
  {
    MutexLock l(mu_);
    used_ -= std::min(bytes, used_);
    idle = used_ == 0 && waiters_.empty();
  }
  // The waiters that now fit are granted one at a time, oldest first. Nothing here takes
  // memory: this runs where a handler lets go of its body, also when memory has run out.
  for (;;) {
    std::function<void()> granted;
    {
      MutexLock l(mu_);
      if (waiters_.empty() || used_ + waiters_.front().bytes > capacity_) break;
      used_ += waiters_.front().bytes;
      granted = std::move(waiters_.front().granted);
      waiters_.erase(waiters_.begin());
    }
    try {
      granted();
    } catch (const std::exception&) {
      // A grant answers its own failures (see the connection's wait for body memory).
    }
  }
  // A large body and what its handler made of it are freed: with nothing else in flight,
  // the allocator's free memory goes back to the system.
  if (idle && bytes >= kReleaseAfter) platform::releaseFreeMemory();
}

std::uint64_t BodyMemory::inUse() const {
  MutexLock l(mu_);
  return used_;
}

std::shared_ptr<BodyMemory> processBodyMemory() {
  static const auto memory = std::make_shared<BodyMemory>(kBodyMemoryBudget);
  return memory;
}

// ---- Request and Response ----------------------------------------------------------

std::string Request::header(std::string_view name) const {
  std::string out;
  for (const auto& [k, v] : headers_) {
    if (!iequals(k, name)) continue;
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

bool decodeQueryText(std::string_view in, std::string* out) {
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
}

std::string Request::queryParam(std::string_view key) const {
  const auto decode = decodeQueryText;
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
  // A reply that could not even be queued (no memory for it) is not sent: the server can
  // still answer the request as busy.
  try {
    return conn_->send(*this, status, std::move(body));
  } catch (...) {
    sent_ = false;
    status_ = 0;
    throw;
  }
}

Status Response::sendStatic(int status, std::string_view body) {
  if (sent_) return fail("risposta già inviata");
  sent_ = true;
  status_ = status;
  if (conn_ == nullptr) {
    body_ = std::string(body);
    return {};
  }
  try {
    return conn_->sendStatic(*this, status, body);
  } catch (...) {
    sent_ = false;
    status_ = 0;
    throw;
  }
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

void HttpServer::Impl::accept() {
  try {
    acceptor->async_accept(connectionLoop(), [this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open() || stopping.load()) return;
        // Out of descriptors: the connection that has waited longest for a request gives
        // its own back. Then, as after any transient failure, accepting goes on shortly.
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
          if (auto victim = leastProgress(nullptr, {})) victim->closeIfIdle([](bool) {});
        }
        return acceptLater();
      }
      try {
        boost::system::error_code nd;
        socket.set_option(tcp::no_delay(true), nd);
        std::string peer = peerAddress(socket);
        admit(ssl ? newTLSConnection(this, std::move(socket), std::move(peer), *ssl)
                  : newPlainConnection(this, std::move(socket), std::move(peer)));
      } catch (const std::exception&) {
        // No memory for the connection: its socket closes, and the acceptor waits a moment.
        return acceptLater();
      }
      accept();
    });
  } catch (const std::exception&) {
    acceptLater();
  }
}

void HttpServer::Impl::acceptLater() {
  try {
    auto t = std::make_shared<asio::steady_timer>(acceptExec, kAcceptBackoff);
    t->async_wait([this, t](boost::system::error_code) {
      if (acceptor->is_open() && !stopping.load()) accept();
    });
  } catch (const std::exception&) {
    // Not even a timer: the acceptor is kept and tried again from the loop.
    asio::post(acceptExec, [this] {
      if (acceptor->is_open() && !stopping.load()) accept();
    });
  }
}

// Starts a new connection within the caps. A LAN peer over its own cap makes room among
// its own connections; over the listener's cap, among all. The connection closed is the
// one of least progress (its unfinished request head waited for longest); without such a
// one the newcomer is refused (its socket closes with it). The PC's own loopback peers have
// no cap of their own.
void HttpServer::Impl::admit(std::shared_ptr<ConnBase> c, int attempts) {
  std::string_view among;
  if (opt.maxConnectionsPerPeer != 0 && !loopbackPeer(c->peer) && fromPeer(c->peer) > opt.maxConnectionsPerPeer) {
    among = c->peer;
  } else if (opt.maxConnections == 0 || liveConnections() <= opt.maxConnections) {
    return c->start();
  }
  auto victim = leastProgress(c.get(), among);
  if (!victim) return;
  victim->closeIfIdle([this, c, attempts](bool closed) {
    if (closed) return c->start();
    // The one picked got its head in meanwhile: another one, a few times at most.
    if (attempts > 1) asio::post(acceptExec, [this, c, attempts] { admit(c, attempts - 1); });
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
  boost::system::error_code ec;
  impl_->acceptor.emplace(impl_->acceptExec);
  impl_->acceptor->assign(listener.v6_ ? tcp::v6() : tcp::v4(),
                          static_cast<tcp::acceptor::native_handle_type>(listener.fd_), ec);
  if (ec) return fail(cat("serve: ", ec.message()));
  listener.fd_ = -1;
  asio::post(impl_->acceptExec, [this] { impl_->accept(); });
  // A failure that escapes a connection (an allocation on the I/O side) ends only what it
  // was doing; the loop goes on serving every other connection.
  auto run = [this](asio::io_context& loop) {
    for (;;) {
      try {
        loop.run();
        return;
      } catch (const std::exception& e) {
        impl_->requestError("servizio: ", e.what());
      }
    }
  };
  std::optional<std::thread> second;
  try {
    second.emplace([&run, this] { run(impl_->ioc2); });
    impl_->twoLoops = true;
  } catch (const std::exception&) {
    // One I/O thread serves as well, only with less parallel TLS work.
  }
  run(impl_->ioc);
  if (second) second->join();
  return fail(Error("server chiuso", errServerClosed));
}

Status HttpServer::shutdown(std::chrono::steady_clock::time_point deadline) {
  impl_->stopping = true;
  asio::post(impl_->acceptExec, [this] {
    boost::system::error_code ec;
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
  asio::post(impl_->acceptExec, [this] {
    boost::system::error_code ec;
    if (impl_->acceptor) impl_->acceptor->close(ec);
  });
  impl_->forEachConn(false);
  impl_->guard.reset();
  impl_->guard2.reset();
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

// One connection of either kind, plain or TLS: the template behind both, instantiated
// once in connection_plain.cc and once in connection_tls.cc.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <atomic>
#include <future>

#include "server/connection.h"

namespace ov::server {

namespace beast = boost::beast;
namespace http = boost::beast::http;

template <class Stream>
class Conn final : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  Conn(HttpServer::Impl* srv, Stream stream) : srv_(srv), stream_(std::move(stream)) {}
  ~Conn() override { srv_->remove(id_, peer); }

  void setID(std::uint64_t id) { id_ = id; }

  void start() override {
    auto self = this->shared_from_this();
    headSince = nowTicks();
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
          self->guard([&] { self->readHeader(false); });
        });
      } else {
        self->guard([&] { self->readHeader(true); });
      }
    });
  }

  void closeIfIdle(std::function<void(bool)> then) override {
    auto self = this->shared_from_this();
    asio::post(stream_.get_executor(), [self, then = std::move(then)] {
      // Already closed: its descriptor is free, which is all the newcomer needs.
      if (!beast::get_lowest_layer(self->stream_).socket().is_open()) return then(true);
      // Waiting for a request head, however much of it has arrived: closed. A request read
      // whole, in its handler or being answered is not (and, being claimed, not picked
      // again while so).
      bool waiting = self->awaitingHead_ && !self->inHandler_ && !self->writing_;
      if (waiting) self->closeNow();
      then(waiting);
    });
  }

  void closeFromServer(bool idleOnly) override {
    auto self = this->shared_from_this();
    asio::post(stream_.get_executor(), [self, idleOnly] {
      // A connection is idle only while it waits for a new request with nothing of it
      // received; bytes already read (a pipelined request, a header on its way), a body
      // being read for a request whose head has come, make it active, like a request in
      // its handler.
      if (idleOnly && (!self->awaitingHead_ || self->inHandler_ || self->writing_ || self->buffer_.size() > 0)) return;
      self->closeNow();
    });
  }

  // The body the server read before the handler ran (preRead), within the handler's limit.
  Result<std::string> readBody(Request& req, std::uint64_t limit) override {
    if (bodyRead_) return fail("corpo della richiesta già letto");
    bodyRead_ = true;
    if (!req.hasBody()) return std::string();
    auto& body = RequestInit::givenBody(req);
    if (RequestInit::bodyOverLimit(req) || !body || body->size() > limit) {
      // Unread or unwanted: the connection ends after the reply.
      if (!body) keepAlive_ = false;
      body.reset();
      return fail(Error("corpo della richiesta oltre il limite", errBodyTooLarge));
    }
    std::string out = std::move(*body);
    body.reset();
    return out;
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
    auto ec = wait(*written_);
    if (!ec) return fail(Error("server chiuso", errServerClosed));
    if (*ec) return fail(cat("scrittura della risposta: ", ec->message()));
    return ok();
  }

 private:
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

  // The outcome of a reply's writing; nothing when the server closed first.
  std::optional<beast::error_code> wait(std::shared_future<beast::error_code>& fut) {
    while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (srv_->closed.load()) return std::nullopt;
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
    // The outcome is an error code: setting it takes no memory, so a writing that fails
    // for want of memory still releases the handler waiting for it.
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto written = done->get_future().share();
    auto sr = std::make_shared<http::response_serializer<Body>>(*msg);
    auto self = this->shared_from_this();
    asio::post(stream_.get_executor(), [self, msg, sr, done] {
      self->replyDue_ = false;
      self->writing_ = true;
      self->guard([&] { self->writeSome(msg, sr, done); }, done.get());
    });
    written_ = std::move(written);
    return ok();
  }

  // Writes the reply piece by piece; each piece must be taken by the peer within the write
  // deadline, or the connection is dropped. A large reply to a slow but reading tablet
  // goes on; a peer that stops reading loses its connection after one deadline. Runs on
  // the connection's strand.
  template <class Body>
  void writeSome(std::shared_ptr<http::response<Body>> msg, std::shared_ptr<http::response_serializer<Body>> sr,
                 std::shared_ptr<std::promise<beast::error_code>> done) {
    beast::get_lowest_layer(stream_).expires_after(srv_->opt.writeTimeout);
    auto self = this->shared_from_this();
    http::async_write_some(stream_, *sr, [self, msg, sr, done](beast::error_code ec, std::size_t) {
      self->guard(
          [&] {
            if (!ec && !sr->is_done()) return self->writeSome(msg, sr, done);
            beast::get_lowest_layer(self->stream_).expires_never();
            self->writing_ = false;
            if (ec) {
              self->writeFailed_ = true;
              self->closeNow();
            }
            done->set_value(ec);
            if (self->nextPending_) {
              self->nextPending_ = false;
              self->next();
            }
          },
          done.get());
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
    headSince = nowTicks();
    awaitingHead_ = true;
    auto self = this->shared_from_this();
    http::async_read_header(stream_, buffer_, *headerParser_, [self](beast::error_code ec, std::size_t) {
      self->headSince = 0;
      self->awaitingHead_ = false;
      if (ec) return self->guard([&] { self->headerFailed(ec); });
      beast::get_lowest_layer(self->stream_).expires_never();
      self->replyDue_ = true;
      self->guard([&] { self->dispatchRequest(); });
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

  // A fixed reply (the texts live as long as the program), then the end of the connection.
  void rawReplyAndClose(std::string_view text) {
    replyDue_ = false;
    auto self = this->shared_from_this();
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
    asio::async_write(stream_, asio::buffer(text.data(), text.size()),
                      [self](beast::error_code, std::size_t) { self->closeNow(); });
  }

  // The 503 of a request the server cannot take on now, written by the I/O side; the
  // connection then ends as after a refused body (drained, so the reply is not lost).
  // Its text was made when the server started: refusing takes no memory of its own.
  void busyReplyAndClose() {
    keepAlive_ = false;
    replyDue_ = false;
    const std::string& text = version_ == 10 ? srv_->busyReply10 : srv_->busyReply11;
    auto self = this->shared_from_this();
    beast::get_lowest_layer(stream_).expires_after(srv_->opt.writeTimeout);
    asio::async_write(stream_, asio::buffer(text), [self](beast::error_code ec, std::size_t) {
      beast::get_lowest_layer(self->stream_).expires_never();
      if (ec) return self->closeNow();
      self->guard([&] { self->closeGracefully(); });
    });
  }

  // Runs one step of the connection's I/O. A step that fails for want of a resource (memory
  // for a buffer or an operation) costs this request, never the I/O loop: a request still
  // owed its reply is refused as busy, anything else ends the connection. `done` is the
  // reply's outcome a handler is waiting for, released here when the writing cannot go on.
  template <class F>
  void guard(F&& step, std::promise<beast::error_code>* done = nullptr) noexcept {
    try {
      step();
      return;
    } catch (const std::exception&) {
    }
    if (done) {
      writing_ = false;
      writeFailed_ = true;
      try {
        done->set_value(make_error_code(boost::system::errc::not_enough_memory));
      } catch (const std::exception&) {
        // Already set: the handler has its outcome.
      }
      return closeNow();
    }
    if (!replyDue_ || inHandler_) return closeNow();
    try {
      busyReplyAndClose();
    } catch (const std::exception&) {
      closeNow();
    }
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
    if (req->hasBody()) return preRead(std::move(req));
    toWorker(std::move(req));
  }

  // The body, read on the strand before the request takes a worker: within the route's
  // limit, counted in the body memory first, at the minimum rate. A declared length over the
  // limit is not read: the handler refuses it, and the connection ends after the reply.
  void preRead(std::shared_ptr<Request> req) {
    const auto& o = srv_->opt;
    std::uint64_t limit = o.bodyLimit ? o.bodyLimit(*req) : o.defaultBodyLimit;
    auto declared = req->contentLength();
    if (limit == 0 || (declared && *declared > limit)) {
      RequestInit::bodyOverLimit(*req) = true;
      return toWorker(std::move(req));
    }
    std::uint64_t count = declared ? *declared : limit;
    if (count <= kUncountedBody) return readBodyStart(std::move(req), limit);
    auto memory = o.bodyMemory ? o.bodyMemory : processBodyMemory();
    auto self = this->shared_from_this();
    auto timer = std::make_shared<asio::steady_timer>(stream_.get_executor());
    // The waiter holds the connection weakly: the wait's timer keeps it, and a connection
    // gone meanwhile (its server closed) gives its share straight back.
    std::weak_ptr<Conn> weak = self;
    // Set when a grant could not be handed to the strand (no memory for it): its share is
    // given back at once, and the request is refused as busy when its wait ends.
    auto lost = std::make_shared<std::atomic<bool>>(false);
    auto granted = [weak, req, limit, memory, count, timer, lost] {
      auto self = weak.lock();
      if (!self) return memory->give(count);
      try {
        asio::post(self->stream_.get_executor(), [self, req, limit, memory, count, timer] {
          timer->cancel();
          try {
            // On failure the lease's own deleter has given the share back.
            RequestInit::bodyLease(*req) = std::shared_ptr<void>(nullptr, [memory, count](void*) { memory->give(count); });
          } catch (const std::exception&) {
            return self->guard([&] { self->busyReplyAndClose(); });
          }
          if (self->srv_->stopping.load()) return self->closeNow();
          self->guard([&] { self->readBodyStart(req, limit); });
        });
      } catch (const std::exception&) {
        lost->store(true);
        memory->give(count);
      }
    };
    std::uint64_t ticket = memory->take(count, std::move(granted));
    if (ticket == 0) {
      if (lost->load()) busyReplyAndClose();
      return;
    }
    timer->expires_after(o.bodyMemoryWait);
    timer->async_wait([self, memory, ticket, req, lost](beast::error_code ec) {
      if (ec) return;
      // Still waiting when the time is up: refused as busy. (Granted meanwhile: the grant
      // is on its way to the strand, unless it was lost.)
      if (!memory->cancel(ticket) && !lost->load()) return;
      self->srv_->requestError(req->method, " ", req->path, ": memoria dei corpi delle richieste esaurita");
      self->guard([&] { self->busyReplyAndClose(); });
    });
  }

  void readBodyStart(std::shared_ptr<Request> req, std::uint64_t limit) {
    try {
      bodyParser_.emplace(std::move(*headerParser_));
      bodyParser_->body_limit(limit);
      // The whole declared body is taken up front, where a failure can still be answered.
      if (auto n = req->contentLength()) bodyParser_->get().body().reserve(static_cast<std::size_t>(*n));
    } catch (const std::exception&) {
      RequestInit::bodyLease(*req).reset();
      return busyReplyAndClose();
    }
    bodyStart_ = std::chrono::steady_clock::now();
    bodyReceived_ = 0;
    if (!RequestInit::expectContinue(*req)) return readBodySome(std::move(req));
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    beast::get_lowest_layer(stream_).expires_after(srv_->opt.writeTimeout);
    auto self = this->shared_from_this();
    asio::async_write(stream_, asio::buffer(kContinue), [self, req](beast::error_code ec, std::size_t) {
      beast::get_lowest_layer(self->stream_).expires_never();
      if (ec) return self->closeNow();
      self->guard([&] { self->readBodySome(req); });
    });
  }

  // One piece of the body. The peer must keep up the minimum rate once the grace has
  // passed: the next piece is due when the bytes so far, at that rate, run out.
  void readBodySome(std::shared_ptr<Request> req) {
    const auto& o = srv_->opt;
    auto now = std::chrono::steady_clock::now();
    auto rate = std::max<std::uint64_t>(o.minBodyRate, 1);
    auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bodyReceived_) / static_cast<double>(rate)));
    auto due = bodyStart_ + std::max<std::chrono::steady_clock::duration>(o.bodyGrace, earned);
    if (due <= now) return bodyTooSlow();
    // The deadline is a timer of its own: the stream's own expiry would close the socket,
    // and the 408 could not be written.
    bodyLate_ = false;
    if (!bodyTimer_) bodyTimer_.emplace(stream_.get_executor());
    bodyTimer_->expires_at(due);
    auto self = this->shared_from_this();
    auto gen = ++bodyReads_;
    bodyTimer_->async_wait([self, gen](beast::error_code ec) {
      // A timer that fired as its read completed belongs to that read only.
      if (ec || gen != self->bodyReads_) return;
      self->bodyLate_ = true;
      beast::get_lowest_layer(self->stream_).cancel();
    });
    http::async_read_some(stream_, buffer_, *bodyParser_, [self, req](beast::error_code ec, std::size_t n) {
      self->bodyTimer_->cancel();
      ++self->bodyReads_;
      self->bodyReceived_ += n;
      self->guard([&] {
        if (self->bodyLate_) return self->bodyTooSlow();
        if (!ec && !self->bodyParser_->is_done()) return self->readBodySome(req);
        if (ec == http::error::body_limit) {
          RequestInit::bodyOverLimit(*req) = true;
          self->bodyParser_.reset();
          return self->toWorker(req);
        }
        if (ec) return self->closeNow();
        self->bodyConsumed_ = true;
        RequestInit::givenBody(*req) = std::move(self->bodyParser_->get().body());
        self->bodyParser_.reset();
        self->toWorker(req);
      });
    });
  }

  // A body slower than the minimum rate: 408, then the connection ends, drained so that
  // the reply reaches a peer that is still sending.
  void bodyTooSlow() {
    replyDue_ = false;
    bodyParser_.reset();
    keepAlive_ = false;
    static const std::string kTimeout =
        "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
        "Content-Length: 19\r\n\r\n408 Request Timeout";
    auto self = this->shared_from_this();
    beast::get_lowest_layer(stream_).expires_after(srv_->opt.writeTimeout);
    asio::async_write(stream_, asio::buffer(kTimeout), [self](beast::error_code ec, std::size_t) {
      beast::get_lowest_layer(self->stream_).expires_never();
      if (ec) return self->closeNow();
      self->guard([&] { self->closeGracefully(); });
    });
  }

  void toWorker(std::shared_ptr<Request> req) {
    inHandler_ = true;
    auto self = this->shared_from_this();
    if (!srv_->runOnWorker([self, req] { self->handle(*req); })) {
      inHandler_ = false;
      srv_->requestError(req->method, " ", req->path, ": nessun thread disponibile per la richiesta");
      busyReplyAndClose();
    }
  }

  void handle(Request& req) {
    // The body and its count in the body memory go once the handler is done with them.
    struct ReleaseBody {
      Request& r;
      ~ReleaseBody() {
        RequestInit::givenBody(r).reset();
        RequestInit::bodyLease(r).reset();
      }
    } releaseBody{req};
    Response res;
    RequestInit::attach(req, res, this);
    try {
      srv_->opt.handler(req, res);
      if (!res.sent()) (void)res.send(500, "");
    } catch (const std::exception& e) {
      srv_->requestError(req.method, " ", req.path, ": ", e.what());
      keepAlive_ = false;
      // Out of memory or of threads: the request is refused as busy, to be tried again.
      bool exhausted = dynamic_cast<const std::bad_alloc*>(&e) != nullptr ||
                       dynamic_cast<const std::system_error*>(&e) != nullptr;
      if (exhausted && !res.sent()) {
        try {
          res.setHeader("Content-Type", "application/json; charset=utf-8");
          res.setHeader("Cache-Control", "no-store");
          (void)res.send(503, busyJSON());
        } catch (const std::exception&) {
        }
      }
      if (!res.sent()) {
        // Not even the refusal could be queued here: the I/O side writes its own, once the
        // handler's memory is back.
        auto self = this->shared_from_this();
        toStrand([self, exhausted] {
          self->inHandler_ = false;
          if (exhausted) return self->guard([&] { self->busyReplyAndClose(); });
          self->closeNow();
        });
        return;
      }
    }
    auto self = this->shared_from_this();
    toStrand([self] {
      self->inHandler_ = false;
      // A reply still on its way: the next request is read once it is written.
      if (self->writing_) {
        self->nextPending_ = true;
        return;
      }
      self->guard([&] { self->next(); });
    });
  }

  // Hands the end of a handler to the connection's strand. Posting takes a little memory;
  // while there is none (other handlers are still holding theirs), it is tried again for a
  // while, and at worst the socket is closed from here, so that the peer is not left waiting.
  template <class F>
  void toStrand(F f) noexcept {
    for (int attempt = 0; attempt < 200; ++attempt) {
      try {
        asio::post(stream_.get_executor(), f);
        return;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Nothing more is queued for this connection: once the handler lets go of it, its socket
    // closes and the peer sees the end of the connection.
  }

  void closeGracefully() {
    auto self = this->shared_from_this();
    if constexpr (kTLS) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(1));
      // A peer still sending (a body refused before it was read) makes the exchange of
      // close notices fail: what it sends is then drained as it is.
      stream_.async_shutdown([self](beast::error_code e) {
        if (e && e != asio::error::operation_aborted && e != beast::error::timeout) {
          return self->guard([&] { self->drainThenClose(); });
        }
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
    drained_ = 0;
    drainStep();
  }
  void drainStep() {
    auto self = this->shared_from_this();
    beast::get_lowest_layer(stream_).async_read_some(asio::buffer(drainBuf_), [self](beast::error_code e, std::size_t n) {
      self->drained_ += n;
      if (e || self->drained_ > kDrainBytes) return self->closeNow();
      self->guard([&] { self->drainStep(); });
    });
  }
  static constexpr auto kDrainTime = std::chrono::seconds(2);
  static constexpr std::size_t kDrainBytes = 16u << 20;

  void closeNow() {
    headSince = 0;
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
  std::optional<std::shared_future<beast::error_code>> written_;
  // On the strand only: a reply is being written, the next request waits for it, a write
  // failed (the connection is gone).
  bool writing_ = false;
  bool nextPending_ = false;
  bool writeFailed_ = false;
  // On the strand only: a request's head was read and no reply to it has been started.
  bool replyDue_ = false;
  // What the peer still sends after the last reply, read and dropped (the connection's own
  // buffer: ending a connection takes no memory).
  std::array<char, 4096> drainBuf_{};
  std::size_t drained_ = 0;
  std::size_t requests_ = 0;  // requests read on this connection; on the strand
  // On the strand: from the start (the TLS handshake included) and while a request head is
  // being read, until it is complete.
  bool awaitingHead_ = true;
  // On the strand: when the body being read began, and how much of it has arrived.
  std::chrono::steady_clock::time_point bodyStart_;
  std::uint64_t bodyReceived_ = 0;
  std::optional<asio::steady_timer> bodyTimer_;  // the body's deadline
  bool bodyLate_ = false;                        // the deadline passed first
  std::uint64_t bodyReads_ = 0;                  // reads begun and ended, for the timer
};


}  // namespace ov::server

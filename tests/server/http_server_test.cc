#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "server/http_server.h"
#include "tests/support/server_harness.h"

namespace ov::server {
namespace {

using test::curl;
using test::rawExchange;

// A server on an ephemeral loopback port with a handler of the test's own.
class TestServer {
 public:
  // `adjust` changes the options before the server is built; `tls` serves HTTPS with a
  // fresh certificate.
  explicit TestServer(Handler h, std::chrono::milliseconds headerTimeout = std::chrono::seconds(10),
                      const std::function<void(ServerOptions&)>& adjust = {}, bool tls = false) {
    ServerOptions o;
    o.handler = std::move(h);
    o.headerTimeout = headerTimeout;
    if (tls) {
      cert = test::makeTestCert(certDir.path());
      o.certFile = cert.cert.string();
      o.keyFile = cert.key.string();
    }
    scheme = tls ? "https" : "http";
    o.onRequestError = [this](const std::string& e) {
      std::lock_guard l(errorMu);
      lastError_ = e;
    };
    // Bodies within the limit the echo handler reads them with (given by the query).
    o.bodyLimit = [](const Request& r) -> std::uint64_t {
      std::uint64_t n = 1024;
      if (!r.rawQuery.empty()) std::from_chars(r.rawQuery.data(), r.rawQuery.data() + r.rawQuery.size(), n);
      return n;
    };
    if (adjust) adjust(o);
    server = std::make_unique<HttpServer>(std::move(o));
    auto l = Listener::listen("127.0.0.1:0");
    listener = std::move(*l);
    port = listener->port();
    thread = std::thread([this] { served = server->serve(*listener); });
  }
  ~TestServer() {
    server->close();
    thread.join();
  }
  std::string url(const std::string& path) const { return scheme + "://127.0.0.1:" + std::to_string(port) + path; }

  test::TempDir certDir;
  test::TestCert cert;
  std::string scheme;
  std::unique_ptr<HttpServer> server;
  std::unique_ptr<Listener> listener;
  std::thread thread;
  int port = 0;
  Status served;
  // The error the server reported last; written on its worker thread.
  std::string lastError() {
    std::lock_guard l(errorMu);
    return lastError_;
  }
  std::mutex errorMu;
  std::string lastError_;  // guarded by errorMu
};

// Echoes the body's length, read within a limit given by the query.
void echoLength(Request& r, Response& w) {
  std::uint64_t limit = r.rawQuery.empty() ? 1024 : std::stoull(r.rawQuery);
  auto body = r.readBody(limit);
  if (!body) {
    (void)w.send(body.error().is(errBodyTooLarge) ? 413 : 400, body.error().message());
    return;
  }
  (void)w.send(200, std::to_string(body->size()));
}

TEST(HttpServer, BodyLimits) {
  TestServer s(echoLength);
  struct Case {
    const char* name;
    std::string body;
    std::string limit;
    bool chunked;
    int status;
    std::string reply;
  } cases[] = {
      {"within the limit", std::string(1000, 'a'), "1000", false, 200, "1000"},
      {"one byte over", std::string(1001, 'a'), "1000", false, 413, ""},
      {"chunked within", std::string(3000, 'b'), "4000", true, 200, "3000"},
      {"chunked over", std::string(5000, 'b'), "4000", true, 413, ""},
      {"large with 100-continue", std::string(3 << 20, 'c'), "4000000", false, 200, std::to_string(3 << 20)},
      {"empty body", "", "10", false, 200, "0"},
  };
  for (const auto& c : cases) {
    test::TempDir t;
    test::writeFile(t / "body", c.body);
    std::vector<std::string> args = {"-X", "POST", "--data-binary", "@" + (t / "body").string()};
    if (c.chunked) {
      args.push_back("-H");
      args.push_back("Transfer-Encoding: chunked");
    }
    auto r = curl(s.url("/x?" + c.limit), args);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.name;
    }
  }
}

// A declared body over the limit is refused from the header alone: the reply comes while
// the client has sent none of the body.
TEST(HttpServer, DeclaredOversizeIsRefusedBeforeTheBody) {
  TestServer s(echoLength);
  std::string reply = rawExchange(
      s.port, "POST /x?100 HTTP/1.1\r\nHost: a\r\nContent-Length: 13000000\r\n\r\n", std::chrono::seconds(5));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply;
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
}

// Only a lone "chunked" frames a body besides Content-Length: any other list of codings
// would leave the server and a proxy in front of it disagreeing on where the body ends.
TEST(HttpServer, TransferCodingsOtherThanChunkedAreRefused) {
  TestServer s(echoLength);
  const std::string body = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string codings;  // header lines
    const char* status;
  } cases[] = {
      {"lone chunked", "Transfer-Encoding: chunked\r\n", "HTTP/1.1 200"},
      {"chunked in capitals", "Transfer-Encoding: CHUNKED\r\n", "HTTP/1.1 200"},
      {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n", "HTTP/1.1 400"},
      {"identity alone", "Transfer-Encoding: identity\r\n", "HTTP/1.1 400"},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 400"},
      {"chunked twice in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400"},
      {"empty coding", "Transfer-Encoding: \r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    std::string reply = rawExchange(
        s.port, "POST /x?100 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" + c.codings + "\r\n" + body,
        std::chrono::seconds(5));
    EXPECT_TRUE(reply.starts_with(c.status)) << c.name << "\n" << reply;
    if (std::string_view(c.status).ends_with("200")) {
      EXPECT_TRUE(reply.ends_with("\r\n\r\n5")) << c.name << "\n" << reply;
    }
  }
}

// A refusal sent before the body was read reaches a client that is still sending the
// body (as a browser does, without waiting for "100 Continue"), on either listener.
TEST(HttpServer, RefusalBeforeTheBodyReachesAClientStillSendingIt) {
  test::TempDir dir;
  test::writeFile(dir / "body", std::string(4 << 20, 'x'));
  for (bool tls : {false, true}) {
    TestServer s([](Request&, Response& w) { (void)w.send(403, "rifiutato"); }, std::chrono::seconds(10), {}, tls);
    for (int i = 0; i < 12; ++i) {
      std::vector<std::string> args = {"-X", "POST", "-H", "Expect:", "--data-binary", "@" + (dir / "body").string()};
      if (tls) args.insert(args.end(), {"--cacert", s.cert.cert.string()});
      auto r = curl(s.url("/x"), args);
      EXPECT_EQ(r.status, 403) << (tls ? "TLS" : "plain") << " round " << i;
      EXPECT_EQ(r.body, "rifiutato") << (tls ? "TLS" : "plain") << " round " << i;
    }
  }
}

TEST(HttpServer, KeepAliveServesSeveralRequests) {
  std::atomic<int> count{0};
  TestServer s([&](Request& r, Response& w) {
    ++count;
    (void)w.send(200, r.path);
  });
  std::string reply = rawExchange(s.port,
                                  "GET /one HTTP/1.1\r\nHost: a\r\n\r\nGET /two HTTP/1.1\r\nHost: a\r\n"
                                  "Connection: close\r\n\r\n",
                                  std::chrono::seconds(5));
  EXPECT_NE(reply.find("/one"), std::string::npos) << reply;
  EXPECT_NE(reply.find("/two"), std::string::npos) << reply;
  EXPECT_EQ(count.load(), 2);
}

// A peer that sends its request and never reads the reply: the handler is not held by the
// write, and the connection is dropped once a piece of the reply waits past the deadline.
TEST(HttpServer, PeerThatDoesNotReadIsDroppedWithoutHoldingAHandler) {
  std::atomic<int> returned{0};
  TestServer s(
      [&](Request& r, Response& w) {
        (void)w.send(200, r.path == "/big" ? std::string(16 << 20, 'x') : "ok");
        ++returned;
      },
      std::chrono::seconds(10), [](ServerOptions& o) { o.writeTimeout = std::chrono::milliseconds(300); });
  test::RawConnection stalled(s.port, 4096);
  ASSERT_TRUE(stalled.sendAll("GET /big HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(test::eventually([&] { return returned.load() == 1; }));
  EXPECT_EQ(curl(s.url("/small")).body, "ok");
  EXPECT_TRUE(test::eventually([&] { return s.server->openConnections() == 0; }, std::chrono::seconds(20)));
}

// A body that lives as long as the program is written from where it lies, whole and in
// ranges of the caller's choosing.
TEST(HttpServer, StaticBodiesAreSentWhole) {
  static const std::string kAsset = [] {
    std::string a;
    for (int i = 0; i < (3 << 20); ++i) a.push_back(static_cast<char>('a' + i % 26));
    return a;
  }();
  TestServer s([](Request& r, Response& w) {
    std::string_view all = kAsset;
    (void)w.sendStatic(200, r.path == "/part" ? all.substr(1000, 5000) : all);
  });
  EXPECT_EQ(curl(s.url("/all")).body, kAsset);
  EXPECT_EQ(curl(s.url("/part")).body, kAsset.substr(1000, 5000));
}

// A connection carries at most 100 requests; the 100th reply closes it.
TEST(HttpServer, PipelinedRequestsAreCappedPerConnection) {
  std::atomic<int> served{0};
  TestServer s([&](Request&, Response& w) {
    ++served;
    (void)w.send(200, "ok");
  });
  std::string pipeline;
  for (int i = 0; i < 150; ++i) pipeline += "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
  std::string reply = rawExchange(s.port, pipeline, std::chrono::seconds(20));
  size_t replies = 0;
  for (size_t pos = reply.find("HTTP/1.1 200"); pos != std::string::npos; pos = reply.find("HTTP/1.1 200", pos + 1)) {
    ++replies;
  }
  EXPECT_EQ(replies, 100u);
  EXPECT_EQ(served.load(), 100);
  auto last = reply.rfind("HTTP/1.1 200");
  ASSERT_NE(last, std::string::npos);
  auto close = reply.find("Connection: close");
  EXPECT_NE(close, std::string::npos);
  EXPECT_GT(close, last);  // only the last reply ends the connection
}

// Over the cap of open connections, a newcomer closes the one that has waited longest for
// a request; when every connection is busy, the newcomer is refused.
TEST(HttpServer, ConnectionCapClosesTheOldestIdleFirst) {
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  TestServer s(
      [&](Request& r, Response& w) {
        if (r.path == "/hold") {
          ++holding;
          while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        (void)w.send(200, "ok");
      },
      std::chrono::seconds(30), [](ServerOptions& o) { o.maxConnections = 3; });
  std::vector<std::unique_ptr<test::RawConnection>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<test::RawConnection>(s.port));
    ASSERT_TRUE(test::eventually([&] { return s.server->openConnections() == static_cast<size_t>(i + 1); }));
  }
  EXPECT_EQ(curl(s.url("/")).body, "ok");
  EXPECT_TRUE(idle[0]->endedByServer(std::chrono::seconds(10)));
  EXPECT_FALSE(idle[1]->endedByServer(std::chrono::milliseconds(0)));
  EXPECT_FALSE(idle[2]->endedByServer(std::chrono::milliseconds(0)));

  // Three requests in their handlers: no connection is idle, the fourth is refused.
  idle.clear();
  ASSERT_TRUE(test::eventually([&] { return s.server->openConnections() == 0; }));
  std::vector<std::thread> busy;
  for (int i = 0; i < 3; ++i) busy.emplace_back([&] { (void)curl(s.url("/hold")); });
  ASSERT_TRUE(test::eventually([&] { return holding.load() == 3; }));
  auto refused = curl(s.url("/"), {"--max-time", "5"});
  EXPECT_NE(refused.status, 200);
  release = true;
  for (auto& t : busy) t.join();
  EXPECT_EQ(curl(s.url("/")).body, "ok");
}

TEST(HttpServer, FailingHandlerDropsOnlyItsConnection) {
  TestServer s([](Request& r, Response& w) {
    if (r.path == "/boom") throw std::runtime_error("guasto");
    (void)w.send(200, "ok");
  });
  auto bad = curl(s.url("/boom"));
  EXPECT_NE(bad.exitCode, 0);
  EXPECT_NE(s.lastError().find("guasto"), std::string::npos);
  EXPECT_EQ(curl(s.url("/fine")).body, "ok");
}

TEST(HttpServer, SlowHeaderIsCutOffWhileOthersAreServed) {
  TestServer s([](Request&, Response& w) { (void)w.send(200, "ok"); }, std::chrono::milliseconds(500));
  std::string reply;
  auto start = std::chrono::steady_clock::now();
  std::thread slow([&] { reply = rawExchange(s.port, "GET / HTTP/1.1\r\nHost: a\r\n", std::chrono::seconds(10)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(curl(s.url("/")).body, "ok");
  slow.join();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply, "");
  EXPECT_LT(took, std::chrono::seconds(5));  // closed by the server, not by the client's limit
}

TEST(HttpServer, ShutdownLetsRunningRequestsFinish) {
  std::atomic<bool> started{false};
  TestServer s([&](Request&, Response& w) {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    (void)w.send(200, "finito");
  });
  test::CurlReply r;
  std::thread client([&] { r = curl(s.url("/")); });
  ASSERT_TRUE(test::eventually([&] { return started.load(); }));
  auto st = s.server->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(15));
  EXPECT_TRUE(st);
  client.join();
  EXPECT_EQ(r.body, "finito");
  // No new connection is accepted afterwards.
  EXPECT_NE(curl(s.url("/")).status, 200);
}

TEST(HttpServer, ShutdownDeadlineReportsFailure) {
  std::atomic<bool> started{false};
  TestServer s([&](Request&, Response& w) {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    (void)w.send(200, "tardi");
  });
  std::thread client([&] { (void)curl(s.url("/")); });
  ASSERT_TRUE(test::eventually([&] { return started.load(); }));
  auto st = s.server->shutdown(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  EXPECT_FALSE(st);
  s.server->close();
  client.join();
}

TEST(Listener, TakenPortFails) {
  auto a = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(a);
  auto b = Listener::listen("127.0.0.1:" + std::to_string((*a)->port()));
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message().find("address already in use"), std::string::npos) << b.error().message();
  EXPECT_FALSE(Listener::listen("127.0.0.1"));
  EXPECT_FALSE(Listener::listen("127.0.0.1:99999"));
}

}  // namespace
}  // namespace ov::server

namespace ov::server {
namespace {

// Stopping right after the start, the way a quick close of the window does: graceful
// shutdown and the closing that follows it meet on the listener from both loop threads.
TEST(HttpServer, ShutdownRightAfterStartIsClean) {
  for (int i = 0; i < 30; ++i) {
    ServerOptions o;
    o.handler = [](Request&, Response& w) { (void)w.send(200, "ok"); };
    HttpServer srv(std::move(o));
    auto l = Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    std::thread t([&] { (void)srv.serve(**l); });
    if (i % 2 == 0) (void)test::curl("http://127.0.0.1:" + std::to_string((*l)->port()) + "/");
    EXPECT_TRUE(srv.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(15)));
    srv.close();
    t.join();
  }
}

}  // namespace
}  // namespace ov::server

namespace ov::server {
namespace {

// A resource that runs out costs the one request that needed it: no thread for a worker
// (the system refuses a new one), no memory in a handler. Each is answered 503 with the
// busy text the tablet retries, and the next request is served as usual.
TEST(HttpServer, ExhaustedResourcesCostOneRequest) {
  std::atomic<bool> noThreads{false};
  std::atomic<int> created{0}, holding{0};
  std::atomic<bool> release{false};
  TestServer s(
      [&](Request& r, Response& w) {
        if (r.path == "/hold") {
          ++holding;
          while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (r.path == "/memory") throw std::bad_alloc();
        if (r.path == "/thread") throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        (void)w.send(200, "ok");
      },
      std::chrono::seconds(10), [&](ServerOptions& o) {
        o.startWorker = [&](std::function<void()> loop) {
          if (noThreads.load()) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread non disponibile");
          }
          ++created;
          return std::thread(std::move(loop));
        };
      });
  struct Case {
    const char* name;
    std::string path;
    bool refuseThreads;
    std::vector<std::string> args;
  } cases[] = {
      {"no thread for the worker", "/", true, {}},
      {"no thread, with a body", "/", true, {"--data-binary", std::string(100000, 'x')}},
      {"no memory in the handler", "/memory", false, {}},
      {"no thread in the handler", "/thread", false, {}},
  };
  for (const auto& c : cases) {
    // The workers that exist are all held busy, so that the request needs a new one.
    std::vector<std::thread> holds;
    release = false;
    holding = 0;
    if (c.refuseThreads) {
      while (static_cast<int>(holds.size()) < created.load()) {
        holds.emplace_back([&] { (void)curl(s.url("/hold"), {"--max-time", "30"}); });
        ASSERT_TRUE(test::eventually([&] { return holding.load() == static_cast<int>(holds.size()); })) << c.name;
      }
    }
    noThreads = c.refuseThreads;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--max-time", "10"});
    auto r = curl(s.url(c.path), args);
    EXPECT_EQ(r.status, 503) << c.name;
    EXPECT_EQ(r.body, std::string("{\"error\":\"") + std::string(kServerBusyMessage) + "\"}") << c.name;
    noThreads = false;
    release = true;
    for (auto& t : holds) t.join();
    EXPECT_EQ(curl(s.url("/"), {"--max-time", "10"}).body, "ok") << c.name;
  }
}

}  // namespace
}  // namespace ov::server

namespace ov::server {
namespace {

// A body is read before the request takes a worker: a peer that trickles its body holds no
// worker, and one slower than the minimum rate after the grace is cut off with 408 before
// its handler ever runs.
TEST(HttpServer, TrickledBodiesHoldNoWorkerAndAreCutOff) {
  std::atomic<int> handled{0};
  TestServer s(
      [&](Request& r, Response& w) {
        ++handled;
        echoLength(r, w);
      },
      std::chrono::seconds(10), [](ServerOptions& o) {
        o.maxWorkers = 1;
        o.bodyGrace = std::chrono::milliseconds(600);
        o.minBodyRate = 2000;
      });
  std::vector<std::unique_ptr<test::RawConnection>> tricklers;
  for (int i = 0; i < 3; ++i) {
    tricklers.push_back(std::make_unique<test::RawConnection>(s.port));
    ASSERT_TRUE(tricklers.back()->sendAll("POST /x?100000 HTTP/1.1\r\nHost: a\r\nContent-Length: 50000\r\n\r\nab"));
  }
  // With the only worker free, other requests are served while the bodies trickle.
  EXPECT_EQ(curl(s.url("/x?10"), {"--max-time", "5"}).body, "0");
  EXPECT_EQ(curl(s.url("/x?100"), {"--max-time", "5", "--data-binary", "hello"}).body, "5");
  auto start = std::chrono::steady_clock::now();
  for (auto& t : tricklers) {
    // A byte now and then: far below the minimum rate once the grace is over.
    for (int b = 0; b < 3; ++b) (void)t->sendAll("c");
  }
  for (auto& t : tricklers) {
    std::string reply = t->readUntilEnd(std::chrono::seconds(10));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 408")) << reply;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_EQ(handled.load(), 2);
}

// Bodies are counted in the body memory before they are read: one that finds it spent
// waits, and is refused with 503 once its wait is over; a small body is not counted. The
// count goes back when the handler is done.
TEST(HttpServer, BodyMemoryBoundsTheBodiesInFlight) {
  auto memory = std::make_shared<BodyMemory>(300'000);
  TestServer s(echoLength, std::chrono::seconds(10), [&](ServerOptions& o) {
    o.bodyMemory = memory;
    o.bodyMemoryWait = std::chrono::milliseconds(500);
  });
  // A body of 250 kB on its way holds its count.
  test::RawConnection first(s.port);
  ASSERT_TRUE(first.sendAll("POST /x?1000000 HTTP/1.1\r\nHost: a\r\nContent-Length: 250000\r\n\r\n" +
                            std::string(1000, 'a')));
  ASSERT_TRUE(test::eventually([&] { return memory->inUse() == 250'000; }));
  test::TempDir t;
  test::writeFile(t / "body", std::string(100'000, 'b'));
  auto refused = curl(s.url("/x?1000000"), {"--max-time", "10", "--data-binary", "@" + (t / "body").string()});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, std::string("{\"error\":\"") + std::string(kServerBusyMessage) + "\"}");
  EXPECT_EQ(curl(s.url("/x?1000"), {"--max-time", "5", "--data-binary", std::string(900, 'c')}).body, "900");
  // The first body completes and is answered; its count is given back.
  ASSERT_TRUE(first.sendAll(std::string(249'000, 'a')));
  EXPECT_NE(first.readUntilEnd(std::chrono::milliseconds(1500)).find("250000"), std::string::npos);
  EXPECT_TRUE(test::eventually([&] { return memory->inUse() == 0; }));
  EXPECT_EQ(curl(s.url("/x?1000000"), {"--max-time", "10", "--data-binary", "@" + (t / "body").string()}).body,
            "100000");
  EXPECT_EQ(memory->inUse(), 0u);
}

// Giving memory back grants the waiters that now fit, in order, even when one grant fails
// (a connection that found no memory to go on): the ones behind it are still granted and
// the counts stay exact.
TEST(HttpServer, BodyMemoryGrantsGoOnPastAFailingGrant) {
  BodyMemory memory(100);
  std::vector<int> granted;
  EXPECT_EQ(memory.take(100, [] {}), 0u);
  EXPECT_NE(memory.take(30, [&] {
    granted.push_back(1);
    throw std::bad_alloc();
  }), 0u);
  EXPECT_NE(memory.take(30, [&] { granted.push_back(2); }), 0u);
  EXPECT_NE(memory.take(50, [&] { granted.push_back(3); }), 0u);
  memory.give(100);
  EXPECT_EQ(granted, (std::vector<int>{1, 2}));
  EXPECT_EQ(memory.inUse(), 60u);
  memory.give(30);
  memory.give(30);
  EXPECT_EQ(granted, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(memory.inUse(), 50u);
}

// A newcomer over the cap closes the connection of least progress: a peer that sends its
// request head a line at a time is closed before one that has just connected.
TEST(HttpServer, ConnectionCapClosesTheLeastProgressFirst) {
  TestServer s([](Request&, Response& w) { (void)w.send(200, "ok"); }, std::chrono::seconds(30),
               [](ServerOptions& o) { o.maxConnections = 3; });
  std::vector<std::unique_ptr<test::RawConnection>> partial;
  for (int i = 0; i < 3; ++i) {
    partial.push_back(std::make_unique<test::RawConnection>(s.port));
    ASSERT_TRUE(partial.back()->sendAll("GET /api/health HTTP/1.1\r\nHost: a\r\n"));
    ASSERT_TRUE(test::eventually([&] { return s.server->openConnections() == static_cast<size_t>(i + 1); }));
  }
  for (auto& p : partial) ASSERT_TRUE(p->sendAll("X-More: 1\r\n"));
  // Each newcomer (silent so far) takes the place of the oldest unfinished head.
  std::vector<std::unique_ptr<test::RawConnection>> newcomers;
  for (int i = 0; i < 3; ++i) {
    newcomers.push_back(std::make_unique<test::RawConnection>(s.port));
    EXPECT_TRUE(partial[static_cast<size_t>(i)]->endedByServer(std::chrono::seconds(5))) << i;
    for (size_t j = static_cast<size_t>(i) + 1; j < partial.size(); ++j) {
      EXPECT_FALSE(partial[j]->endedByServer(std::chrono::milliseconds(0))) << i << " " << j;
    }
  }
  for (auto& n : newcomers) EXPECT_FALSE(n->endedByServer(std::chrono::milliseconds(0)));
  // And a request is served in place of the oldest newcomer.
  EXPECT_EQ(curl(s.url("/"), {"--max-time", "5"}).body, "ok");
  EXPECT_TRUE(newcomers[0]->endedByServer(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace ov::server

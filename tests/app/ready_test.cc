#include <gtest/gtest.h>

#include "app/app.h"
#include "app/run.h"
#include "server/front.h"
#include "server/http_server.h"

namespace ov {
namespace {

// A stand-in for the local service that answers the health request with a given body.
class FakeService {
 public:
  // The handler keeps its own copies of status and body. The listener is already bound when the
  // thread starts, so a client may connect as soon as the constructor returns, and `url` carries
  // the port actually assigned.
  FakeService(int status, std::string body) {
    server::ServerOptions o;
    o.handler = [status, body](server::Request&, server::Response& w) { server::jsonOut(w, status, body); };
    srv = std::make_unique<server::HttpServer>(std::move(o));
    listener = std::move(*server::Listener::listen("127.0.0.1:0"));
    url = "http://127.0.0.1:" + std::to_string(listener->port());
    t = std::thread([this] { (void)srv->serve(*listener); });
  }
  ~FakeService() {
    // The server has to be closed first: serve() is still running in the thread, and the join
    // would wait for it.
    srv->close();
    t.join();
  }
  std::unique_ptr<server::HttpServer> srv;
  std::unique_ptr<server::Listener> listener;
  std::string url;
  std::thread t;
};

// The last row pairs the right body with status 500, which shows that the body alone is not
// enough. The rows for another program and another version each differ from a good reply in one
// respect.
TEST(CheckReady, AcceptsOnlyThisVersionOfThisProgram) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ok;
  } cases[] = {
      {"own reply", 200, server::healthJSON(false), true},
      {"another program", 200, R"({"app_id":"other","version":"0.9.13"})", false},
      {"another version", 200, R"({"app_id":"orvanta-original-lan-v080","version":"0.9.12"})", false},
      {"not JSON", 200, "<html>", false},
      {"server error", 500, server::healthJSON(false), false},
  };
  for (const auto& c : cases) {
    FakeService f(c.status, c.body);
    auto r = checkReady(f.url);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      // The message quotes the HTTP status even when the body is at fault, so the HTML page is
      // reported with status 200.
      EXPECT_EQ(r.error().message(), "il servizio Windows non si e' avviato: Risposta inattesa dal servizio locale "
                                     "(stato HTTP " + std::to_string(c.status) + ")")
          << c.name;
    }
  }
}

TEST(CheckReady, NoServiceWrapsTheLastConnectionError) {
  auto l = server::Listener::listen("127.0.0.1:0");
  // Binding and closing yields a port number on which nothing listens any more, so the connection
  // fails.
  int port = (*l)->port();
  (*l)->close();
  auto r = checkReady("http://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("il servizio Windows non si e' avviato: ")) << r.error().message();
}

TEST(BindOfficeListeners, WrapsTheFailingSide) {
  auto taken = server::Listener::listen("127.0.0.1:0");
  std::string busy = "127.0.0.1:" + std::to_string((*taken)->port());
  // The desktop address is held by `taken`, so the first bind fails and the error names that side.
  auto d = bindOfficeListeners(busy, "127.0.0.1:0");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message().starts_with("interfaccia " + busy + ": listen tcp " + busy + ": "))
      << d.error().message();

  auto free = server::Listener::listen("127.0.0.1:0");
  // A port just released lets the desktop side succeed, so the failure comes from the tablet side.
  // Binding the address once more at the end would fail if the desktop listener had stayed open.
  std::string freeAddr = "127.0.0.1:" + std::to_string((*free)->port());
  (*free)->close();
  auto t = bindOfficeListeners(freeAddr, busy);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().message().starts_with("tablet " + busy + ": ")) << t.error().message();
  // The desktop listener was closed again.
  EXPECT_TRUE(server::Listener::listen(freeAddr));
}

}  // namespace
}  // namespace ov

namespace ov {
namespace {

// The caps stay below the open-file limit with room for files, and the loopback listener
// always has a share of its own.
TEST(ListenerCaps, StayBelowTheLimitWithTheLoopbackShareReserved) {
  // At 256 the caps add up to 224 and leave 32 descriptors for files; at 1024 they add up to 896
  // and leave 128. From 4096 on they stay at 256 and 2048 however high the limit is. At 64 both
  // are 16.
  struct Case {
    std::uint64_t limit;
    std::size_t desktop, tablet;
  } cases[] = {
      {256, 56, 168},
      {1024, 224, 672},
      {4096, 256, 2048},
      {1048576, 256, 2048},
      {64, 16, 16},
  };
  for (const auto& c : cases) {
    auto caps = listenerCaps(c.limit);
    EXPECT_EQ(caps.desktop, c.desktop) << c.limit;
    EXPECT_EQ(caps.tablet, c.tablet) << c.limit;
    if (c.limit >= 256) {
      EXPECT_LT(caps.desktop + caps.tablet, c.limit) << c.limit;
    }
  }
}

}  // namespace
}  // namespace ov

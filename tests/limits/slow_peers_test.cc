// The real program against peers without a key (or with one) that never finish a request:
// request heads sent a line every two seconds, on loopback and from the LAN, beyond each
// listener's cap, and request bodies trickled a byte a second. The PC's window and a
// tablet go on being served.
#include <gtest/gtest.h>

#include "common/json.h"
#include "tests/capture/practice_support.h"
#include "tests/limits/lan_namespaces.h"
#include "tests/limits/slow_peers.h"
#include "tests/process/process_harness.h"

namespace fs = std::filesystem;

namespace ov::test {
namespace {

constexpr const char* kTablet = "10.231.0.3";

// Extra addresses on the LAN side: the tablet's, and `floods` more for the peers.
std::vector<std::string> addLanAddresses(const LanNamespaces& ns, int floods) {
  std::vector<std::string> out;
  EXPECT_TRUE(const_cast<LanNamespaces&>(ns).addLanAddress(kTablet)) << ns.error();
  for (int i = 0; i < floods; ++i) {
    std::string a = cat("10.231.0.", 10 + i);
    EXPECT_TRUE(const_cast<LanNamespaces&>(ns).addLanAddress(a)) << ns.error();
    out.push_back(a);
  }
  return out;
}

struct Tablet {
  const LanNamespaces& ns;
  Orvanta& o;
  std::string ca, capture;
  int jobs = 0;

  Tablet(const LanNamespaces& n, Orvanta& orv) : ns(n), o(orv) {
    ca = (o.root() / "certs" / "ca-per-tablet.crt").string();
    auto cfg = parseJSON(readFile(o.root() / "config.json"));
    if (cfg && cfg->is_object()) capture = std::string(cfg->as_object().at("capture_key").as_string());
  }
  std::string base() const { return cat("https://", LanNamespaces::kPC, ":18886"); }
  std::string health() {
    return runProcess(ns.inLan({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "8", "--interface",
                                kTablet, "--cacert", ca, base() + "/api/health"}))
        .out;
  }
  std::string job() {
    fs::path body = o.dir() / "job.json";
    Upload u;
    u.requestID = cat("5a11ed00-0000-4000-8000-", 200000000000 + ++jobs);
    writeFile(body, u.json());
    return runProcess(ns.inLan({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                                "--interface", kTablet, "--cacert", ca, "-H", "Authorization: Bearer " + capture, "-H",
                                "Content-Type: application/json", "--data-binary", "@" + body.string(),
                                base() + "/api/jobs"}))
        .out;
  }
};

std::string pcHealth() {
  return std::to_string(curl("http://127.0.0.1:18885/api/health", {"--max-time", "5"}).status);
}

// 300 heads a line at a time on loopback (cap 224 with 1,024 files) and 750 from 31 LAN
// addresses (cap 672), 100 of them from one address (over its own cap of 32): every health
// request of the PC and of a tablet is answered, and the tablet files its practices.
TEST(SlowPeers, PartialHeadFloodsLeaveThePCAndTabletsServed) {
  if (!LanNamespaces::available() || !haveCommand("prlimit")) GTEST_SKIP() << "needs root, prlimit and namespaces";
  raiseOwnFileLimit(8192);
  LanNamespaces ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  auto sources = addLanAddresses(ns, 30);
  Orvanta o(std::map<std::string, std::string>{{"ORVANTA_LAN_IP", LanNamespaces::kPC}});
  o.setLauncher({"prlimit", "--nofile=1024:1024"});
  ASSERT_TRUE(o.start()) << o.log() << o.stderrText();
  Tablet tablet(ns, o);

  SlowPeers::Options local;
  local.target = "127.0.0.1";
  local.port = 18885;
  local.count = 300;
  local.head = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:18885\r\n";
  local.piece = "X-Pad: 1\r\n";
  SlowPeers loopbackFlood(local);
  SlowPeers::Options lan = local;
  lan.lanNamespace = ns.lanNamespacePath();
  lan.target = LanNamespaces::kPC;
  lan.port = 18886;
  lan.tls = true;
  lan.count = 650;
  lan.sources = sources;
  lan.head = cat("GET /api/health HTTP/1.1\r\nHost: ", LanNamespaces::kPC, ":18886\r\n");
  SlowPeers lanFlood(lan);
  SlowPeers::Options one = lan;
  one.count = 100;
  one.sources = {LanNamespaces::kLanPeer};
  SlowPeers onePeer(one);
  ASSERT_TRUE(eventually([&] { return loopbackFlood.connections() >= 300 && lanFlood.connections() >= 650 &&
                                      onePeer.connections() >= 100; },
                         std::chrono::seconds(60)))
      << loopbackFlood.connections() << " " << lanFlood.connections() << " " << onePeer.connections();

  for (int round = 0; round < 6; ++round) {
    EXPECT_EQ(pcHealth(), "200") << "round " << round;
    EXPECT_EQ(tablet.health(), "200") << "round " << round;
    EXPECT_EQ(tablet.job(), "201") << "round " << round;
  }
  // The floods were there all along, beyond the caps.
  EXPECT_GT(loopbackFlood.connections(), 300);
  EXPECT_GT(lanFlood.connections() + onePeer.connections(), 750);
  EXPECT_EQ(o.stop(), 0);
}

// 200 peers with the capture key, each trickling a practice's body at a byte a second
// from ten LAN addresses: the bodies hold no worker and are cut off after the grace, while
// the tablet's health and practices are answered throughout.
TEST(SlowPeers, TrickledBodiesLeaveTabletsServed) {
  if (!LanNamespaces::available()) GTEST_SKIP() << "needs root and namespaces";
  raiseOwnFileLimit(8192);
  LanNamespaces ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  auto sources = addLanAddresses(ns, 10);
  Orvanta o(std::map<std::string, std::string>{{"ORVANTA_LAN_IP", LanNamespaces::kPC}});
  ASSERT_TRUE(o.start()) << o.log() << o.stderrText();
  Tablet tablet(ns, o);
  ASSERT_FALSE(tablet.capture.empty());

  SlowPeers::Options t;
  t.lanNamespace = ns.lanNamespacePath();
  t.sources = sources;
  t.target = LanNamespaces::kPC;
  t.port = 18886;
  t.tls = true;
  t.count = 200;
  t.head = cat("POST /api/jobs HTTP/1.1\r\nHost: ", LanNamespaces::kPC, ":18886\r\nAuthorization: Bearer ", tablet.capture,
               "\r\nContent-Type: application/json\r\nContent-Length: 60000\r\n\r\n{");
  t.piece = " ";
  t.interval = std::chrono::milliseconds(1000);
  SlowPeers tricklers(t);
  ASSERT_TRUE(eventually([&] { return tricklers.connected() >= 200; }, std::chrono::seconds(60))) << tricklers.connected();

  // Past the grace of 30 seconds the trickled bodies are cut off, and their peers come back.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(45);
  int round = 0;
  for (; std::chrono::steady_clock::now() < end || round < 3; ++round) {
    EXPECT_EQ(tablet.health(), "200") << "round " << round;
    EXPECT_EQ(tablet.job(), "201") << "round " << round;
    EXPECT_EQ(pcHealth(), "200") << "round " << round;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(tricklers.connections(), 200) << "no trickled body was cut off";
  EXPECT_EQ(o.stop(), 0);
}

}  // namespace
}  // namespace ov::test

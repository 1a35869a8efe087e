// The real program against a hostile office LAN: peers in a second network namespace that
// pipeline thousands of requests and never read the replies, while a tablet goes on
// working.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/json.h"
#include "tests/capture/practice_support.h"
#include "tests/limits/lan_namespaces.h"
#include "tests/process/process_harness.h"

namespace fs = std::filesystem;

namespace ov::test {
namespace {

// Peers on the LAN that each open a TLS connection to the PC, send all their requests at
// once and never read a byte of the replies. Each peer is a thread that joins the LAN
// namespace; a thread's blocked write ends when the connection is shut at the end.
class StallingPeers {
 public:
  // Each peer connects from one of `sources` in turn (a LAN device holds a bounded share of
  // the listener, so that many peers come from several devices).
  StallingPeers(const std::string& lanNamespace, int count, const std::string& requests,
                std::vector<std::string> sources)
      : requests_(requests), sources_(std::move(sources)) {
    for (int i = 0; i < count; ++i) {
      std::string source = sources_[static_cast<size_t>(i) % sources_.size()];
      threads_.emplace_back([this, lanNamespace, source] { peer(lanNamespace, source); });
    }
  }
  ~StallingPeers() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  int connected() const { return connected_.load(); }

 private:
  void peer(const std::string& lanNamespace, const std::string& source) {
    int ns = ::open(lanNamespace.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
    ::close(ns);
    namespace asio = boost::asio;
    asio::io_context ioc;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    asio::ssl::stream<asio::ip::tcp::socket> stream(ioc, ctx);
    boost::system::error_code ec;
    stream.lowest_layer().open(asio::ip::tcp::v4(), ec);
    if (!ec) stream.lowest_layer().bind({asio::ip::make_address(source), 0}, ec);
    if (!ec) stream.lowest_layer().connect({asio::ip::make_address(LanNamespaces::kPC), 18886}, ec);
    if (ec) return;
    {
      std::lock_guard l(mu_);
      if (stop_) return;
      fds_.push_back(stream.lowest_layer().native_handle());
    }
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return;
    ++connected_;
    asio::write(stream, asio::buffer(requests_), ec);  // blocks for as long as the PC does not read
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return stop_; });
  }

  const std::string requests_;
  const std::vector<std::string> sources_;
  std::vector<std::thread> threads_;
  std::atomic<int> connected_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> fds_;  // guarded by mu_
  bool stop_ = false;     // guarded by mu_
};

// Established connections on the tablet port, seen from the PC.
int establishedOnTabletPort() {
  auto r = runProcess({"ss", "-Htn", "state", "established", "sport", "=", ":18886"});
  return static_cast<int>(std::count(r.out.begin(), r.out.end(), '\n'));
}

constexpr const char* kTablet = "10.231.0.3";

TEST(HostileLan, PeersThatDoNotReadLeaveTheTabletServed) {
  if (!LanNamespaces::available()) GTEST_SKIP() << "needs root, ip, nsenter and unshare";
  LanNamespaces ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  Orvanta o(std::map<std::string, std::string>{{"ORVANTA_LAN_IP", LanNamespaces::kPC}});
  ASSERT_TRUE(o.start()) << o.log() << o.stderrText();
  auto cfg = parseJSON(readFile(o.root() / "config.json"));
  ASSERT_TRUE(cfg && cfg->is_object());
  std::string capture(cfg->as_object().at("capture_key").as_string());
  std::string ca = (o.root() / "certs" / "ca-per-tablet.crt").string();
  std::string base = cat("https://", LanNamespaces::kPC, ":18886");

  // 140 peers from ten devices, each pipelining 3,000 requests over TLS and never reading;
  // the tablet is a device of its own.
  std::vector<std::string> sources;
  for (int i = 0; i < 10; ++i) {
    sources.push_back(cat("10.231.0.", 10 + i));
    ASSERT_TRUE(ns.addLanAddress(sources.back())) << ns.error();
  }
  ASSERT_TRUE(ns.addLanAddress(kTablet)) << ns.error();
  std::string requests;
  for (int i = 0; i < 3000; ++i) requests += cat("GET /window-title.js HTTP/1.1\r\nHost: ", LanNamespaces::kPC, "\r\n\r\n");
  StallingPeers peers(ns.lanNamespacePath(), 140, requests, sources);
  ASSERT_TRUE(eventually([&] { return peers.connected() == 140; }, std::chrono::seconds(120))) << peers.connected();

  // Meanwhile a tablet on the same LAN checks its link and files practices, until the
  // peers that stopped reading have lost their connections (at least three rounds).
  fs::path body = o.dir() / "job.json";
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int round = 0;
  for (; round < 3 || (establishedOnTabletPort() > 2 && std::chrono::steady_clock::now() < end); ++round) {
    auto health = runProcess(ns.inLan({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "8",
                                       "--interface", kTablet, "--cacert", ca, base + "/api/health"}));
    EXPECT_EQ(health.out, "200") << "round " << round << ": " << health.err;
    Upload u;
    u.requestID = cat("5a11ed00-0000-4000-8000-", 100000000000 + round);
    writeFile(body, u.json());
    auto job = runProcess(ns.inLan({"curl", "-sS", "-o", (o.dir() / "reply.json").string(), "-w", "%{http_code}",
                                    "--max-time", "20", "--interface", kTablet, "--cacert", ca, "-H",
                                    "Authorization: Bearer " + capture, "-H",
                                    "Content-Type: application/json", "--data-binary", "@" + body.string(),
                                    base + "/api/jobs"}));
    EXPECT_EQ(job.out, "201") << "round " << round << ": " << job.err << readFile(o.dir() / "reply.json");
    if (::testing::Test::HasFailure()) break;
  }
  // The peers that stopped reading lost their connections.
  EXPECT_LE(establishedOnTabletPort(), 2) << "after " << round << " rounds";
  EXPECT_EQ(o.stop(), 0);
}

// The soft limit of a running process's open files, from /proc.
long softOpenFileLimit(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Max open files")) return std::stol(line.substr(26));
  }
  return -1;
}

// Idle LAN connections beyond the open-file limit: the PC's own window and a new tablet
// are still served, because each listener is capped below the limit and a newcomer closes
// the connection that has waited longest.
TEST(HostileLan, IdleConnectionsBeyondTheFileLimitLeaveThePCServed) {
  if (!LanNamespaces::available() || !haveCommand("prlimit")) GTEST_SKIP() << "needs root, prlimit and namespaces";
  LanNamespaces ns(false);
  ASSERT_TRUE(ns.ok()) << ns.error();
  Orvanta o;
  o.setLauncher({"prlimit", "--nofile=256:256"});
  ASSERT_TRUE(o.start()) << o.log() << o.stderrText();
  std::string ca = (o.root() / "certs" / "ca-per-tablet.crt").string();

  std::vector<std::unique_ptr<RawConnection>> flood;
  for (int i = 0; i < 600; ++i) {
    flood.push_back(std::make_unique<RawConnection>(18886));
    ASSERT_TRUE(flood.back()->connected()) << i;
  }
  for (int round = 0; round < 3; ++round) {
    auto health = curl("http://127.0.0.1:18885/api/health", {"--max-time", "5"});
    EXPECT_EQ(health.status, 200) << "round " << round;
    auto tablet = curl("https://127.0.0.1:18886/api/health", {"--max-time", "5", "--cacert", ca});
    EXPECT_EQ(tablet.status, 200) << "round " << round;
  }
  EXPECT_EQ(o.stop(), 0);
}

// The soft limit is raised to the hard limit at the start.
TEST(HostileLan, SoftFileLimitIsRaisedToTheHardLimit) {
  if (!LanNamespaces::available() || !haveCommand("prlimit")) GTEST_SKIP() << "needs root, prlimit and namespaces";
  LanNamespaces ns(false);
  ASSERT_TRUE(ns.ok()) << ns.error();
  Orvanta o;
  o.setLauncher({"prlimit", "--nofile=200:3000"});
  ASSERT_TRUE(o.start()) << o.log() << o.stderrText();
  EXPECT_EQ(softOpenFileLimit(o.process()->pid()), 3000);
  EXPECT_EQ(o.stop(), 0);
}

}  // namespace
}  // namespace ov::test

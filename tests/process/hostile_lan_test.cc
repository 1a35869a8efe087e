// The real program against a hostile office LAN: peers in a second network namespace that
// pipeline thousands of requests and never read the replies, while a tablet goes on
// working.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "common/json.h"
#include "tests/capture/practice_support.h"
#include "tests/process/lan_namespaces.h"
#include "tests/process/process_harness.h"

namespace fs = std::filesystem;

namespace ov::test {
namespace {

// A process group of its own (started through setsid), killed whole at the end.
struct ProcessGroup {
  explicit ProcessGroup(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "setsid");
    proc = std::make_unique<ChildProcess>(argv);
  }
  ~ProcessGroup() {
    if (proc->pid() > 0) ::kill(-proc->pid(), SIGKILL);
  }
  std::unique_ptr<ChildProcess> proc;
};

// Connections accepted so far in the calling thread's namespace.
long passiveOpens() {
  std::ifstream in("/proc/thread-self/net/snmp");
  std::string header, values;
  while (std::getline(in, header) && std::getline(in, values)) {
    if (!header.starts_with("Tcp:")) continue;
    std::istringstream h(header), v(values);
    std::string name, value;
    while (h >> name && v >> value) {
      if (name == "PassiveOpens") return std::stol(value);
    }
  }
  return -1;
}

// Established connections on the tablet port, seen from the PC.
int establishedOnTabletPort() {
  auto r = runProcess({"ss", "-Htn", "state", "established", "sport", "=", ":18886"});
  return static_cast<int>(std::count(r.out.begin(), r.out.end(), '\n'));
}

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

  // 140 peers, each pipelining 3,000 requests over TLS; each peer's output goes into a
  // pipe that nobody reads, so it stops reading the connection once that pipe is full.
  std::string requests;
  for (int i = 0; i < 3000; ++i) requests += cat("GET /window-title.js HTTP/1.1\r\nHost: ", LanNamespaces::kPC, "\r\n\r\n");
  writeFile(o.dir() / "requests.txt", requests);
  long before = passiveOpens();
  ProcessGroup attack(ns.inLan(
      {"bash", "-c",
       cat("for i in $(seq 140); do openssl s_client -connect ", LanNamespaces::kPC, ":18886 -quiet < '",
           (o.dir() / "requests.txt").string(), "' 2>/dev/null | sleep 3600 & done; wait")}));
  ASSERT_TRUE(eventually([&] { return passiveOpens() - before >= 140; }, std::chrono::seconds(120)))
      << passiveOpens() - before;

  // Meanwhile a tablet on the same LAN checks its link and files practices.
  fs::path body = o.dir() / "job.json";
  for (int round = 0; round < 8; ++round) {
    auto health = runProcess(ns.inLan({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "8",
                                       "--cacert", ca, base + "/api/health"}));
    EXPECT_EQ(health.out, "200") << "round " << round << ": " << health.err;
    if (round % 2 == 1) continue;
    Upload u;
    u.requestID = cat("5a11ed00-0000-4000-8000-00000000000", round);
    writeFile(body, u.json());
    auto job = runProcess(ns.inLan({"curl", "-sS", "-o", (o.dir() / "reply.json").string(), "-w", "%{http_code}", "--max-time", "20",
                                    "--cacert", ca, "-H", "Authorization: Bearer " + capture, "-H",
                                    "Content-Type: application/json", "--data-binary", "@" + body.string(),
                                    base + "/api/jobs"}));
    EXPECT_EQ(job.out, "201") << "round " << round << ": " << job.err << readFile(o.dir() / "reply.json");
  }
  // The peers that stopped reading lose their connections.
  EXPECT_TRUE(eventually([] { return establishedOnTabletPort() <= 2; }, std::chrono::seconds(90)))
      << establishedOnTabletPort();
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

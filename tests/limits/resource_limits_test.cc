// The real program short of a resource: with its address space capped, bursts of photo
// analyses cannot all get a thread or memory. Each request that cannot is answered 503 with
// the busy text the tablet retries; the program goes on serving.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "common/json.h"
#include "server/http_server.h"
#include "tests/capture/practice_support.h"
#include "tests/limits/lan_namespaces.h"
#include "tests/process/process_harness.h"

namespace fs = std::filesystem;

namespace ov::test {
namespace {

TEST(ResourceLimits, BurstsUnderAnAddressSpaceCapCostRequestsNotTheProgram) {
  if (kUnderSanitizer) GTEST_SKIP() << "a sanitizer's shadow memory needs the address space this test caps";
  if (!LanNamespaces::available() || !haveCommand("prlimit") || !haveCommand("convert")) {
    GTEST_SKIP() << "needs root, prlimit, convert and namespaces";
  }
  LanNamespaces ns(false);
  ASSERT_TRUE(ns.ok()) << ns.error();
  Orvanta o;
  o.setLauncher({"prlimit", "--as=1000000000"});
  ASSERT_TRUE(o.start()) << o.log() << o.stderrText();
  std::string admin = readFile(o.root() / "config.json");
  auto cfg = parseJSON(admin);
  ASSERT_TRUE(cfg && cfg->is_object());
  std::string key(cfg->as_object().at("capture_key").as_string());
  fs::path body = o.dir() / "analyze.json";
  {
    // A photo of 3 million pixels of noise (a large upload of a few megabytes):
    // every analysis holds its body, its decoded text and its pixels.
    fs::path photo = o.dir() / "photo.jpg";
    ASSERT_EQ(runProcess({"convert", "-size", "2000x1500", "xc:gray", "+noise", "Random", "-quality", "85",
                          photo.string()}).exitCode, 0);
    JsonWriter j;
    j.beginObject().field("photo", jpegDataURL(readFile(photo))).endObject();
    writeFile(body, j.take());
  }
  std::string busy = std::string("{\"error\":\"") + std::string(server::kServerBusyMessage) + "\"}";

  int answered = 0, refused = 0;
  for (int round = 0; round < 8 && o.process()->running(); ++round) {
    std::mutex mu;
    std::vector<std::string> unexpected;
    std::vector<std::thread> clients;
    for (int c = 0; c < 32; ++c) {
      clients.emplace_back([&, c] {
        fs::path out = o.dir() / cat("reply-", round, "-", c, ".json");
        auto r = runProcess({"curl", "-sS", "-o", out.string(), "-w", "%{http_code}", "--max-time", "30", "-H",
                             "Authorization: Bearer " + key, "-H", "Content-Type: application/json",
                             "--data-binary", "@" + body.string(),
                             "http://127.0.0.1:18885/api/analyze"});
        std::string reply = readFile(out);
        std::lock_guard l(mu);
        if (r.out == "200") {
          ++answered;
        } else if (r.out == "503" && (reply == busy || reply.find("Server occupato") != std::string::npos)) {
          ++refused;
        } else if (r.out == "400" && reply.find("Memoria insufficiente") != std::string::npos) {
          // The JPEG decoder's own refusal when it finds no memory for the pixels.
          ++refused;
        } else {
          unexpected.push_back(cat("curl ", r.exitCode, " http ", r.out, " ", r.err, " ", reply.substr(0, 200)));
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_TRUE(unexpected.empty()) << "round " << round << ": " << unexpected.front();
    auto health = curl("http://127.0.0.1:18885/api/health", {"--max-time", "10"});
    EXPECT_EQ(health.status, 200) << "round " << round << "\n" << o.log();
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_TRUE(o.process()->running()) << o.log() << o.stderrText();
  EXPECT_GT(answered, 0);
  if (::testing::Test::HasFailure()) std::cout << o.log();
  EXPECT_EQ(o.log().find("PANIC"), std::string::npos) << o.log();
  std::cout << answered << " analyses answered, " << refused << " refused as busy\n";
  EXPECT_EQ(o.stop(), 0);
}

}  // namespace
}  // namespace ov::test

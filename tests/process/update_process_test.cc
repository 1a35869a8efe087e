// Updates of the real program: two real builds that trust the tests' release key, this
// version (0.9.13) installed and running, and the next one (0.9.14) as the package. From
// the office folder and from a loopback feed the running program ends, the updater swaps
// and the new version confirms its start; a new version that cannot start is rolled back;
// an updater killed anywhere leaves a whole program at the installed place.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <random>

#include "common/json.h"
#include "common/text.h"
#include "practice/settings.h"
#include "tests/process/process_harness.h"
#include "tests/update/feed_server.h"
#include "tests/update/update_support.h"
#include "update/manifest.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

using test::Orvanta;

const release::SigningKey& releaseKey() {
  static release::SigningKey k = *release::SigningKey::fromPEMFile(ORVANTA_TEST_RELEASE_KEY_FILE);
  return k;
}

std::string healthVersion() {
  auto r = test::curl("http://127.0.0.1:18885/api/health", {"--max-time", "5"});
  if (r.status != 200) return "";
  auto v = parseJSON(r.body);
  if (!v || !v->is_object() || !v->as_object().contains("version")) return "";
  return std::string(v->at("version").as_string());
}

// Ends, by their ids, the programs started from this test's folder (the versions the
// updater started).
void endProgramsUnder(const fs::path& dir) {
  for (int round = 0; round < 2; ++round) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto exe = fs::read_symlink(e.path() / "exe", ec);
      if (ec || exe.string().rfind(dir.string(), 0) != 0) continue;
      pid_t pid = std::stoi(name);
      if (pid != ::getpid()) ::kill(pid, round == 0 ? SIGTERM : SIGKILL);
    }
    if (round == 0) {
      test::eventually([&] { return healthVersion().empty(); }, std::chrono::seconds(20));
    }
  }
}

class UpdateProcess : public ::testing::Test {
 protected:
  UpdateProcess() : o(std::map<std::string, std::string>{{"ORVANTA_UPDATE_FEED", "http://127.0.0.1:1/update.json"}}) {
    current = test::readFile(ORVANTA_TEST_CURRENT_BINARY);
    next = test::readFile(ORVANTA_TEST_NEXT_BINARY);
  }
  ~UpdateProcess() override { endProgramsUnder(o.dir().path()); }

  fs::path target() const { return installedExecutable(o.root()); }
  void install() {
    fs::create_directories(target().parent_path());
    fs::copy_file(ORVANTA_TEST_CURRENT_BINARY, target(), fs::copy_options::overwrite_existing);
  }
  // Starts the installed program and waits for its answer.
  void startInstalled() {
    running = std::make_unique<test::ChildProcess>(std::vector<std::string>{target().string()}, o.env());
    ASSERT_TRUE(test::eventually([&] { return healthVersion() == "0.9.13"; })) << o.log();
  }
  test::CurlReply admin(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) {
    auto cfg = parseJSON(test::readFile(o.root() / "config.json"));
    std::string key(cfg->at("admin_key").as_string());
    std::vector<std::string> args = {"-X", method, "-H", "Authorization: Bearer " + key, "-H",
                                     "Origin: http://127.0.0.1:18885"};
    args.insert(args.end(), extra.begin(), extra.end());
    return test::curl("http://127.0.0.1:18885" + path, args);
  }
  std::vector<std::string> beside(std::string_view infix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(target().parent_path())) {
      std::string n = e.path().filename().string();
      if (n.find(infix) != std::string::npos) out.push_back(n);
    }
    return out;
  }
  // After an installation: the old process ends, the new version answers and confirms.
  void expectUpdated() {
    ASSERT_EQ(running->wait(test::kPatience), 0);
    ASSERT_TRUE(test::eventually([&] { return healthVersion() == "0.9.14"; })) << o.log();
    ASSERT_TRUE(test::eventually(
        [&] { return o.log().find("Avvio aggiornamento confermato; backup conservato: ") != std::string::npos; }))
        << o.log();
    EXPECT_EQ(test::readFile(target()), next);
    auto backups = beside(".old-");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(test::readFile(target().parent_path() / backups[0]), current);
    EXPECT_TRUE(beside(".new-").empty());
  }

  Orvanta o;
  std::string current, next;
  std::unique_ptr<test::ChildProcess> running;
};

// A sanitizer build of the program is larger than a package may be (64 MiB): the release
// build runs the installations that publish or download it.
#define SKIP_WHEN_OVER_THE_PACKAGE_LIMIT(bytes)                                                            \
  if ((bytes).size() > kPackageLimit) GTEST_SKIP() << "the next version's build is " << (bytes).size()     \
                                                   << " bytes, over the package limit"

TEST_F(UpdateProcess, FromTheOfficeFolderPublishedThroughTheRoute) {
  SKIP_WHEN_OVER_THE_PACKAGE_LIMIT(next);
  install();
  startInstalled();
  auto m = test::signedFor(releaseKey(), next, "0.9.14");
  test::writeFile(o.dir() / "package", next);
  auto published = admin("POST", "/api/update/publish?filename=" + m.File,
                         {"-H", "Content-Type: application/octet-stream", "-H",
                          "X-Orvanta-Signed-Manifest: " + base64Encode(manifestText(m)), "--data-binary",
                          "@" + (o.dir() / "package").string()});
  ASSERT_EQ(published.status, 200) << published.body;
  auto check = admin("GET", "/api/update");
  EXPECT_NE(check.body.find("\"available\":true"), std::string::npos) << check.body;
  EXPECT_NE(check.body.find("\"source\":\"server ufficio\""), std::string::npos) << check.body;
  auto r = admin("POST", "/api/update/install", {"-H", "Content-Type: application/json", "--data", "{}"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("Installazione 0.9.14 avviata."), std::string::npos);
  expectUpdated();
}

TEST_F(UpdateProcess, FromALoopbackFeed) {
  SKIP_WHEN_OVER_THE_PACKAGE_LIMIT(next);
  test::FeedServer feed;
  o.env()["ORVANTA_UPDATE_FEED"] = feed.url("/update.json");
  auto m = test::signedFor(releaseKey(), next, "0.9.14", feed.url("/pkg"));
  feed.reply("/update.json", 200, manifestText(m));
  feed.reply("/pkg", 200, next);
  install();
  startInstalled();
  auto r = admin("POST", "/api/update/install", {"-H", "Content-Type: application/json", "--data", "{}"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("Aggiornamento 0.9.14 verificato e avviato."), std::string::npos);
  expectUpdated();
  EXPECT_EQ(test::readFile(o.root() / "updates" / "Orvanta-aggiorna-0.9.14"), next);
}

// The updater is started as the previous version would start it, with its port taken by
// the test: the new version cannot start, the old one is put back and started again (it
// too finds the port taken while the test holds it), and serves once the port is free.
TEST_F(UpdateProcess, ANewVersionThatCannotStartIsRolledBack) {
  install();
  fs::path updater = o.root() / "updates" / "Orvanta-aggiorna";
  fs::create_directories(updater.parent_path());
  fs::copy_file(ORVANTA_TEST_NEXT_BINARY, updater);
  {
    // The desktop port, taken by the test itself.
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;  // connections of earlier tests may still linger on the port
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(18885);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    auto r = test::runProcess({updater.string(), "--apply-update", target().string(), "1"}, o.env(), test::kPatience);
    ASSERT_EQ(r.exitCode, 0);
    auto messages = test::logMessages(o.log());
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Aggiornamento: aggiornamento non avviato correttamente; versione precedente ripristinata"),
              messages.end())
        << o.log();
    EXPECT_EQ(test::readFile(target()), current);
    auto quarantined = beside(".failed-");
    ASSERT_EQ(quarantined.size(), 1u);
    EXPECT_EQ(test::readFile(target().parent_path() / quarantined[0]), next);
    // The old version was started again after the rollback.
    ASSERT_TRUE(test::eventually([&] {
      auto m = test::logMessages(o.log());
      auto rolled = std::find(m.begin(), m.end(),
                              "Aggiornamento: aggiornamento non avviato correttamente; versione precedente ripristinata");
      return rolled != m.end() && std::find(rolled, m.end(), "Orvanta 0.9.13 - avvio") != m.end();
    })) << o.log();
    ::close(holder);
  }
  startInstalled();
}

// SIGKILL at random moments of the updater's work: the installed program is afterwards the
// old one or the new one, whole, and starts.
TEST_F(UpdateProcess, AnUpdaterKilledAnywhereLeavesAWholeProgram) {
  fs::path updater = o.root() / "updates" / "Orvanta-aggiorna";
  fs::create_directories(updater.parent_path());
  fs::copy_file(ORVANTA_TEST_NEXT_BINARY, updater);
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay(0, 900);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    endProgramsUnder(o.dir().path());
    install();
    {
      test::ChildProcess u({updater.string(), "--apply-update", target().string(), "1"}, o.env());
      std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
      u.signal(SIGKILL);
      u.wait(test::kPatience);
    }
    endProgramsUnder(o.dir().path());
    std::string now = test::readFile(target());
    ASSERT_TRUE(now == current || now == next) << "the installed program is neither version whole";
    auto v = test::runProcess({target().string(), "--version"}, o.env());
    EXPECT_TRUE(v.out == "0.9.13\n" || v.out == "0.9.14\n") << v.out;
    for (const auto& e : fs::directory_iterator(target().parent_path())) {
      if (e.path() != target()) fs::remove(e.path());
    }
  }
}

}  // namespace
}  // namespace ov

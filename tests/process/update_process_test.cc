// Updates of the real program: two real builds that trust the tests' release key, this
// version (0.9.13) installed and running, and the next one (0.9.14) as the package. From
// the office folder and from a loopback feed the running program ends, its own copy (the
// updater) swaps the package in and the new version confirms its start. Signed packages
// that cannot run (truncated, no program, another architecture, no loader, a missing
// library) are rolled back by that copy: the old version answers again, the files are as
// before and the progress says why. The updater as a version before this one starts it
// (the package installing itself) still works, rolls back, and leaves a whole program
// when killed anywhere.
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
    // The updater was the running version's own copy.
    EXPECT_EQ(test::readFile(o.root() / "updates" / "Orvanta-aggiornatore"), current);
  }
  // Publishes `package` as version 0.9.14 in the office folder through the route and
  // asks for its installation, which the running program accepts.
  void publishAndInstall(const std::string& package) {
    auto m = test::signedFor(releaseKey(), package, "0.9.14");
    test::writeFile(o.dir() / "package", package);
    auto published = admin("POST", "/api/update/publish?filename=" + m.File,
                           {"-H", "Content-Type: application/octet-stream", "-H",
                            "X-Orvanta-Signed-Manifest: " + base64Encode(manifestText(m)), "--data-binary",
                            "@" + (o.dir() / "package").string()});
    ASSERT_EQ(published.status, 200) << published.body;
    auto r = admin("POST", "/api/update/install", {"-H", "Content-Type: application/json", "--data", "{}"});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("Installazione 0.9.14 avviata."), std::string::npos) << r.body;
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

// The updater is started as a version before this one starts it (the package itself, with
// three arguments), with its port taken by the test: the new version cannot start, the old one is put back and started again (it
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
// old one or the new one, whole, and starts. Both updaters: the package installing itself
// (as a version before this one starts it), and the running version's copy installing it.
class UpdaterKilled : public UpdateProcess, public ::testing::WithParamInterface<bool> {};

TEST_P(UpdaterKilled, AnywhereLeavesAWholeProgram) {
  const bool ownCopy = GetParam();
  fs::path package = o.root() / "updates" / "Orvanta-aggiorna";
  fs::create_directories(package.parent_path());
  fs::copy_file(ORVANTA_TEST_NEXT_BINARY, package);
  fs::path updater = ownCopy ? o.root() / "updates" / "Orvanta-aggiornatore" : package;
  if (ownCopy) fs::copy_file(ORVANTA_TEST_CURRENT_BINARY, updater);
  std::vector<std::string> argv = {updater.string(), "--apply-update", target().string(), "1"};
  if (ownCopy) argv.insert(argv.end(), {package.string(), sha256Hex(next), "0.9.14"});
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay(0, 900);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    endProgramsUnder(o.dir().path());
    install();
    {
      test::ChildProcess u(argv, o.env());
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

INSTANTIATE_TEST_SUITE_P(BothUpdaters, UpdaterKilled, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TheRunningVersionsCopy" : "ThePackageItself"; });

// A validly signed package that cannot run. `make` turns the next version's bytes into it
// (empty: this build cannot make it); `why` is the reason the progress gives ("{target}":
// the installed program's path).
struct BrokenPackage {
  const char* name;
  std::string (*make)(std::string next);
  std::string why;
};

void PrintTo(const BrokenPackage& b, std::ostream* os) { *os << b.name; }

std::string truncated(std::string next) { return next.substr(0, 200'000); }
std::string noProgram(std::string) { return std::string("\x7f" "ELF") + std::string(200'000, '\x01'); }
std::string otherArchitecture(std::string next) {
  next[18] = '\xb7';  // e_machine: AArch64
  next[19] = '\x00';
  return next;
}
// Patches the first occurrence of `from` (a text of the dynamic section) into `to`.
std::string patched(std::string next, std::string_view from, std::string_view to) {
  auto at = next.find(from);
  if (at == std::string::npos) return {};
  next.replace(at, to.size(), to);
  return next;
}
std::string noLoader(std::string next) {
  return patched(std::move(next), std::string_view("/lib64/ld-linux-x86-64.so.2\0", 28),
                 std::string_view("/lib64/ld-linux-x86-64.soX2\0", 28));
}
std::string missingLibrary(std::string next) {
  return patched(std::move(next), std::string_view("libjpeg.so.62\0", 14), std::string_view("libjpeg.so.6X\0", 14));
}

class BrokenPackages : public UpdateProcess, public ::testing::WithParamInterface<BrokenPackage> {};

// The reproduction: a signed package that crashes at start (or cannot start at all) was
// its own updater, crashed, and left nothing running. Now the running version's copy
// rolls it back: the old version answers again, the installed program and the data are
// as before, the rejected package is kept aside, and the progress of the version that
// answers says in Italian what happened.
TEST_P(BrokenPackages, AreRolledBackByTheRunningVersion) {
  const BrokenPackage& c = GetParam();
  std::string broken = c.make(next);
  if (broken.empty()) GTEST_SKIP() << "this build's next version has nothing to patch for " << c.name;
  SKIP_WHEN_OVER_THE_PACKAGE_LIMIT(broken);
  install();
  startInstalled();
  std::string config = test::readFile(o.root() / "config.json");
  publishAndInstall(broken);
  ASSERT_EQ(running->wait(test::kPatience), 0);
  const std::string rolledBack = "Aggiornamento: aggiornamento non avviato correttamente; versione precedente ripristinata";
  ASSERT_TRUE(test::eventually([&] {
    auto m = test::logMessages(o.log());
    auto rolled = std::find(m.begin(), m.end(), rolledBack);
    return rolled != m.end() && std::find(rolled, m.end(), "Orvanta 0.9.13 - avvio") != m.end();
  })) << o.log();
  ASSERT_TRUE(test::eventually([&] { return healthVersion() == "0.9.13"; })) << o.log();

  EXPECT_EQ(test::readFile(target()), current);
  EXPECT_EQ(test::readFile(o.root() / "config.json"), config);
  auto quarantined = beside(".failed-");
  ASSERT_EQ(quarantined.size(), 1u);
  EXPECT_EQ(test::readFile(target().parent_path() / quarantined[0]), broken);
  EXPECT_TRUE(beside(".old-").empty());
  EXPECT_TRUE(beside(".new-").empty());

  auto progress = admin("GET", "/api/update/progress");
  ASSERT_EQ(progress.status, 200);
  auto v = parseJSON(progress.body);
  ASSERT_TRUE(v && v->is_object() && v->as_object().contains("message")) << progress.body;
  EXPECT_EQ(std::string(v->at("phase").as_string()), "failed");
  std::string message(v->at("message").as_string());
  std::string why = c.why;
  if (auto at = why.find("{target}"); at != std::string::npos) why.replace(at, 8, target().string());
  std::string want = "Aggiornamento alla versione 0.9.14 non riuscito: " + why;
  EXPECT_EQ(message.substr(0, want.size()), want) << message;
  EXPECT_TRUE(message.ends_with(". È stata ripristinata la versione 0.9.13.")) << message;
  // Told once: the outcome is not left for a later start.
  EXPECT_FALSE(fs::exists(o.root() / "updates" / "esito-aggiornamento.json"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokenPackages,
    ::testing::Values(
        BrokenPackage{"Truncated", truncated, "la nuova versione si è chiusa all'avvio (arresto anomalo, segnale "},
        BrokenPackage{"NoProgram", noProgram,
                      "la nuova versione non si avvia ({target}: non è un programma eseguibile su questo sistema o è "
                      "per un'altra architettura)"},
        BrokenPackage{"OtherArchitecture", otherArchitecture,
                      "la nuova versione non si avvia ({target}: non è un programma eseguibile su questo sistema o è "
                      "per un'altra architettura)"},
        BrokenPackage{"NoLoader", noLoader,
                      "la nuova versione non si avvia ({target}: il file del programma o il suo caricatore non "
                      "esiste)"},
        BrokenPackage{"MissingLibrary", missingLibrary,
                      "la nuova versione si è chiusa all'avvio (codice di uscita 127: una libreria del programma non è "
                      "stata trovata)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ov

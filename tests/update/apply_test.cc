// The updater on real files and processes: stand-in versions (small shell programs) that
// acknowledge, exit at once, stay silent or acknowledge wrongly; the target rule, the wait
// for a running executable, the swap and its rollback, the acknowledgment files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "practice/settings.h"
#include "tests/support/test_util.h"
#include "update/apply.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

class Updater : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path root() const { return dir / "data"; }
  fs::path target() const { return installedExecutable(root()); }
  fs::path marks() const { return dir / "marks"; }

  // A stand-in program: records its start in `marks` with its name, then runs `body`.
  fs::path standIn(const std::string& name, const std::string& body) {
    fs::path p = dir / name;
    // The shell expands the nonce when the script runs, not here. `:-none` stands in for an unset
    // or empty variable, so a plain start of the old version logs `old none`.
    test::writeFile(p, "#!/bin/sh\necho \"" + name + " ${ORVANTA_UPDATE_READY_NONCE:-none}\" >> '" + marks().string() +
                           "'\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  std::string ackBody(const std::string& content) {
    // The variable stays unexpanded in this path and the script fills it in; the dot of `.tmp`
    // ends its name for the shell.
    std::string ready = (root() / "updates").string() + "/ready-$ORVANTA_UPDATE_READY_NONCE";
    // `content` is a printf format: `%s` writes exactly the nonce, without a line end. Renaming a
    // finished `.tmp` means the waiting updater sees either no file or a whole one. The script
    // does not create `updates`, which must exist by then.
    return "printf '" + content + "' \"$ORVANTA_UPDATE_READY_NONCE\" > \"" + ready + ".tmp\" && mv \"" + ready +
           ".tmp\" \"" + ready + "\"";
  }
  void installOld() {
    fs::create_directories(target().parent_path());
    // `copy_file` throws when the target already exists, so this works once per fresh root.
    fs::copy_file(standIn("old", "exit 0"), target());
  }
  // `wait`: how long a silent new version gets; an acknowledging one ends the wait at once.
  ApplyOptions options(const fs::path& self, std::chrono::milliseconds wait = test::kPatience) {
    ApplyOptions o;
    o.root = root();
    o.self = self;
    o.replacePoll = std::chrono::milliseconds(20);
    o.replaceTries = 20;
    o.acknowledgmentPoll = std::chrono::milliseconds(20);
    o.acknowledgmentWait = wait;
    return o;
  }
  std::vector<std::string> leftovers(std::string_view infix) {
    std::vector<std::string> out;
    // The match may lie anywhere in a name and the order is unspecified, so callers check the
    // count before they take an element.
    for (const auto& e : fs::directory_iterator(target().parent_path())) {
      std::string n = e.path().filename().string();
      if (n.find(infix) != std::string::npos) out.push_back(n);
    }
    return out;
  }
  bool oldStartedAgain() {
    // The restarted program is a process of its own and may write its line after the updater has
    // returned, hence the polling.
    return test::eventually([&] { return test::readFile(marks()).find("old none") != std::string::npos; });
  }
};

TEST_F(Updater, AcknowledgedUpdateKeepsTheBackup) {
  installOld();
  std::string oldBytes = test::readFile(target());
  fs::path self = standIn("new", ackBody("%s"));
  auto s = applyVerifiedUpdate(target(), options(self));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(test::readFile(target()), test::readFile(self));
  auto backups = leftovers(".old-");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(test::readFile(target().parent_path() / backups[0]), oldBytes);
  EXPECT_TRUE(leftovers(".new-").empty());
  EXPECT_TRUE(leftovers(".failed-").empty());
  // The new version saw a valid nonce; the acknowledgment file is gone.
  std::string m = test::readFile(marks());
  // An assertion, because `substr(4, 43)` below throws on text shorter than the four bytes of `new
  // `.
  ASSERT_EQ(m.rfind("new ", 0), 0u) << m;
  EXPECT_TRUE(validNonce(m.substr(4, 43))) << m;
  for (const auto& e : fs::directory_iterator(root() / "updates")) ADD_FAILURE() << e.path();
}

// The new version takes its time: its acknowledgment, written while the updater waits,
// is accepted.
TEST_F(Updater, ALaterAcknowledgmentWithinTheWaitIsAccepted) {
  installOld();
  fs::path go = dir / "go";
  // The script loops until the test creates `go`, so the test decides when the acknowledgment is
  // written.
  fs::path self = standIn("new", "while [ ! -f '" + go.string() + "' ]; do sleep 0.05; done\n" + ackBody("%s"));
  Status result;
  // The call blocks until the acknowledgment comes, so it needs its own thread. `result` is read
  // only after the join, which orders the write before the read.
  std::thread updater([&] { result = applyVerifiedUpdate(target(), options(self)); });
  ASSERT_TRUE(test::eventually([&] { return test::readFile(marks()).find("new ") != std::string::npos; }));
  test::writeFile(go, "");
  updater.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(test::readFile(target()), test::readFile(self));
}

TEST_F(Updater, RollbackTable) {
  // One way each for a new version to fail: ending, staying silent, or acknowledging with one
  // extra byte after or before the nonce. `exec` replaces the shell with `sleep` under the same
  // process id, so no shell is left waiting for a child.
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"exits at once", "exit 1"},
      {"never acknowledges", "exec sleep 30"},
      {"acknowledges with a line end", ackBody("%s\\n") + "\nexec sleep 30"},
      {"acknowledges with another text", ackBody("x%s") + "\nexec sleep 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A backup, a quarantined file or an `old none` line from the previous row would satisfy or
    // spoil the checks of this one.
    fs::remove_all(root());
    fs::remove(marks());
    installOld();
    std::string oldBytes = test::readFile(target());
    fs::path self = standIn("new", c.body);
    // A silent program uses up the whole wait, so it is one second here instead of `kPatience`.
    auto s = applyVerifiedUpdate(target(), options(self, std::chrono::milliseconds(1000)));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "aggiornamento non avviato correttamente; versione precedente ripristinata");
    EXPECT_EQ(test::readFile(target()), oldBytes);
    auto q = leftovers(".failed-");
    // The refused version is kept for inspection under a `.failed-` name, while the backup has
    // moved back to the target and leaves no `.old-` file.
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(test::readFile(target().parent_path() / q[0]), test::readFile(self));
    EXPECT_TRUE(leftovers(".old-").empty());
    EXPECT_TRUE(oldStartedAgain());
  }
}

TEST_F(Updater, TargetOutsideTheInstalledPlaceIsRefusedUntouched) {
  installOld();
  fs::path elsewhere = dir / "Orvanta";
  fs::copy_file(target(), elsewhere);
  std::string before = test::readFile(elsewhere);
  // A same-named copy outside the root, another name under `Programma`, and the usual name in the
  // wrong folder.
  for (const fs::path& t : {elsewhere, root() / "Programma" / "Altro", root() / "updates" / "Orvanta"}) {
    auto s = applyVerifiedUpdate(t, options(standIn("new", ackBody("%s"))));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "destinazione aggiornamento non autorizzata");
  }
  EXPECT_EQ(test::readFile(elsewhere), before);
  // No log at all: the refusal starts neither the new version nor the old one.
  EXPECT_FALSE(fs::exists(marks()));
}

TEST_F(Updater, WaitsWhileTheOldExecutableRunsAndGivesUpAfterItsTries) {
  fs::create_directories(target().parent_path());
  // A real binary is needed: for a script the kernel runs the interpreter, so the script file
  // would not be the running executable.
  fs::copy_file("/bin/sleep", target());
  test::ChildProcess running({target().string(), "30"});
  ASSERT_FALSE(canReplace(target()));
  auto o = options(standIn("new", ackBody("%s")));
  o.replaceTries = 3;
  auto s = applyVerifiedUpdate(target(), o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "programma ancora in esecuzione");
  EXPECT_TRUE(leftovers(".new-").empty());

  // Released while the updater waits: the swap follows.
  o.replaceTries = 100'000;
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Until the join only this thread uses `running`, so the object needs no lock.
    running.signal(SIGKILL);
    running.wait(std::chrono::seconds(10));
  });
  auto later = applyVerifiedUpdate(target(), o);
  release.join();
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(test::readFile(target()), test::readFile(o.self));
}

TEST_F(Updater, AFailureBeforeTheSwapStartsTheIntactOldVersion) {
  installOld();
  std::string oldBytes = test::readFile(target());
  // A stale backup of an earlier update does not block this one.
  test::writeFile(target().string() + ".old-earlier", "stale");
  auto s = applyVerifiedUpdate(target(), options(dir / "missing-new-version"));
  ASSERT_FALSE(s);
  EXPECT_EQ(test::readFile(target()), oldBytes);
  EXPECT_TRUE(oldStartedAgain());
  EXPECT_TRUE(leftovers(".new-").empty());
  // The same target updates normally afterwards, with the stale backup still beside it.
  EXPECT_TRUE(applyVerifiedUpdate(target(), options(standIn("new", ackBody("%s")))));
}

TEST_F(Updater, SwapAndRestoreOnTheirOwn) {
  fs::create_directories(dir / "p");
  // Target, new version, backup and quarantine, in the order `swapExecutable` takes them.
  fs::path t = dir / "p" / "T", n = dir / "p" / "T.new", b = dir / "p" / "T.old", q = dir / "p" / "T.failed";
  test::writeFile(t, "old");
  test::writeFile(n, "new");
  test::writeFile(b, "stale");
  auto s = swapExecutable(t, n, b, q);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "destinazione di recupero già presente o non accessibile");
  fs::remove(b);
  ASSERT_TRUE(swapExecutable(t, n, b, q));
  EXPECT_EQ(test::readFile(t), "new");
  EXPECT_EQ(test::readFile(b), "old");
  // The current target goes to quarantine and the backup takes its place, so `b` no longer exists
  // and the next restore has nothing to put back.
  ASSERT_TRUE(restoreExecutable(t, b, q));
  EXPECT_EQ(test::readFile(t), "old");
  EXPECT_EQ(test::readFile(q), "new");
  auto missing = restoreExecutable(t, b, q);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("backup precedente assente: "));
  test::writeFile(b, "old");
  // The backup is there again, but `q` still holds the file from the first restore and must not be
  // overwritten.
  auto quarantined = restoreExecutable(t, b, q);
  ASSERT_FALSE(quarantined);
  EXPECT_EQ(quarantined.error().message(), "destinazione quarantena già esistente");
}

TEST_F(Updater, AcknowledgmentFiles) {
  std::string nonce(43, 'A');
  EXPECT_TRUE(validNonce(nonce));
  // One character too few, one too many, the right length with a padding sign, and empty.
  for (std::string bad : {std::string(42, 'A'), std::string(44, 'A'), std::string(42, 'A') + "=", std::string()}) {
    EXPECT_FALSE(validNonce(bad));
    auto p = prepareReadiness(root(), bad);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "identificativo avvio non valido");
  }
  ASSERT_TRUE(writeStartupAcknowledgment(root(), nonce));
  fs::path ack = readinessPath(root(), nonce);
  EXPECT_EQ(test::readFile(ack), nonce);
  EXPECT_TRUE(startupAcknowledged(ack, nonce));
  test::writeFile(ack, nonce + "\n");
  EXPECT_FALSE(startupAcknowledged(ack, nonce));

  // A normal start writes nothing; neither does a malformed nonce.
  fs::remove_all(root() / "updates");
  for (std::optional<std::string> v : {std::optional<std::string>(), std::optional<std::string>("short")}) {
    test::ScopedEnv env(std::string(kReadyNonceVariable), v);
    acknowledgeStartup(root());
    EXPECT_FALSE(fs::exists(root() / "updates"));
  }
  test::ScopedEnv env(std::string(kReadyNonceVariable), nonce);
  // `updates` is still absent here, so a valid nonce must also make the folder be created.
  acknowledgeStartup(root());
  EXPECT_EQ(test::readFile(ack), nonce);
}

}  // namespace
}  // namespace ov

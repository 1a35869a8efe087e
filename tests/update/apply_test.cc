// The updater on real files and processes: stand-in versions (small shell programs) that
// acknowledge, exit at once, crash, are no program, stay silent or acknowledge wrongly;
// the updater that installs a package (the running version's copy) and the one that
// installs itself (started by an older version); the target rule, the wait for a running
// executable, the swap and its rollback, the outcome and acknowledgment files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "common/json.h"
#include "common/program.h"
#include "common/text.h"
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
    test::writeFile(p, "#!/bin/sh\necho \"" + name + " ${ORVANTA_UPDATE_READY_NONCE:-none}\" >> '" + marks().string() +
                           "'\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  std::string ackBody(const std::string& content) {
    std::string ready = (root() / "updates").string() + "/ready-$ORVANTA_UPDATE_READY_NONCE";
    return "printf '" + content + "' \"$ORVANTA_UPDATE_READY_NONCE\" > \"" + ready + ".tmp\" && mv \"" + ready +
           ".tmp\" \"" + ready + "\"";
  }
  void installOld() {
    fs::create_directories(target().parent_path());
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
    for (const auto& e : fs::directory_iterator(target().parent_path())) {
      std::string n = e.path().filename().string();
      if (n.find(infix) != std::string::npos) out.push_back(n);
    }
    return out;
  }
  bool oldStartedAgain() {
    return test::eventually([&] { return test::readFile(marks()).find("old none") != std::string::npos; });
  }
  // A package in the data folder's "updates", as the running version leaves it for its
  // updater: the bytes of `from`, and what the updater is told of them.
  UpdatePackage package(const fs::path& from) {
    fs::path p = root() / "updates" / "Orvanta-aggiorna";
    fs::create_directories(p.parent_path());
    fs::copy_file(from, p, fs::copy_options::overwrite_existing);
    return UpdatePackage{p, sha256Hex(test::readFile(p)), "0.9.14"};
  }
  ApplyOptions withPackage(const UpdatePackage& p, std::chrono::milliseconds wait = test::kPatience) {
    ApplyOptions o = options(dir / "the-updater-itself-is-not-installed", wait);
    o.package = p;
    return o;
  }
  // The outcome left for this version, read as the next start reads it (once).
  std::string outcome() { return takeUpdateOutcome(root(), kVersion).value_or("<none>"); }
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

// The running version's copy installs the package: acknowledged, the package is the
// installed program, the old one its backup, and there is nothing to tell.
TEST_F(Updater, ThePackageIsInstalledByTheRunningVersionsCopy) {
  installOld();
  std::string oldBytes = test::readFile(target());
  auto p = package(standIn("new", ackBody("%s")));
  auto s = applyVerifiedUpdate(target(), withPackage(p));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(test::readFile(target()), test::readFile(p.path));
  auto backups = leftovers(".old-");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(test::readFile(target().parent_path() / backups[0]), oldBytes);
  EXPECT_TRUE(leftovers(".new-").empty());
  EXPECT_EQ(outcome(), "<none>");
}

// A package that cannot start, crashes or stays silent: the running version's copy puts
// the old version back, starts it, and leaves it the text of what happened.
TEST_F(Updater, APackageThatFailsIsRolledBackAndTold) {
  const std::string back = cat(". È stata ripristinata la versione ", kVersion, ".");
  struct Case {
    const char* what;
    std::string program;  // the package's bytes
    std::string why;      // the outcome's reason
  } cases[] = {
      {"exits at once", "#!/bin/sh\nexit 3\n", "la nuova versione si è chiusa all'avvio (codice di uscita 3)"},
      {"crashes", "#!/bin/sh\nkill -SEGV $$\n", "la nuova versione si è chiusa all'avvio (arresto anomalo, segnale 11 (SIGSEGV))"},
      {"a missing library", "#!/bin/sh\nexit 127\n",
       "la nuova versione si è chiusa all'avvio (codice di uscita 127: una libreria del programma non è stata trovata)"},
      {"no program at all", std::string("\x7f" "ELF") + std::string(20'000, '\x01'),
       "la nuova versione non si avvia (" + target().string() +
           ": non è un programma eseguibile su questo sistema o è per un'altra architettura)"},
      {"a missing interpreter", "#!/nonexistent/sh\n",
       "la nuova versione non si avvia (" + target().string() + ": il file del programma o il suo caricatore non esiste)"},
      {"never acknowledges", "#!/bin/sh\nexec sleep 30\n", "la nuova versione non ha confermato l'avvio entro 1 secondo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root());
    fs::remove(marks());
    installOld();
    std::string oldBytes = test::readFile(target());
    test::writeFile(dir / "broken", c.program);
    auto p = package(dir / "broken");
    auto s = applyVerifiedUpdate(target(), withPackage(p, std::chrono::milliseconds(1000)));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "aggiornamento non avviato correttamente; versione precedente ripristinata");
    EXPECT_EQ(test::readFile(target()), oldBytes);
    auto q = leftovers(".failed-");
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(test::readFile(target().parent_path() / q[0]), c.program);
    EXPECT_TRUE(leftovers(".old-").empty());
    EXPECT_TRUE(leftovers(".new-").empty());
    EXPECT_TRUE(oldStartedAgain());
    EXPECT_EQ(outcome(), "Aggiornamento alla versione 0.9.14 non riuscito: " + c.why + back);
    EXPECT_EQ(outcome(), "<none>") << "told twice";
  }
}

// Refusals before the swap: the package is not where packages are, or is not the one the
// running version verified. Nothing is swapped; the old version is started again only
// once it was stopped for the update, and is told.
TEST_F(Updater, APackageElsewhereOrChangedIsRefused) {
  installOld();
  std::string oldBytes = test::readFile(target());
  auto good = package(standIn("new", ackBody("%s")));

  UpdatePackage elsewhere = good;
  elsewhere.path = dir / "new";
  auto s = applyVerifiedUpdate(target(), withPackage(elsewhere));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "pacchetto di aggiornamento non autorizzato");
  EXPECT_EQ(outcome(), cat("Aggiornamento alla versione 0.9.14 non installato: pacchetto di aggiornamento non "
                           "autorizzato. La versione ", kVersion, " è rimasta invariata."));

  UpdatePackage changed = good;
  changed.sha256 = sha256Hex("other bytes");
  s = applyVerifiedUpdate(target(), withPackage(changed));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "il pacchetto di aggiornamento è cambiato dopo la verifica");
  EXPECT_EQ(test::readFile(target()), oldBytes);
  EXPECT_TRUE(leftovers(".new-").empty());
  EXPECT_TRUE(leftovers(".old-").empty());
  EXPECT_TRUE(oldStartedAgain());
  EXPECT_EQ(outcome(), cat("Aggiornamento alla versione 0.9.14 non installato: il pacchetto di aggiornamento è "
                           "cambiato dopo la verifica. La versione ", kVersion, " è rimasta invariata."));
  EXPECT_EQ(test::readFile(marks()).find("new "), std::string::npos) << "the package was started";
}

// The outcome is for the version that stays, told once: another version's is dropped.
TEST_F(Updater, TheOutcomeIsForOneVersionAndToldOnce) {
  ASSERT_TRUE(writeUpdateOutcome(root(), "0.9.12", "per un'altra versione"));
  EXPECT_FALSE(takeUpdateOutcome(root(), "0.9.13"));
  EXPECT_FALSE(fs::exists(outcomePath(root())));
  ASSERT_TRUE(writeUpdateOutcome(root(), "0.9.13", "Aggiornamento alla versione 0.9.14 non riuscito"));
  EXPECT_EQ(takeUpdateOutcome(root(), "0.9.13").value_or(""), "Aggiornamento alla versione 0.9.14 non riuscito");
  EXPECT_FALSE(takeUpdateOutcome(root(), "0.9.13"));
  test::writeFile(outcomePath(root()), "not JSON");
  EXPECT_FALSE(takeUpdateOutcome(root(), "0.9.13"));
  EXPECT_FALSE(fs::exists(outcomePath(root())));
}

// The updater's command line: the package's three arguments, or none; anything else is
// refused before anything is touched.
TEST_F(Updater, TheArgumentsAfterTheProcessID) {
  UpdatePackage p{root() / "updates" / "Orvanta-aggiorna", std::string(64, 'a'), "0.9.14"};
  EXPECT_EQ(updaterArguments(target(), 42, p),
            (std::vector<std::string>{"--apply-update", target().string(), "42", p.path.string(), p.sha256, "0.9.14"}));
  EXPECT_EQ(updaterPath(root()), root() / "updates" / "Orvanta-aggiornatore");
  for (std::vector<std::string> rest : {std::vector<std::string>{"a"}, std::vector<std::string>{"a", "b"},
                                        std::vector<std::string>{"a", "b", "c", "d"}}) {
    auto s = applyUpdate(target(), 1, rest);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "argomenti dell'aggiornamento non validi");
  }
}

// Where file names are case-sensitive, another spelling of the installed path is another
// file, never the installed program; where they ignore case it is the same one.
TEST(TargetRule, PathsCompareExactlyWhereNamesAreCaseSensitive) {
  const fs::path installed = "/data/Taldor/OrvantaPWA/Programma/Orvanta";
  struct {
    fs::path other;
    bool sameExact, sameIgnoringCase;
  } cases[] = {
      {"/data/Taldor/OrvantaPWA/Programma/Orvanta", true, true},
      {"/data/Taldor/OrvantaPWA/PROGRAMMA/ORVANTA", false, true},
      {"/data/Taldor/OrvantaPWA/Programma/orvanta", false, true},
      {"/data/taldor/orvantapwa/programma/orvanta", false, true},
      {"/data/Taldor/OrvantaPWA/./Programma//Orvanta", true, true},
      {"/data/Taldor/OrvantaPWA/updates/../Programma/Orvanta", true, true},
      {"/data/Taldor/OrvantaPWA/Programma/Orvanta.exe", false, false},
      {"/data/Taldor/OrvantaPWA/Programma/Orvanta/", false, false},
      {"/data/Taldor/OrvantaPWA/Programma/Orvantà", false, false},
      {"/data/Taldor/OrvantaPWA/updates/Orvanta", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(samePath(c.other, installed, false), c.sameExact) << c.other;
    EXPECT_EQ(samePath(c.other, installed, true), c.sameIgnoringCase) << c.other;
  }
}

// The reproduction: on Linux "PROGRAMMA/ORVANTA" beside the installed program is another
// file; the updater refuses it as its target and touches neither.
TEST_F(Updater, AnotherSpellingOfTheInstalledPathIsRefusedOnCaseSensitiveNames) {
  installOld();
  fs::path shouted = root() / "PROGRAMMA" / "ORVANTA";
  fs::create_directories(shouted.parent_path());
  test::writeFile(shouted, "another program");
  std::string installedBefore = test::readFile(target());
  for (bool withPackage : {false, true}) {
    SCOPED_TRACE(withPackage);
    fs::path self = standIn("new", ackBody("%s"));
    ApplyOptions o = withPackage ? this->withPackage(package(self)) : options(self);
    o.ignoreCase = false;
    auto s = applyVerifiedUpdate(shouted, o);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "destinazione aggiornamento non autorizzata");
    EXPECT_EQ(test::readFile(shouted), "another program");
    EXPECT_EQ(test::readFile(target()), installedBefore);
    for (const auto& e : fs::directory_iterator(shouted.parent_path())) {
      if (e.path() != shouted) ADD_FAILURE() << "left behind: " << e.path();
    }
    EXPECT_FALSE(fs::exists(marks())) << test::readFile(marks());
  }
}

}  // namespace
}  // namespace ov

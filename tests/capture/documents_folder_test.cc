/*
 * Checks how the documents folder is created, probed for writing, validated, opened in the file
 * manager and cleared of old temporary files. The tests work on real folders below a `TempDir`,
 * and `ScopedEnv` points USERPROFILE or PATH there for as long as the test needs it, so the
 * default folder and the program that gets started are under the test's control. The monitor is
 * handed its time as an argument, which lets a manual clock move its cached answer past its
 * lifetime without waiting. The sweep tests instead set file times back from the real clock,
 * because age is read from the files.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "tests/support/services.h"
#include "archive/shared_archive.h"
#include "capture/single_save.h"
#include "practice/documents_folder.h"
#include "platform/platform.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

using test::openServices;
using test::Services;

using test::ScopedEnv;
using test::TempDir;

bool emptyDir(const fs::path& p) { return fs::is_empty(p); }

TEST(EnsureCaptureExport, OnlyTheDefaultFolderIsCreated) {
  TempDir home;
  ScopedEnv profile("USERPROFILE", home.path().string());
  fs::path def = home / "Documents" / "RINNOVO PATENTE";
  // The cases below rely on `def` being the default folder: if it were not, a refusal or a
  // creation would say nothing about the rule under test.
  ASSERT_EQ(defaultExport(), def);
  fs::create_directories(home / "existing");
  test::writeFile(home / "afile", "x");

  EXPECT_EQ(ensureCaptureExport("").error().message(), "Cartella destinazione non configurata");
  EXPECT_TRUE(ensureCaptureExport((home / "existing").string()));
  EXPECT_EQ(ensureCaptureExport((home / "afile").string()).error().message(), "Destinazione non è una cartella");

  // A missing custom folder is never created.
  fs::path custom = home / "custom" / "docs";
  auto r = ensureCaptureExport(custom.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Cartella destinazione non raggiungibile: stat " + custom.string() + ": no such file or directory");
  // Looks at the parent `custom`, not at `docs`, so a half-made chain of folders would be noticed
  // too.
  EXPECT_FALSE(fs::exists(home / "custom"));

  // The default folder is recreated with its parents, 0750.
  ASSERT_TRUE(ensureCaptureExport(def.string()));
  EXPECT_TRUE(fs::is_directory(def));
  // `perms::all` is 0777, so the mask drops set-ID and sticky bits that a folder may take over
  // from its parent.
  EXPECT_EQ(fs::status(def).permissions() & fs::perms::all, static_cast<fs::perms>(0750));
  EXPECT_EQ(fs::status(home / "Documents").permissions() & fs::perms::all, static_cast<fs::perms>(0750));
  // Removed before the next spelling is tried, since a folder left over from the last call would
  // let the check pass without any creation.
  fs::remove_all(home / "Documents");
  // Written with a trailing separator and "." or ".." pieces, it still counts as the default.
  ASSERT_TRUE(ensureCaptureExport((home / "Documents" / "x" / ".." / "RINNOVO PATENTE").string() + "/"));
  EXPECT_TRUE(fs::is_directory(def));
  fs::remove_all(home / "Documents");
  ASSERT_TRUE(ensureCaptureExport((home.path().string() + "/./Documents//RINNOVO PATENTE")));
  EXPECT_TRUE(fs::is_directory(def));
  fs::remove_all(home / "Documents");
  // In another letter case, too (on a file system that tells cases apart, the folder is
  // made as written).
  fs::path upper = home / "DOCUMENTS" / "rinnovo patente";
  ASSERT_TRUE(ensureCaptureExport(upper.string()));
  EXPECT_TRUE(fs::is_directory(upper));

  // A path with a NUL names nothing and creates nothing.
  auto nul = ensureCaptureExport(def.string() + std::string("\0x", 2));
  // The length passed to the string constructor keeps the NUL, where a plain literal would end at
  // it. `def` was just removed, so a path cut off at the NUL would be the default folder again and
  // the call would succeed.
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().message().starts_with("Cartella destinazione non raggiungibile: stat "));
  EXPECT_TRUE(nul.error().message().ends_with(": invalid argument"));
}

TEST(EnsureCaptureExport, NetworkDefaultIsNotCreated) {
  // A profile on a network share: the default folder is a network path and is not made.
  ScopedEnv profile("USERPROFILE", "\\\\server\\share");
  std::string def = defaultExport().string();
  ASSERT_TRUE(def.starts_with("\\\\"));
  auto r = ensureCaptureExport(def);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Cartella destinazione non raggiungibile: "));
  // Where a backslash is an ordinary file name character, making the path could leave a local
  // folder with this odd name.
  EXPECT_FALSE(fs::exists(pathFrom("\\\\server\\share")));
}

// Follows one monitor through its cache rules. The comparison covers state and time, so the time
// in the answer tells a fresh probe from a cached one.
TEST(FolderMonitor, ProbeAndCache) {
  TempDir dir;
  ManualClock clock;
  FolderMonitor m;
  fs::path docs = dir / "docs";
  fs::create_directories(docs);
  SysTime t0 = clock.now();

  FolderCheck a = m.check(docs.string(), clock.now());
  EXPECT_EQ(a, (FolderCheck{"writable", t0}));
  EXPECT_TRUE(emptyDir(docs)) << "the probe file is deleted";

  fs::remove_all(docs);  // now unreachable, but the answer is cached for a minute
  clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(m.check(docs.string(), clock.now()), (FolderCheck{"writable", t0}));
  clock.advance(std::chrono::seconds(1));
  SysTime t60 = clock.now();
  // The age is now exactly 60 s, which already counts as expired; at 59 s the old answer still
  // came back with the time `t0`.
  EXPECT_EQ(m.check(docs.string(), clock.now()), (FolderCheck{"unavailable", t60}));

  // Failures are cached as well.
  fs::create_directories(docs);
  clock.advance(std::chrono::seconds(30));
  EXPECT_EQ(m.check(docs.string(), clock.now()), (FolderCheck{"unavailable", t60}));
  // A clock earlier than the stored probe probes again.
  SysTime early = t60 - std::chrono::seconds(1);
  // `early` is t0 + 59 s while the stored probe is from t0 + 60 s. The age would be negative, and
  // the answer is renewed instead of being kept until the clock catches up.
  EXPECT_EQ(m.check(docs.string(), early), (FolderCheck{"writable", early}));
  // So does another folder setting.
  clock.set(early + std::chrono::seconds(5));
  // Only 5 s after the stored probe, so for the same folder the cached answer would still hold.
  // The new probe can come only from the changed path.
  SysTime t = clock.now();
  EXPECT_EQ(m.check((dir / "other").string(), t), (FolderCheck{"unavailable", t}));
  EXPECT_EQ(m.check("", t + std::chrono::seconds(61)), (FolderCheck{"unavailable", t + std::chrono::seconds(61)}));
}

TEST(FolderMonitor, ReadOnlyFolderIsUnavailable) {
  ManualClock clock;
  FolderMonitor m;
  // /proc refuses new files even to the superuser.
  EXPECT_EQ(m.check("/proc", clock.now()).State, "unavailable");
  // The superuser is not bound by permission bits, so mode 0555 would not stop the probe there.
  if (!platform::runningAsRoot()) {
    TempDir dir;
    fs::path ro = dir / "ro";
    fs::create_directories(ro);
    fs::permissions(ro, static_cast<fs::perms>(0555));
    // Another folder and a time five minutes on: the cached answer for /proc cannot be what is
    // returned here.
    EXPECT_EQ(m.check(ro.string(), clock.now() + std::chrono::minutes(5)).State, "unavailable");
    EXPECT_TRUE(emptyDir(ro));
    fs::permissions(ro, static_cast<fs::perms>(0755));
  }
}

// Two latches hold the first probe open while a second caller asks. `started` tells the test that
// the probe is running, and `release` lets it finish. The second check has to return at once: if
// it waited for the first, `release` would never be counted down and the test would hang.
TEST(FolderMonitor, ConcurrentPollGetsChecking) {
  std::latch started(1), release(1);
  std::atomic<int> probes{0};
  FolderMonitor m([&](const std::string&) {
    ++probes;
    started.count_down();
    release.wait();
    return true;
  });
  ManualClock clock;
  // The async policy is needed, because a deferred task would not run before `first.get()` and
  // `started.wait()` would block for good.
  auto first = std::async(std::launch::async, [&] { return m.check("/x", clock.now()); });
  started.wait();
  EXPECT_EQ(m.check("/x", clock.now()), (FolderCheck{"checking", SysTime{}}));
  release.count_down();
  EXPECT_EQ(first.get(), (FolderCheck{"writable", clock.now()}));
  EXPECT_EQ(m.check("/x", clock.now()), (FolderCheck{"writable", clock.now()}));
  // Three checks, one probe: the second was answered while it ran and the third from the cache.
  EXPECT_EQ(probes.load(), 1);
}

TEST(FolderCheck, JSON) {
  ScopedEnv tz("TZ", "Europe/Rome");
  JsonWriter a;
  writeFolderCheck(a, {"checking", SysTime{}});
  // A time that was not set is written as year 1 in UTC, even though the zone is Rome.
  EXPECT_EQ(a.text(), R"({"state":"checking","checked_at":"0001-01-01T00:00:00Z"})");
  JsonWriter b;
  SysTime t = SysTime(std::chrono::seconds(1'800'000'000)) + std::chrono::milliseconds(250);
  writeFolderCheck(b, {"writable", t});
  EXPECT_EQ(b.text(), R"({"state":"writable","checked_at":")" + rfc3339Local(t) + "\"}");
}

TEST(ValidateDocumentFolder, UnsetRelativeMissingOrNotAFolderIsRefused) {
  TempDir dir;
  test::writeFile(dir / "afile", "x");
  const std::string kUnset = "Cartella documenti non configurata. Verifica le impostazioni.";
  std::string missing = (dir / "missing").string();
  struct Case {
    std::string folder, err;
  } cases[] = {
      {"", kUnset},
      {"   \t", kUnset},
      {"relative/docs", kUnset},
      {"docs", kUnset},
      {missing, "Cartella documenti non raggiungibile. Verifica il percorso e la connessione al server: stat " +
                    missing + ": no such file or directory"},
      {(dir / "afile").string(), "Il percorso configurato non è una cartella."},
      {dir.path().string(), ""},
  };
  // An empty `err` means the folder is accepted. Relative paths get the same message as an unset
  // folder, so they are turned down without any mention of the disk.
  for (const auto& c : cases) {
    auto r = validateDocumentFolder(c.folder);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.folder;
    } else {
      ASSERT_FALSE(r) << c.folder;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

// A stand-in xdg-open on PATH that records its arguments, one per line, and exits with
// the status in FAKE_XDG_STATUS.
struct FakeXdgOpen {
  // The order of the members matters: `log` is built from `bin`, and `path`, declared last, is
  // destroyed first, so PATH is restored before the folder it names is deleted.
  TempDir bin;
  fs::path log = bin / "args.log";
  std::unique_ptr<ScopedEnv> path;
  FakeXdgOpen() {
    test::writeFile(bin / "xdg-open",
                    "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" + log.string() +
                        "\"; done\nexit \"${FAKE_XDG_STATUS:-0}\"\n");
    fs::permissions(bin / "xdg-open", static_cast<fs::perms>(0755));
    // Placed ahead of the old PATH, so this script is found before an installed xdg-open.
    path = std::make_unique<ScopedEnv>("PATH", bin.path().string() + ":" + platform::getEnv("PATH"));
  }
};

TEST(OpenDocumentFolder, RunsXdgOpenWithTheFolderAsOneArgument) {
  FakeXdgOpen fake;
  TempDir dir;
  // Shell syntax in the name stays part of the name.
  fs::path odd = dir / "Documenti d'ufficio; touch PWNED $(id) `id` *";
  fs::create_directories(odd);
  {
    ScopedEnv status("FAKE_XDG_STATUS", "0");
    ASSERT_TRUE(openDocumentFolder(odd.string()));
  }
  // One line in the log means one argument; a name split at its spaces would give several.
  EXPECT_EQ(test::readFile(fake.log), odd.string() + "\n");
  EXPECT_FALSE(fs::exists(dir / "PWNED"));
  // The `touch` in the name has no folder of its own, so a shell would create the file in the
  // current directory.
  EXPECT_FALSE(fs::exists("PWNED"));

  fs::remove(fake.log);
  {
    ScopedEnv status("FAKE_XDG_STATUS", "3");
    auto r = openDocumentFolder(odd.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Il gestore dei file non ha aperto la cartella: controlla che esista e di avervi accesso.");
  }
  // A relative path fails before any program is started.
  fs::remove(fake.log);
  // The log was removed just before, so any log found after these two calls would mean that the
  // script had been started.
  auto rel = openDocumentFolder("relative");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message(), "Cartella documenti non configurata. Verifica le impostazioni.");
  auto missing = openDocumentFolder((dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Cartella documenti non raggiungibile."));
  EXPECT_FALSE(fs::exists(fake.log));
}

TEST(OpenDocumentFolder, MissingProgram) {
  TempDir emptyBin, dir;
  // PATH holds nothing but an empty folder while the documents folder exists, so the failure can
  // come only from the missing program. It is reported with the same text as a non-zero exit
  // status.
  ScopedEnv path("PATH", emptyBin.path().string());
  auto r = openDocumentFolder(dir.path().string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Il gestore dei file non ha aperto la cartella: controlla che esista e di avervi accesso.");
}

TEST(AppExportDirectory, ReadsTheSetting) {
  TempDir root;
  ScopedEnv profile("USERPROFILE", root.path().string());
  auto app = openServices(root / "data");
  ASSERT_TRUE(app) << app.error().message();
  {
    // The inner block ends the transaction before the setting is read back.
    ArchiveStore::Transaction held((*app)->store);
    held.settings().ExportDir = "/some/where";
  }
  EXPECT_EQ((*app)->store.exportDirectory(), "/some/where");
  auto c = (*app)->folderMonitor.check((*app)->store.exportDirectory(), (*app)->clock.now());
  EXPECT_EQ(c.State, "unavailable");
}

namespace {
void ageBy(const fs::path& p, std::chrono::hours h) {
  // File times have a clock of their own in the standard library, so the age is subtracted from
  // that clock's present and not from `system_clock`.
  fs::last_write_time(p, fs::file_time_type::clock::now() - h);
}
}  // namespace

TEST(SweepTemporaryFiles, OldTemporariesGoEverywhereTheProgramWritesThem) {
  TempDir t;
  fs::path data = t / "data", docs = t / "docs";
  fs::path shared = docs / kSharedArchiveFolder;
  const fs::path folders[] = {data / kReceiptFolderName, docs, shared, shared / kReceiptFolderName};
  for (const auto& f : folders) fs::create_directories(f);
  struct Entry {
    fs::path path;
    bool old;
    bool swept;
  } entries[] = {
      {docs / ".orvanta-document-12345.tmp", true, true},
      {docs / ".orvanta-folder-check-7.tmp", true, true},
      {docs / ".orvanta-document-999.tmp", false, false},  // another PC may be writing it now
      {docs / "FOTO MARIO ROSSI.jpg", true, false},
      {docs / ".orvanta-document-1.txt", true, false},
      {shared / ".orvanta-42.tmp", true, true},
      {shared / kReceiptFolderName / ".orvanta-43.tmp", true, true},
      {data / kReceiptFolderName / ".orvanta-44.tmp", true, true},
  };
  for (const auto& e : entries) {
    test::writeFile(e.path, "x");
    if (e.old) ageBy(e.path, std::chrono::hours(25));
  }
  // Five of the eight go: two in `docs` and one in each of the other three folders. Both name and
  // age have to match, as the 25-hour-old photo and the `.txt` file stay, and so does the fresh
  // temporary file.
  EXPECT_EQ(sweepTemporaryFiles(data, pathText(docs), std::chrono::system_clock::now()), 5);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(e.path), !e.swept) << e.path;
  // Folders that are not there are skipped.
  EXPECT_EQ(sweepTemporaryFiles(t / "none", pathText(t / "nodocs"), std::chrono::system_clock::now()), 0);
}

TEST(SweepTemporaryFiles, RunsAtStartUpOnTheDocumentsFolder) {
  TempDir t;
  ScopedEnv home{"USERPROFILE", pathText(t / "home")};
  fs::path docs = t / "home" / "Documents" / "RINNOVO PATENTE";
  fs::create_directories(docs);
  fs::path left = docs / ".orvanta-document-31337.tmp";
  test::writeFile(left, "half a photo");
  ageBy(left, std::chrono::hours(48));
  // USERPROFILE has to be set before this call, since no folder is configured and the default one
  // is derived from it.
  auto app = openServices(t / "data");
  ASSERT_TRUE(app) << app.error().message();
  // Polls for up to 30 s, so the sweep need not be finished when `openServices` returns.
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(left); }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace ov

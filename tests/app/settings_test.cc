/*
 * Starts the app in a temporary folder and checks both the settings held in memory and the exact
 * bytes left on disk. The CreateApp tests prepare config.json and the archive files, then call
 * createAppIn, which loads, fills in or refuses them. The SaveConfig tests go on from a started
 * app: they edit settings through an ArchiveStore::Transaction and save, so the order is start,
 * edit, save, compare. The last tests need no app and cover the folders taken from the environment
 * and the wake signal.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <regex>

#include "app/app.h"
#include "practice/atomic.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

using test::readFile;
using test::ScopedEnv;
using test::TempDir;
using test::writeFile;

// Used with regex_match, which already demands a match of the whole string, so one character more
// or less than 43 fails.
const std::regex kKeyShape("^[A-Za-z0-9_-]{43}$");

TEST(CreateApp, FirstStartWritesFourKeys) {
  TempDir dir;
  // The default export folder is derived from USERPROFILE, so pointing it into the temporary
  // folder makes the path expected below predictable.
  ScopedEnv profile("USERPROFILE", dir.path().string());
  fs::path root = dir / "Taldor" / "OrvantaPWA";
  auto app = createAppIn(root);
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_TRUE(fs::is_directory(root));
  // Masking with perms::all drops the set-id and sticky bits, leaving the plain mode, which must
  // be 0700.
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
  std::string text = readFile(root / "config.json");
  Settings s = (*app)->store.settings();
  EXPECT_TRUE(std::regex_match(s.AdminKey, kKeyShape));
  EXPECT_TRUE(std::regex_match(s.CaptureKey, kKeyShape));
  EXPECT_NE(s.AdminKey, s.CaptureKey);
  EXPECT_TRUE(std::regex_match(s.ID, std::regex("^[A-Za-z0-9_-]{11}$")));
  EXPECT_EQ(s.ExportDir, (dir.path() / "Documents" / "RINNOVO PATENTE").string());
  // Pins the layout: keys in alphabetical order, two-space indent, no final newline, and no
  // backup_dir or shared_archive while they are unset. ExportDir is pasted in unescaped, so the
  // comparison holds only for a temporary path without characters that JSON escapes.
  EXPECT_EQ(text, "{\n  \"admin_key\": \"" + s.AdminKey + "\",\n  \"capture_key\": \"" + s.CaptureKey +
                      "\",\n  \"export_dir\": \"" + s.ExportDir + "\",\n  \"id\": \"" + s.ID + "\"\n}");
  // There was no earlier file to keep, and an empty practice list is not written at start, so
  // neither file may exist yet.
  EXPECT_FALSE(fs::exists(root / "config.json.previous"));
  EXPECT_FALSE(fs::exists(root / "archive.json"));
  EXPECT_TRUE((*app)->store.jobList().empty());
  EXPECT_FALSE((*app)->store.inRecovery());
  EXPECT_EQ((*app)->store.configFile, root / "config.json");
  EXPECT_EQ((*app)->store.jobsFile, root / "archive.json");
  EXPECT_EQ((*app)->pairing.certDir, root / "certs");
}

TEST(CreateApp, ExistingSettingsAreNotRewritten) {
  TempDir dir;
  // The text lacks export_dir and has an unknown member. The missing value is filled in memory
  // only; a rewrite at start would change these bytes.
  const std::string text = R"({"admin_key":"A","capture_key":"C","id":"I","other":[1,2]})";
  writeFile(dir / "config.json", text);
  ScopedEnv profile("USERPROFILE", "/profile");
  auto app = createAppIn(dir.path());
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ((*app)->store.settings().ExportDir, "/profile/Documents/RINNOVO PATENTE");
  EXPECT_EQ(readFile(dir / "config.json"), text);
}

// A config.json that exists but lacks a key must stop the start. Generating fresh keys, as a first
// start does, would replace the ones the file may still hold.
TEST(CreateApp, FailureTable) {
  struct Case {
    const char* name;
    const char* config;
    const char* archive;
    const char* previous;
    const char* message;  // exact, or empty for "any error"
  } cases[] = {
      {"only export_dir", R"({"export_dir":"/x"})", nullptr, nullptr,
       "Configurazione esistente incompleta: chiavi conservate, ripristino necessario"},
      {"no capture key", R"({"admin_key":"A"})", nullptr, nullptr,
       "Configurazione esistente incompleta: chiavi conservate, ripristino necessario"},
      {"empty object", "{}", nullptr, nullptr,
       "Configurazione esistente incompleta: chiavi conservate, ripristino necessario"},
      {"not JSON", "{admin", nullptr, nullptr, ""},
      {"wrong type", R"({"admin_key":5,"capture_key":"C"})", nullptr, nullptr, ""},
      {"archive and previous damaged", R"({"admin_key":"A","capture_key":"C"})", "[x", "[y", ""},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, so no file of one case is seen by the next.
    TempDir dir;
    writeFile(dir / "config.json", c.config);
    if (c.archive) writeFile(dir / "archive.json", c.archive);
    if (c.previous) writeFile(dir / "archive.json.previous", c.previous);
    auto app = createAppIn(dir.path());
    ASSERT_FALSE(app) << c.name;
    // Rows with an empty message come from parse failures, where only the refusal is pinned and
    // not its wording.
    if (*c.message) {
      EXPECT_EQ(app.error().message(), c.message) << c.name;
    }
    EXPECT_EQ(readFile(dir / "config.json"), c.config) << c.name;
    EXPECT_FALSE(fs::exists(dir / "config.json.previous")) << c.name;
  }
}

// A damaged archive with a sound previous copy still starts, with the list taken from that copy.
// Saving is then refused, because the previous copy is the only readable list left and both files
// must keep their bytes.
TEST(CreateApp, RecoveryFromPreviousArchiveBlocksSaves) {
  TempDir dir;
  writeFile(dir / "config.json", R"({"admin_key":"A","capture_key":"C"})");
  writeFile(dir / "archive.json", "{broken");
  Job j;
  j.ID = "0123456789abcdef";
  writeFile(dir / "archive.json.previous", archiveText({j}));
  auto app = createAppIn(dir.path());
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_TRUE((*app)->store.inRecovery());
  ASSERT_EQ((*app)->store.jobList().size(), 1u);
  auto s = ArchiveStore::Transaction((*app)->store).saveJobs();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Archivio in recupero: ripristino da verificare prima di salvare");
  EXPECT_EQ(readFile(dir / "archive.json"), "{broken");
  EXPECT_EQ(readFile(dir / "archive.json.previous"), archiveText({j}));
}

TEST(CreateApp, SweepsStaleTemporaries) {
  TempDir dir;
  writeFile(dir / ".orvanta-1.tmp", "x");
  // 25 hours is past the 24-hour age at which temporaries are removed. last_write_time takes a
  // file_clock time, hence the conversion.
  fs::last_write_time(dir / ".orvanta-1.tmp",
                      std::chrono::file_clock::from_sys(std::chrono::system_clock::now() - std::chrono::hours(25)));
  ASSERT_TRUE(createAppIn(dir.path()));
  EXPECT_FALSE(fs::exists(dir / ".orvanta-1.tmp"));
}

TEST(SaveConfig, KeepsForeignKeysAndPreviousBytes) {
  TempDir dir;
  const std::string old = "{\"admin_key\":\"A\",\"capture_key\":\"C\",\"export_dir\":\"/d\",\"id\":\"I\","
                          "\"backup_dir\":\"/b\",\"shared_archive\":true,\"zeta\":{\"x\":[1,\"<\"]}}";
  writeFile(dir / "config.json", old);
  auto app = createAppIn(dir.path());
  ASSERT_TRUE(app);
  App& a = **app;
  EXPECT_EQ(a.store.settings().BackupDir, "/b");
  EXPECT_TRUE(a.store.settings().SharedArchive);
  // Each statement uses its own Transaction, which ends with the statement. The edits stay in the
  // store's settings between them and reach the disk only with saveConfig.
  ArchiveStore::Transaction(a.store).settings().BackupDir.clear();
  ArchiveStore::Transaction(a.store).settings().SharedArchive = false;
  ArchiveStore::Transaction(a.store).settings().ExportDir = "/new <&>";
  ASSERT_TRUE(ArchiveStore::Transaction(a.store).saveConfig());
  EXPECT_EQ(readFile(dir / "config.json.previous"), old);
  // The cleared backup_dir and shared_archive disappear instead of being written as empty or
  // false, while the unknown zeta survives, reindented. The characters <, > and & are escaped in
  // known and unknown values alike.
  EXPECT_EQ(readFile(dir / "config.json"),
            "{\n  \"admin_key\": \"A\",\n  \"capture_key\": \"C\",\n  \"export_dir\": \"/new \\u003c\\u0026\\u003e\",\n"
            "  \"id\": \"I\",\n  \"zeta\": {\n    \"x\": [\n      1,\n      \"\\u003c\"\n    ]\n  }\n}");
  // Cleared values stay cleared after a restart.
  auto again = createAppIn(dir.path());
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->store.settings().BackupDir.empty());
  EXPECT_FALSE((*again)->store.settings().SharedArchive);
}

TEST(SaveConfig, RefusesWhenFileOnDiskLacksKeys) {
  TempDir dir;
  writeFile(dir / "config.json", R"({"admin_key":"A","capture_key":"C"})");
  auto app = createAppIn(dir.path());
  ASSERT_TRUE(app);
  // Swaps the file under a running app. The store still has both keys in memory, but saveConfig
  // checks the file on disk first and refuses to replace one without them.
  writeFile(dir / "config.json", R"({"export_dir":"/x"})");
  auto s = ArchiveStore::Transaction((*app)->store).saveConfig();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Configurazione precedente non valida: modifica bloccata");
  EXPECT_EQ(readFile(dir / "config.json"), R"({"export_dir":"/x"})");
  writeFile(dir / "config.json", "[not an object");
  EXPECT_FALSE(ArchiveStore::Transaction((*app)->store).saveConfig());
  EXPECT_FALSE(fs::exists(dir / "config.json.previous"));
}

// A save cut short after the previous copy was written leaves config.json as it was,
// and the previous copy then equals it.
TEST(SaveConfig, FailedWriteLeavesConfigUntouched) {
  TempDir dir;
  const std::string old = R"({"admin_key":"A","capture_key":"C","export_dir":"/d","id":"I"})";
  writeFile(dir / "config.json", old);
  auto app = createAppIn(dir.path());
  ASSERT_TRUE(app);
  // Makes the new text far longer than the limit set below, while the old text still fits.
  ArchiveStore::Transaction((*app)->store).settings().ExportDir = std::string(4000, 'x');
  // The size limit and the ignored signal belong to a process, so a child takes them and the test
  // process stays unrestricted.
  pid_t pid = ::fork();
  if (pid == 0) {
    // By default SIGXFSZ would kill the child at the limit; ignored, the write fails with an error
    // that saveConfig can report.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl {};
    // The old text has 62 bytes, so the limit is 72: the previous copy can be written whole, and
    // the new config cannot.
    rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(old.size() + 10);
    ::setrlimit(RLIMIT_FSIZE, &rl);
    ::_exit(ArchiveStore::Transaction((*app)->store).saveConfig() ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // The child exits with 3 when saveConfig reports failure and with 0 when it succeeds.
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(readFile(dir / "config.json"), old);
  EXPECT_EQ(readFile(dir / "config.json.previous"), old);
}

TEST(AppRoot, FollowsTheEnvironment) {
  {
    ScopedEnv local("LOCALAPPDATA", "/la");
    EXPECT_EQ(appRoot(), fs::path("/la/Taldor/OrvantaPWA"));
  }
  {
    // With no LOCALAPPDATA, the root is built from HOME with AppData/Local added.
    ScopedEnv local("LOCALAPPDATA", std::nullopt);
    ScopedEnv home("HOME", "/home/op");
    EXPECT_EQ(appRoot(), fs::path("/home/op/AppData/Local/Taldor/OrvantaPWA"));
    // An empty USERPROFILE counts as missing, so the export folder falls back to HOME.
    ScopedEnv profile("USERPROFILE", "");
    EXPECT_EQ(defaultExport(), fs::path("/home/op/Documents/RINNOVO PATENTE"));
  }
  ScopedEnv profile("USERPROFILE", "/p");
  EXPECT_EQ(defaultExport(), fs::path("/p/Documents/RINNOVO PATENTE"));
}

// Two notifications before a wait merge into one: the first wait takes it and the second runs into
// its deadline. After close, a wait returns false even though notify was called again.
TEST(WakeSignal, HoldsOneSignal) {
  WakeSignal w;
  w.notify();
  w.notify();
  auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
  EXPECT_TRUE(w.waitUntil(soon));
  EXPECT_FALSE(w.waitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
  w.close();
  w.notify();
  EXPECT_FALSE(w.waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}

}  // namespace
}  // namespace ov

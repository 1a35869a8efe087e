// The self-test lines over real encoders, checks, certificates and asset sets; the log of
// the start-up run; the diagnostics snapshot on real folders; the process figures.
#include "app/selftest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/app.h"
#include "practice/atomic.h"
#include "common/log.h"
#include "lan/tls.h"
#include "platform/platform.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// Runs the self-test and diagnostics code against real folders, certificates and encoders, and
// compares the exact texts and JSON keys that come out. Most tests get an App from this helper,
// with its data and documents folders inside a temporary one, and then change a single condition
// such as the address, the certificate or the archive. Asset sets are built by hand where the
// result must not depend on the files embedded in the program. The order of the five check lines
// is fixed, and tests pick them by index.
std::unique_ptr<App> makeApp(const TempDir& dir) {
  auto a = createAppIn(dir / "data");
  EXPECT_TRUE(a) << (a ? "" : a.error().message());
  // The transaction is a temporary that ends with this statement, and nothing is saved: the folder
  // is set for this App only, not in the configuration on disk.
  ArchiveStore::Transaction((*a)->store).settings().ExportDir = pathText(dir / "docs");
  fs::create_directories(dir / "docs");
  return std::move(*a);
}

// An asset set holding the seven AI files (each with some bytes) and the page.
struct AssetSet {
  std::vector<std::string> names;
  std::vector<AssetFile> files;
  void add(std::string name, std::string_view data) {
    names.push_back(std::move(name));
    // The name stays empty here and is filled in by `span()`, so a test may still edit `names`,
    // and growth of that vector cannot leave an entry referring to a moved string.
    files.push_back({{}, data});
  }
  // Pairs both vectors by index, so they must keep equal length. The result refers to `files` and
  // must be taken again after any change to the set.
  std::span<const AssetFile> span() {
    for (size_t i = 0; i < files.size(); ++i) files[i].name = names[i];
    return files;
  }
};

// The page sits at index 0 and the AI files follow from 1, in the order of `kAIAssets`; the cases
// below rely on those positions.
AssetSet fullSet() {
  AssetSet s;
  s.add("web/index.html", "<!doctype html>");
  for (auto n : kAIAssets) s.add(std::string(n), "data");
  return s;
}

std::vector<std::string> names(const std::vector<checkResult>& r) {
  std::vector<std::string> out;
  for (const auto& c : r) out.push_back(c.Name);
  return out;
}

const std::vector<std::string> kNames = {"JPEG foto", "Firma sintetica", "Motore AI offline", "QR Android",
                                         "Archivio"};

TEST(SelfTest, EncoderAndSignatureLinesAreOK) {
  EXPECT_EQ(photoEncoderCheck(), (checkResult{"JPEG foto", "ok", "260 × 315, max 35 KB"}));
  EXPECT_EQ(signatureCheck(), (checkResult{"Firma sintetica", "ok", "Firma valida accettata, vuota respinta"}));
}

TEST(SelfTest, AIAssetsAreCountedInTheSet) {
  struct Case {
    const char* what;
    std::function<void(AssetSet&)> change;
    int missing;
  };
  const Case cases[] = {
      {"all present", [](AssetSet&) {}, 0},
      {"one absent", [](AssetSet& s) { s.names.pop_back(), s.files.pop_back(); }, 1},
      {"one empty", [](AssetSet& s) { s.files[1].data = {}; }, 1},
      {"one is a folder",
       [](AssetSet& s) {
         // The original name is now only the leading part of a longer path, so the asset itself is
         // absent and counts as missing.
         s.names[2] += "/part";  // "web/ai/wasm/vision_wasm_internal.js/part"
       },
       1},
      {"a file and a folder of one name", [](AssetSet& s) { s.add(std::string(kAIAssets[0]) + "/x", "x"); }, 1},
      {"nearby names do not count",
       [](AssetSet& s) {
         // The renamed file is the one missing; the added name resembles an asset but replaces
         // none, so the count stays at 1.
         s.names[3] += ".map";
         s.add("web/ai/wasm/vision_wasm_nosimd_internal.js.gz", "x");
       },
       1},
      {"none", [](AssetSet& s) { s.names.resize(1), s.files.resize(1); }, 7},
  };
  for (const auto& c : cases) {
    // A fresh set for each case, so the changes do not add up.
    AssetSet s = fullSet();
    c.change(s);
    EXPECT_EQ(missingAIAssets(s.span()), c.missing) << c.what;
    checkResult r = aiAssetsCheck(s.span());
    EXPECT_EQ(r.Name, "Motore AI offline");
    if (c.missing == 0) {
      // Presence alone never gives "ok": the files here hold just the text "data", and the check
      // does not claim that they work.
      EXPECT_EQ(r.State, "untested") << c.what;
      EXPECT_EQ(r.Detail, "File presenti; integrità e inferenza da verificare separatamente");
    } else {
      EXPECT_EQ(r.State, "warning") << c.what;
      EXPECT_EQ(r.Detail, "Risorse mancanti: " + std::to_string(c.missing) + "/7; inferenza non collaudata");
    }
  }
}

TEST(SelfTest, EmbeddedSetDecidesTheAILine) {
  TempDir dir;
  auto app = makeApp(dir);
  auto r = app->candidateChecks();
  ASSERT_EQ(names(r), kNames);
  // Counted from the embedded set instead of assumed, so the test holds whether or not the AI
  // files were built in.
  int missing = missingAIAssets(assetFiles());
  EXPECT_EQ(r[2], aiAssetsCheck(assetFiles()));
  EXPECT_EQ(r[2].State, missing == 0 ? "untested" : "warning");
}

TEST(SelfTest, QRLineFollowsAddressAndCertificate) {
  TempDir dir;
  auto app = makeApp(dir);
  AssetSet set = fullSet();
  const std::string ip = "192.168.77.10";
  // One certificate, made for this address, serves all the cases; the rows then change either the
  // address or the file.
  ASSERT_TRUE(ensureTLS(app->store.root, ip));
  struct Case {
    const char* what;
    std::function<void(App&)> change;
    const char* state;
  };
  // The rows share one App and their changes stay in force, so their order matters: the
  // certificate moved away in the fifth is never put back, and the sixth writes a new file in its
  // place.
  const Case cases[] = {
      {"private address and its certificate", [&](App& a) { a.pairing.tabletIP = ip; }, "ok"},
      {"no private address found", [&](App& a) { a.pairing.tabletIP = "127.0.0.1"; }, "warning"},
      {"no address at all", [&](App& a) { a.pairing.tabletIP.clear(); }, "warning"},
      {"certificate for another address", [&](App& a) { a.pairing.tabletIP = "192.168.77.11"; }, "warning"},
      {"certificate missing",
       [&](App& a) {
         // The matching address is restored, since the previous row left another one and would
         // hide what the certificate does.
         a.pairing.tabletIP = ip;
         fs::rename(a.pairing.certDir / "server.crt", a.pairing.certDir / "server.crt.off");
       },
       "warning"},
      {"certificate not a certificate",
       [&](App& a) {
         a.pairing.tabletIP = ip;
         // The PEM markers are right but the content is no certificate, so a check for the file's
         // existence or its heading would not be enough.
         writeFile(a.pairing.certDir / "server.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
       },
       "warning"},
  };
  for (const auto& c : cases) {
    c.change(*app);
    // The full set is passed in to keep the AI line at "untested" whatever the program has
    // embedded.
    auto r = app->candidateChecks(set.span());
    ASSERT_EQ(names(r), kNames) << c.what;
    EXPECT_EQ(r[3].State, c.state) << c.what;
    EXPECT_EQ(r[3].Detail, std::string(c.state) == "ok" ? "Contratto QR e certificato locale validi"
                                                         : "Certificato o indirizzo LAN non valido");
    // The other four lines do not depend on the link.
    EXPECT_EQ(r[0].State, "ok");
    EXPECT_EQ(r[1].State, "ok");
    EXPECT_EQ(r[2].State, "untested");
    EXPECT_EQ(r[4].State, "ok");
  }
}

TEST(SelfTest, ArchiveLineShowsTheRecoveryState) {
  TempDir dir;
  auto app = makeApp(dir);
  EXPECT_EQ(app->candidateChecks()[4], (checkResult{"Archivio", "ok", "Nessun ripristino in sospeso"}));
  // A damaged archive with a sound previous copy puts a new App into recovery.
  writeFile(dir / "data" / "archive.json", "[{");
  writeFile(dir / "data" / "archive.json.previous", "[]");
  auto again = createAppIn(dir / "data");
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->store.inRecovery());
  EXPECT_EQ((*again)->candidateChecks()[4],
            (checkResult{"Archivio", "warning", "Archivio recuperato: salvataggi sospesi"}));
}

TEST(SelfTest, StartupChecksLogFiveLines) {
  TempDir dir;
  auto app = makeApp(dir);
  ASSERT_TRUE(openLog(dir / "avvio.log"));
  app->startupChecks();
  closeLog();
  // Read after the log is closed, so that every line has reached the file.
  std::string log = readFile(dir / "avvio.log");
  // The checks run a second time here, so their results must be repeatable to match the lines
  // logged at start-up.
  auto checks = app->candidateChecks();
  size_t pos = 0;
  int lines = 0;
  for (const auto& c : checks) {
    std::string line = "Autodiagnostica: " + c.Name + " [" + c.State + "] " + c.Detail + "\n";
    size_t at = log.find(line, pos);
    ASSERT_NE(at, std::string::npos) << line;
    // Searching on from the end of the last match makes the order of the lines part of the test.
    pos = at + line.size();
    ++lines;
  }
  EXPECT_EQ(lines, 5);
  size_t count = 0;
  // Counts every occurrence of the prefix, which would reveal a sixth line that the ordered search
  // above passes over.
  for (size_t p = log.find("Autodiagnostica:"); p != std::string::npos; p = log.find("Autodiagnostica:", p + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 5u);
}

TEST(Diagnostics, SnapshotOfAWritableFolder) {
  TempDir dir;
  auto app = makeApp(dir);
  app->pairing.tabletIP = "192.168.1.5";
  auto d = app->diagnosticSnapshot();
  EXPECT_TRUE(d.FolderWritable);
  // Zero is allowed, because a quick probe can take less than a millisecond.
  EXPECT_GE(d.FolderMs, 0);
  EXPECT_EQ(d.ArchiveEntries, 0);
  EXPECT_FALSE(d.ArchivePresent);
  EXPECT_TRUE(d.TabletIPConfigured);
  EXPECT_GE(d.Tasks, 1);
  // The probe file is gone again.
  EXPECT_TRUE(fs::is_empty(dir / "docs"));

  // Neither of the two document files exists: the entry count comes from the archive, not from the
  // documents folder.
  Job j;
  j.ID = "0000000000000001";
  j.PhotoFilename = "FOTO A B.jpg";
  j.SignatureFilename = "FIRMA A B.jpg";
  {
    ArchiveStore::Transaction held(app->store);
    held.jobs().push_back(j);
    // Saving is what creates the archive, so `ArchivePresent` turns from false to true between the
    // two snapshots.
    ASSERT_TRUE(held.saveJobs());
  }
  app->pairing.tabletIP.clear();
  d = app->diagnosticSnapshot();
  EXPECT_EQ(d.ArchiveEntries, 1);
  EXPECT_TRUE(d.ArchivePresent);
  EXPECT_FALSE(d.TabletIPConfigured);
}

TEST(Diagnostics, UnreachableFolder) {
  TempDir dir;
  auto app = makeApp(dir);
  // Three ways to be unusable: a path whose parent does not exist, no path at all, and a path that
  // is a regular file.
  for (std::string folder : {pathText(dir / "missing" / "docs"), std::string(), pathText(dir / "file")}) {
    writeFile(dir / "file", "x");
    ArchiveStore::Transaction(app->store).settings().ExportDir = folder;
    auto d = app->diagnosticSnapshot();
    EXPECT_FALSE(d.FolderWritable) << folder;
    EXPECT_GE(d.FolderMs, 0);
    JsonWriter j;
    writeDiagnosticSnapshot(j, d);
    auto v = parseJSON(j.text());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->at("folder_status").as_string(), "Cartella non disponibile");
    EXPECT_EQ(v->at("folder_writable").as_bool(), false);
  }
  // The probe must report a missing folder and not create it.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(Diagnostics, ReplyKeysInOrder) {
  DiagnosticSnapshot d;
  d.ArchiveEntries = 3;
  d.FolderWritable = true;
  d.HeapMB = 12;
  d.Tasks = 4;
  JsonWriter j;
  writeDiagnostics(j, d, archiveIntegrity{}, localBackupStatus{}, {checkResult{"A", "ok", "b"}});
  auto v = parseJSON(j.text());
  ASSERT_TRUE(v && v->is_object()) << j.text();
  std::vector<std::string> keys;
  // Boost.JSON keeps members in insertion order, so this list shows the order in which the writer
  // produced the keys.
  for (const auto& kv : v->as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"archive_entries", "archive_integrity", "archive_present",
                                            "document_backup", "folder_ms", "folder_status", "folder_writable",
                                            "heap_mb", "selftest", "tablet_ip_configured", "tasks", "version"}));
  EXPECT_EQ(v->at("folder_status").as_string(), "Cartella scrivibile");
  EXPECT_EQ(v->at("heap_mb").as_int64(), 12);
  // Written out as a literal, so it has to be changed together with the program's version.
  EXPECT_EQ(v->at("version").as_string(), "0.9.13");
  EXPECT_EQ(v->at("document_backup").at("state").as_string(), "pending");
  EXPECT_EQ(v->at("selftest").as_array().size(), 1u);
  EXPECT_EQ(v->at("selftest").at(0).at("name").as_string(), "A");

  // The snapshot alone has nine keys; the full reply adds `archive_integrity`, `document_backup`
  // and `selftest`, each in its alphabetical place.
  JsonWriter alone;
  writeDiagnosticSnapshot(alone, d);
  auto s = parseJSON(alone.text());
  ASSERT_TRUE(s);
  keys.clear();
  for (const auto& kv : s->as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"archive_entries", "archive_present", "folder_ms", "folder_status",
                                            "folder_writable", "heap_mb", "tablet_ip_configured", "tasks",
                                            "version"}));
}

TEST(ProcessFigures, ThreadsAndHeapFollowTheProcess) {
  int before = platform::processThreadCount();
  EXPECT_GE(before, 1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // The threads spin until `stop` is set, so all four are certainly alive while the count is
  // taken.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] {
    while (!stop) std::this_thread::yield();
  });
  // A lower bound, since the process may have started other threads in the meantime.
  EXPECT_GE(platform::processThreadCount(), before + 4);
  stop = true;
  for (auto& t : threads) t.join();

  std::uint64_t heap = platform::processMemoryInUse();
  auto block = std::make_unique<char[]>(64 << 20);
  // Writing to every byte makes the system back the whole block with memory; pages merely reserved
  // might not show in the figure.
  std::fill(block.get(), block.get() + (64 << 20), 'x');
  // Expects 60 of the 64 MiB, which leaves 4 MiB for memory given back elsewhere in the process
  // between the two readings.
  EXPECT_GE(platform::processMemoryInUse(), heap + (60ull << 20));
  block.reset();
}

}  // namespace
}  // namespace ov

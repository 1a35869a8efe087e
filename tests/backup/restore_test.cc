// Restore of the newest snapshot into a fresh folder: byte-for-byte equal documents and
// archive, and every failure leaving no restore folder and the backup untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "practice/atomic.h"
#include "backup/restore.h"
#include "backup/snapshot.h"
#include "tests/backup/backup_support.h"
#include "tests/support/faulty_file_system.h"

namespace fs = std::filesystem;

namespace ov::test {
namespace {

// Takes a snapshot of a temporary office, restores it and compares whole folders as maps of names
// to bytes. A restore goes from latest.txt to the manifest it names, and from there to the objects
// named by digest. restoreLocalBackup picks a new folder in the data folder and answers failures
// with one general message, while restoreLocalSnapshot takes its target from the caller and
// returns the specific error. The failure tests damage one link of that chain, or make a file
// operation fail, and then look for leftovers.
TEST(Restore, RebuildsDocumentsAndArchiveByteForByte) {
  Office office;
  office.addPractice("Mario", "Rossi", 1);
  office.addPractice("Anna", "Bianchi", 2);
  writeFile(office.docs() / "FIRMA SOLA.jpg", documentJPEG(kSignatureKind, 7));  // no practice
  ASSERT_TRUE(office.app().backups.snapshotBackup().verified());

  auto dir = office.app().backups.restoreLocalBackup();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(dir->parent_path(), office.root());
  EXPECT_EQ(fs::status(*dir).permissions() & fs::perms::all, fs::perms::owner_all);
  auto restored = folderContents(*dir);
  auto originals = folderContents(office.docs());
  originals["archive.json"] = readFile(office.app().store.jobsFile);
  EXPECT_EQ(restored, originals);
  EXPECT_EQ(fs::status(*dir / "FIRMA SOLA.jpg").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The restored archive holds only the practices.
  EXPECT_EQ(parseArchive(restored.at("archive.json"))->size(), 2u);
}

TEST(Restore, FolderNamesCarryLocalTimeAndAFreshIdentifier) {
  // In May Rome is two hours ahead of UTC, so 08:09:10Z becomes 100910 in the name.
  SysTime t = *parseRFC3339("2026-05-04T08:09:10Z");
  std::string a = restoreFolderName(t), b = restoreFolderName(t);
  EXPECT_TRUE(a.starts_with("Ripristino-20260504-100910-")) << a;  // TZ=Europe/Rome
  EXPECT_EQ(a.size(), std::string("Ripristino-20260504-100910-").size() + 16);
  // The same instant must still give two names, or two restores within one second would meet in
  // one folder.
  EXPECT_NE(a, b);
}

// A snapshot without documents is still verified, and its restore writes the archive as an empty
// list, not as an absent file.
TEST(Restore, EmptySnapshotRestoresAnEmptyArchive) {
  Office office;
  ASSERT_TRUE(office.app().backups.snapshotBackup().verified());
  auto dir = office.app().backups.restoreLocalBackup();
  ASSERT_TRUE(dir);
  EXPECT_EQ(folderContents(*dir), (std::map<std::string, std::string>{{"archive.json", "[]"}}));
}

// A snapshot written by hand into the backup folder, as a damaged or forged one would be.
void plant(Office& o, const localSnapshot& m, const std::map<std::string, std::string>& objects) {
  fs::create_directories(o.backup() / "objects");
  // The object's name is the caller's key and is not computed here, so a test decides whether name
  // and bytes agree.
  for (const auto& [digest, bytes] : objects) writeFile(o.backup() / "objects" / (digest + ".jpg"), bytes);
  std::string text = manifestText(m);
  // The name is computed from the altered text, so the manifest passes its own digest check and
  // the restore gets as far as the fault planted inside it.
  writeFile(o.backup() / manifestFileName(text), text);
  writeFile(o.backup() / "latest.txt", manifestFileName(text));
}

// Each case gets a new office with a verified snapshot, except the one without a backup, then
// damages it and restores it twice: directly, to see the specific error, and through the service,
// to see the operator's message.
TEST(Restore, EveryFailureLeavesNoFolderAndTheBackupUnchanged) {
  struct Case {
    const char* label;
    std::function<void(Office&)> setup;
    const char* detail;  // restoreLocalSnapshot's own error; nullptr: any
  };
  auto latestManifest = [](Office& o) { return *parseLocalSnapshot(readFile(o.backup() / o.latest())); };
  std::string sig = documentJPEG(kSignatureKind, 3);
  // 25,000 bytes lie between the two limits: few enough for an object to be read, too many for a
  // signature. The case therefore fails in the document check and not with "Oggetto non valido",
  // as 35,001 bytes do.
  std::string bigSig = sig + std::string(25000 - sig.size(), '\0');
  std::vector<Case> cases = {
      {"no backup yet", [](Office&) {}, nullptr},
      {"pointer not a manifest name", [](Office& o) { writeFile(o.backup() / "latest.txt", "snapshot-x.json"); },
       "Manifesto non valido"},
      {"pointer with a folder",
       [](Office& o) { writeFile(o.backup() / "latest.txt", "snapshot-/" + std::string(63, 'a') + ".json"); },
       "Manifesto non valido"},
      {"pointer with a line end",
       [](Office& o) { writeFile(o.backup() / "latest.txt", o.latest() + "\n"); }, "Manifesto non valido"},
      {"manifest edited",
       [](Office& o) { writeFile(o.backup() / o.latest(), readFile(o.backup() / o.latest()) + " "); },
       "Manifesto alterato"},
      {"manifest missing", [](Office& o) { fs::remove(o.backup() / o.latest()); }, "Manifesto alterato"},
      {"wrong schema",
       [&](Office& o) {
         // The file name matches this text's digest, so the schema number is what gets it refused.
         std::string text = R"({"schema":2,"export_directory":"","jobs":[],"objects":{}})";
         writeFile(o.backup() / manifestFileName(text), text);
         writeFile(o.backup() / "latest.txt", manifestFileName(text));
       },
       "Backup non valido"},
      {"no objects table",
       [&](Office& o) {
         std::string text = R"({"schema":1,"jobs":[]})";
         writeFile(o.backup() / manifestFileName(text), text);
         writeFile(o.backup() / "latest.txt", manifestFileName(text));
       },
       "Backup non valido"},
      {"objects name not a document",
       [&](Office& o) {
         auto m = latestManifest(o);
         // The digest is one that exists, which leaves the name as the only fault.
         m.Objects["../archive.json"] = m.Objects.begin()->second;
         plant(o, m, {});
       },
       "Nome file non valido"},
      {"digest not hexadecimal",
       [&](Office& o) {
         auto m = latestManifest(o);
         // 6 + 58 characters make the 64 of a proper digest, so a check of the length alone would
         // let this through.
         m.Objects.begin()->second = "../../" + std::string(58, 'a');
         plant(o, m, {});
       },
       "Impronta non valida"},
      {"digest too short",
       [&](Office& o) {
         auto m = latestManifest(o);
         // Hexadecimal, but half the required length.
         m.Objects.begin()->second = std::string(32, 'a');
         plant(o, m, {});
       },
       "Impronta non valida"},
      {"object missing",
       [&](Office& o) {
         auto m = latestManifest(o);
         // The table is sorted by name, so its last entry is a photo: "FOTO" comes after "FIRMA".
         fs::remove(o.backup() / "objects" / (m.Objects.rbegin()->second + ".jpg"));
       },
       "Oggetto non valido"},
      {"object is a link",
       [&](Office& o) {
         auto m = latestManifest(o);
         fs::path p = o.backup() / "objects" / (m.Objects.rbegin()->second + ".jpg");
         fs::rename(p, o.dir() / "moved.jpg");
         // The bytes behind the link are unchanged and would match the digest; being a link is
         // what makes the object invalid.
         fs::create_symlink(o.dir() / "moved.jpg", p);
       },
       "Oggetto non valido"},
      {"object too large",
       [&](Office& o) {
         localSnapshot m;
         std::string big(35001, 'x');
         // The digest is correct, so the size, one byte over 35,000, is the fault under test.
         m.Objects["FOTO GRANDE.jpg"] = objectDigest(big);
         plant(o, m, {{objectDigest(big), big}});
       },
       "Oggetto non valido"},
      {"object replaced by other bytes",
       [&](Office& o) {
         auto m = latestManifest(o);
         // A well-formed photo with other pixels: it would pass as a document, and only the digest
         // tells it apart.
         writeFile(o.backup() / "objects" / (m.Objects.rbegin()->second + ".jpg"), documentJPEG(kPhotoKind, 99));
       },
       "Oggetto alterato"},
      {"signature over its own limit",
       [&](Office& o) {
         localSnapshot m;
         m.Objects["FIRMA GRANDE.jpg"] = objectDigest(bigSig);
         plant(o, m, {{objectDigest(bigSig), bigSig}});
       },
       "File JPEG non valido"},
      {"practice without its documents",
       [&](Office& o) {
         auto m = latestManifest(o);
         // The practice still names its signature while the table no longer lists it; the object
         // itself stays on disk.
         m.Objects.erase(m.Jobs[0].SignatureFilename);
         plant(o, m, {});
       },
       "Backup incompleto"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    Office office;
    // Chosen by the label's text, so renaming that case means changing this line too.
    if (std::string(c.label) != "no backup yet") {
      office.addPractice("Mario", "Rossi", 1);
      office.addPractice("Anna", "Bianchi", 2);
      ASSERT_TRUE(office.app().backups.snapshotBackup().verified());
    }
    c.setup(office);
    // Taken after the setup, which changes the backup itself, so that only the restore's effects
    // are compared.
    auto before = folderContents(office.backup());
    fs::path target = office.root() / "Ripristino-test";
    auto direct = restoreLocalSnapshot(platform::systemFileSystem(), office.backup(), target);
    ASSERT_FALSE(direct);
    if (c.detail != nullptr) {
      EXPECT_EQ(direct.error().message(), c.detail);
    }
    EXPECT_FALSE(fs::exists(target));
    auto viaRequest = office.app().backups.restoreLocalBackup();
    ASSERT_FALSE(viaRequest);
    EXPECT_EQ(viaRequest.error().message(), "Ripristino non riuscito: copia di produzione invariata");
    EXPECT_TRUE(restoreFolders(office.root()).empty());
    EXPECT_EQ(folderContents(office.backup()), before);
  }
}

// The documents are restored on several threads: a file operation that fails anywhere in
// the restore (a document's read, creation, write or flush, or the archive's) gives the
// operator's answer, and leaves no restore folder and no file of one.
TEST(Restore, AFailureMidRestoreLeavesNothingHalfDone) {
  // Declared before the office so that it is destroyed after it: the services write through this
  // object.
  FaultyFileSystem faulty;
  Office office(faulty);
  for (int i = 0; i < 24; ++i) office.addPractice(cat("Nome", i), "Rossi", i);
  ASSERT_TRUE(office.app().backups.snapshotBackup().verified());
  const auto backupBefore = folderContents(office.backup());

  // A restore without faults, to count its operations.
  faulty.failAt(0);
  auto whole = office.app().backups.restoreLocalBackup();
  ASSERT_TRUE(whole) << whole.error().message();
  const int operations = faulty.count();
  // The 24 practices have 48 documents, so this asks for more than two operations per document and
  // keeps the points chosen below well spread.
  ASSERT_GT(operations, 4 * 24);
  // 48 documents and archive.json, 49 files.
  EXPECT_EQ(folderContents(*whole).size(), 2u * 24 + 1);
  // Removed so that any restore folder found in the loop was left by a failed restore.
  fs::remove_all(*whole);

  // Covers the first operations, the middle and the very last ones. With several threads, the
  // document that operation k belongs to can differ between runs, so the checks don't depend on
  // which one fails.
  for (int k : {1, 2, operations / 4, operations / 2, operations / 2 + 1, operations - 3, operations - 1, operations}) {
    SCOPED_TRACE(cat("operation ", k, " of ", operations));
    faulty.failAt(k);
    auto r = office.app().backups.restoreLocalBackup();
    // Shows that the fault was reached, so the failure below is not due to something else.
    EXPECT_TRUE(faulty.failed());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Ripristino non riuscito: copia di produzione invariata");
    EXPECT_TRUE(restoreFolders(office.root()).empty());
    EXPECT_EQ(folderContents(office.backup()), backupBefore);
  }
  faulty.failAt(0);
}

// The snapshot is good, so the existing folder is the reason for the refusal. Cleaning up after a
// failure must not remove a folder the restore did not create.
TEST(Restore, ExistingTargetIsRefusedAndKept) {
  Office office;
  ASSERT_TRUE(office.app().backups.snapshotBackup().verified());
  fs::path target = office.root() / "Ripristino-x";
  fs::create_directory(target);
  writeFile(target / "keep", "mine");
  EXPECT_FALSE(restoreLocalSnapshot(platform::systemFileSystem(), office.backup(), target));
  EXPECT_EQ(readFile(target / "keep"), "mine");
}

}  // namespace
}  // namespace ov::test

// Backup runs on real folders: what a complete run stores, and every fault that must end
// a run with its reason code while the previous backup stays as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "practice/atomic.h"
#include "backup/snapshot.h"
#include "common/json.h"
#include "tests/backup/backup_support.h"

namespace fs = std::filesystem;

namespace ov::test {
namespace {

// Adding the bool from starts_with counts one per match. The iterator does not descend, so files
// under objects are not counted, and other top-level names such as latest.txt add 0. The folder
// must exist, or the iterator throws.
int manifestCount(const fs::path& b) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(b)) n += e.path().filename().string().starts_with("snapshot-");
  return n;
}

TEST(BackupRun, EmptyOfficeWritesAnEmptyManifest) {
  Office office;
  auto r = office.app().backups.snapshotBackup();
  // The error is tested before it is dereferenced, so a failed run without an error object still
  // prints its reason.
  ASSERT_TRUE(r.verified()) << r.status.Reason << " " << (r.error ? r.error->message() : "");
  EXPECT_EQ(r.status.Checked, 0);
  EXPECT_TRUE(parseRFC3339(r.status.SavedAt).has_value());
  std::string name = office.latest();
  ASSERT_EQ(name.size(), 78u);
  std::string text = readFile(office.backup() / name);
  // An exact text match fixes key order and the absence of whitespace, not just the values. The
  // path goes in unescaped, so the documents folder must have a path that JSON writes unchanged.
  EXPECT_EQ(text, cat(R"({"schema":1,"export_directory":")", pathText(office.docs()), R"(","jobs":[],"objects":{}})"));
  // The manifest name can be recomputed from the manifest text alone. Unchanged content therefore
  // leads to the same file name, which the repeat run in the next test relies on.
  EXPECT_EQ(manifestFileName(text), name);
  // The objects folder has to exist even when there was no document to put in it.
  EXPECT_TRUE(fs::is_directory(office.backup() / "objects"));
}

TEST(BackupRun, StoresEveryDocumentOnceAndRepeatsWithoutNewFiles) {
  Office office;
  Job a = office.addPractice("Mario", "Rossi", 1);
  Job b = office.addPractice("Anna", "Bianchi", 2);
  // A photo saved twice under two names, and a document without a practice.
  fs::copy_file(office.docs() / a.PhotoFilename, office.docs() / "FOTO COPIA.jpg");
  // This file belongs to no practice, yet it must be stored and counted like the others.
  writeFile(office.docs() / "FIRMA SOLA.jpg", documentJPEG(kSignatureKind, 9));
  writeFile(office.docs() / "note.txt", "not a document");

  auto r = office.app().backups.snapshotBackup();
  ASSERT_TRUE(r.verified()) << r.status.Reason << " " << (r.error ? r.error->message() : "");
  // Two practices with a photo and a signature each give 4, the copied photo and the lone
  // signature bring it to 6, and note.txt is left out.
  EXPECT_EQ(r.status.Checked, 6);
  std::string first = office.latest();
  auto m = parseLocalSnapshot(readFile(office.backup() / first));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Objects.size(), 6u);
  EXPECT_EQ(m->Objects.at("FOTO COPIA.jpg"), m->Objects.at(a.PhotoFilename));
  // Vector equality also checks order: the manifest lists the practices as they were added, a
  // before b.
  EXPECT_EQ(m->Jobs, (std::vector<Job>{a, b}));
  // Six names need only five object files, because the copied photo has the same bytes as the
  // original and so shares its digest. The default-constructed iterator is the end of the range.
  EXPECT_EQ(std::distance(fs::directory_iterator(office.backup() / "objects"), fs::directory_iterator()), 5);
  for (const auto& [name, digest] : m->Objects) {
    EXPECT_EQ(readFile(office.backup() / "objects" / (digest + ".jpg")), readFile(office.docs() / name));
  }
  // Taken before the second run and keyed by path relative to the backup folder. It serves twice:
  // for the whole-folder comparison below and for the first manifest's bytes after a practice is
  // added.
  auto objectsBefore = folderContents(office.backup());

  auto again = office.app().backups.snapshotBackup();
  ASSERT_TRUE(again.verified());
  EXPECT_EQ(office.latest(), first);
  EXPECT_EQ(manifestCount(office.backup()), 1);
  EXPECT_EQ(folderContents(office.backup()), objectsBefore);
  EXPECT_TRUE(backupFolderSound(office.backup()));

  // A new practice: a second manifest, the pointer moves, the old manifest stays.
  office.addPractice("Luca", "Verdi", 3);
  ASSERT_TRUE(office.app().backups.snapshotBackup().verified());
  EXPECT_NE(office.latest(), first);
  EXPECT_EQ(manifestCount(office.backup()), 2);
  EXPECT_EQ(readFile(office.backup() / first), objectsBefore.at(first));
}

// Each fault ends the run with its reason code; the pointer keeps naming the last
// complete manifest and nothing already stored changes.
TEST(BackupRun, FaultsEndIncompleteAndKeepThePreviousBackup) {
  struct Case {
    const char* label;
    std::function<void(Office&)> fault;
    const char* reason;
    const char* message;  // nullptr: any
    std::function<void(Office&)> afterCheck;
  };
  // Finds a stored object by going from the document name through the latest manifest to its
  // digest. It needs a complete backup whose manifest still parses, so a fault must call it before
  // damaging anything it reads.
  auto objectPath = [](Office& o, const std::string& docName) {
    auto m = parseLocalSnapshot(readFile(o.backup() / o.latest()));
    return o.backup() / "objects" / (m->Objects.at(docName) + ".jpg");
  };
  std::vector<Case> cases = {
      {"altered object",
       [&](Office& o) {
         auto p = objectPath(o, o.app().store.jobList()[0].PhotoFilename);
         std::string bytes = readFile(p);
         // XOR with a nonzero value always changes the byte while the length stays the same, so a
         // check of file size alone would miss this fault. The truncated case below covers the
         // change of length.
         bytes[bytes.size() / 2] ^= 0x55;
         writeFile(p, bytes);
       },
       "oggetto-backup", "Oggetto backup alterato", nullptr},
      {"truncated object",
       [&](Office& o) {
         auto p = objectPath(o, o.app().store.jobList()[0].SignatureFilename);
         writeFile(p, readFile(p).substr(0, 100));
       },
       "oggetto-backup", "Oggetto backup alterato", nullptr},
      {"altered manifest",
       [&](Office& o) { writeFile(o.backup() / o.latest(), readFile(o.backup() / o.latest()) + " "); },
       "manifesto", "Manifesto alterato", nullptr},
      {"document changed by hand",
       [&](Office& o) { writeFile(o.docs() / o.app().store.jobList()[0].PhotoFilename, documentJPEG(kPhotoKind, 77) + std::string(3, '\0')); },
       "riferimenti-archivio", "Documento registrato modificato: backup precedente conservato", nullptr},
      {"document removed",
       [&](Office& o) { fs::remove(o.docs() / o.app().store.jobList()[0].SignatureFilename); },
       "riferimenti-archivio", "Documento registrato mancante: backup precedente conservato", nullptr},
      {"names differing in case",
       [&](Office& o) { writeFile(o.docs() / "foto mario rossi.jpg", documentJPEG(kPhotoKind, 5)); },
       "oggetto-backup", "Nomi documenti ambigui", nullptr},
      {"picture of another size",
       [&](Office& o) { writeFile(o.docs() / "FOTO X.jpg", *encodeJPEGQuality(Image::rgb(300, 300), 80)); },
       "jpeg", "Dimensioni JPEG non valide", nullptr},
      {"folder in objects",
       [&](Office& o) { fs::create_directory(o.backup() / "objects" / "stray"); },
       "cartella-backup", "Oggetto backup non regolare", nullptr},
      {"link in objects",
       [&](Office& o) { fs::create_symlink("/etc/hostname", o.backup() / "objects" / "link.jpg"); },
       "cartella-backup", "Oggetto backup non regolare", nullptr},
      {"1 GiB bound",
       [&](Office& o) {
         // A sparse file takes the store to its bound; the next new document passes it.
         writeFile(o.backup() / "objects" / "filler", "");
         // Extends the empty file to 1,073,741,724 bytes, which leaves 100 bytes below the bound
         // even before the objects already stored are counted.
         fs::resize_file(o.backup() / "objects" / "filler", 1'073'741'824 - 100);
         // The practice supplies documents that are not in the store yet, so the run has something
         // new to add.
         o.addPractice("Nuovo", "Arrivo", 50);
       },
       "oggetto-backup", "Spazio backup locale esaurito (1 GiB)", nullptr},
      {"archive in recovery",
       [&](Office& o) { ArchiveStore::Transaction(o.app().store).setRecovery(true); },
       "archivio", "Archivio non disponibile", nullptr},
      {"documents folder missing",
       [&](Office& o) {
         // The temporary transaction ends with this statement, so the changed setting is in place
         // and the transaction is over before the run starts.
         ArchiveStore::Transaction(o.app().store).settings().ExportDir = pathText(o.dir() / "elsewhere");
       },
       "cartella-documenti", nullptr, nullptr},
      {"backup inside the documents folder",
       [&](Office& o) { ArchiveStore::Transaction(o.app().store).settings().ExportDir = pathText(o.root()); },
       "archivio", "Il backup non può essere dentro la cartella esportazioni", nullptr},
      {"unreachable destination",
       [&](Office& o) { ArchiveStore::Transaction(o.app().store).settings().BackupDir = pathText(o.dir() / "no-such-drive"); },
       "archivio", "Destinazione backup separata non raggiungibile", nullptr},
  };
  // Each case builds its own office, so one fault cannot leak into the next. A failed ASSERT
  // leaves the whole test, and the cases after it do not run.
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    Office office;
    office.addPractice("Mario", "Rossi", 1);
    office.addPractice("Anna", "Bianchi", 2);
    ASSERT_TRUE(office.app().backups.snapshotBackup().verified());
    // Read before the fault, because this is the name the pointer must still hold after the failed
    // run.
    std::string latest = office.latest();
    c.fault(office);
    // Taken after the fault, so the damage is part of the baseline. An object cut to 100 bytes,
    // for example, must still have those 100 bytes afterwards: the run may report it but not
    // rewrite it.
    auto stored = folderContents(office.backup());
    auto r = office.app().backups.snapshotBackup();
    EXPECT_EQ(r.status.State, "incomplete");
    EXPECT_EQ(r.status.Reason, c.reason);
    EXPECT_TRUE(r.status.SavedAt.empty());
    ASSERT_TRUE(r.error.has_value());
    if (c.message != nullptr) {
      EXPECT_EQ(r.error->message(), c.message);
    }
    EXPECT_EQ(office.latest(), latest);
    // Nothing stored changed; only new, valid objects may have been added.
    auto now = folderContents(office.backup());
    for (const auto& [name, bytes] : stored) {
      ASSERT_TRUE(now.contains(name)) << name;
      EXPECT_EQ(now.at(name), bytes) << name;
    }
    // A file that was not there before must sit under objects and be named by the digest of its
    // own bytes. A new manifest or a leftover temporary file would fail here, while objects copied
    // before the run stopped are accepted.
    for (const auto& [name, bytes] : now) {
      if (!stored.contains(name)) {
        EXPECT_EQ(name, (fs::path("objects") / (objectDigest(bytes) + ".jpg")).string());
      }
    }
  }
}

TEST(BackupRun, PracticeCreatedDuringTheCopyStopsPublishingUntilTheNextRun) {
  Office office;
  office.addPractice("Mario", "Rossi", 1);
  ASSERT_TRUE(office.app().backups.snapshotBackup().verified());
  std::string latest = office.latest();
  int calls = 0;
  setBackupCopyHook([&] {
    // The counter lets only the first call add the practice, however often the hook is called
    // during the run.
    if (calls++ == 0) office.addPractice("Durante", "Copia", 2);
  });
  auto r = office.app().backups.snapshotBackup();
  // The hook captures locals by reference and stays set until replaced, so it is cleared before
  // the next run and before those locals go away.
  setBackupCopyHook(nullptr);
  EXPECT_EQ(r.status.Reason, "archivio-modificato");
  EXPECT_EQ(r.error->message(), "Archivio cambiato durante il backup: prossimo tentativo");
  EXPECT_EQ(office.latest(), latest);

  auto next = office.app().backups.snapshotBackup();
  ASSERT_TRUE(next.verified());
  // Two practices with two documents each. The one added during the copy is now included, both
  // here and in the manifest's job list.
  EXPECT_EQ(next.status.Checked, 4);
  EXPECT_EQ(parseLocalSnapshot(readFile(office.backup() / office.latest()))->Jobs.size(), 2u);
}

TEST(BackupRun, SettingsChangedDuringTheCopyStopPublishing) {
  Office office;
  office.addPractice("Mario", "Rossi", 1);
  TempDir other;
  // No counter is needed here, since setting the same folder again changes nothing. The
  // transaction lives only inside the hook and has ended when the copy resumes.
  setBackupCopyHook([&] {
    ArchiveStore::Transaction held(office.app().store);
    held.settings().ExportDir = pathText(other.path());
  });
  auto r = office.app().backups.snapshotBackup();
  setBackupCopyHook(nullptr);
  EXPECT_EQ(r.status.Reason, "archivio-modificato");
  // No run had completed before this one, so there is no earlier name to keep and the pointer must
  // still be empty.
  EXPECT_EQ(office.latest(), "");
}

TEST(BackupRun, SeparateDestinationHoldsOneFolderPerWorkstation) {
  Office office;
  TempDir dest;
  office.addPractice("Mario", "Rossi", 1);
  ArchiveStore::Transaction(office.app().store).settings().BackupDir = pathText(dest.path());
  ArchiveStore::Transaction(office.app().store).settings().ID = "PC-ufficio1";
  ASSERT_TRUE(office.app().backups.snapshotBackup().verified());
  // The folder name ends with the ID from the settings, so workstations with different IDs can
  // share one destination without mixing their files.
  fs::path b = dest.path() / "Orvanta-Backup-PC-ufficio1";
  EXPECT_TRUE(fs::is_regular_file(b / "latest.txt"));
  EXPECT_TRUE(backupFolderSound(b));
  // With a separate destination set, the default backup folder must not even be created.
  EXPECT_FALSE(fs::exists(office.backup()));
}

TEST(BackupRun, LeftoversOfAnInterruptedWriteAreRemoved) {
  Office office;
  office.addPractice("Mario", "Rossi", 1);
  ASSERT_TRUE(office.app().backups.snapshotBackup().verified());
  // One leftover goes among the objects and one beside the manifests, since both places have to be
  // cleaned. No document changed, so the cleanup must happen even when the run has nothing new to
  // store.
  writeFile(office.backup() / "objects" / ".orvanta-123.tmp", "half");
  writeFile(office.backup() / ".orvanta-456.tmp", "half");
  ASSERT_TRUE(office.app().backups.snapshotBackup().verified());
  EXPECT_TRUE(backupFolderSound(office.backup()));
}

TEST(BackupStatus, JSONForms) {
  auto text = [](const localBackupStatus& s) {
    JsonWriter w;
    writeBackupStatus(w, s);
    return w.take();
  };
  // A default status is pending. The count is written even when it is 0, while the empty time and
  // reason are left out.
  EXPECT_EQ(text({}), R"({"state":"pending","checked":0})");
  EXPECT_EQ(text({"verified", 4, "2026-05-04T10:00:00Z", ""}),
            R"({"state":"verified","checked":4,"saved_at":"2026-05-04T10:00:00Z"})");
  // The initialisers are positional: state, count, saved time, reason. Here the empty time drops
  // saved_at, just as the empty reason dropped its key in the verified form.
  EXPECT_EQ(text({"incomplete", 1, "", "jpeg"}), R"({"state":"incomplete","checked":1,"reason":"jpeg"})");
}

}  // namespace
}  // namespace ov::test

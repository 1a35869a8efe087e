// The archive-integrity counts of the diagnostics reply, on real documents.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "backup/backup_types.h"
#include "tests/backup/backup_support.h"
#include "tests/support/hostile_files.h"

namespace fs = std::filesystem;

namespace ov::test {
namespace {

// Builds a small office per test, damages its documents folder or its records, and compares the
// counts that inspectArchive returns. Files are changed directly on disk, while records go through
// an ArchiveStore::Transaction that ends before the inspection starts. A practice contributes two
// documents, its photo and its signature, so the expected totals come in pairs. The reply's JSON
// form is checked here too.
TEST(InspectArchive, EmptyArchive) {
  Office office;
  EXPECT_EQ(office.app().backups.inspectArchive(), archiveIntegrity{});
  JsonWriter w;
  writeArchiveIntegrity(w, archiveIntegrity{});
  EXPECT_EQ(w.text(),
            R"({"jobs":0,"checked":0,"valid":0,"missing":0,"invalid":0,"duplicated":0,"truncated":false,"unavailable":false,"unreferenced":0})");
}

// Five records give ten documents: 5 valid + 1 missing + 3 invalid + 1 duplicated.
TEST(InspectArchive, CountsEachKindOfFault) {
  Office office;
  Services& app = office.app();
  Job ok = office.addPractice("Mario", "Rossi", 1);
  Job missing = office.addPractice("Anna", "Bianchi", 2);
  fs::remove(office.docs() / missing.SignatureFilename);
  Job big = office.addPractice("Luca", "Verdi", 3);
  // One byte above the 20,000-byte limit for signatures.
  writeFile(office.docs() / big.SignatureFilename, std::string(20001, 'x'));
  Job resized = office.addPractice("Sara", "Neri", 4);
  std::string wrong = *encodeJPEGQuality(Image::rgb(200, 47), 80);
  writeFile(office.docs() / resized.SignatureFilename, wrong);
  {
    ArchiveStore::Transaction held(app.store);
    // The last record is still the resized one, so this must come before dup is appended. With the
    // recorded size equal to the file's, the pixel size is what remains wrong.
    held.jobs().back().SignatureBytes = static_cast<std::int64_t>(wrong.size());
    Job dup = ok;  // names the same photo in another letter case, and a bad signature name
    dup.ID = idNew();
    // Names are compared without regard to case, so this counts as duplicated, not missing, even
    // where the disk has no file under this spelling.
    dup.PhotoFilename = "foto mario rossi.JPG";
    dup.SignatureFilename = "../FIRMA X.jpg";
    held.jobs().push_back(dup);
  }
  auto r = app.backups.inspectArchive();
  EXPECT_EQ(r.Jobs, 5);
  EXPECT_EQ(r.Checked, 10);
  EXPECT_EQ(r.Valid, 5);      // ok ×2, missing's photo, big's photo, resized's photo
  EXPECT_EQ(r.Missing, 1);
  EXPECT_EQ(r.Invalid, 3);    // 20,001 bytes, 200 × 47, bad name
  EXPECT_EQ(r.Duplicated, 1);
  EXPECT_FALSE(r.Truncated);
  EXPECT_FALSE(r.Unavailable);
  EXPECT_EQ(r.Checked, r.Valid + r.Missing + r.Invalid + r.Duplicated);
}

// Looks at one level only; the set makes two listings comparable whatever order the disk returns
// them in.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

TEST(InspectArchive, EntriesThatAreNotPlainDocumentsAreInvalidAndNeverWaitedOn) {
  Office office;
  Services& app = office.app();
  Job base = office.addPractice("Mario", "Rossi", 1);
  auto entries = makeHostileEntries(office.docs(), office.dir() / "elsewhere", "FOTO", 1 << 20);
  {
    ArchiveStore::Transaction held(app.store);
    for (const auto& e : entries) {
      Job j = base;
      j.ID = idNew();
      j.PhotoFilename = e.name;
      // Drops the five characters of "FOTO " and puts the rest behind another prefix, so a name
      // must have at least five. No such file is written, so each entry adds one missing signature
      // beside its invalid photo.
      j.SignatureFilename = "FIRMA ASSENTE " + e.name.substr(5);
      // The size copied from base describes Mario's photo, not this entry.
      j.PhotoBytes = 0;
      held.jobs().push_back(j);
    }
  }
  auto r = app.backups.inspectArchive();
  EXPECT_EQ(r.Valid, 2);
  EXPECT_EQ(r.Invalid, 5);
  EXPECT_EQ(r.Missing, 5);
}

TEST(InspectArchive, ReportsDocumentsNoPracticeNamesAndDeletesNothing) {
  Office office;
  Services& app = office.app();
  office.addPractice("Mario", "Rossi", 1);
  Job lost = writePracticeDocuments(office.docs(), "Anna", "Bianchi", 2);  // record never saved
  writeFile(office.docs() / "FOTO LUCA VERDI.jpg", documentJPEG(kPhotoKind, 3));  // a lone document
  writeFile(office.docs() / "note.txt", "not a document");
  {
    ArchiveStore::Transaction held(app.store);
    Job upper = held.jobs()[0];  // the same names in other letter case are referenced
    upper.ID = idNew();
    upper.PhotoFilename = "foto mario rossi.JPG";
    held.jobs().push_back(upper);
  }
  auto before = namesIn(office.docs());
  auto r = app.backups.inspectArchive();
  // Anna's two documents and Luca's photo. The text file is not counted, and Mario's pair is named
  // by records.
  EXPECT_EQ(r.Unreferenced, 3);
  EXPECT_EQ(namesIn(office.docs()), before);
  JsonWriter w;
  writeArchiveIntegrity(w, r);
  // The closing brace in the pattern also fixes unreferenced as the last key.
  EXPECT_NE(w.text().find("\"unreferenced\":3}"), std::string::npos) << w.text();
  (void)lost;
}

TEST(InspectArchive, OnlyTheNewestFiveHundredAreExamined) {
  Office office;
  Services& app = office.app();
  // Encoded once for speed of the loop; the same bytes under different names are still valid, not
  // duplicated.
  std::string photo = documentJPEG(kPhotoKind, 1), sig = documentJPEG(kSignatureKind, 1);
  for (int i = 0; i < 501; ++i) {
    Job j;
    j.ID = idNew();
    auto names = safeFilename("N" + std::to_string(i), "S", 1);
    j.PhotoFilename = names.photo;
    j.SignatureFilename = names.signature;
    // If the wrong end of the list were dropped, Checked would still be 1000 but Valid only 998.
    if (i > 0) {  // the oldest practice has no files: it must not be examined
      writeFile(office.docs() / names.photo, photo);
      writeFile(office.docs() / names.signature, sig);
    }
    ArchiveStore::Transaction(app.store).jobs().push_back(j);
  }
  auto r = app.backups.inspectArchive();
  EXPECT_EQ(r.Jobs, 501);
  EXPECT_TRUE(r.Truncated);
  EXPECT_EQ(r.Checked, 1000);
  EXPECT_EQ(r.Valid, 1000);
}

TEST(InspectArchive, UnreadableFolderIsUnavailable) {
  Office office;
  office.addPractice("Mario", "Rossi", 1);
  // This folder is never created. The documents must then be reported as unavailable with nothing
  // checked, not as two missing files.
  ArchiveStore::Transaction(office.app().store).settings().ExportDir = pathText(office.dir() / "share-offline");
  auto r = office.app().backups.inspectArchive();
  EXPECT_EQ(r.Jobs, 1);
  EXPECT_TRUE(r.Unavailable);
  EXPECT_EQ(r.Checked, 0);
  // A path that exists but is a plain file must give the same answer as an absent folder.
  writeFile(office.dir() / "a-file", "x");
  ArchiveStore::Transaction(office.app().store).settings().ExportDir = pathText(office.dir() / "a-file");
  EXPECT_TRUE(office.app().backups.inspectArchive().Unavailable);
}

}  // namespace
}  // namespace ov::test

// Digests, path overlap, the document check of a snapshot, manifests and the backup
// folder's location.
#include <gtest/gtest.h>

#include <filesystem>

#include "backup/snapshot.h"
#include "tests/backup/backup_support.h"

namespace fs = std::filesystem;

namespace ov::test {
namespace {

// Checks the building blocks of a snapshot one by one, mostly through tables of inputs with the
// expected answer or error text. Digests name objects and manifests, snapshotJPEG decides which
// documents may enter, and manifestText and parseLocalSnapshot must undo each other exactly. The
// last test needs a whole office, because the backup's location is judged against its data and
// documents folders.
TEST(ObjectDigest, IsLowerCaseSHA256) {
  EXPECT_EQ(objectDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(objectDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // "snapshot-" has 9 characters, the digest 64 and ".json" 5, which makes 78.
  EXPECT_EQ(manifestFileName("abc").size(), 78u);
}

// Paths are compared by whole components after "." and ".." are resolved. "/data/docs2" begins
// with the text "/data/docs" but is not inside it, and "..x" is an ordinary name, not a step
// upwards. "/data/docs/./x/../backup" becomes "/data/docs/backup" and does overlap.
TEST(PathsOverlap, SameFolderOrOneInsideTheOther) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  } cases[] = {
      {"/data/docs", "/data/docs", true},
      {"/data/docs", "/data/docs/", true},
      {"/data/docs", "/data/docs/backup", true},
      {"/data/docs/backup", "/data/docs", true},
      {"/data/docs/./x/../backup", "/data/docs", true},
      {"/data/docs", "/data/docs2", false},
      {"/data/docs", "/data/..docs", false},
      {"/data/docs/..x", "/data/docs", true},
      {"/data/a", "/data/b", false},
      {"/", "/anything", true},
      {"relative", "/absolute", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathsOverlap(c.a, c.b), c.overlap) << c.a << " | " << c.b;
  }
}

TEST(SnapshotJPEG, AcceptsSoundDocumentsAndReturnsTheirBytes) {
  TempDir dir;
  std::string photo = documentJPEG(kPhotoKind, 1), sig = documentJPEG(kSignatureKind, 1);
  writeFile(dir / "FOTO MARIO ROSSI.jpg", photo);
  // Prefix and extension are accepted in any letter case, and so is a number in brackets.
  writeFile(dir / "firma Mario Rossi (2).JPG", sig);
  auto p = snapshotJPEG(dir.path(), "FOTO MARIO ROSSI.jpg");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, photo);
  auto s = snapshotJPEG(dir.path(), "firma Mario Rossi (2).JPG");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, sig);
}

TEST(SnapshotJPEG, RefusesEveryUnsoundDocument) {
  TempDir dir;
  std::string photo = documentJPEG(kPhotoKind, 2), sig = documentJPEG(kSignatureKind, 2);
  Image square = Image::rgb(300, 300);
  // A well-formed JPEG, refused for its pixel size alone.
  writeFile(dir / "FOTO SQUARE.jpg", *encodeJPEGQuality(square, 80));
  writeFile(dir / "FIRMA AS PHOTO.jpg", photo);  // photo pixel size under a signature name
  writeFile(dir / "FOTO EMPTY.jpg", "");
  // Zeros after a sound photo bring it to 35,001 bytes, one over the limit, so its length is what
  // gets it refused.
  writeFile(dir / "FOTO BIG.jpg", photo + std::string(35001 - photo.size(), '\0'));
  writeFile(dir / "FIRMA BIG.jpg", std::string(20001, 'x'));
  writeFile(dir / "FOTO CUT.jpg", photo.substr(0, photo.size() / 2));
  // Within the byte limit but not a JPEG at all; it fails when the dimensions are read, hence a
  // different message from the empty file.
  writeFile(dir / "FOTO NOISE.jpg", std::string(5000, 'x'));
  fs::create_directory(dir / "FOTO FOLDER.jpg");
  writeFile(dir / "real.jpg", sig);
  // The link leads to a sound signature, so it is refused for being a link and not for its
  // content.
  fs::create_symlink(dir / "real.jpg", dir / "FIRMA LINK.jpg");
  // The macro must be a string literal, since it is joined to the file name by adjacency. The
  // extra case runs only where the fixture exists.
  if (fs::exists(ORVANTA_FIXTURES "/truncated.jpg")) fs::copy_file(ORVANTA_FIXTURES "/truncated.jpg", dir / "FOTO FIXTURE.jpg");

  struct Case {
    const char* name;
    const char* message;  // nullptr: any error
  } cases[] = {
      {"photo.jpg", "Nome JPEG non valido"},
      {"FOTO a/b.jpg", "Nome JPEG non valido"},
      {"FOTO SQUARE.jpg", "Dimensioni JPEG non valide"},
      {"FIRMA AS PHOTO.jpg", "File JPEG non valido"},  // 20,000-byte limit of signatures
      {"FOTO EMPTY.jpg", "File JPEG non valido"},
      {"FOTO BIG.jpg", "File JPEG non valido"},
      {"FIRMA BIG.jpg", "File JPEG non valido"},
      {"FOTO FOLDER.jpg", "File JPEG non valido"},
      {"FIRMA LINK.jpg", "File JPEG non valido"},
      {"FOTO NOISE.jpg", "Dimensioni JPEG non valide"},
      {"FOTO CUT.jpg", nullptr},
  };
  for (const auto& c : cases) {
    auto r = snapshotJPEG(dir.path(), c.name);
    ASSERT_FALSE(r) << c.name;
    if (c.message != nullptr) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
  if (fs::exists(dir / "FOTO FIXTURE.jpg")) {
    EXPECT_FALSE(snapshotJPEG(dir.path(), "FOTO FIXTURE.jpg"));
  }
  // The name is well formed, so the search reaches the disk. Absence has its own error code, which
  // lets a caller tell a vanished document from an unsound one.
  auto missing = snapshotJPEG(dir.path(), "FOTO NOBODY.jpg");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(errFileNotFound)) << missing.error().message();
}

TEST(Manifest, CompactSortedAndReadBack) {
  localSnapshot m;
  m.Directory = "/x/<docs>";
  // Angle brackets are written as escapes, and empty tables as [] and {}, never null. The exact
  // text matters because the manifest's file name is its digest.
  EXPECT_EQ(manifestText(m), R"({"schema":1,"export_directory":"/x/\u003cdocs\u003e","jobs":[],"objects":{}})");
  Job j;
  j.ID = "00112233445566aa";
  j.PhotoFilename = "FOTO A.jpg";
  j.SignatureFilename = "FIRMA A.jpg";
  j.PhotoBytes = 10;
  m.Jobs.push_back(j);
  // Inserted out of order on purpose: the text must list names in byte order, capital B before
  // small b. The values are not digests, which shows that parsing leaves their form unchecked; the
  // restore refuses bad ones.
  m.Objects["FOTO b.jpg"] = "2";
  m.Objects["FOTO B.jpg"] = "1";
  m.Objects["FIRMA A.jpg"] = "0";
  std::string text = manifestText(m);
  EXPECT_NE(text.find(R"("objects":{"FIRMA A.jpg":"0","FOTO B.jpg":"1","FOTO b.jpg":"2"}})"), std::string::npos)
      << text;
  auto back = parseLocalSnapshot(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Version, 1);
  EXPECT_EQ(back->Jobs, m.Jobs);
  EXPECT_EQ(back->Objects, m.Objects);
  // Writing what was read must give the same bytes, or the digest in the file name would no longer
  // match.
  EXPECT_EQ(manifestText(*back), text);

  // The objects table is required and must map names to strings: absent, null, a list or a number
  // as value are all refused.
  for (const char* bad : {"[]", "{\"schema\":1}", "{\"schema\":1,\"objects\":null}", "{\"schema\":1,\"objects\":[]}",
                          "{\"schema\":1,\"objects\":{\"a\":1}}", "nope"}) {
    EXPECT_FALSE(parseLocalSnapshot(bad)) << bad;
  }
  // Another schema number is parsed and passed on. Refusing it is left to the reader of the
  // result, as the restore does with "Backup non valido".
  auto two = parseLocalSnapshot(R"({"schema":2,"objects":{}})");
  ASSERT_TRUE(two);
  EXPECT_NE(two->Version, 1);
}

TEST(DocumentBackupPath, DefaultDestinationAndItsRefusals) {
  Office office;
  Services& app = office.app();
  // One transaction stays open for the whole test: the settings are changed through it, and
  // documentBackupPath takes it as an argument.
  ArchiveStore::Transaction held(app.store);
  // With no separate destination set, the backup lies inside the data folder.
  EXPECT_EQ(*app.backups.documentBackupPath(held), app.store.root / "BackupDocumenti");

  TempDir dest;
  held.settings().ID = "abcDEF-_123";
  held.settings().BackupDir = pathText(dest.path());
  EXPECT_EQ(*app.backups.documentBackupPath(held), dest.path() / "Orvanta-Backup-abcDEF-_123");

  // The first rows pair a bad folder with the harmless identifier "x", the later ones a good
  // folder with a bad identifier. The identifier becomes part of a folder name, so empty text,
  // dots alone, separators, a colon and a null byte are refused. The last one needs its explicit
  // length of 3, or the string would end at "a".
  struct Case {
    std::string dir;
    std::string id;
    std::string message;
  } cases[] = {
      {pathText(dest / "missing"), "x", "Destinazione backup separata non raggiungibile"},
      {pathText(office.docs() / "FOTO A.jpg"), "x", "Destinazione backup separata non raggiungibile"},
      {pathText(office.docs()), "x", "Destinazione backup sovrapposta ai dati originali"},
      {pathText(office.dir().path()), "x", "Destinazione backup sovrapposta ai dati originali"},  // holds both
      {pathText(app.store.root), "x", "Destinazione backup sovrapposta ai dati originali"},
      {pathText(dest.path()), "", "Identificativo postazione non valido"},
      {pathText(dest.path()), ".", "Identificativo postazione non valido"},
      {pathText(dest.path()), "..", "Identificativo postazione non valido"},
      {pathText(dest.path()), "a/b", "Identificativo postazione non valido"},
      {pathText(dest.path()), "a\\b", "Identificativo postazione non valido"},
      {pathText(dest.path()), "c:", "Identificativo postazione non valido"},
      {pathText(dest.path()), std::string("a\0b", 3), "Identificativo postazione non valido"},
  };
  fs::create_directories(office.docs() / "inner");
  // Must exist before the loop: this destination is to be refused for being a file, not for being
  // absent like "missing".
  writeFile(office.docs() / "FOTO A.jpg", "x");
  for (const auto& c : cases) {
    held.settings().BackupDir = c.dir;
    held.settings().ID = c.id;
    auto r = app.backups.documentBackupPath(held);
    ASSERT_FALSE(r) << c.dir << " " << c.id;
    EXPECT_EQ(r.error().message(), c.message) << c.dir << " " << c.id;
  }
  // Inside the documents folder, even when written relative to a folder above it.
  held.settings().ID = "x";
  held.settings().BackupDir = pathText(office.docs() / "inner");
  EXPECT_EQ(app.backups.documentBackupPath(held).error().message(), "Destinazione backup sovrapposta ai dati originali");
}

}  // namespace
}  // namespace ov::test

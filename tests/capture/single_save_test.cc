// Lone documents saved under receipts, on real folders: repeats, reservations, refusals,
// a file that appears in the way, and a process killed between receipt and document.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/support/services.h"
#include "practice/atomic.h"
#include "archive/shared_archive.h"
#include "backup/snapshot.h"
#include "practice/naming.h"
#include "capture/single_save.h"
#include "platform/platform.h"
#include "tests/capture/jpeg_support.h"

namespace fs = std::filesystem;

namespace ov::test {
namespace {

// Thirty-two lower-case hexadecimal digits, so the identifier already has the form of the
// receipt's file name and the tests can build that path as kID plus ".json".
constexpr const char* kID = "0123456789abcdef0123456789abcdef";
// The same count of 32 digits with four dashes, 36 characters in all. This spelling is accepted
// too, as the tests that save a second document under it show.
constexpr const char* kOtherID = "fedcba98-7654-3210-fedc-ba9876543210";

// A finished photo of the program's own encoder; `variant` changes the pixels.
std::string photoBytes(int variant = 0) {
  Image img = smoothImage(kPhotoWidth, kPhotoHeight);
  // Each step flips the top bit of one channel in one more pixel, so variant 3 touches (10,10),
  // (11,10) and (12,10). A jump of 128 is large enough to outlast lossy coding, which gives a
  // sound photo of the right size but with other bytes.
  for (int i = 0; i < variant; ++i) img.at(10 + i, 10)[0] ^= 0x80;
  auto enc = encodeJPEG(img, kPhotoWidth, kPhotoHeight, kPhotoMaxBytes);
  return enc ? *enc : std::string();
}

// The signature counterpart of photoBytes. It is a sound JPEG but has the signature's dimensions,
// so one test also uses it as a photo of the wrong size.
std::string signatureBytes() {
  Image img = smoothImage(kSignatureWidth, kSignatureHeight);
  auto enc = encodeJPEG(img, kSignatureWidth, kSignatureHeight, kSignatureMaxBytes);
  return enc ? *enc : std::string();
}

// The names in a folder, sorted, without the archive's lock file and folder.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code a folder that cannot be opened gives an empty list instead of an
  // exception. An empty result therefore does not prove that the folder exists.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name != kArchiveLockName && name != kSharedArchiveFolder) out.push_back(name);
  }
  // Directory order is unspecified, and the tests compare the result with a literal vector.
  std::sort(out.begin(), out.end());
  return out;
}

// One running copy of the program on its own temporary folder, with data and documents apart. Two
// Desks in one test act as two PCs that share only what the test points them both at.
class Desk {
 public:
  // Without a root the data lives in the Desk's own temporary folder. With one, existing data is
  // opened again, but the documents folder is still set to the Desk's own, so a caller that needs
  // the old one must set ExportDir afterwards.
  explicit Desk(const fs::path& root = {}) {
    auto a = openServices(root.empty() ? dir_ / "data" : root);
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // start is thrown and ends the test.
    if (!a) throw std::runtime_error(a.error().message());
    app_ = std::move(*a);
    // The transaction is a temporary that ends with this statement, before docs() reads the
    // setting back on the next line.
    ArchiveStore::Transaction(app_->store).settings().ExportDir = (dir_ / "documenti").string();
    fs::create_directories(docs());
  }
  Services& app() { return *app_; }
  // Read from the settings at each call, so after a test changes ExportDir this names the new
  // folder, not the one made by the constructor.
  fs::path docs() const { return pathFrom(app_->store.settings().ExportDir); }
  // The place for receipts while the archive is local. With the shared archive on they go into the
  // shared folder instead, and this one is not created.
  fs::path receipts() const { return app_->store.root / "SingleReceipts"; }
  const TempDir& dir() const { return dir_; }

  // What the editor route does around the save: the store held, then the archive transaction.
  Result<std::string> save(std::string_view id, std::string_view kind, const std::string& bytes,
                           const std::string& name = "Mario", const std::string& surname = "Rossi") {
    ArchiveStore::Transaction held(app_->store);
    // Declared after the store transaction, so it is destroyed before it, and both are still open
    // while the save runs.
    auto tx = held.openArchive(true);
    if (!tx) return fail(tx.error());
    return app_->practices.saveSingleWithReceipt(held, id, name, surname, kind, bytes);
  }

 private:
  // Members are destroyed in reverse order, so the services shut down while their folder's owner
  // still exists. Keep this one declared first.
  TempDir dir_;
  std::unique_ptr<Services> app_;
};

// The hook is set through a free function and would outlive the test that set it, while its lambda
// captures that test's locals by reference. The destructor clears it on every way out, including
// the early return of a failed ASSERT.
struct HookReset {
  ~HookReset() { setSingleSaveHook({}); }
};

TEST(SingleSave, RepeatReturnsTheSameFileAndWritesNothing) {
  Desk d;
  std::string photo = photoBytes();
  auto first = d.save(kID, kPhotoKind, photo);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "FOTO MARIO ROSSI.jpg");
  // The bytes are stored exactly as handed in, without being encoded again.
  EXPECT_EQ(readFile(d.docs() / *first), photo);

  // The receipt, exactly: compact JSON keyed by the lower-case identifier.
  std::string receipt = readFile(d.receipts() / (std::string(kID) + ".json"));
  // The comparison fixes the order of the fields as well as their values. The names are kept as
  // typed, and only the file name is in capitals. The folder's path is pasted in unescaped, so it
  // must hold no character that JSON would escape.
  EXPECT_EQ(receipt, "{\"Name\":\"Mario\",\"Surname\":\"Rossi\",\"Kind\":\"FOTO\",\"Filename\":\"FOTO MARIO ROSSI.jpg\","
                     "\"Digest\":\"" + objectDigest(photo) + "\",\"Directory\":\"" + d.docs().string() + "\"}");

  // A rewrite with identical bytes would not show in the content, so the time of the first write
  // is kept and compared after both repeats.
  auto time = fs::last_write_time(d.docs() / *first);
  auto second = d.save(kID, kPhotoKind, photo);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, *first);
  // Identifiers are compared in lower case.
  std::string upper = kID;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto third = d.save(upper, kPhotoKind, photo);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(*third, *first);

  EXPECT_EQ(entries(d.docs()), std::vector<std::string>{"FOTO MARIO ROSSI.jpg"});
  EXPECT_EQ(entries(d.receipts()), std::vector<std::string>{std::string(kID) + ".json"});
  EXPECT_EQ(fs::last_write_time(d.docs() / *first), time);
  // A single save records no practice.
  EXPECT_TRUE(d.app().store.jobList().empty());
  // Not even an empty jobs file may be created by a single save.
  EXPECT_FALSE(fs::exists(d.app().store.jobsFile));
}

TEST(SingleSave, RefusalsOfAnIdentifierLeaveEverythingAsItWas) {
  Desk d;
  std::string photo = photoBytes();
  ASSERT_TRUE(d.save(kID, kPhotoKind, photo));
  std::string receipt = readFile(d.receipts() / (std::string(kID) + ".json"));

  struct Case {
    const char* what;
    std::string id, kind, bytes, name, surname;
    std::string message;
  };
  const std::string other = "Identificativo già associato a un altro documento o destinazione";
  // The first four cases reuse a valid identifier and change what it was saved with; the others
  // fail on the identifier itself. Those have 31 digits, 41 digits, 32 characters ending in "g",
  // and a path of 12 + 24 = 36 characters, which is as long as the dashed form and so cannot be
  // caught by length alone.
  const Case cases[] = {
      {"another photo", kID, "FOTO", photoBytes(3), "Mario", "Rossi", other},
      {"another name", kID, "FOTO", photo, "Maria", "Rossi", other},
      {"another surname", kID, "FOTO", photo, "Mario", "Bianchi", other},
      {"another kind", kID, "FIRMA", signatureBytes(), "Mario", "Rossi", other},
      {"too short", "0123456789abcdef0123456789abcde", "FOTO", photo, "Mario", "Rossi",
       "Identificativo documento non valido"},
      {"too long", "0123456789abcdef0123456789abcdef012345678", "FOTO", photo, "Mario", "Rossi",
       "Identificativo documento non valido"},
      {"not hexadecimal", "0123456789abcdef0123456789abcdeg", "FOTO", photo, "Mario", "Rossi",
       "Identificativo documento non valido"},
      {"a path", "../../../../0123456789abcdef01234567", "FOTO", photo, "Mario", "Rossi",
       "Identificativo documento non valido"},
  };
  // All cases run on the same Desk, so the checks after the loop cover any trace that a single
  // refusal might leave.
  for (const Case& c : cases) {
    auto r = d.save(c.id, c.kind, c.bytes, c.name, c.surname);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  EXPECT_EQ(entries(d.docs()), std::vector<std::string>{"FOTO MARIO ROSSI.jpg"});
  EXPECT_EQ(readFile(d.docs() / "FOTO MARIO ROSSI.jpg"), photo);
  EXPECT_EQ(entries(d.receipts()), std::vector<std::string>{std::string(kID) + ".json"});
  EXPECT_EQ(readFile(d.receipts() / (std::string(kID) + ".json")), receipt);

  // After the documents folder changes, the receipt belongs to the old destination.
  ArchiveStore::Transaction(d.app().store).settings().ExportDir = (d.dir() / "altrove").string();
  fs::create_directories(d.docs());
  auto moved = d.save(kID, kPhotoKind, photo);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), other);
  EXPECT_TRUE(entries(d.docs()).empty());
}

// A name counts as free only if no receipt holds it and no file on disk has it. The steps take
// away one of the two conditions at a time: first the file of a known receipt, then a file without
// a receipt.
TEST(SingleSave, AReceiptReservesItsNameAndARemovedFileIsWrittenAgain) {
  Desk d;
  std::string photo = photoBytes(), photo2 = photoBytes(5);
  ASSERT_TRUE(d.save(kID, kPhotoKind, photo));
  fs::remove(d.docs() / "FOTO MARIO ROSSI.jpg");

  // The plain name is reserved by the first receipt although its file is gone.
  auto second = d.save(kOtherID, kPhotoKind, photo2);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, "FOTO MARIO ROSSI (2).jpg");

  // A name taken by a file the program does not know of is skipped as well.
  writeFile(d.docs() / "FIRMA MARIO ROSSI.jpg", "not ours");
  auto sig = d.save("11111111111111111111111111111111", kSignatureKind, signatureBytes());
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_EQ(*sig, "FIRMA MARIO ROSSI (2).jpg");
  EXPECT_EQ(readFile(d.docs() / "FIRMA MARIO ROSSI.jpg"), "not ours");

  // The repeat of the first request writes its document again, under its own name.
  auto again = d.save(kID, kPhotoKind, photo);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, "FOTO MARIO ROSSI.jpg");
  EXPECT_EQ(readFile(d.docs() / "FOTO MARIO ROSSI.jpg"), photo);
  EXPECT_EQ(readFile(d.docs() / "FOTO MARIO ROSSI (2).jpg"), photo2);
}

// Here the request agrees with its receipt and only the file on disk is wrong. The message depends
// on whether that file is a sound photo of the right size with other content, or cannot be
// verified as a photo at all.
TEST(SingleSave, TheDocumentUnderTheReceiptsNameIsNeverReplaced) {
  struct Case {
    const char* what;
    std::string content;
    std::string message;
  };
  const Case cases[] = {
      {"another sound photo", photoBytes(7), "Documento già presente con contenuto diverso: nessuna sovrascrittura"},
      {"a broken file", "not a JPEG at all",
       "Documento presente ma non verificabile: controllare il file prima di riprovare"},
      {"a photo of the wrong size", signatureBytes(),
       "Documento presente ma non verificabile: controllare il file prima di riprovare"},
  };
  for (const Case& c : cases) {
    // A fresh Desk for each case, since the altered file would make the first save of the next
    // case fail.
    Desk d;
    std::string photo = photoBytes();
    ASSERT_TRUE(d.save(kID, kPhotoKind, photo));
    writeFile(d.docs() / "FOTO MARIO ROSSI.jpg", c.content);
    auto r = d.save(kID, kPhotoKind, photo);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    EXPECT_EQ(readFile(d.docs() / "FOTO MARIO ROSSI.jpg"), c.content) << c.what;
    // One entry means that neither a numbered copy nor a temporary file was left next to the
    // altered one.
    EXPECT_EQ(entries(d.docs()).size(), 1u) << c.what;
  }
}

TEST(SingleSave, AFileThatAppearsBeforeTheMoveStaysAsItWas) {
  Desk d;
  HookReset reset;
  const std::string intruder = photoBytes(9);
  // At this step the name has been chosen and the receipt written, so the intruder lands in the
  // gap between the check for a free name and the move. Only a move that refuses an existing
  // target can notice it.
  setSingleSaveHook([&](SingleSaveStep step, const fs::path& target) {
    if (step == SingleSaveStep::beforePublish) writeFile(target, intruder);
  });
  auto r = d.save(kID, kPhotoKind, photoBytes());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errFileExists)) << r.error().message();
  EXPECT_NE(r.error().message().find("FOTO MARIO ROSSI.jpg"), std::string::npos) << r.error().message();
  EXPECT_EQ(readFile(d.docs() / "FOTO MARIO ROSSI.jpg"), intruder);
  // No temporary document is left behind.
  EXPECT_EQ(entries(d.docs()), std::vector<std::string>{"FOTO MARIO ROSSI.jpg"});

  // The receipt stays; its repeat now meets the other file and refuses.
  setSingleSaveHook({});
  auto again = d.save(kID, kPhotoKind, photoBytes());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Documento già presente con contenuto diverso: nessuna sovrascrittura");
  EXPECT_EQ(readFile(d.docs() / "FOTO MARIO ROSSI.jpg"), intruder);
}

TEST(SingleSave, AWrittenFileThatDoesNotMatchItsReceiptIsReported) {
  Desk d;
  HookReset reset;
  // The temporary document is changed after it was written and before it is moved.
  setSingleSaveHook([&](SingleSaveStep step, const fs::path& target) {
    // The hook receives only the final path, so the temporary document is looked up by its prefix
    // in the same folder.
    if (step != SingleSaveStep::beforePublish) return;
    for (const auto& e : fs::directory_iterator(target.parent_path())) {
      // The replacement is itself a sound photo of the right size. Decoding it would not reveal
      // the change; it takes a comparison with the receipt.
      if (e.path().filename().string().starts_with(".orvanta-document-")) writeFile(e.path(), photoBytes(11));
    }
  });
  auto r = d.save(kID, kPhotoKind, photoBytes());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Documento scritto ma non verificato: riprovare con lo stesso identificativo");
  // The save reports failure, yet the file has already been moved and stays under its final name.
  // Only the name is checked here, not the content.
  EXPECT_EQ(entries(d.docs()), std::vector<std::string>{"FOTO MARIO ROSSI.jpg"});
}

// The names in other receipts have to be read before a new one is chosen. One receipt that cannot
// be read may reserve any name, so the save stops instead of skipping it.
TEST(SingleSave, UnsoundReceiptsInTheFolderStopTheChoiceOfAName) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& receipts)> make;
    std::string message;
  };
  const std::string unreadable = "Ricevuta documento non leggibile";
  const Case cases[] = {
      {"a folder", [](const fs::path& r) { fs::create_directories(r / "aaaa.json"); }, "Ricevuta documento non valida"},
      {"a link",
       [](const fs::path& r) {
         // The link's target holds "{}" and is named without ".json", so the link is the only
         // candidate receipt. It gets the same message as the folder, not the one for unreadable
         // content.
         writeFile(r / "target", "{}");
         fs::create_symlink(r / "target", r / "link.json");
       },
       "Ricevuta documento non valida"},
      {"not JSON", [](const fs::path& r) { writeFile(r / "x.json", "{"); }, unreadable},
      {"not an object", [](const fs::path& r) { writeFile(r / "x.json", "[]"); }, unreadable},
      {"a name of another kind",
       [](const fs::path& r) { writeFile(r / "x.json", R"({"Kind":"FIRMA","Filename":"FOTO A B.jpg"})"); }, unreadable},
      {"a path as name",
       [](const fs::path& r) { writeFile(r / "x.json", R"({"Kind":"FOTO","Filename":"FOTO ../A B.jpg"})"); }, unreadable},
      {"too large",
       [](const fs::path& r) {
         // Well-formed JSON whose file name fits its kind. What sets it apart is its length, more
         // than 4100 bytes.
         writeFile(r / "x.json", R"({"Kind":"FOTO","Filename":"FOTO A B.jpg","Name":")" + std::string(4100, 'a') + "\"}");
       },
       unreadable},
  };
  for (const Case& c : cases) {
    Desk d;
    // The folder is normally made by the first save, so the test has to create it before it can
    // plant anything inside.
    fs::create_directories(d.receipts());
    c.make(d.receipts());
    auto r = d.save(kID, kPhotoKind, photoBytes());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    // The refusal comes before the new receipt is written, so the identifier stays unused and can
    // be tried again once the folder is in order.
    EXPECT_FALSE(fs::exists(d.receipts() / (std::string(kID) + ".json"))) << c.what;
    EXPECT_TRUE(entries(d.docs()).empty()) << c.what;
  }

  // Entries that are not receipts are ignored; a sound receipt of another document
  // reserves its name.
  Desk d;
  fs::create_directories(d.receipts() / "sub");
  writeFile(d.receipts() / "notes.txt", "x");
  // Kind and Filename are enough for a reservation. The lower-case name still blocks "FOTO MARIO
  // ROSSI.jpg", so names are compared without regard to case, and "y.json" counts although "y" is
  // no identifier.
  writeFile(d.receipts() / "y.json", R"({"Kind":"FOTO","Filename":"foto mario rossi.jpg"})");
  auto r = d.save(kID, kPhotoKind, photoBytes());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "FOTO MARIO ROSSI (2).jpg");
}

TEST(SingleSave, AnOversizedReceiptOfTheSameIdentifierIsRefused) {
  Desk d;
  fs::create_directories(d.receipts());
  // The oversized file sits under the request's own identifier. It is then treated as belonging to
  // another document, unlike an oversized receipt of someone else, which is reported as
  // unreadable.
  writeFile(d.receipts() / (std::string(kID) + ".json"), std::string(5000, ' '));
  auto r = d.save(kID, kPhotoKind, photoBytes());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Identificativo già associato a un altro documento o destinazione");
}

TEST(SingleSave, WithTheSharedArchiveReceiptsLiveBesideIt) {
  Desk d;
  fs::path shared = d.docs() / std::string(kSharedArchiveFolder);
  fs::create_directories(shared);
  // The archive file is put in place before the setting is switched on, so the save finds a shared
  // archive it can open.
  ASSERT_TRUE(writeSharedArchive(platform::systemFileSystem(), shared / "archive.json", {}));
  ArchiveStore::Transaction(d.app().store).settings().SharedArchive = true;
  auto r = d.save(kID, kSignatureKind, signatureBytes());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "FIRMA MARIO ROSSI.jpg");
  EXPECT_FALSE(fs::exists(d.receipts()));
  auto receipt = parseReceipt(readFile(shared / "SingleReceipts" / (std::string(kID) + ".json")));
  ASSERT_TRUE(receipt);
  // A fixed word stands where a local receipt has the folder's path. The match therefore does not
  // depend on the path under which a PC reaches the folder.
  EXPECT_EQ(receipt->Directory, "shared");
  EXPECT_EQ(receipt->Kind, "FIRMA");

  // A second PC on the same folder sees the receipt.
  Desk other;
  ArchiveStore::Transaction(other.app().store).settings().ExportDir = d.app().store.settings().ExportDir;
  ArchiveStore::Transaction(other.app().store).settings().SharedArchive = true;
  auto repeat = other.save(kID, kSignatureKind, signatureBytes());
  ASSERT_TRUE(repeat) << repeat.error().message();
  EXPECT_EQ(*repeat, *r);
  auto next = other.save(kOtherID, kSignatureKind, signatureBytes());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(*next, "FIRMA MARIO ROSSI (2).jpg");
}

// A refused move leaves both files untouched, so removing the temporary source is the caller's
// job. After a successful move the source name is gone.
TEST(SingleSave, PublishNeverReplacesAnExistingFile) {
  TempDir t;
  writeFile(t / "a", "new");
  writeFile(t / "b", "old");
  auto r = publishDocumentNew(platform::systemFileSystem(), t / "a", t / "b");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errFileExists));
  EXPECT_EQ(readFile(t / "a"), "new");
  EXPECT_EQ(readFile(t / "b"), "old");
  ASSERT_TRUE(publishDocumentNew(platform::systemFileSystem(), t / "a", t / "c"));
  EXPECT_FALSE(fs::exists(t / "a"));
  EXPECT_EQ(readFile(t / "c"), "new");
}

TEST(SingleDocument, TakesTheFirstFreeNumber) {
  TempDir t;
  std::string photo = photoBytes();
  writeFile(t / "FOTO MARIO ROSSI.jpg", "taken");
  auto r = writeSingleDocument(platform::systemFileSystem(), t.path(), {}, "Mario", "Rossi", kPhotoKind, photo);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "FOTO MARIO ROSSI (2).jpg");
  EXPECT_EQ(readFile(t / *r), photo);
  // The permissions are compared exactly: 0640, read and write for the owner, read for the group,
  // nothing for others. The mask drops the bits outside 0777.
  EXPECT_EQ(fs::status(t / *r).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(readFile(t / "FOTO MARIO ROSSI.jpg"), "taken");
  auto again = writeSingleDocument(platform::systemFileSystem(), t.path(), {}, "Mario", "Rossi", kPhotoKind, photo);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "FOTO MARIO ROSSI (3).jpg");

  // The folder "manca" was not created, and the writer does not create it but fails. Only the
  // start of the message is compared, as the rest is not fixed by this test.
  auto missing = writeSingleDocument(platform::systemFileSystem(), t / "manca", {}, "Mario", "Rossi", kPhotoKind, photo);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Impossibile salvare sulla cartella: ")) << missing.error().message();
}

TEST(SingleDocument, TenThousandNamesTaken) {
  TempDir t;
  // Takes every number from 1 to 10000. The writer gives up there and does not go on to 10001.
  // Empty files will do, because a name is taken whatever the file contains.
  for (int n = 1; n <= 10000; ++n) {
    DocumentNames names = safeFilename("Ugo", "Neri", n);
    writeFile(t / names.signature, "");
  }
  auto r = writeSingleDocument(platform::systemFileSystem(), t.path(), {}, "Ugo", "Neri", kSignatureKind, signatureBytes());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errNoFreeDocumentName));
  EXPECT_EQ(r.error().message(), "Troppi omonimi nella cartella");
  EXPECT_EQ(entries(t.path()).size(), 10000u);
}

// The child side of the kill test: stops for good once the receipt is on disk.
TEST(SingleSaveChild, StopsAfterTheReceipt) {
  std::string root = platform::getEnv("ORVANTA_SINGLE_CHILD_ROOT");
  // In an ordinary run the variable is unset and the test is skipped, since its hook would
  // otherwise block for good.
  if (root.empty()) GTEST_SKIP() << "only as a child process of the kill test";
  auto app = openServices(pathFrom(root));
  ASSERT_TRUE(app);
  ArchiveStore::Transaction((*app)->store).settings().ExportDir = platform::getEnv("ORVANTA_SINGLE_CHILD_DOCS");
  setSingleSaveHook([&](SingleSaveStep step, const fs::path&) {
    if (step != SingleSaveStep::receiptWritten) return;
    // The marker tells the parent that the receipt step was reached. Only its existence matters,
    // so it is empty.
    writeFile(pathFrom(root) / "receipt-written", "");
    // The hook never returns, so the save cannot go on to the document. Only the parent's kill
    // ends this process.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  ArchiveStore::Transaction held((*app)->store);
  auto tx = held.openArchive(true);
  ASSERT_TRUE(tx);
  (void)(*app)->practices.saveSingleWithReceipt(held, kID, "Mario", "Rossi", kPhotoKind, photoBytes());
  // Reached only if the save returns, which means that the hook was not called at the receipt
  // step.
  FAIL() << "the save went past its receipt";
}

TEST(SingleSaveKill, TheRepeatWritesTheDocumentUnderTheReceiptsName) {
  TempDir t;
  fs::path root = t / "data", docs = t / "documenti";
  fs::create_directories(docs);
  auto self = platform::executablePath();
  ASSERT_TRUE(self);
  {
    // The test program starts itself with a filter for the child test alone, and hands over both
    // folders through the environment.
    ChildProcess child({self->string(), "--gtest_filter=SingleSaveChild.StopsAfterTheReceipt"},
                       {{"ORVANTA_SINGLE_CHILD_ROOT", root.string()}, {"ORVANTA_SINGLE_CHILD_DOCS", docs.string()}},
                       t / "child.out", t / "child.err");
    // An early exit of the child also ends the wait, so a failed start does not cost the full 60
    // seconds. The next check then tells the marker from the exit.
    ASSERT_TRUE(eventually([&] { return fs::exists(root / "receipt-written") || !child.running(); },
                           std::chrono::seconds(60)))
        << readFile(t / "child.out");
    ASSERT_TRUE(fs::exists(root / "receipt-written")) << readFile(t / "child.out");
    child.signal(SIGKILL);
    // The expected -1 stands for an end by signal, as opposed to an exit code of the child's own.
    EXPECT_EQ(child.wait(std::chrono::seconds(10)), -1);
  }
  // The receipt is there, the document is not.
  auto receipt = parseReceipt(readFile(root / "SingleReceipts" / (std::string(kID) + ".json")));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->Filename, "FOTO MARIO ROSSI.jpg");
  // No temporary document exists yet either, so the receipt is written before anything is put in
  // the documents folder.
  EXPECT_TRUE(entries(docs).empty());

  // The repeat, in a new process, finishes the save under the name its receipt fixed.
  Desk d(root);
  // The constructor has just pointed ExportDir at the Desk's own folder. Without this line the
  // destination would differ from the one in the receipt and the repeat would be refused.
  ArchiveStore::Transaction(d.app().store).settings().ExportDir = docs.string();
  std::string photo = photoBytes();
  auto r = d.save(kID, kPhotoKind, photo);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "FOTO MARIO ROSSI.jpg");
  EXPECT_EQ(readFile(docs / *r), photo);
  // The digest was on disk before the document existed, so it is computed from the bytes of the
  // request and not from a written file.
  EXPECT_EQ(receipt->Digest, objectDigest(photo));
  EXPECT_EQ(entries(docs), std::vector<std::string>{"FOTO MARIO ROSSI.jpg"});
}

}  // namespace
}  // namespace ov::test

// Practice creation on real folders: the order of the checks, the repeat of a request,
// homonyms and stray files, saves that fail half-way (in a forked child under a file-size
// limit), and two requests or two PCs racing for one practice.
#include "capture/practices.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include "tests/support/services.h"
#include "practice/atomic.h"
#include "archive/shared_archive.h"
#include "capture/image_checks.h"
#include "capture/job_queries.h"
#include "practice/naming.h"
#include "tests/capture/practice_support.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

using test::openServices;
using test::Services;

using test::readFile;
using test::TempDir;
using test::Upload;
using test::writeFile;


// The files of a folder (name to bytes), the lock file left out.
std::map<std::string, std::string> files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // On a folder that cannot be opened the iterator is already the end one and ec is set, so a
  // missing folder gives an empty map instead of an exception.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) {
    std::string name = pathText(it->path().filename());
    // Subfolders are skipped as well as the lock file, so the counts in the tests are of documents
    // only, even when the shared archive's folder lies among them.
    if (name == kArchiveLockName || it->is_directory()) continue;
    out[name] = readFile(it->path());
  }
  return out;
}

// A filler practice for archives of a given size; its documents do not exist.
Job filler(int n) {
  Job j;
  // Pads the number so that the ID has 16 characters, the length makeJob gives its own: 7 becomes
  // "f", 14 zeros and "7". The number may have at most 15 digits, or the unsigned subtraction
  // wraps round.
  j.ID = cat("f", std::string(15 - std::to_string(n).size(), '0'), n);
  j.Surname = "Archivio";
  j.Name = cat("Pratica ", n);
  j.CreatedAt = "2026-01-01T10:00:00Z";
  j.PhotoFilename = cat("FOTO PRATICA ", n, " ARCHIVIO.jpg");
  j.SignatureFilename = cat("FIRMA PRATICA ", n, " ARCHIVIO.jpg");
  j.PhotoBytes = 30000;
  j.SignatureBytes = 9000;
  return j;
}

// One PC: its services on their own data folder, the documents folder in the same temporary folder.
struct PC {
  explicit PC(const fs::path& data, const fs::path& docs) {
    auto a = openServices(data);
    // An EXPECT and not an ASSERT, because the ASSERT macros return from the function and cannot
    // be used in a constructor.
    EXPECT_TRUE(a.has_value()) << a.error().message();
    app = std::move(*a);
    // The temporary Transaction ends with this statement, so none is left open when a test calls
    // the services afterwards. The tests change settings and jobs in this one-statement form
    // throughout.
    ArchiveStore::Transaction(app->store).settings().ExportDir = pathText(docs);
    app->clock.use(&clock);
  }
  // Declared before app, so it is destroyed after the services that were given its address. For
  // the same reason a PC has to stay where it was constructed.
  ManualClock clock{SysTime(std::chrono::seconds(1'800'000'000))};  // 2027-01-15T08:00:00Z
  std::unique_ptr<Services> app;
};

// One PC on a temporary folder, with room for a second on the same documents folder. The order of
// the members matters: USERPROFILE points into the temporary folder before the services open, and
// on the way out the services close before the variable is restored and the folder object goes.
class Practices : public ::testing::Test {
 protected:
  // The services are already open when this body runs: they were handed only the path of the
  // documents folder, which comes into being here.
  Practices() { fs::create_directories(docs); }

  // Takes a pending backup request; true when there was one.
  bool backupRequested() { return pc.app->backupWake.waitUntil(std::chrono::steady_clock::now()); }

  // Switches a PC to the shared archive. The file is started as an empty list only when it is
  // missing, so a second PC that joins keeps the records the first has written. The setting
  // belongs to each PC, so each one has to be passed in before it uses the shared file.
  void joinShared(Services& a) {
    fs::create_directories(docs / kSharedArchiveFolder);
    if (!fs::exists(sharedFile)) writeFile(sharedFile, "[]");
    ArchiveStore::Transaction(a.store).settings().SharedArchive = true;
  }

  TempDir tmp;
  test::ScopedEnv home{"USERPROFILE", pathText(tmp / "home")};
  fs::path docs = tmp / "docs";
  fs::path sharedFile = docs / kSharedArchiveFolder / "archive.json";
  PC pc{tmp / "data", docs};
  Services& app = *pc.app;
};

// The whole result of one creation: the record returned, the two files, the archive on disk, the
// list in memory and the request for a backup. The surname goes in with stray blanks to show that
// outer ones are dropped and inner runs become one space, "De Luca", before the file names are
// built from it in capitals.
TEST_F(Practices, CreatesBothDocumentsAndTheRecord) {
  Upload u;
  u.surname = "  De   Luca ";
  u.name = "Anna Maria";
  u.requestID = "0123456789abcdef0123456789ABCDEF";
  auto job = app.practices.makeJob(u.request());
  ASSERT_TRUE(job.has_value()) << job.error().message();

  EXPECT_EQ(job->ID.size(), 16u);
  EXPECT_EQ(job->Surname, "De Luca");
  EXPECT_EQ(job->Name, "Anna Maria");
  EXPECT_EQ(job->CreatedAt, "2027-01-15T08:00:00Z");
  EXPECT_EQ(job->PhotoFilename, "FOTO ANNA MARIA DE LUCA.jpg");
  EXPECT_EQ(job->SignatureFilename, "FIRMA ANNA MARIA DE LUCA.jpg");
  // The identifier is kept letter for letter, mixed case included; later repeats are compared with
  // this text.
  EXPECT_EQ(job->RequestID, u.requestID);

  auto written = files(docs);
  ASSERT_EQ(written.size(), 2u);
  const std::string& photo = written[job->PhotoFilename];
  const std::string& signature = written[job->SignatureFilename];
  // The sizes in the record are those of the compressed files on disk, not of the images that were
  // uploaded.
  EXPECT_EQ(static_cast<std::int64_t>(photo.size()), job->PhotoBytes);
  EXPECT_EQ(static_cast<std::int64_t>(signature.size()), job->SignatureBytes);
  EXPECT_LE(photo.size(), kPhotoMaxBytes);
  EXPECT_LE(signature.size(), kSignatureMaxBytes);
  auto p = decodeJPEGBytes(photo);
  auto s = decodeJPEGBytes(signature);
  ASSERT_TRUE(p && s);
  EXPECT_EQ(std::pair(p->width, p->height), std::pair(kPhotoWidth, kPhotoHeight));
  EXPECT_EQ(std::pair(s->width, s->height), std::pair(kSignatureWidth, kSignatureHeight));
  // The warnings are worked out on the compressed photo, so reading the file back and checking it
  // again must give the same ones.
  EXPECT_EQ(job->Warnings, compressedPhotoWarnings(photo));
  // Mode 0640: the owner reads and writes, the group reads, others get nothing. The mask leaves
  // out the special bits above the nine permission bits.
  EXPECT_EQ((fs::status(docs / job->PhotoFilename).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // Compared as bytes, so any change to the text form of the archive shows here.
  EXPECT_EQ(readFile(tmp / "data" / "archive.json"), archiveText({*job}));
  EXPECT_EQ(app.store.jobList(), std::vector<Job>{*job});
  EXPECT_TRUE(backupRequested());
}

TEST_F(Practices, RepeatedRequestReturnsTheFirstPractice) {
  Upload u;
  u.requestID = "5f0c8a1e-3b7d-4c2a-9e61-0d4b8f2a7c93";
  auto first = app.practices.makeJob(u.request());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Takes the request left by the first creation. Without this the check after the repeat would
  // find that one and could not tell whether the repeat had asked for another.
  ASSERT_TRUE(backupRequested());
  auto before = files(docs);
  std::string archive = readFile(tmp / "data" / "archive.json");

  // Even with images that would now be refused: the repeat is answered before decoding.
  Upload again = u;
  again.photo = "data:image/png;base64,AAAA";
  again.icao = false;
  auto second = app.practices.makeJob(again.request());
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(files(docs), before);
  EXPECT_EQ(readFile(tmp / "data" / "archive.json"), archive);
  // A save over an existing archive leaves a previous copy beside it. The first creation had
  // nothing to replace, so a copy here would mean that the repeat had saved again.
  EXPECT_FALSE(fs::exists(tmp / "data" / "archive.json.previous"));
  EXPECT_FALSE(backupRequested());

  Upload other = u;
  // The same identifier with another surname is refused: answering with the stored practice would
  // hand back the record of a different person.
  other.surname = "Bianchi";
  auto clash = app.practices.makeJob(other.request());
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().message(), "Identificativo acquisizione già associato a un'altra pratica");

  // Letter case counts: another identifier, another practice.
  Upload upper = u;
  upper.requestID = "5F0C8A1E-3B7D-4C2A-9E61-0D4B8F2A7C93";
  auto third = app.practices.makeJob(upper.request());
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_NE(third->ID, first->ID);
  // The name is still Mario Rossi, so the new practice is a homonym of the first and its pair
  // takes the number 2.
  EXPECT_EQ(third->PhotoFilename, "FOTO MARIO ROSSI (2).jpg");
  EXPECT_EQ(app.store.jobList().size(), 2u);
}

// Without an identifier there is nothing to recognise a repeat by, so the same upload sent twice
// gives two practices and four files, the second pair numbered.
TEST_F(Practices, EmptyRequestIDCreatesANewPracticeEachTime) {
  Upload u;
  auto a = app.practices.makeJob(u.request());
  auto b = app.practices.makeJob(u.request());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->ID, b->ID);
  EXPECT_EQ(a->PhotoFilename, "FOTO MARIO ROSSI.jpg");
  EXPECT_EQ(b->PhotoFilename, "FOTO MARIO ROSSI (2).jpg");
  EXPECT_EQ(b->SignatureFilename, "FIRMA MARIO ROSSI (2).jpg");
  EXPECT_EQ(b->RequestID, "");
  EXPECT_EQ(files(docs).size(), 4u);
  // The record leaves the key out when the identifier is empty.
  EXPECT_EQ(readFile(tmp / "data" / "archive.json").find("client_request_id"), std::string::npos);
}

// Each case starts from a valid upload and changes only what its lambda touches. Cases with two
// faults fix the order of the checks: the message must be that of the check that comes first. None
// of them may leave a file, a record or a backup request behind.
TEST_F(Practices, RefusalsInTheirOrderWriteNothing) {
  auto bad = [](auto change) {
    Upload u;
    change(u);
    return u;
  };
  Image white = Image::rgb(kSignatureWidth, kSignatureHeight);
  // An even, nearly white sheet: a proper JPEG of the right size, which gets through the decoder
  // and is refused only because it holds no ink.
  std::fill(white.pix.begin(), white.pix.end(), 250);
  std::string blankSignature = test::jpegDataURL(*encodeJPEGQuality(white, 90));
  struct Case {
    const char* what;
    Upload upload;
    // Left empty where the text comes from the image code; the loop then works out the expected
    // message itself.
    std::string message;
  } cases[] = {
      {"no surname", bad([](Upload& u) { u.surname = "  "; }), "Nome e cognome obbligatori"},
      {"surname before name", bad([](Upload& u) {
         // The surname has a character that is not allowed and the name is missing. The answer
         // concerns the character, so the surname is judged completely before the name is looked
         // at.
         u.surname = "Ros<si";
         u.name = "";
       }),
       "Nome o cognome non valido"},
      {"bad name", bad([](Upload& u) { u.name = "Mario$"; }), "Nome o cognome non valido"},
      {"short identifier", bad([](Upload& u) { u.requestID = std::string(31, 'a'); }),
       "Identificativo acquisizione non valido"},
      {"long identifier", bad([](Upload& u) { u.requestID = std::string(41, 'a'); }),
       "Identificativo acquisizione non valido"},
      {"identifier with g, before the images", bad([](Upload& u) {
         // 31 letters and a "g" make 32 characters, an accepted length, so only the last character
         // can be at fault. The photo is empty too, and the identifier's message shows that no
         // image was decoded first.
         u.requestID = std::string(31, 'a') + "g";
         u.photo = "";
       }),
       "Identificativo acquisizione non valido"},
      {"photo not a data URL", bad([](Upload& u) { u.photo = "data:image/png;base64,AAAA"; }), ""},
      {"photo of the signature size", bad([](Upload& u) { u.photo = u.signature; }), ""},
      {"photo error before signature error", bad([](Upload& u) {
         u.photo = "";
         u.signature = "";
       }),
       ""},
      {"blank signature", bad([](Upload& u) { u.signature = ""; }), ""},
      {"empty signature", bad([&](Upload& u) { u.signature = blankSignature; }),
       "Firma vuota o incompleta: acquisire nuovamente"},
      {"no ICAO confirmation, after the images", bad([](Upload& u) { u.icao = false; }),
       "Conferma visiva ICAO obbligatoria"},
  };
  for (auto& c : cases) {
    auto r = app.practices.makeJob(c.upload.request());
    ASSERT_FALSE(r.has_value()) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.what;
    } else {
      // The decoder's or encoder's own message, of the first failing image.
      std::string photoErr, sigErr;
      // Decoding alone is not enough to predict the answer. The photo of the signature size is a
      // good JPEG that decodes, and its refusal comes from the encoding to the document size.
      if (auto p = decodeJPEG(c.upload.photo); !p) {
        photoErr = p.error().message();
      } else if (auto e = encodeJPEG(*p, kPhotoWidth, kPhotoHeight, kPhotoMaxBytes); !e) {
        photoErr = e.error().message();
      }
      if (auto s = decodeJPEG(c.upload.signature); !s) sigErr = s.error().message();
      // A photo error wins over a signature error; the signature's message is expected only when
      // the photo passes both steps.
      EXPECT_EQ(r.error().message(), photoErr.empty() ? sigErr : photoErr) << c.what;
      EXPECT_FALSE(r.error().message().empty()) << c.what;
    }
    // A refused upload must stay distinguishable from an archive that cannot be reached, which has
    // an error kind of its own.
    EXPECT_FALSE(r.error().is(errArchiveUnavailable)) << c.what;
  }
  // How the route reads a body's fields ("true" as text, a key of another type) is the
  // server's, tested in tests/server/practice_request_test.cc.

  EXPECT_TRUE(files(docs).empty());
  EXPECT_FALSE(fs::exists(tmp / "data" / "archive.json"));
  EXPECT_TRUE(app.store.jobList().empty());
  EXPECT_FALSE(backupRequested());
}

// The recovery state comes ahead of every other check tried here: first with a photo that is no
// image, then with a missing surname as well, the message stays that of the recovery.
TEST_F(Practices, RecoveryStateRefusesBeforeAnyDecoding) {
  ArchiveStore::Transaction(app.store).setRecovery(true);
  Upload u;
  u.photo = "not an image";  // would fail the decoder if it ran
  auto r = app.practices.makeJob(u.request());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Archivio in recupero: salvataggio bloccato");
  // Also before the name checks.
  u.surname = "";
  r = app.practices.makeJob(u.request());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Archivio in recupero: salvataggio bloccato");
  EXPECT_TRUE(files(docs).empty());
  EXPECT_FALSE(fs::exists(tmp / "data" / "archive.json"));
}

TEST_F(Practices, StraySignatureMovesThePairToTheNextNumber) {
  // Only the signature's name is taken; the photo's is free.
  writeFile(docs / "FIRMA MARIO ROSSI.jpg", "stray");
  auto job = app.practices.makeJob(Upload{}.request());
  ASSERT_TRUE(job.has_value()) << job.error().message();
  EXPECT_EQ(job->PhotoFilename, "FOTO MARIO ROSSI (2).jpg");
  EXPECT_EQ(job->SignatureFilename, "FIRMA MARIO ROSSI (2).jpg");
  auto written = files(docs);
  EXPECT_EQ(written.size(), 3u);
  // The number belongs to the pair. The free photo name is not used on its own, since a photo
  // without a number beside a signature numbered 2 would no longer show that they belong together.
  EXPECT_FALSE(written.contains("FOTO MARIO ROSSI.jpg"));
  EXPECT_EQ(written["FIRMA MARIO ROSSI.jpg"], "stray");
}

TEST_F(Practices, NumberIsFreeAmongTheNamesTheArchiveRecords) {
  // The documents folder vanishes (and is made again empty), or its files are moved out:
  // the names the archive records stay taken, so no new practice names an old file.
  struct Case {
    const char* what;
    bool shared;
  } cases[] = {{"local archive", false}, {"shared archive", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(docs);
    fs::create_directories(docs);
    // Each case begins with no records, no archive file and an empty folder. Records left from the
    // first case would keep their names taken and shift the numbers of the second.
    ArchiveStore::Transaction(app.store).jobs().clear();
    ArchiveStore::Transaction(app.store).settings().SharedArchive = false;
    fs::remove(tmp / "data" / "archive.json");
    if (c.shared) {
      fs::create_directories(docs / kSharedArchiveFolder);
      writeFile(sharedFile, "[]");
      ArchiveStore::Transaction(app.store).settings().SharedArchive = true;
    }
    auto first = app.practices.makeJob(Upload{}.request());
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(first->PhotoFilename, "FOTO MARIO ROSSI.jpg");

    // With both files gone the folder alone would offer the plain name again. Only the record in
    // the archive still holds it, so the next pair has to be number 2.
    fs::remove(docs / first->PhotoFilename);
    fs::remove(docs / first->SignatureFilename);
    auto second = app.practices.makeJob(Upload{}.request());
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(second->PhotoFilename, "FOTO MARIO ROSSI (2).jpg");
    EXPECT_EQ(second->SignatureFilename, "FIRMA MARIO ROSSI (2).jpg");
    if (c.shared) continue;  // the list comes from the shared file, read afresh
    // An old practice written in other letter case still holds its name.
    {
      Job other = *first;
      // A new ID makes the copy a practice of its own and not a second record of the first.
      other.ID = idNew();
      other.PhotoFilename = "foto mario rossi (3).JPG";
      other.SignatureFilename = "firma mario rossi (3).jpg";
      ArchiveStore::Transaction(app.store).jobs().push_back(other);
    }
    auto third = app.practices.makeJob(Upload{}.request());
    ASSERT_TRUE(third.has_value()) << third.error().message();
    // The plain name and number 2 belong to the first two practices, and number 3 to the record in
    // small letters, which has no files on disk. The first number free in both places is 4.
    EXPECT_EQ(third->PhotoFilename, "FOTO MARIO ROSSI (4).jpg");
  }
  ArchiveStore::Transaction(app.store).settings().SharedArchive = false;
}

TEST_F(Practices, AllNumbersTaken) {
  // Takes every photo name the numbering can give, from 1 up to the limit, with empty files. All
  // the signature names stay free, so the photos alone exhaust the numbers.
  for (int n = 1; n <= kMaxHomonymNumber; ++n) writeFile(docs / pathFrom(safeFilename("Mario", "Rossi", n).photo), "");
  auto r = app.practices.makeJob(Upload{}.request());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Troppe pratiche con stesso nome");
  EXPECT_EQ(files(docs).size(), static_cast<size_t>(kMaxHomonymNumber));
  // The refusal comes before any writing: no signature is left without its photo.
  EXPECT_FALSE(fs::exists(docs / "FIRMA MARIO ROSSI.jpg"));
  EXPECT_TRUE(app.store.jobList().empty());
}

// The cases run in order on the same services, so each setup starts from the state the one before
// left. Both failures must carry the archive-unavailable kind, which lets a caller tell them from
// a fault in the upload.
TEST_F(Practices, ArchiveUnavailableWritesNothing) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string message;
  } cases[] = {
      {"documents folder missing",
       [&] { ArchiveStore::Transaction(app.store).settings().ExportDir = pathText(tmp / "missing"); },
       "Archivio non raggiungibile o occupato: Cartella destinazione non raggiungibile"},
      {"folder made a shared archive by another PC",
       [&] {
         // Undoes the first case, so that the refusal can come only from the shared archive's
         // folder. This PC's own setting stays off: the folder's presence is enough to block a
         // save into a separate local archive.
         ArchiveStore::Transaction(app.store).settings().ExportDir = pathText(docs);
         fs::create_directories(docs / kSharedArchiveFolder);
       },
       "Archivio non raggiungibile o occupato: attiva l\u2019archivio unico su questa postazione prima di salvare"},
  };
  for (auto& c : cases) {
    c.setup();
    auto r = app.practices.makeJob(Upload{}.request());
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().is(errArchiveUnavailable)) << c.what;
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << c.what << ": " << r.error().message();
    EXPECT_TRUE(files(docs).empty()) << c.what;
    // A missing documents folder must not be created on the way.
    EXPECT_FALSE(fs::exists(tmp / "missing")) << c.what;
  }
  EXPECT_TRUE(app.store.jobList().empty());
}

// Runs makeJob in a forked child whose files may not grow past `limit` bytes, so that the
// archive save fails while the two documents (smaller) are written. The child exits with 0
// when makeJob failed and the store's list holds no record of the failed practice, 1
// otherwise.
int underFileLimit(rlim_t limit, const std::function<bool()>& body) {
  // The limit cannot be lifted again once its hard value is lowered, so it is set in a child
  // process. The child's store is a copy in memory and the parent's never learns of the attempt;
  // the files on disk are common to both. The child leaves by _exit, so no destructor there
  // touches the test's folders.
  pid_t pid = ::fork();
  if (pid == 0) {
    // By default this signal kills the process that writes past the limit. Ignored, it lets the
    // write fail with an error that the code under test has to handle.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    ::_exit(body() ? 0 : 1);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child that was killed gives -1, which the callers, expecting 0, report as a failure.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The practice is looked for by the name "Mario", the default of Upload; the fillers are all
// called "Pratica" and a number. An upload with another name would pass this check even if its
// record had stayed in the list.
int makeJobUnderFileLimit(Services& app, const Upload& u, rlim_t limit) {
  return underFileLimit(limit, [&] {
    auto r = app.practices.makeJob(u.request());
    const std::vector<Job> list = app.store.jobList();
    bool recorded = std::any_of(list.begin(), list.end(), [](const Job& j) { return j.Name == "Mario"; });
    return !r.has_value() && !recorded;
  });
}

TEST_F(Practices, FailedLocalSaveRemovesBothDocuments) {
  std::vector<Job> archive;
  for (int i = 0; i < 400; ++i) archive.push_back(filler(i));
  ArchiveStore::Transaction(app.store).jobs() = archive;
  ASSERT_TRUE(ArchiveStore::Transaction(app.store).saveJobs());
  std::string text = readFile(tmp / "data" / "archive.json");
  // Guards the premise of the test: the archive has to be well over the limit of 65,536 bytes, or
  // the save in the child would succeed.
  ASSERT_GT(text.size(), 100'000u);

  ASSERT_EQ(makeJobUnderFileLimit(app, Upload{}, 64 * 1024), 0);
  EXPECT_TRUE(files(docs).empty());
  EXPECT_EQ(readFile(tmp / "data" / "archive.json"), text);
  // The previous copy is the file this store wrote, linked rather than copied: it costs no
  // bytes, so the limit let it through, and it holds the archive as it still is.
  EXPECT_EQ(readFile(tmp / "data" / "archive.json.previous"), text);

  // Without the limit the same request succeeds.
  auto job = app.practices.makeJob(Upload{}.request());
  ASSERT_TRUE(job.has_value()) << job.error().message();
  // The plain name is free again, so the failed attempt left neither a file nor a record that
  // holds it.
  EXPECT_EQ(job->PhotoFilename, "FOTO MARIO ROSSI.jpg");
}

// The counterpart of the local case, with the opposite outcome for the files: when the save to the
// shared archive fails, the two documents stay in the folder while the shared file keeps its old
// bytes. Nothing falls back to a local archive file.
TEST_F(Practices, FailedSharedSaveKeepsBothDocuments) {
  joinShared(app);
  std::vector<Job> archive;
  for (int i = 0; i < 400; ++i) archive.push_back(filler(i));
  writeFile(sharedFile, archiveText(archive));
  std::string text = readFile(sharedFile);

  ASSERT_EQ(makeJobUnderFileLimit(app, Upload{}, 64 * 1024), 0);
  auto written = files(docs);
  EXPECT_EQ(written.size(), 2u);
  EXPECT_TRUE(written.contains("FOTO MARIO ROSSI.jpg"));
  EXPECT_TRUE(written.contains("FIRMA MARIO ROSSI.jpg"));
  EXPECT_EQ(readFile(sharedFile), text);
  EXPECT_FALSE(fs::exists(tmp / "data" / "archive.json"));
}

TEST_F(Practices, IdenticalRequestsAtTheSameMomentMakeOnePractice) {
  Upload u;
  u.requestID = "9d1e5b7a3c2f4e6a8b0c1d2e3f4a5b6c";
  for (int round = 0; round < 3; ++round) {
    // A new first digit gives each round its own identifier: 0, 1 and 2. The four requests within
    // a round share theirs, so the three rounds must end with three practices and six files.
    u.requestID[0] = static_cast<char>('0' + round);
    constexpr int kRequests = 4;
    std::latch start(kRequests);
    // Filled with a failure beforehand, so a thread that stored no result is noticed. The vector
    // has its full size before the threads start, and each thread writes only its own element.
    std::vector<Result<Job>> results(kRequests, fail("not run"));
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
      threads.emplace_back([&, i] {
        // Every thread waits until all four have arrived, so that the calls overlap as much as
        // possible.
        start.arrive_and_wait();
        results[i] = app.practices.makeJob(u.request());
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->ID, results[0]->ID);
    }
  }
  EXPECT_EQ(app.store.jobList().size(), 3u);
  EXPECT_EQ(files(docs).size(), 6u);
  // The file is read back as well: after the race it has to hold the same records in the same
  // order as the list in memory.
  auto stored = loadArchiveWithBackup(tmp / "data" / "archive.json");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->jobs, app.store.jobList());
}

// Two sets of services with separate data folders share only the documents folder, so nothing in
// memory can tell one PC about the other's request. They have to meet in the shared file.
TEST_F(Practices, TwoPCsWithOneRequestMakeOnePractice) {
  PC other(tmp / "data2", docs);
  joinShared(app);
  joinShared(*other.app);
  Upload u;
  u.requestID = "aa1e5b7a-3c2f-4e6a-8b0c-1d2e3f4a5b6c";
  std::latch start(2);
  Result<Job> a = fail("not run"), b = fail("not run");
  std::thread t1([&] {
    start.arrive_and_wait();
    a = app.practices.makeJob(u.request());
  });
  std::thread t2([&] {
    start.arrive_and_wait();
    b = other.app->practices.makeJob(u.request());
  });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  // The whole records are equal, the ID included, so one of the two calls returned the practice
  // that the other had made.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(files(docs).size(), 2u);
  auto shared = readSharedJobs(sharedFile);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(*shared, std::vector<Job>{*a});

  // The early check is skipped with the shared archive: a repeat on the other PC is found
  // in the fresh list even when that PC's own copy is stale.
  ArchiveStore::Transaction(app.store).jobs().clear();
  auto again = app.practices.makeJob(u.request());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, *a);
  EXPECT_EQ(files(docs).size(), 2u);
}

// The local time zone for a scope; tzset makes the C library read it again, also after
// the old value is back.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) : env_("TZ", zone) { ::tzset(); }

 private:
  // Members are destroyed in the reverse of their declaration, so env_ goes first and this one
  // after it. The body of a destructor in ScopedZone itself would run before both, while the
  // variable still had the scope's value.
  struct Reread {
    ~Reread() { ::tzset(); }
  } reread_;  // destroyed after env_ has restored the old value
  test::ScopedEnv env_;
};

Job at(int n, std::string createdAt) {
  Job j = filler(n);
  j.CreatedAt = std::move(createdAt);
  return j;
}

TEST_F(Practices, ListNewestFirstWithCounters) {
  ScopedZone zone("Europe/Rome");
  pc.clock.set(*parseRFC3339("2027-01-15T10:00:00Z"));  // 11:00 in Rome
  for (int i = 0; i < 300; ++i) {
    // Minutes apart, in shuffled order; the last 20 on the current local day.
    int k = (i * 7) % 300;
    // As 7 and 300 share no factor, k takes each value from 0 to 299 once, and the times rise with
    // k. For k = 299 it is 09:59, for 280 it is 19 minutes earlier, 09:40, and for 279 it is 200
    // minutes earlier, 06:39. No two times are equal, so the order of the list is fully
    // determined.
    auto t = *parseRFC3339("2027-01-15T09:59:00Z") - std::chrono::minutes(300 - 1 - k) * (k < 280 ? 10 : 1);
    ArchiveStore::Transaction(app.store).jobs().push_back(at(k, rfc3339UTC(t)));
  }
  ArchiveStore::Transaction(app.store).jobs().push_back(at(300, "not a time"));
  auto list = app.practices.listJobs();
  EXPECT_EQ(list.total, 301u);
  // The list is cut to the newest 250, while the total goes on counting the whole archive.
  ASSERT_EQ(list.jobs.size(), 250u);
  for (size_t i = 1; i < list.jobs.size(); ++i) EXPECT_GT(list.jobs[i - 1].CreatedAt, list.jobs[i].CreatedAt);
  // The text that is not a time sorts as text (first here) and is not counted for today.
  EXPECT_EQ(list.jobs[0].ID, filler(300).ID);
  EXPECT_EQ(list.jobs[1].ID, filler(299).ID);
  size_t expectedToday = 0;
  for (const Job& j : app.store.jobList()) {
    auto t = parseRFC3339(j.CreatedAt);
    // Rome is one hour ahead of UTC in January, so its 15th begins at 23:00 UTC on the 14th. Times
    // in this one form compare correctly as text. The parse check is needed because "not a time"
    // is greater than any text that begins with a digit and would be counted.
    if (t && j.CreatedAt >= "2027-01-14T23:00:00Z") ++expectedToday;
  }
  EXPECT_EQ(list.today, expectedToday);
  EXPECT_GE(list.today, 20u);
  EXPECT_EQ(app.store.jobList().size(), 301u);  // a copy was sorted, not the archive
  EXPECT_EQ(app.store.jobList().back().ID, filler(300).ID);

  // The second round of the loop has i = 1 and so k = 7, which puts filler 7 at index 1 of the
  // archive.
  EXPECT_EQ(app.practices.getJob(filler(7).ID), std::optional<Job>(app.store.jobList()[1]));
  // The ID has to match as a whole; its first 15 characters find nothing.
  EXPECT_EQ(app.practices.getJob(filler(7).ID.substr(0, 15)), std::nullopt);
  EXPECT_EQ(app.practices.getJob(""), std::nullopt);
}

TEST_F(Practices, DayBoundsEastOfUTC) {
  ScopedZone zone("Asia/Tokyo");  // UTC+9, no daylight saving
  // 00:30 in Tokyo on 15 January is still 14 January in UTC.
  Job early = at(1, "2027-01-14T15:30:00Z");
  Job before = at(2, "2027-01-14T14:59:59Z");   // 23:59:59 on the 14th in Tokyo
  Job last = at(3, "2027-01-15T14:59:59Z");     // 23:59:59 on the 15th
  Job next = at(4, "2027-01-15T15:00:00Z");     // midnight of the 16th
  Job sameA = at(5, "2027-01-15T03:00:00Z");
  Job sameB = at(6, "2027-01-15T03:00:00Z");
  // sameA stands before sameB here, with another practice between them, so that the daily list can
  // show that equal times keep this order.
  ArchiveStore::Transaction(app.store).jobs() = {early, before, sameA, last, next, sameB, at(7, "garbage")};
  pc.clock.set(*parseRFC3339("2027-01-15T02:00:00Z"));  // 11:00 on the 15th in Tokyo
  EXPECT_EQ(localDate(*parseRFC3339("2027-01-14T15:30:00Z")), "2027-01-15");
  // The four are early, sameA, sameB and last. The last is later than the clock's present moment
  // and is counted all the same: the counter covers the whole local day, not the part that has
  // passed.
  EXPECT_EQ(app.practices.listJobs().today, 4u);

  auto day = app.practices.dailyHistory("2027-01-15");
  ASSERT_TRUE(day.has_value()) << day.error().message();
  // Newest first; equal times keep their list order.
  EXPECT_EQ(*day, (std::vector<Job>{last, sameA, sameB, early}));
  auto prev = app.practices.dailyHistory("2027-01-14");
  ASSERT_TRUE(prev.has_value());
  // The practice of 15:30 UTC on the 14th is absent: the day asked for is the local one, and in
  // Tokyo it falls on the 15th.
  EXPECT_EQ(*prev, std::vector<Job>{before});
}

TEST(LocalDayBounds, DaylightSavingAndForms) {
  ScopedZone zone("Europe/Rome");
  // The length of a local day in hours, or -1 when the date is refused. The second bound is the
  // midnight that opens the next day.
  auto hours = [](std::string_view d) {
    auto b = localDayBounds(d);
    return b ? std::chrono::duration_cast<std::chrono::hours>(b->second - b->first).count() : -1;
  };
  EXPECT_EQ(hours("2025-03-04"), 24);
  // Clocks in Rome go forward on 30 March 2025 and back on 26 October, so these days have 23 and
  // 25 hours. Adding a fixed 24 hours to the first midnight would miss the end of both.
  EXPECT_EQ(hours("2025-03-30"), 23);
  EXPECT_EQ(hours("2025-10-26"), 25);
  EXPECT_EQ(hours("2024-02-29"), 24);
  auto b = localDayBounds("2025-03-30");
  ASSERT_TRUE(b);
  // The first midnight is at UTC+1 and the next at UTC+2, hence 23:00 and then 22:00 UTC.
  EXPECT_EQ(rfc3339UTC(b->first), "2025-03-29T23:00:00Z");
  EXPECT_EQ(rfc3339UTC(b->second), "2025-03-30T22:00:00Z");
  // Only ten characters in the form YYYY-MM-DD that name a real day are accepted. The list has
  // missing zeros, days and months that do not exist, 29 February in a common year, other
  // separators, and blanks or text around the date. The one with the plus sign has the right
  // length, so each place has to be checked for a digit.
  for (const char* bad : {"2025-3-04", "2025-03-4", "2025-02-30", "2025-02-29", "2025-13-01", "2025-00-10",
                          "2025-03-00", "20250304", "2025/03/04", "2025-03-04 ", " 2025-03-04", "2025-03-04T00",
                          "+025-03-04", ""}) {
    EXPECT_FALSE(localDayBounds(bad).has_value()) << bad;
  }
}

TEST_F(Practices, DailyHistoryRefusesBadDates) {
  for (const char* bad : {"2025-3-04", "2025-02-30", "oggi"}) {
    auto r = app.practices.dailyHistory(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "Data non valida");
  }
  // A valid day without any practice is a success, not an error.
  EXPECT_TRUE(app.practices.dailyHistory("2025-03-04").has_value());
}

TEST_F(Practices, DeleteRemovesThePracticeAndItsDocuments) {
  auto a = app.practices.makeJob(Upload{}.request());
  Upload second;
  second.name = "Luigi";
  auto b = app.practices.makeJob(second.request());
  ASSERT_TRUE(a && b);
  (void)backupRequested();

  // A photo removed by hand counts as deleted.
  fs::remove(docs / a->PhotoFilename);
  ASSERT_TRUE(app.practices.deleteJob(a->ID));
  EXPECT_TRUE(backupRequested());
  EXPECT_EQ(app.store.jobList(), std::vector<Job>{*b});
  EXPECT_FALSE(fs::exists(docs / a->SignatureFilename));
  EXPECT_EQ(files(docs).size(), 2u);
  EXPECT_EQ(readFile(tmp / "data" / "archive.json"), archiveText({*b}));

  ASSERT_TRUE(app.practices.deleteJob(b->ID));
  // Deleting the last practice leaves an archive with an empty list; the file itself is not
  // removed.
  EXPECT_EQ(readFile(tmp / "data" / "archive.json"), "[]");
  EXPECT_TRUE(files(docs).empty());

  // A second deletion of the same practice is reported as not found, not passed over as done.
  auto missing = app.practices.deleteJob(b->ID);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Pratica non trovata");
}

TEST_F(Practices, DeleteRefusalsChangeNothing) {
  Job good = filler(1);
  Job traversal = filler(2);
  // From the documents folder this leads to x.jpg in the temporary folder, a file the test writes
  // further down. A deletion that followed the name would remove it.
  traversal.SignatureFilename = "../x.jpg";
  Job shared = filler(3);
  Job sharer = filler(4);
  sharer.SignatureFilename = "firma pratica 3 archivio.JPG";  // the same file in another case
  Job photoNamedLikeSignature = filler(5);
  // The photo's field holds a name of the signature kind, in fact the same name as this practice's
  // own signature. Each field accepts only names of its own kind.
  photoNamedLikeSignature.PhotoFilename = "FIRMA PRATICA 5 ARCHIVIO.jpg";
  ArchiveStore::Transaction(app.store).jobs() = {good, traversal, shared, sharer, photoNamedLikeSignature};
  ASSERT_TRUE(ArchiveStore::Transaction(app.store).saveJobs());
  for (const Job& j : app.store.jobList()) {
    writeFile(docs / pathFrom(j.PhotoFilename), "p");
    // Only valid names are written, so the one that leads out of the folder is never used as a
    // path here.
    if (validExportName(j.SignatureFilename, kSignatureKind)) writeFile(docs / pathFrom(j.SignatureFilename), "s");
  }
  writeFile(tmp / "x.jpg", "outside");
  auto filesBefore = files(docs);
  std::string archive = readFile(tmp / "data" / "archive.json");

  struct Case {
    std::string id;
    std::string message;
  } cases[] = {
      {traversal.ID, "Riferimento documento non valido: eliminazione bloccata"},
      {photoNamedLikeSignature.ID, "Riferimento documento non valido: eliminazione bloccata"},
      {shared.ID, "Documento associato a più pratiche: eliminazione bloccata"},
      {sharer.ID, "Documento associato a più pratiche: eliminazione bloccata"},
      {"0000000000000000", "Pratica non trovata"},
  };
  for (const auto& c : cases) {
    auto r = app.practices.deleteJob(c.id);
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(r.error().message(), c.message) << c.id;
  }
  // Set after the other cases, since it blocks every deletion and would hide their messages. The
  // practice tried now has nothing wrong with it, so the recovery state alone accounts for the
  // refusal.
  ArchiveStore::Transaction(app.store).setRecovery(true);
  auto r = app.practices.deleteJob(good.ID);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Archivio in recupero: eliminazione bloccata");

  EXPECT_EQ(app.store.jobList().size(), 5u);
  // Names and contents are compared with those taken before the first attempt, so a document lost
  // in any of the refusals would show here.
  EXPECT_EQ(files(docs), filesBefore);
  EXPECT_EQ(readFile(tmp / "x.jpg"), "outside");
  EXPECT_EQ(readFile(tmp / "data" / "archive.json"), archive);
  EXPECT_FALSE(backupRequested());
}

TEST_F(Practices, DeleteWithFilesThatCannotBeRemoved) {
  Job j = filler(1);
  ArchiveStore::Transaction(app.store).jobs() = {j};
  ASSERT_TRUE(ArchiveStore::Transaction(app.store).saveJobs());
  // A non-empty folder under each document name cannot be removed.
  for (const auto& name : {j.PhotoFilename, j.SignatureFilename}) {
    fs::create_directories(docs / name);
    writeFile(docs / name / "inside", "x");
  }
  auto r = app.practices.deleteJob(j.ID);
  ASSERT_FALSE(r.has_value());
  // The record goes first and the files after it. When the files resist, the practice stays
  // removed and the error says how many were left, here both.
  EXPECT_EQ(r.error().message(),
            "Pratica rimossa dall\u2019archivio; 2 file non eliminati, conservati nella cartella documenti");
  EXPECT_TRUE(app.store.jobList().empty());
  EXPECT_EQ(readFile(tmp / "data" / "archive.json"), "[]");
  EXPECT_TRUE(fs::exists(docs / j.PhotoFilename / "inside"));
  // The archive has changed, so a backup is requested even though the call returns an error.
  EXPECT_TRUE(backupRequested());
}

TEST_F(Practices, DeleteWithAFailedSaveRestoresTheList) {
  std::vector<Job> archive;
  for (int i = 0; i < 400; ++i) archive.push_back(filler(i));
  ArchiveStore::Transaction(app.store).jobs() = archive;
  ASSERT_TRUE(ArchiveStore::Transaction(app.store).saveJobs());
  writeFile(docs / pathFrom(archive[3].PhotoFilename), "p");
  writeFile(docs / pathFrom(archive[3].SignatureFilename), "s");
  std::string text = readFile(tmp / "data" / "archive.json");
  // Run in the child, since only there does the save fail. The list must come back exactly as it
  // was, with the practice at its old place and not appended at the end.
  ASSERT_EQ(underFileLimit(64 * 1024, [&] { return !app.practices.deleteJob(archive[3].ID) && app.store.jobList() == archive; }), 0);
  // Both documents are still there, so they may be deleted only after the archive without the
  // practice has been saved. In the other order a failed save would leave a record whose files are
  // gone.
  EXPECT_EQ(files(docs).size(), 2u);
  EXPECT_EQ(readFile(tmp / "data" / "archive.json"), text);
}

TEST_F(Practices, SharedArchiveIsReadFreshForHistoryAndDelete) {
  PC other(tmp / "data2", docs);
  joinShared(app);
  joinShared(*other.app);
  auto job = other.app->practices.makeJob(Upload{}.request());
  ASSERT_TRUE(job.has_value()) << job.error().message();
  // The practice was made by the other PC and this one has never held it in its own list, so it
  // can be found only by reading the shared file.
  auto day = app.practices.dailyHistory(localDate(*parseRFC3339(job->CreatedAt)));
  ASSERT_TRUE(day.has_value()) << day.error().message();
  EXPECT_EQ(*day, std::vector<Job>{*job});
  ASSERT_TRUE(app.practices.deleteJob(job->ID));
  EXPECT_TRUE(files(docs).empty());
  EXPECT_EQ(readFile(sharedFile), "[]");
}

TEST(RequestID, Pattern) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {std::string(32, 'a'), true},
      {std::string(40, 'F'), true},
      {"5f0c8a1e-3b7d-4c2a-9e61-0d4b8f2a7c93", true},
      {std::string(32, '-'), true},
      {std::string(31, 'a'), false},
      {std::string(41, 'a'), false},
      {std::string(31, 'a') + "g", false},
      {std::string(31, 'a') + " ", false},
      {std::string(31, 'a') + "_", false},
      {"", false},
  };
  // The accepted form is 32 to 40 characters, each a hexadecimal digit of either case or a hyphen.
  // The hyphens are not tied to places: 32 of them alone pass, as does the usual UUID form of 36.
  for (const auto& c : cases) EXPECT_EQ(validRequestID(c.id), c.valid) << c.id;
}

}  // namespace
}  // namespace ov

namespace ov {
namespace {

// Creations that arrive while the archive is being saved share the next save: all of them
// answered by it, the same request twice in it one practice, and a save that fails fails
// all of them with nothing of theirs left behind.
TEST(GroupCommit, CreationsWaitingTogetherShareOneSave) {
  struct Case {
    const char* name;
    bool saveFails;
  };
  // Each case builds its folders and services anew, so the refused save of the second meets no
  // records from the first.
  for (const Case c : {Case{"save succeeds", false}, Case{"save fails", true}}) {
    TempDir tmp;
    test::ScopedEnv home{"USERPROFILE", pathText(tmp / "home")};
    fs::path docs = tmp / "docs";
    fs::create_directories(docs);
    // Declared before the services that write through it, so it is destroyed after them.
    test::FaultyFileSystem fsys;
    auto created = openServices(tmp / "data", fsys);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    Services& app = **created;
    ArchiveStore::Transaction(app.store).settings().ExportDir = pathText(docs);
    auto create = [&](const Upload& u) {
      return app.practices.makeJob(u.request());
    };

    // A first creation, held in the middle of its save.
    fsys.failAt(0);
    // The first save stands still at the rename, after its content has been settled. Creations
    // that arrive now are too late for it and have to wait for the next one.
    fsys.pauseAt("rename archive.json");
    Upload first;
    first.name = "Anna";
    Result<Job> firstResult = fail("");
    std::thread firstThread([&] { firstResult = create(first); });
    ASSERT_TRUE(test::eventually([&] { return fsys.paused(); })) << c.name;
    std::string archiveBefore = archiveText({});

    // Meanwhile, four more arrive and wait.
    std::vector<Upload> uploads(4);
    uploads[0].name = "Luca";
    uploads[0].requestID = "0123456789abcdef0123456789abcdef";
    uploads[1] = uploads[0];  // the same request, sent again before the answer came
    uploads[2].name = "Ugo";
    uploads[3].name = "Ugo";  // a homonym: the pair numbered (2)
    std::vector<Result<Job>> results(uploads.size(), fail(""));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < uploads.size(); ++i) threads.emplace_back([&, i] { results[i] = create(uploads[i]); });
    // Five in all: the count includes the creation whose save is paused. Going on before all four
    // have arrived could leave a late one for a third save and spoil the count of the renames.
    ASSERT_TRUE(test::eventually([&] { return app.practices.creationsWaiting() == 1 + uploads.size(); })) << c.name;
    // Set while the first rename is already under way: the first creation still has to succeed,
    // and the refusal falls on the save shared by the other four.
    if (c.saveFails) fsys.refuse("rename archive.json");
    fsys.resume();
    firstThread.join();
    for (auto& t : threads) t.join();

    ASSERT_TRUE(firstResult.has_value()) << firstResult.error().message();
    EXPECT_EQ(app.practices.creationsWaiting(), 0u);
    auto ops = fsys.operations();
    // One rename belongs to the first creation and one to the four that waited together; a save
    // for each would give five. The refused rename is not among the recorded operations, which
    // leaves one in the failing case.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "rename archive.json"), c.saveFails ? 1 : 2) << c.name;
    auto list = parseArchive(readFile(app.store.jobsFile)).value();
    {
      ArchiveStore::Transaction held(app.store);
      // The list in memory must agree with the file after a failed save too, so the records of the
      // refused creations have to be taken out again.
      EXPECT_EQ(held.jobs(), list) << c.name;
    }
    if (c.saveFails) {
      for (const auto& r : results) {
        ASSERT_FALSE(r.has_value()) << c.name;
        // All four receive the error of the one save they shared, the repeated request included.
        EXPECT_TRUE(r.error().message().starts_with("Errore simulato")) << r.error().message();
      }
      EXPECT_EQ(list, std::vector<Job>{*firstResult});
      auto left = files(docs);
      // Only the pair of the first creation is left; the documents written for the others were
      // removed when their save failed.
      EXPECT_EQ(left.size(), 2u);
      EXPECT_TRUE(left.contains(firstResult->PhotoFilename));
      EXPECT_TRUE(left.contains(firstResult->SignatureFilename));
      continue;
    }
    for (const auto& r : results) ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(results[0]->ID, results[1]->ID);
    // Which of the two homonyms gets the plain name depends on the order in which the threads
    // arrived, so the names are compared as a set.
    EXPECT_EQ((std::set<std::string>{results[2]->PhotoFilename, results[3]->PhotoFilename}),
              (std::set<std::string>{"FOTO UGO ROSSI.jpg", "FOTO UGO ROSSI (2).jpg"}));
    // The first practice, one for the two identical requests and two homonyms make four records,
    // and so eight files.
    ASSERT_EQ(list.size(), 4u);
    std::set<std::string> ids;
    for (const Job& j : list) ids.insert(j.ID);
    for (const auto& r : results) EXPECT_TRUE(ids.contains(r->ID));
    EXPECT_EQ(files(docs).size(), 8u);
  }
}

}  // namespace
}  // namespace ov

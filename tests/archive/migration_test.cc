// Joining the shared archive with the services of two PCs on one documents folder, as two PCs of
// one office: real JPEG documents, real lock files, and a write failure in a forked child
// under a file-size limit.
#include "archive/migration.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>

#include "tests/support/services.h"
#include "practice/atomic.h"
#include "archive/shared_archive.h"
#include "tests/backup/backup_support.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

using test::openServices;
using test::Services;

using test::documentJPEG;
using test::folderContents;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Two PCs with their own data folders on one documents folder.
class TwoPCs : public ::testing::Test {

 public:
  void SetUp() override {
    docs_ = dir_ / "Documenti";
    fs::create_directories(docs_);
    a_ = makePC("pc-a");
    b_ = makePC("pc-b");
  }

  // Opens services on a data folder of their own under the common temporary folder and points them
  // at docs_. A new name gives a PC that shares nothing with earlier ones but the documents
  // folder, which is how the table tests start each case afresh. Each unnamed Transaction ends
  // with its statement, so the store is free when the services are returned.
  std::unique_ptr<Services> makePC(const std::string& name) {
    auto a = openServices(dir_ / name);
    EXPECT_TRUE(a) << (a ? "" : a.error().message());
    ArchiveStore::Transaction((*a)->store).settings().ExportDir = pathText(docs_);
    // Saved as well as set: config.json is part of disk(), and some tests compare its bytes after
    // a failed join.
    EXPECT_TRUE(ArchiveStore::Transaction((*a)->store).saveConfig());
    return std::move(*a);
  }

  // Writes both documents and records the practice in the PC's local archive.
  Job add(Services& pc, const std::string& name, const std::string& surname, int seed) {
    Job j = documents(name, surname, seed);
    ArchiveStore::Transaction held(pc.store);
    held.jobs().push_back(j);
    EXPECT_TRUE(held.saveJobs());
    return j;
  }
  // Writes the two files without recording them anywhere, so a test can alter the Job before it
  // passes it to record().
  Job documents(const std::string& name, const std::string& surname, int seed) {
    return test::writePracticeDocuments(docs_, name, surname, seed);
  }
  // ASSERT_TRUE returns from the function it stands in, so it needs a void function and a failure
  // here ends record(), not the calling test. add() returns a Job and has to use EXPECT_TRUE.
  void record(Services& pc, const Job& j) {
    ArchiveStore::Transaction held(pc.store);
    held.jobs().push_back(j);
    ASSERT_TRUE(held.saveJobs());
  }

  fs::path sharedFile() const { return docs_ / ".Orvanta-Archivio-v1" / "archive.json"; }
  // Reads the file directly instead of asking a store, so the answer is what lies on disk and not
  // a PC's remembered list. An unreadable file is reported as a failure and read as an empty list.
  std::vector<Job> shared() const {
    auto r = readSharedJobs(sharedFile());
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : std::vector<Job>{};
  }
  // Everything on disk that a refused migration must leave alone (the lock file is only
  // a handle to take).
  std::map<std::string, std::string> disk() const {
    // The root is the temporary folder itself, so the comparison covers both PCs' settings and
    // local archives besides the documents folder.
    auto all = folderContents(dir_.path());
    all.erase("Documenti/.Orvanta-Archivio.lock");
    return all;
  }

  // Members are destroyed in reverse order: the lock and the services go first, the folder they
  // work in last.
  TempDir dir_;
  fs::path docs_;
  std::unique_ptr<Services> a_, b_;
  // Lets a lock taken inside a case's prepare outlive that function, so that it is still held when
  // the join is tried.
  std::unique_ptr<platform::FileLock> held_;
};

TEST_F(TwoPCs, FirstPCCreatesTheSharedArchive) {
  Job j1 = add(*a_, "Mario", "Rossi", 1);
  Job j2 = add(*a_, "Anna", "Bianchi", 2);
  // Joining copies the practices to the shared archive and leaves the local file byte for byte as
  // it was; this text is the reference.
  std::string localArchive = readFile(dir_ / "pc-a" / "archive.json");
  auto n = a_->store.enableSharedArchive();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(shared(), (std::vector<Job>{j1, j2}));
  // symlink_status does not follow links, so a link to a folder would fail the check below. The
  // mask keeps only the nine permission bits, which must be 0700.
  auto st = fs::symlink_status(docs_ / ".Orvanta-Archivio-v1");
  EXPECT_TRUE(fs::is_directory(st));
  EXPECT_EQ(st.permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(a_->store.settings().SharedArchive);
  EXPECT_NE(readFile(dir_ / "pc-a" / "config.json").find("\"shared_archive\": true"), std::string::npos);
  EXPECT_EQ(readFile(dir_ / "pc-a" / "archive.json"), localArchive);
  EXPECT_TRUE(a_->backupWake.pending());
  // The lock file is free again.
  EXPECT_TRUE(platform::lockFile(docs_ / ".Orvanta-Archivio.lock"));
}

TEST_F(TwoPCs, SecondPCMergesOneIdenticalAndOneNewPractice) {
  Job j1 = add(*a_, "Mario", "Rossi", 1);
  Job j2 = add(*a_, "Anna", "Bianchi", 2);
  ASSERT_TRUE(a_->store.enableSharedArchive());
  record(*b_, j2);  // the same practice, equal in every field
  Job j3 = add(*b_, "Luca", "Verdi", 3);
  auto n = b_->store.enableSharedArchive();
  ASSERT_TRUE(n) << n.error().message();
  // The shared list {j1, j2} joined with the local {j2, j3} counts j2 once: 2 + 2 - 1 = 3. The
  // shared practices keep their order and the new one goes to the end.
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(shared(), (std::vector<Job>{j1, j2, j3}));
  {
    // The merged list also replaces the PC's own in memory, which was {j2, j3} until the join.
    ArchiveStore::Transaction held(b_->store);
    EXPECT_EQ(held.jobs(), (std::vector<Job>{j1, j2, j3}));
  }
  // The first PC sees the new practice at its next transaction.
  ASSERT_TRUE(a_->store.refreshShared());
  ArchiveStore::Transaction held(a_->store);
  EXPECT_EQ(held.jobs().size(), 3u);
}

TEST_F(TwoPCs, EnablingAgainWritesNothing) {
  add(*a_, "Mario", "Rossi", 1);
  ASSERT_TRUE(a_->store.enableSharedArchive());
  Job other = add(*b_, "Luca", "Verdi", 3);
  ASSERT_TRUE(b_->store.enableSharedArchive());
  // Taken after the second PC joined, while the first one had last seen a single practice. An
  // answer of 2 with the same bytes everywhere, archive.json.previous included, shows a read
  // without a write.
  auto before = disk();
  auto n = a_->store.enableSharedArchive();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);  // counted after a fresh read of the shared archive
  EXPECT_TRUE(disk() == before);
  EXPECT_EQ(shared().back(), other);
}

TEST_F(TwoPCs, EveryConflictStopsTheSecondPCWithNothingChanged) {
  // This practice is what several cases collide with, and it must be the whole shared list when
  // all of them have been refused.
  Job j1 = add(*a_, "Mario", "Rossi", 1);
  ASSERT_TRUE(a_->store.enableSharedArchive());

  struct Case {
    const char* what;
    // Runs after b_ has been replaced, so it must reach the PC through the fixture it is given.
    // The cases share one documents folder: files written by an earlier case remain there,
    // recorded only by a PC that did not join.
    std::function<void(TwoPCs&)> prepare;  // builds the second PC's list
    std::string message;                   // whole text, or prefix when it ends with ": "
  };
  const Case cases[] = {
      {"one identifier, another surname",
       [&](TwoPCs& t) {
         // The practice has its own documents on disk, so the borrowed identifier is the only
         // thing wrong with it.
         Job j = t.documents("Mario", "Neri", 5);
         j.ID = j1.ID;
         t.record(*t.b_, j);
       },
       "Conflitto identificativo pratica: nessuna sovrascrittura"},
      {"one document name for two practices",
       [&](TwoPCs& t) {
         // The reverse of the case above: a new identifier on the document names of j1.
         Job j = j1;
         j.ID = idNew();
         t.record(*t.b_, j);
       },
       "Conflitto nomi documento: verifica manuale necessaria"},
      {"one document name in another letter case",
       [&](TwoPCs& t) {
         Job j = t.documents("Maria", "Gialli", 6);
         j.PhotoFilename = "foto mario rossi.jpg";
         // The copy gives the lower-case name a real file, and the size recorded next matches it.
         // Neither the file check nor the size check can then be what refuses; only the comparison
         // of names without regard to case is left.
         fs::copy_file(t.docs_ / j1.PhotoFilename, t.docs_ / j.PhotoFilename);
         j.PhotoBytes = j1.PhotoBytes;
         t.record(*t.b_, j);
       },
       "Conflitto nomi documento: verifica manuale necessaria"},
      {"one client request for two practices",
       [&](TwoPCs& t) {
         // Both practices are in the second PC's own list, so the request check also works within
         // one list and not just between local and shared.
         Job j = t.documents("Paolo", "Blu", 7);
         j.RequestID = "richiesta-1";
         Job k = t.documents("Sara", "Viola", 8);
         k.RequestID = "richiesta-1";
         t.record(*t.b_, j);
         t.record(*t.b_, k);
       },
       "Acquisizione duplicata con identificativi diversi: migrazione bloccata"},
      {"a photo deleted",
       [&](TwoPCs& t) {
         Job j = t.documents("Paolo", "Blu", 7);
         fs::remove(t.docs_ / j.PhotoFilename);
         t.record(*t.b_, j);
       },
       "Documento storico mancante o non valido: "},
      {"a photo of another size than recorded",
       [&](TwoPCs& t) {
         Job j = t.documents("Paolo", "Blu", 7);
         // The file itself stays a valid JPEG. Only the recorded size is off, by 1000 bytes.
         j.PhotoBytes += 1000;
         t.record(*t.b_, j);
       },
       "Dimensione documento storico diversa dall'archivio: migrazione bloccata"},
      {"a document of another PC's practice gone",
       [&](TwoPCs& t) {
         t.add(*t.b_, "Paolo", "Blu", 7);
         // The second PC's own practice is complete; the missing signature belongs to a practice
         // already shared. Joining therefore checks the documents of the merged list, not only
         // those being added. The file is renamed and not deleted so that it can be put back.
         fs::rename(t.docs_ / j1.SignatureFilename, t.docs_ / "parked.jpg");
       },
       "Documento storico mancante o non valido: "},
      {"the shared archive file deleted",
       [&](TwoPCs& t) {
         t.add(*t.b_, "Paolo", "Blu", 7);
         // The shared folder stays behind without its file. That is treated as a lost archive, not
         // as a first start that may create an empty one.
         fs::rename(t.sharedFile(), t.docs_ / "parked.json");
       },
       "Archivio condiviso mancante: recupero richiesto"},
      {"the archive lock held",
       [&](TwoPCs& t) {
         t.add(*t.b_, "Paolo", "Blu", 7);
         t.held_ = std::move(*platform::lockFile(t.docs_ / ".Orvanta-Archivio.lock"));
       },
       "Migrazione occupata: riprova"},
      {"the local archive in recovery",
       [&](TwoPCs& t) {
         t.add(*t.b_, "Paolo", "Blu", 7);
         ArchiveStore::Transaction(t.b_->store).setRecovery(true);
       },
       "Archivio locale in recupero: migrazione bloccata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The index comes from the address of c within the array, so c has to be a reference; a copy
    // would give a meaningless number. The first case opens pc-b-0, the next pc-b-1.
    b_ = makePC("pc-b-" + std::to_string(&c - cases));
    c.prepare(*this);
    // Taken after prepare, so the damage done by the case counts as the starting state.
    auto before = disk();
    std::vector<Job> jobsBefore;
    {
      ArchiveStore::Transaction held(b_->store);
      jobsBefore = held.jobs();
    }
    auto n = b_->store.enableSharedArchive();
    ASSERT_FALSE(n);
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(n.error().message().starts_with(c.message)) << n.error().message();
    } else {
      EXPECT_EQ(n.error().message(), c.message);
    }
    EXPECT_TRUE(disk() == before);
    EXPECT_FALSE(b_->store.settings().SharedArchive);
    // This transaction lasts until the end of the pass and is gone before the next one replaces
    // the store it refers to.
    ArchiveStore::Transaction held(b_->store);
    EXPECT_EQ(held.jobs(), jobsBefore);
    // Undo what the case did to the common folder.
    if (held_) held_->release();
    held_.reset();
    // Without this, later cases would be refused for the missing signature of j1 instead of for
    // their own reason.
    if (fs::exists(docs_ / "parked.jpg")) fs::rename(docs_ / "parked.jpg", docs_ / j1.SignatureFilename);
    if (fs::exists(docs_ / "parked.json")) fs::rename(docs_ / "parked.json", sharedFile());
  }
  EXPECT_EQ(shared(), std::vector<Job>{j1});
}

TEST_F(TwoPCs, FirstPCRefusalsCreateNoFolder) {
  struct Case {
    const char* what;
    std::function<void(TwoPCs&)> prepare;
    std::string message;
  };
  const Case cases[] = {
      {"no documents folder", [](TwoPCs& t) { ArchiveStore::Transaction(t.a_->store).settings().ExportDir.clear(); }, "Cartella non configurata"},
      {"documents folder missing",
       [](TwoPCs& t) { ArchiveStore::Transaction(t.a_->store).settings().ExportDir = pathText(t.docs_ / "altrove"); },
       "Cartella di destinazione non raggiungibile"},
      {"documents folder is a file",
       [](TwoPCs& t) {
         writeFile(t.docs_ / "file", "x");
         ArchiveStore::Transaction(t.a_->store).settings().ExportDir = pathText(t.docs_ / "file");
       },
       "Cartella di destinazione non raggiungibile"},
      {"own practices list one document twice",
       [](TwoPCs& t) {
         // No shared list exists yet, so this conflict lies wholly within the first PC's own
         // practices.
         Job j = t.add(*t.a_, "Mario", "Rossi", 1);
         j.ID = idNew();
         t.record(*t.a_, j);
       },
       "Conflitto nomi documento: verifica manuale necessaria"},
      {"own photo missing",
       [](TwoPCs& t) {
         Job j = t.add(*t.a_, "Mario", "Rossi", 1);
         fs::remove(t.docs_ / j.PhotoFilename);
       },
       "Documento storico mancante o non valido: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    a_ = makePC("pc-a-" + std::to_string(&c - cases));
    c.prepare(*this);
    auto before = disk();
    auto n = a_->store.enableSharedArchive();
    ASSERT_FALSE(n);
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(n.error().message().starts_with(c.message)) << n.error().message();
    } else {
      EXPECT_EQ(n.error().message(), c.message);
    }
    EXPECT_TRUE(disk() == before);
    EXPECT_FALSE(fs::exists(docs_ / ".Orvanta-Archivio-v1"));
    EXPECT_FALSE(a_->store.settings().SharedArchive);
    // Empties the documents folder for the next case, including the plain file and the documents a
    // case may have left.
    for (const auto& e : fs::directory_iterator(docs_)) fs::remove_all(e.path());
  }
}

TEST_F(TwoPCs, MissingPhotoWrapsFileNotFound) {
  Job j = add(*a_, "Mario", "Rossi", 1);
  fs::remove(docs_ / j.PhotoFilename);
  auto n = a_->store.enableSharedArchive();
  ASSERT_FALSE(n);
  // The message is the general one for a missing or invalid document, but the cause stays inside
  // the error, so a caller can tell an absent file by its kind.
  EXPECT_TRUE(n.error().is(errFileNotFound)) << n.error().message();
}

TEST_F(TwoPCs, RecordedSizeZeroSkipsTheComparison) {
  Job j = documents("Mario", "Rossi", 1);
  // Zero stands for a size that was not recorded: the comparison is skipped, but the file must
  // still be there and be a valid JPEG.
  j.PhotoBytes = 0;
  j.SignatureBytes = 0;
  EXPECT_TRUE(validateMigrationFiles(docs_, {j}));
  j.PhotoBytes = 30000;
  auto s = validateMigrationFiles(docs_, {j});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Dimensione documento storico diversa dall'archivio: migrazione bloccata");
  // A damaged document is refused with the check's reason.
  writeFile(docs_ / j.SignatureFilename, "not a jpeg");
  // Back to zero, or the wrong photo size would still be there to refuse the practice before the
  // damaged signature is reached.
  j.PhotoBytes = 0;
  s = validateMigrationFiles(docs_, {j});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("Documento storico mancante o non valido: ")) << s.error().message();
}

TEST_F(TwoPCs, SharedArchivePathThatIsNoPlainFolder) {
  add(*a_, "Mario", "Rossi", 1);
  fs::create_directory(dir_ / "elsewhere");
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind == 0 ? "a file" : "a link to a folder");
    // On the second pass this removes the plain file of the first. For a link, remove_all would
    // take the link and not the folder it leads to.
    fs::remove_all(docs_ / ".Orvanta-Archivio-v1");
    if (kind == 0) {
      writeFile(docs_ / ".Orvanta-Archivio-v1", "x");
    } else {
      fs::create_directory_symlink(dir_ / "elsewhere", docs_ / ".Orvanta-Archivio-v1");
    }
    auto n = a_->store.enableSharedArchive();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "Cartella metadati non valida");
    // Nothing was written through the link, although its target is an ordinary, usable folder.
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  }
}

TEST_F(TwoPCs, SettingsSaveFailureKeepsTheWrittenSharedArchive) {
  Job j = add(*a_, "Mario", "Rossi", 1);
  std::string config = readFile(dir_ / "pc-a" / "config.json");
  // The previous copy of the settings cannot be replaced: a folder stands in its place.
  fs::remove(dir_ / "pc-a" / "config.json.previous");
  fs::create_directory(dir_ / "pc-a" / "config.json.previous");
  auto n = a_->store.enableSharedArchive();
  ASSERT_FALSE(n);
  EXPECT_FALSE(a_->store.settings().SharedArchive);
  EXPECT_EQ(readFile(dir_ / "pc-a" / "config.json"), config);
  // The shared archive is written before the settings are saved, so it survives the failure while
  // the PC still counts as not joined.
  EXPECT_EQ(shared(), std::vector<Job>{j});
}

// The first migration fails after it made the shared-archive folder (the write of the
// shared archive file is cut by a file-size limit in a child process): the folder stays,
// empty; a new attempt and the PCs that have not joined then refuse until it is removed.
TEST_F(TwoPCs, FailureAfterTheFolderWasMadeLeavesItEmpty) {
  add(*a_, "Mario", "Rossi", 1);
  std::string config = readFile(dir_ / "pc-a" / "config.json");
  // A process without privileges cannot raise a lowered hard limit again, so the limit is set in a
  // child, and the parent's store and settings stay as they were.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit returns an error instead of killing the
    // process, and the join can fail in the ordinary way.
    struct rlimit rl {};
    // 64 bytes are too few for the text of even one practice.
    rl.rlim_cur = rl.rlim_max = 64;
    ::setrlimit(RLIMIT_FSIZE, &rl);
    // The result travels in the exit status, 3 for the expected failure. _exit skips the
    // destructors, so the child does not remove the temporary folder the parent still uses.
    auto n = a_->store.enableSharedArchive();
    ::_exit(n ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 3);

  EXPECT_TRUE(fs::is_directory(docs_ / ".Orvanta-Archivio-v1"));
  // Empty means that the temporary file of the failed write has been removed too.
  EXPECT_TRUE(fs::is_empty(docs_ / ".Orvanta-Archivio-v1"));
  EXPECT_EQ(readFile(dir_ / "pc-a" / "config.json"), config);

  auto again = a_->store.enableSharedArchive();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Archivio condiviso mancante: recupero richiesto");

  // A PC that has not joined refuses to save into the folder.
  ArchiveStore::Transaction held(b_->store);
  // The setting is still off on this PC, so the mere presence of the shared folder is what stops
  // the write.
  auto tx = held.openArchive(true);
  ASSERT_FALSE(tx);
  EXPECT_TRUE(tx.error().is(errArchiveUnavailable)) << tx.error().message();
}

}  // namespace
}  // namespace ov

// The shared archive on one documents folder used by two PCs: the services of two PCs on
// their own data folders, and other processes (forked children) holding the lock file or dying in
// the middle of a write.
#include "archive/shared_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "tests/support/services.h"
#include "practice/settings.h"
#include "practice/atomic.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;

// Set only in a forked child: the rename that would put a new shared archive file in
// place kills the process instead, after its temporary file has been written and flushed.
static volatile bool crashBeforeArchiveRename = false;

// The program's own definition takes the place of the C library's, so calls to rename from the
// code under test arrive here. While the flag is false it behaves like the original.
extern "C" int rename(const char* from, const char* to) noexcept {
  // The test is on the end of the target path. The rename that makes archive.json.previous does
  // not match and goes through; only the step that would replace archive.json is caught.
  if (crashBeforeArchiveRename && std::string_view(to).ends_with("/.Orvanta-Archivio-v1/archive.json")) {
    ::raise(SIGKILL);
  }
  // With AT_FDCWD for both folders, renameat does what rename does. Calling rename here would come
  // back to this function without end.
  return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace ov {
namespace {

using test::openServices;
using test::Services;

using test::readFile;
using test::TempDir;
using test::writeFile;

// The common start of the refusals; TransactionRefusals adds the reason to it.
constexpr std::string_view kUnavailable = "Archivio non raggiungibile o occupato: ";

// The same n gives an equal Job each time, so tests rebuild the expected lists instead of keeping
// them. Identifiers have 16 digits for n up to 99, and any two one-digit numbers give archive
// texts of equal length, which the in-place rewrite below relies on. No document files are written
// for these practices.
Job practice(int n) {
  Job j;
  j.ID = cat("00000000000000", n < 10 ? "0" : "", n);
  j.Surname = "Rossi";
  j.Name = cat("Mario", n);
  j.CreatedAt = "2026-12-18T09:44:59Z";
  j.PhotoFilename = cat("FOTO MARIO", n, " ROSSI.jpg");
  j.SignatureFilename = cat("FIRMA MARIO", n, " ROSSI.jpg");
  j.PhotoBytes = 31000 + n;
  j.SignatureBytes = 9000 + n;
  return j;
}

// What a practice creation does with the archive: transaction, change, save, release.
Status addPractice(Services& a, const Job& j) {
  ArchiveStore::Transaction held(a.store);
  // openArchive comes before the change because on a joined PC it replaces the list in memory with
  // the shared one; a practice added earlier would be lost. tx stays in scope until the return, so
  // the lock covers reading, changing and saving.
  auto tx = held.openArchive(true);
  if (!tx) return fail(tx.error());
  held.jobs().push_back(j);
  auto s = held.saveJobs();
  // A failed save leaves the list in memory with a practice that is not on disk, so it is taken
  // out again.
  if (!s) held.jobs().pop_back();
  return s;
}

// A forked child running `body`; it reports readiness through a pipe and ends with the
// status `body` returns.
class Child {
 public:
  // The pipe is made before the fork so that both processes have it. The body runs on the child's
  // copy of memory: what it does to a store is seen by the parent only through files and locks.
  explicit Child(const std::function<int(const std::function<void()>& ready)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      int out = fds[1];
      // When the body returns, the child leaves by _exit with that value, so neither the test
      // framework nor the destructors of the copied fixture run in it, and the parent's temporary
      // folder stays.
      int rc = body([out] {
        char c = 'r';
        (void)::write(out, &c, 1);
      });
      ::_exit(rc);
    }
    ::close(fds[1]);
    // The parent has closed its own copy of the writing end by now. If it kept it, a child that
    // ended without calling ready() would leave waitReady() blocked, because the pipe would never
    // reach its end.
    readFd_ = fds[0];
  }
  // A failed ASSERT leaves the test early, possibly with a child that waits forever. It is killed
  // and reaped here.
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (readFd_ >= 0) ::close(readFd_);
  }
  // Blocks until the child has called ready(); false when it ended first.
  bool waitReady() {
    char c;
    // One byte means ready; 0 means the child closed the pipe by ending.
    return ::read(readFd_, &c, 1) == 1;
  }
  void kill(int sig) { ::kill(pid_, sig); }
  // The raw wait status.
  int wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    reaped_ = true;
    return st;
  }

 private:
  pid_t pid_ = -1;
  int readFd_ = -1;
  // After waitpid the system may give the number to another process, so the destructor must not
  // send a signal to it any more.
  bool reaped_ = false;
};

// The folder's entries (files with their bytes, folders, links), the lock file left out.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link counts as present. A missing root
  // gives an empty map, which lets the refusal cases compare a deleted documents folder before and
  // after.
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  // A root that is a plain file is listed under "." with its bytes, for the cases that put a file
  // in the place of the documents folder.
  if (!fs::is_directory(fs::symlink_status(root))) return {{".", readFile(root)}};
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // A transaction may create the lock file even when it is then refused, so it does not count as
    // a change.
    if (rel == kArchiveLockName) continue;
    auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[rel] = "<link>";
      it.disable_recursion_pending();
    } else if (fs::is_directory(st)) {
      out[rel] = "<dir>";
    } else {
      out[rel] = readFile(it->path());
    }
  }
  return out;
}

// Two PCs, each with its own data folder, on one documents folder.
struct Office {
  // The member initializers have run by now, so USERPROFILE already points into the temporary
  // folder when the services are opened.
  Office() {
    fs::create_directories(docs);
    pc1 = open(tmp / "pc1");
    pc2 = open(tmp / "pc2");
  }

  std::unique_ptr<Services> open(const fs::path& data) {
    auto a = openServices(data);
    EXPECT_TRUE(a.has_value()) << a.error().message();
    // Set in memory only; unlike the fixture of the migration tests, this one does not save the
    // settings.
    ArchiveStore::Transaction((*a)->store).settings().ExportDir = pathText(docs);
    return std::move(*a);
  }

  // What joining does to the folder and the settings.
  void join(Services& a) {
    // Stands in for the real join without its merge and its checks of the documents, which is why
    // these practices need no files. The archive is written only if absent, so the second PC to
    // join does not wipe the list of the first.
    fs::create_directories(sharedDir);
    if (!fs::exists(sharedFile)) writeFile(sharedFile, "[]");
    ArchiveStore::Transaction(a.store).settings().SharedArchive = true;
  }

  std::vector<Job> shared() {
    // Bypasses both stores and reads the file, so it can show a difference between the disk and a
    // PC's remembered list.
    auto l = readSharedJobs(sharedFile);
    EXPECT_TRUE(l.has_value()) << l.error().message();
    return l.value_or(std::vector<Job>{});
  }

  // The order of the members matters: the paths below are built from those above them, and the
  // services, declared last, are destroyed before the folder they use.
  TempDir tmp;
  test::ScopedEnv home{"USERPROFILE", pathText(tmp / "home")};
  fs::path docs = tmp / "docs";
  fs::path sharedDir = docs / ".Orvanta-Archivio-v1";
  fs::path sharedFile = sharedDir / "archive.json";
  fs::path lockPath = docs / ".Orvanta-Archivio.lock";
  std::unique_ptr<Services> pc1, pc2;
};

class SharedArchiveTest : public ::testing::Test, public Office {};

TEST_F(SharedArchiveTest, TwoPCsWorkOnOneList) {
  join(*pc1);
  join(*pc2);
  ASSERT_TRUE(addPractice(*pc1, practice(1)));
  ASSERT_TRUE(addPractice(*pc2, practice(2)));
  EXPECT_EQ(pc2->store.jobList(), (std::vector<Job>{practice(1), practice(2)}));
  // jobList() answers from memory. The first PC has not read the file since its own save, so it
  // knows one practice until refreshShared().
  EXPECT_EQ(pc1->store.jobList(), std::vector<Job>{practice(1)});
  ASSERT_TRUE(pc1->store.refreshShared());
  EXPECT_EQ(pc1->store.jobList(), (std::vector<Job>{practice(1), practice(2)}));
  EXPECT_EQ(shared(), (std::vector<Job>{practice(1), practice(2)}));
  // The .previous file is one save behind: after the second practice it holds the list with just
  // the first.
  EXPECT_EQ(readFile(sharedDir / "archive.json.previous"), archiveText({practice(1)}));
  // The local archive files are no longer written.
  EXPECT_FALSE(fs::exists(tmp / "pc1" / "archive.json"));
  EXPECT_FALSE(fs::exists(tmp / "pc2" / "archive.json"));
  EXPECT_EQ(ArchiveStore::Transaction(pc1->store).sharedPath(), sharedFile);
  EXPECT_TRUE(pc1->store.sharedEnabled());
  ArchiveStore::Transaction(pc1->store).settings().BackupDir = "/mnt/backup";
  EXPECT_EQ(pc1->store.sharedSettings(), (std::pair<bool, std::string>{true, "/mnt/backup"}));
}

// Between two saves of one PC, another PC writes, or someone rewrites the file in place
// with the same size and modification time: the next transaction reads what is there.
TEST_F(SharedArchiveTest, WritesOfOthersBetweenTwoSavesAreSeen) {
  join(*pc1);
  join(*pc2);
  ASSERT_TRUE(addPractice(*pc1, practice(1)));
  ASSERT_TRUE(addPractice(*pc2, practice(2)));
  ASSERT_TRUE(addPractice(*pc1, practice(3)));
  EXPECT_EQ(pc1->store.jobList(), (std::vector<Job>{practice(1), practice(2), practice(3)}));
  EXPECT_EQ(shared(), (std::vector<Job>{practice(1), practice(2), practice(3)}));
  // The copy holds what the second PC wrote, not the text the first PC saved last, which had only
  // practice 1.
  EXPECT_EQ(readFile(sharedDir / "archive.json.previous"), archiveText({practice(1), practice(2)}));
  EXPECT_EQ(readFile(sharedFile), archiveText({practice(1), practice(2), practice(3)}));

  struct stat st {};
  ASSERT_EQ(::stat(sharedFile.c_str(), &st), 0);
  // Practice 4 takes the place of practice 3 with the same number of bytes: Mario4 for Mario3,
  // 31004 for 31003. The size then gives no hint of the change.
  std::string inPlace = archiveText({practice(1), practice(2), practice(4)});
  ASSERT_EQ(inPlace.size(), static_cast<size_t>(st.st_size));
  {
    // "r+" overwrites the bytes of the existing file without cutting it or putting a new one in
    // its place, as a save by rename would.
    FILE* f = std::fopen(sharedFile.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fwrite(inPlace.data(), 1, inPlace.size(), f);
    std::fclose(f);
    // Puts the old times back to the nanosecond. Size, modification time and file number are now
    // as before, so a reader that trusted them would keep the old list.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, sharedFile.c_str(), times, 0), 0);
  }
  ASSERT_TRUE(pc1->store.refreshShared());
  EXPECT_EQ(pc1->store.jobList(), (std::vector<Job>{practice(1), practice(2), practice(4)}));
  ASSERT_TRUE(addPractice(*pc1, practice(5)));
  // The next save keeps the bytes it found in the file, not those this PC remembered writing.
  EXPECT_EQ(readFile(sharedDir / "archive.json.previous"), inPlace);
  EXPECT_EQ(shared(), (std::vector<Job>{practice(1), practice(2), practice(4), practice(5)}));
}

TEST_F(SharedArchiveTest, SecondWriterWaitsAndSeesTheFirstPractice) {
  join(*pc1);
  join(*pc2);
  // The first PC, another process, holds the lock while it works on its practice.
  Child first([&](const std::function<void()>& ready) {
    // The child works on its own copy of the first PC's store. The lock file and the shared
    // archive are what the two processes really have in common.
    ArchiveStore::Transaction held(pc1->store);
    auto tx = held.openArchive(true);
    if (!tx) return 2;
    held.jobs().push_back(practice(1));
    ready();
    // ready() was called before the save, so the second PC starts while the lock is held and the
    // practice is not yet on disk. The pause keeps it waiting for about 300 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return held.saveJobs() ? 0 : 3;
  });
  ASSERT_TRUE(first.waitReady());
  ASSERT_TRUE(addPractice(*pc2, practice(2)));
  int st = first.wait();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // Practice 1 comes first, so the second PC read the file after it got the lock. A list read
  // before the wait would have overwritten the first PC's work.
  EXPECT_EQ(pc2->store.jobList(), (std::vector<Job>{practice(1), practice(2)}));
  EXPECT_EQ(shared(), (std::vector<Job>{practice(1), practice(2)}));
}

TEST_F(SharedArchiveTest, HolderPastTheWaitMakesTheTransactionFail) {
  join(*pc1);
  join(*pc2);
  ASSERT_TRUE(addPractice(*pc1, practice(1)));
  ArchiveStore::Transaction(pc2->store).jobs() = {practice(7)};  // a stale cache that a failed transaction leaves alone
  std::string before = readFile(sharedFile);
  Child holder([&](const std::function<void()>& ready) {
    // The child takes the bare lock and leaves the archive alone. If it cannot get the lock it
    // ends without ready(), and waitReady() returns false.
    auto lock = platform::lockFile(lockPath);
    if (!lock) return 2;
    ready();
    // Holds the lock until a signal ends the process, longer than either wait below.
    for (;;) ::pause();
  });
  ASSERT_TRUE(holder.waitReady());

  auto s = addPractice(*pc2, practice(2));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(errArchiveUnavailable));
  EXPECT_EQ(s.error().message(), "Archivio non raggiungibile o occupato: riprova");
  auto r = pc2->store.refreshShared();  // a read gives up after its shorter wait
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errArchiveUnavailable));
  EXPECT_EQ(r.error().message(), "Archivio non raggiungibile o occupato: riprova");
  // Neither failure touched the remembered list: still practice 7, neither replaced by the shared
  // list nor extended by practice 2.
  EXPECT_EQ(pc2->store.jobList(), std::vector<Job>{practice(7)});
  EXPECT_EQ(readFile(sharedFile), before);

  // A holder that dies loses the lock with its handle; nothing stale is left.
  holder.kill(SIGKILL);
  // kill() only sends the signal. waitpid returns once the process has ended and its handles are
  // closed, so the lock is free for the next attempt.
  holder.wait();
  ASSERT_TRUE(addPractice(*pc2, practice(2)));
  EXPECT_EQ(shared(), (std::vector<Job>{practice(1), practice(2)}));
}

TEST_F(SharedArchiveTest, WriterKilledBeforeTheRenameLeavesTheArchiveWhole) {
  join(*pc1);
  join(*pc2);
  ASSERT_TRUE(addPractice(*pc1, practice(1)));
  Child writer([&](const std::function<void()>&) {
    // Set in the child's copy of the variable. In the parent it stays false, and the second PC's
    // save at the end goes through.
    crashBeforeArchiveRename = true;
    (void)addPractice(*pc1, practice(2));
    return 0;  // not reached: the rename kills the process
  });
  int st = writer.wait();
  // The end by SIGKILL proves that the save got as far as the rename; a refusal before that would
  // have ended the child with exit status 0.
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGKILL);

  EXPECT_EQ(shared(), std::vector<Job>{practice(1)});
  // The new list had been written in full beside the archive when the writer died.
  int temps = 0;
  for (const auto& e : fs::directory_iterator(sharedDir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".orvanta-") && name.ends_with(".tmp")) {
      ++temps;
      EXPECT_EQ(readFile(e.path()), archiveText({practice(1), practice(2)}));
    }
  }
  // Exactly one file was left behind, with both practices in it: the list is complete on disk
  // before it takes the archive's name, so a reader sees either the old list or the new one.
  EXPECT_EQ(temps, 1);
  // The lock died with the writer; the other PC goes on from the whole archive.
  ASSERT_TRUE(addPractice(*pc2, practice(3)));
  // Practice 2 never took its place in the archive and is not picked up from the leftover file.
  EXPECT_EQ(shared(), (std::vector<Job>{practice(1), practice(3)}));
}

TEST_F(SharedArchiveTest, TransactionRefusals) {
  using Setup = std::function<void(Office&)>;
  struct Case {
    const char* name;
    // Whether the PC has joined decides which checks apply: without joining, the presence of a
    // shared folder is the fault; with it, the absence.
    bool joined;
    bool write;
    Setup setup;
    std::string message;  // the whole message, or its beginning when it ends with "..."
  };
  // Refusals of a joined PC fall into two groups: the folder cannot be used as it stands, or the
  // folder is sound but its archive file cannot be read as a valid list.
  const std::string reconnect = cat(kUnavailable, "riconnetti la rete e riprova");
  const std::string unreadable = cat(kUnavailable, "archivio non leggibile; verifica la connessione o il ripristino");
  const std::string notJoined = cat(kUnavailable, "attiva l\u2019archivio unico su questa postazione prima di salvare");
  const Case cases[] = {
      {"not joined, shared folder present", false, true,
       [](Office& t) { fs::create_directories(t.sharedDir); }, notJoined},
      {"not joined, shared folder name taken by a file", false, true,
       [](Office& t) { writeFile(t.sharedDir, "x"); }, notJoined},
      {"not joined, shared folder name taken by a dangling link", false, true,
       [](Office& t) { fs::create_symlink(t.tmp / "nowhere", t.sharedDir); }, notJoined},
      {"not joined, custom folder missing", false, true, [](Office& t) { fs::remove_all(t.docs); },
       cat(kUnavailable, "Cartella destinazione non raggiungibile: ...")},
      {"not joined, documents path is a file", false, true,
       [](Office& t) {
         fs::remove_all(t.docs);
         writeFile(t.docs, "x");
       },
       cat(kUnavailable, "Destinazione non è una cartella")},
      {"joined, documents folder unreachable (write)", true, true,
       [](Office& t) { fs::remove_all(t.docs); }, reconnect},
      {"joined, documents folder unreachable (read)", true, false,
       [](Office& t) { fs::remove_all(t.docs); }, reconnect},
      {"joined, documents path is a file", true, true,
       [](Office& t) {
         fs::remove_all(t.docs);
         writeFile(t.docs, "x");
       },
       reconnect},
      {"joined, shared folder missing", true, true, [](Office& t) { fs::remove_all(t.sharedDir); },
       reconnect},
      {"joined, shared folder is a file", true, false,
       [](Office& t) {
         fs::remove_all(t.sharedDir);
         writeFile(t.sharedDir, "[]");
       },
       reconnect},
      {"joined, shared folder is a link to a folder", true, true,
       [](Office& t) {
         // The link leads to the genuine folder with a valid archive in it. It is refused for
         // being a link, not for what it contains.
         fs::rename(t.sharedDir, t.docs / "elsewhere");
         fs::create_directory_symlink(t.docs / "elsewhere", t.sharedDir);
       },
       reconnect},
      {"joined, shared archive null (write)", true, true,
       [](Office& t) { writeFile(t.sharedFile, "null"); }, unreadable},
      {"joined, shared archive null (read)", true, false,
       [](Office& t) { writeFile(t.sharedFile, "null"); }, unreadable},
      {"joined, shared archive replaced by a folder", true, true,
       [](Office& t) {
         fs::remove(t.sharedFile);
         fs::create_directory(t.sharedFile);
       },
       unreadable},
      {"joined, shared archive missing", true, true, [](Office& t) { fs::remove(t.sharedFile); },
       unreadable},
      {"joined, shared archive damaged", true, false,
       [](Office& t) { writeFile(t.sharedFile, "[{\"id\": "); }, unreadable},
      {"joined, shared archive with a conflict", true, true,
       [](Office& t) {
         // Valid JSON, but two different practices under one identifier. The conflict that
         // readSharedJobs reports reaches the user as an unreadable archive.
         Job other = practice(2);
         other.ID = practice(1).ID;
         writeFile(t.sharedFile, archiveText({practice(1), other}));
       },
       unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The setups delete and replace whole folders, so each case gets an office of its own and the
    // one inherited by the fixture is not used.
    Office t;
    if (c.joined) {
      t.join(*t.pc1);
      // A valid list to start from, so that the refusal can come only from what setup does next.
      writeFile(t.sharedFile, archiveText({practice(1)}));
    }
    c.setup(t);
    // Practice 5 is in no file, so finding it afterwards shows that the refused transaction did
    // not replace the list in memory.
    ArchiveStore::Transaction(t.pc1->store).jobs() = {practice(5)};
    auto before = tree(t.docs);
    ArchiveStore::Transaction held(t.pc1->store);
    auto tx = held.openArchive(c.write);
    ASSERT_FALSE(tx.has_value());
    EXPECT_TRUE(tx.error().is(errArchiveUnavailable));
    if (c.message.ends_with("...")) {
      // Cuts the three dots off and compares the beginning; the rest of such a message depends on
      // the path.
      EXPECT_TRUE(tx.error().message().starts_with(c.message.substr(0, c.message.size() - 3))) << tx.error().message();
    } else {
      EXPECT_EQ(tx.error().message(), c.message);
    }
    EXPECT_EQ(held.jobs(), std::vector<Job>{practice(5)});
    // A refusal creates nothing either, such as a missing documents or shared folder. held and tx
    // are still alive at the check that follows, so the lock was given up by the failing
    // openArchive and not by a destructor.
    EXPECT_EQ(tree(t.docs), before);
    // The lock is free again.
    EXPECT_TRUE(!fs::is_directory(t.docs) || platform::lockFile(t.lockPath).has_value());
  }
}

TEST_F(SharedArchiveTest, NotJoinedWritesLocallyUnderTheLock) {
  {
    ArchiveStore::Transaction held(pc1->store);
    auto tx = held.openArchive(true);
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    // A PC that has not joined takes the common lock for a write too, although it saves to its own
    // data folder. The join uses the same lock file, so the two cannot overlap.
    EXPECT_TRUE(tx->holdsLock());
    auto other = platform::lockFile(lockPath);
    ASSERT_FALSE(other);
    // The second attempt comes from the same process and is refused all the same: the lock belongs
    // to the handle that took it, not to the process.
    EXPECT_TRUE(other.error().is(platform::errAlreadyOpen));
    held.jobs().push_back(practice(1));
    ASSERT_TRUE(held.saveJobs());
  }
  // The lock went with the end of the block, along with tx.
  EXPECT_TRUE(platform::lockFile(lockPath).has_value());
  EXPECT_EQ(readFile(tmp / "pc1" / "archive.json"), archiveText({practice(1)}));
  EXPECT_FALSE(fs::exists(sharedDir));
  EXPECT_FALSE(pc1->store.sharedEnabled());
}

TEST_F(SharedArchiveTest, ReadsWithoutTheSharedArchiveTakeNoLock) {
  auto holder = platform::lockFile(lockPath);  // any lock attempt would now fail
  ASSERT_TRUE(holder);
  ArchiveStore::Transaction(pc1->store).jobs() = {practice(1)};
  EXPECT_TRUE(pc1->store.refreshShared());
  ArchiveStore::Transaction held(pc1->store);
  auto tx = held.openArchive(false);
  ASSERT_TRUE(tx.has_value());
  // A read on a PC that has not joined succeeds although the lock is taken, and the local list
  // stays in use.
  EXPECT_FALSE(tx->holdsLock());
  EXPECT_EQ(held.jobs(), std::vector<Job>{practice(1)});
  // Without a documents folder setting there is nothing to lock, even for a write.
  held.settings().ExportDir.clear();
  auto w = held.openArchive(true);
  ASSERT_TRUE(w.has_value());
  EXPECT_FALSE(w->holdsLock());
}

TEST_F(SharedArchiveTest, DefaultDocumentsFolderIsCreatedForAWrite) {
  // The setting may end in a slash and must still be recognised as the default folder. Only the
  // default one is created when missing; a missing custom folder is refused, as
  // TransactionRefusals shows.
  for (std::string spelling : {pathText(defaultExport()), pathText(defaultExport()) + "/"}) {
    SCOPED_TRACE(spelling);
    // The first pass created the folder, so without this the second would find it and prove
    // nothing.
    fs::remove_all(defaultExport());
    ArchiveStore::Transaction(pc1->store).settings().ExportDir = spelling;
    ArchiveStore::Transaction held(pc1->store);
    auto tx = held.openArchive(true);
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    EXPECT_TRUE(fs::is_directory(defaultExport()));
  }
}

TEST_F(SharedArchiveTest, SaveJobsProvesTheSharedFileBeforeWriting) {
  join(*pc1);
  ASSERT_TRUE(addPractice(*pc1, practice(1)));
  ArchiveStore::Transaction held(pc1->store);
  auto tx = held.openArchive(true);
  ASSERT_TRUE(tx.has_value());
  // This change stays in the list through both failed saves below, since nothing takes it out, and
  // the last save writes it.
  held.jobs().push_back(practice(2));

  writeFile(sharedFile, "null");  // damaged while the change was being prepared
  auto s = held.saveJobs();
  ASSERT_FALSE(s);
  // saveJobs reads the file again just before replacing it, even though the transaction holds the
  // lock and read it at the start. Otherwise the damaged file would be overwritten without notice.
  EXPECT_EQ(s.error().message(), "Archivio condiviso non leggibile; nessuna modifica effettuata");
  EXPECT_EQ(readFile(sharedFile), "null");

  writeFile(sharedFile, archiveText({practice(1)}));
  // The file is sound again, so the recovery flag alone is what stops this save.
  held.setRecovery(true);
  s = held.saveJobs();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Archivio in recupero: ripristino da verificare prima di salvare");
  EXPECT_EQ(readFile(sharedFile), archiveText({practice(1)}));

  held.setRecovery(false);
  ASSERT_TRUE(held.saveJobs());
  EXPECT_EQ(readFile(sharedFile), archiveText({practice(1), practice(2)}));
}

TEST(ReadSharedJobs, Contents) {
  Job twin = practice(2);
  twin.ID = practice(1).ID;
  Job warned = practice(1);
  warned.Warnings = {"Foto scura"};
  // A sound name for a signature in the field of the photo: the prefix is checked for each field
  // separately.
  Job badName = practice(1);
  badName.PhotoFilename = "FIRMA MARIO1 ROSSI.jpg";
  struct Case {
    const char* name;
    std::string content;  // the file's bytes; "<dir>" for a folder, "<link>" for a link to a sound file
    std::string error;    // empty: read as `expected`
    std::vector<Job> expected;
  };
  const Case cases[] = {
      {"empty list", "[]", "", {}},
      {"two practices", archiveText({practice(1), practice(2)}), "", {practice(1), practice(2)}},
      {"other keys ignored", R"([{"id":"0000000000000001","surname":"Rossi","name":"Mario1","created_at":"2026-12-18T09:44:59Z","photo_filename":"FOTO MARIO1 ROSSI.jpg","signature_filename":"FIRMA MARIO1 ROSSI.jpg","photo_bytes":31001,"signature_bytes":9001,"warnings":null,"extra":true}])",
       "", {practice(1)}},
      {"null", "null", "Archivio condiviso non leggibile; nessuna modifica effettuata", {}},
      {"null with white space", " \n null \r\n", "Archivio condiviso non leggibile; nessuna modifica effettuata", {}},
      {"an object", "{}", "Archivio condiviso non leggibile; nessuna modifica effettuata", {}},
      {"cut short", "[{\"id\": \"00", "Archivio condiviso non leggibile; nessuna modifica effettuata", {}},
      {"empty file", "", "Archivio condiviso non leggibile; nessuna modifica effettuata", {}},
      {"a folder", "<dir>", "Archivio condiviso non valido", {}},
      {"a link", "<link>", "Archivio condiviso non valido", {}},
      {"one record twice", archiveText({practice(1), practice(1)}), "Archivio condiviso con identificativi duplicati",
       {}},
      {"one identifier, different warnings", archiveText({practice(1), warned}),
       "Conflitto identificativo pratica: nessuna sovrascrittura", {}},
      {"one identifier, different practices", archiveText({practice(1), twin}),
       "Conflitto identificativo pratica: nessuna sovrascrittura", {}},
      {"invalid document name", archiveText({badName}), "Pratica con riferimenti non validi: migrazione bloccata", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::path p = tmp / "archive.json";
    if (c.content == "<dir>") {
      fs::create_directory(p);
    } else if (c.content == "<link>") {
      // The link's target is a valid empty list, so the refusal can only come from the link
      // itself.
      writeFile(tmp / "real.json", "[]");
      fs::create_symlink(tmp / "real.json", p);
    } else {
      writeFile(p, c.content);
    }
    auto r = readSharedJobs(p);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      // readSharedJobs gives the bare reason; the kind errArchiveUnavailable belongs to the errors
      // of a transaction.
      EXPECT_FALSE(r.error().is(errArchiveUnavailable));
    }
  }
  TempDir tmp;
  auto missing = readSharedJobs(tmp / "archive.json");
  ASSERT_FALSE(missing);
  // A missing file can be told from a damaged one by its kind.
  EXPECT_TRUE(missing.error().is(errFileNotFound));
}

TEST(SharedArchiveSize, LimitOnReadAndWrite) {
  TempDir tmp;
  fs::path p = tmp / "archive.json";
  // Read: one practice padded with white space to the limit, then one byte more.
  std::string text = archiveText({practice(1)});
  // The spaces go in before the last byte, where JSON allows white space. Adding the limit less
  // the present size makes the text exactly as long as the limit, without changing the list it
  // holds.
  text.insert(text.size() - 1, kSharedArchiveLimit - text.size(), ' ');
  ASSERT_EQ(text.size(), kSharedArchiveLimit);
  writeFile(p, text);
  auto r = readSharedJobs(p);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, std::vector<Job>{practice(1)});
  text.insert(text.size() - 1, " ");
  writeFile(p, text);
  r = readSharedJobs(p);
  ASSERT_FALSE(r);
  // The text is still valid JSON; the one byte too many is refused with the message also used for
  // a folder or a link.
  EXPECT_EQ(r.error().message(), "Archivio condiviso non valido");

  // Write: a list whose text is exactly the limit is written, one byte more is refused.
  fs::path w = tmp / "shared.json";
  writeFile(w, "[]");
  Job big = practice(1);
  // The size of the text with an empty surname is what everything else takes. 'A' needs no escape
  // and adds one byte each time, so if the rest took 400 bytes, a surname of the limit less 400
  // would fill the file exactly.
  big.Surname.clear();
  big.Surname.assign(kSharedArchiveLimit - archiveText({big}).size(), 'A');
  ASSERT_EQ(archiveText({big}).size(), kSharedArchiveLimit);
  ASSERT_TRUE(writeSharedArchive(platform::systemFileSystem(), w, {big}));
  EXPECT_EQ(fs::file_size(w), kSharedArchiveLimit);
  EXPECT_EQ(readFile(w.string() + ".previous"), "[]");
  big.Surname += "A";
  auto s = writeSharedArchive(platform::systemFileSystem(), w, {big});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Archivio condiviso oltre il limite di sicurezza");
  // The refused write changed neither file: the archive keeps the list at the limit, and .previous
  // still holds the text from before it.
  EXPECT_EQ(fs::file_size(w), kSharedArchiveLimit);
  EXPECT_EQ(readFile(w.string() + ".previous"), "[]");
}

TEST(MergeSharedJobs, UnionInOrderAndEveryConflictRefused) {
  // Builds practice n with one thing altered, so each case below differs from a valid list only in
  // what its name says.
  auto with = [](int n, const std::function<void(Job&)>& change) {
    Job j = practice(n);
    change(j);
    return j;
  };
  const Job p1 = practice(1), p2 = practice(2), p3 = practice(3);
  const std::string badRefs = "Pratica con riferimenti non validi: migrazione bloccata";
  const std::string idConflict = "Conflitto identificativo pratica: nessuna sovrascrittura";
  const std::string nameConflict = "Conflitto nomi documento: verifica manuale necessaria";
  const std::string requestConflict = "Acquisizione duplicata con identificativi diversi: migrazione bloccata";
  struct Case {
    const char* name;
    // Order matters: the result starts with the first list, and the practices of the second that
    // are not yet in it follow. {p1, p2} and {p2, p3} give {p1, p2, p3}.
    std::vector<Job> first, second;
    std::string error;  // empty: merged into `expected`
    std::vector<Job> expected;
  };
  const Case cases[] = {
      {"both empty", {}, {}, "", {}},
      {"union in order", {p1, p2}, {p3}, "", {p1, p2, p3}},
      {"the same practice in both", {p1, p2}, {p2, p3}, "", {p1, p2, p3}},
      {"the same practice twice in one list", {p1, p1}, {}, "", {p1}},
      {"empty identifier", {with(1, [](Job& j) { j.ID.clear(); })}, {}, badRefs, {}},
      {"photo name of the wrong kind", {p1}, {with(2, [](Job& j) { j.PhotoFilename = "FIRMA X.jpg"; })}, badRefs, {}},
      {"photo name with a folder", {with(1, [](Job& j) { j.PhotoFilename = "../FOTO X.jpg"; })}, {}, badRefs, {}},
      {"signature name not a jpg", {with(1, [](Job& j) { j.SignatureFilename = "FIRMA X.png"; })}, {}, badRefs, {}},
      {"one identifier, one warning more", {p1}, {with(1, [](Job& j) { j.Warnings = {"Foto scura"}; })},
       idConflict, {}},
      {"one identifier, other size", {p1}, {with(1, [](Job& j) { j.PhotoBytes++; })}, idConflict, {}},
      {"one identifier, other request", {p1}, {with(1, [](Job& j) { j.RequestID = "r1"; })}, idConflict, {}},
      {"photo named twice", {p1}, {with(2, [&](Job& j) { j.PhotoFilename = p1.PhotoFilename; })}, nameConflict, {}},
      {"signature named twice, other case", {p1},
       {with(2, [](Job& j) { j.SignatureFilename = "firma mario1 rossi.JPG"; })}, nameConflict, {}},
      {"accented names, other case",
       {with(1, [](Job& j) { j.PhotoFilename = "FOTO ÀNNA ÖZ.jpg"; })},
       {with(2, [](Job& j) { j.PhotoFilename = "foto ànna öz.jpg"; })}, nameConflict, {}},
      {"one request, two identifiers", {with(1, [](Job& j) { j.RequestID = "r1"; })},
       {with(2, [](Job& j) { j.RequestID = "r1"; })}, requestConflict, {}},
      {"requests differing in case", {with(1, [](Job& j) { j.RequestID = "r1"; })},
       {with(2, [](Job& j) { j.RequestID = "R1"; })}, "",
       {with(1, [](Job& j) { j.RequestID = "r1"; }), with(2, [](Job& j) { j.RequestID = "R1"; })}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the lists are examined; no documents exist here. A record repeated in full is merged
    // into one, whereas readSharedJobs refuses a file that holds it twice. Document names are
    // compared without regard to case, accented letters included, but request identifiers exactly:
    // "r1" and "R1" are two requests.
    auto r = mergeSharedJobs(c.first, c.second);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(WaitArchiveLock, RetriesOnlyWhileAnotherOpenerHoldsIt) {
  TempDir tmp;
  fs::path p = tmp / ".Orvanta-Archivio.lock";
  // A failure other than a held lock comes back at once.
  auto missing = waitArchiveLock(tmp / "no-such-folder" / "x.lock", std::chrono::seconds(5));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().is(platform::errAlreadyOpen));
  EXPECT_TRUE(missing.error().is(errFileNotFound));

  // A wait of zero still makes one attempt, which succeeds on a free lock and fails at once on a
  // held one.
  auto holder = waitArchiveLock(p, std::chrono::milliseconds(0));
  ASSERT_TRUE(holder);
  auto busy = waitArchiveLock(p, std::chrono::milliseconds(0));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(platform::errAlreadyOpen));

  // Released by its holder while a waiter retries: the waiter gets it.
  std::thread releaser([&] {
    // Long enough for the waiter to find the lock held first, and far below its limit of five
    // seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    (*holder)->release();
  });
  auto waited = waitArchiveLock(p, std::chrono::seconds(5));
  // Joined before the check, because an ASSERT that returned with the thread still joinable would
  // end the whole program.
  releaser.join();
  ASSERT_TRUE(waited) << waited.error().message();
}

}  // namespace
}  // namespace ov

/*
 * Exercises the platform layer's lock, move, create, directory and read calls on a real file
 * system, mostly inside a temporary directory that a test makes for itself. The lock tests also
 * need a second process: inChild forks and brings a verdict back as an exit status, while the
 * killed-holder test forks by hand because its child must stay alive holding the lock. Refusals
 * are told apart with is(), and a message is compared where its exact text matters.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"
#include <fcntl.h>

#include <future>

#include "tests/support/hostile_files.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;

namespace ov::platform {
namespace {

using test::TempDir;

// Runs `f` in a child process and returns its exit status.
template <class F>
int inChild(F f) {
  // The child leaves through _exit, so the copied gtest state, static destructors and unflushed
  // stdio buffers are not run a second time.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(f());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit status lies in 0..255, so -1 can only mean that the child did not exit by itself.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LockFile, SecondOpenerIsRefusedInThisAndAnotherProcess) {
  TempDir dir;
  fs::path p = dir / "production-instance.lock";
  auto first = lockFile(p);
  ASSERT_TRUE(first) << first.error().message();
  // The mask keeps the permission bits, so the mode must be exactly 0600; one group or other bit
  // fails.
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A plain POSIX record lock belongs to the process and would be granted again here, so the
  // refusal asks for more than that.
  auto again = lockFile(p);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(errAlreadyOpen));
  EXPECT_EQ(again.error().message(), "Orvanta è già aperto");

  EXPECT_EQ(inChild([&] {
              auto r = lockFile(p);
              return !r && r.error().is(errAlreadyOpen) ? 7 : 1;
            }),
            7);

  (*first)->release();
  auto third = lockFile(p);
  EXPECT_TRUE(third);
}

TEST(LockFile, KilledHolderReleasesTheLock) {
  TempDir dir;
  fs::path p = dir / "x.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The lock object stays in scope through pause(), so SIGKILL strikes while the lock is held
    // and no destructor runs. The byte is written after the attempt, which lets the parent's read
    // wait for the outcome.
    auto l = lockFile(p);
    char c = l ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(lockFile(p));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The child has been reaped by now, so the kernel has already closed its descriptors.
  EXPECT_TRUE(lockFile(p));
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(LockFile, OtherFailuresAreNotAlreadyOpen) {
  auto r = lockFile("/nonexistent-folder/x.lock");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(errAlreadyOpen));
}

TEST(MoveNoReplace, RefusesAnExistingTarget) {
  TempDir dir;
  test::writeFile(dir / "a", "new");
  test::writeFile(dir / "b", "old");
  auto r = moveNoReplace(dir / "a", dir / "b");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errFileExists));
  EXPECT_EQ(test::readFile(dir / "b"), "old");
  EXPECT_EQ(test::readFile(dir / "a"), "new");
  ASSERT_TRUE(moveNoReplace(dir / "a", dir / "c"));
  EXPECT_EQ(test::readFile(dir / "c"), "new");
  EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST(Files, CreateNewIsExclusive) {
  TempDir dir;
  auto f = File::createNew(dir / "n", 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->writeAll("abc"));
  ASSERT_TRUE(f->sync());
  ASSERT_TRUE(f->close());
  // The first handle is closed, so it is the existing name that refuses the second creation.
  auto g = File::createNew(dir / "n", 0600);
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().is(errFileExists));
  auto missing = File::openRead(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(errFileNotFound));
}

TEST(Dirs, MakeOwnerDirsCreatesParentsPrivate) {
  TempDir dir;
  fs::path deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(makeOwnerDirs(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(fs::status(dir / "a").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(makeOwnerDirs(deep));
  test::writeFile(dir / "file", "x");
  EXPECT_FALSE(makeOwnerDirs(dir / "file" / "sub"));
}

TEST(ReadRegularFile, ReadsRegularFilesWithinTheLimit) {
  TempDir dir;
  test::writeFile(dir / "f", std::string(100, 'x'));
  // The limit is inclusive: 100 bytes pass with 100 and are refused with 99.
  EXPECT_EQ(readRegularFile(dir / "f", 100).value(), std::string(100, 'x'));
  auto over = readRegularFile(dir / "f", 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "File oltre il limite consentito");
  auto missing = readRegularFile(dir / "none", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(errFileNotFound));
  test::writeFile(dir / "empty", "");
  EXPECT_EQ(readRegularFile(dir / "empty", 0).value(), "");
}

TEST(ReadRegularFile, RefusesEveryEntryThatIsNotAPlainFile) {
  TempDir dir;
  fs::create_directories(dir / "docs");
  auto entries = test::makeHostileEntries(dir / "docs", dir / "data", "FOTO", 1 << 20);
  for (const auto& e : entries) {
    fs::path p = dir / "docs" / e.name;
    // A read that waits (a FIFO nobody writes) must not hold the test: it runs aside and
    // is released by a writer if it is still waiting after a generous bound.
    auto read = std::async(std::launch::async, [p] { return readRegularFile(p, 64 * 1024); });
    if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Opening the write end frees a reader stuck on the FIFO, and O_NONBLOCK makes the open fail
      // instead of waiting if nobody reads. Without it, the future's destructor would wait for the
      // task forever.
      int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << e.what << ": the read waited";
      continue;
    }
    auto r = read.get();
    ASSERT_FALSE(r) << e.what << " was read (" << r->size() << " bytes)";
    // This entry is refused for its size, the others for their type.
    if (e.what == "oversized file") {
      EXPECT_EQ(r.error().message(), "File oltre il limite consentito");
    } else {
      EXPECT_TRUE(r.error().is(errNotRegularFile)) << e.what << ": " << r.error().message();
      EXPECT_EQ(r.error().message(), "File non regolare: " + p.string()) << e.what;
    }
  }
}

}  // namespace
}  // namespace ov::platform

// POSIX and X11 implementation of the platform layer (Linux).
#include <execinfo.h>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "platform/platform.h"

// Wraps Linux system calls for files, locks, process facts, error dialogs and termination signals,
// turning failed file calls into error values that carry the path and the system code. File owns
// one descriptor, where -1 means closed, and its open functions share one path through openWith.
// The lock and the termination pipe likewise hold raw descriptors, and the descriptors opened here
// are close-on-exec so that started programs do not inherit them. Signals travel from a handler
// through a flag and a pipe to waitForTermination, which the dialog code also polls while its
// child runs. installTerminationHandler has to run before those waits can notice a signal.
extern char** environ;

namespace ov::platform {

// Marks the one lock failure that means another holder exists, so a caller can tell it from an
// ordinary I/O error.
const ErrorIdentity errAlreadyOpen{"alreadyOpen"};

// ---- Files -------------------------------------------------------------------------

File::File(File&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }

// The descriptor held so far is closed before the new one is taken over, or it would leak; the
// self-check keeps an object assigned to itself from closing its own file.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// A close error is lost here; code that has to know about it calls close() first, after which this
// does nothing.
File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// Retries an open interrupted by a signal. The mode matters only when the flags create the file,
// and the umask can still remove bits from it.
Result<File> File::openWith(const std::filesystem::path& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(fileErrorErrno("open", path, errno));
  File f;
  f.path_ = path;
  f.fd_ = fd;
  return f;
}

// O_EXCL makes the existence check and the creation one atomic step, so an existing name, even a
// dangling symbolic link, is refused.
Result<File> File::createNew(const std::filesystem::path& path, unsigned mode) {
  return openWith(path, O_WRONLY | O_CREAT | O_EXCL, mode);
}

Result<File> File::openAppend(const std::filesystem::path& path, unsigned mode) {
  return openWith(path, O_WRONLY | O_CREAT | O_APPEND, mode);
}

Result<File> File::openRead(const std::filesystem::path& path) { return openWith(path, O_RDONLY, 0); }

bool File::isOpen() const { return fd_ >= 0; }

// A single write may take only part of the data: if 6 of 10 bytes are accepted, the view shrinks
// to the last 4 and the loop goes on. After an error, an earlier part may already be in the file.
Status File::writeAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fileErrorErrno("write", path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

// Returns after one successful read, which may give fewer than n bytes; with n above zero, 0 means
// end of file.
Result<size_t> File::read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(fileErrorErrno("read", path_, errno));
    }
    return static_cast<size_t>(r);
  }
}

Status File::sync() {
  if (::fsync(fd_) != 0) return fail(fileErrorErrno("sync", path_, errno));
  return ok();
}

Status File::close() {
  if (fd_ < 0) return ok();
  int fd = fd_;
  // Cleared before the call so that neither a second close() nor the destructor can close a number
  // the system may have given to another file since. Linux frees the descriptor even when close
  // reports EINTR, so that case counts as success and is not retried.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return fail(fileErrorErrno("close", path_, errno));
  return ok();
}

Status renameReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Saved at once, because building the message makes library calls that may overwrite errno.
    int e = errno;
    Error err(cat("rename ", pathText(from), " ", pathText(to), ": ", std::strerror(e)));
    err.withSysCode(e);
    return fail(markStorageFault(err, std::error_code(e, std::generic_category())));
  }
  return ok();
}

Status hardLink(const std::filesystem::path& existing, const std::filesystem::path& link) {
  if (::link(existing.c_str(), link.c_str()) != 0) {
    int e = errno;
    Error err(cat("link ", pathText(existing), " ", pathText(link), ": ", std::strerror(e)));
    err.withSysCode(e);
    if (e == EEXIST) err.withIdentity(errFileExists);
    return fail(markStorageFault(err, std::error_code(e, std::generic_category())));
  }
  return ok();
}

Result<FileIdentity> fileIdentity(const std::filesystem::path& path) {
  struct stat st {};
  // lstat describes a symbolic link itself rather than its target, so a link comes out as not
  // regular.
  if (::lstat(path.c_str(), &st) != 0) return fail(fileErrorErrno("stat", path, errno));
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds merge into one count since the epoch: 5 s and 7 ns give 5000000007.
  id.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  id.regular = S_ISREG(st.st_mode);
  return id;
}

Status moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef SYS_renameat2
  long r = ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1 /* RENAME_NOREPLACE */);
  if (r == 0) return ok();
  int e = errno;
  // These three codes mean the kernel or file system lacks the flag, and fall through to the link
  // method; any other error is final.
  if (e != EINVAL && e != ENOSYS && e != ENOTSUP) {
    Error err(cat("move ", pathText(from), " ", pathText(to), ": ", std::strerror(e)));
    err.withSysCode(e);
    if (e == EEXIST) err.withIdentity(errFileExists);
    return fail(markStorageFault(err, std::error_code(e, std::generic_category())));
  }
#endif
  // The file system does not know RENAME_NOREPLACE: a hard link refuses an existing
  // target in the same way, then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    Error err(cat("move ", pathText(from), " ", pathText(to), ": ", std::strerror(e)));
    err.withSysCode(e);
    if (e == EEXIST) err.withIdentity(errFileExists);
    return fail(markStorageFault(err, std::error_code(e, std::generic_category())));
  }
  // Between the link and this step both names lead to the same file. If the removal fails, the
  // error is returned with both names still in place.
  if (::unlink(from.c_str()) != 0) {
    int e = errno;
    return fail(Error(cat("remove ", pathText(from), ": ", std::strerror(e))).withSysCode(e));
  }
  return ok();
}

// Builds the path one component at a time: for /a/b/c it skips the root, then tries /a, /a/b and
// /a/b/c. Directories that already exist keep their permissions; new ones are open to the owner at
// most.
Status makeOwnerDirs(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return ok();
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (partial == partial.root_path() || part.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0) {
      int e = errno;
      // An existing name is accepted only if it is a directory, which also covers another process
      // creating it at the same moment.
      if (e == EEXIST && std::filesystem::is_directory(partial, ec)) continue;
      return fail(fileErrorErrno("mkdir", partial, e));
    }
  }
  return ok();
}

// ---- Bounded reads of regular files ------------------------------------------------

const ErrorIdentity errNotRegularFile{"notRegularFile"};

namespace {
Error notRegular(const std::filesystem::path& path) {
  return Error(cat("File non regolare: ", pathText(path)), errNotRegularFile);
}
}  // namespace

Result<std::string> readRegularFile(const std::filesystem::path& path, std::uint64_t limit) {
  int fd;
  do {
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging, O_NOCTTY keeps a terminal
    // from becoming the controlling one, and O_NOFOLLOW refuses a link as the last component.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP || e == ENXIO || e == EOPNOTSUPP) return fail(notRegular(path));  // a link, a socket
    return fail(fileErrorErrno("open", path, e));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The check is made on the open descriptor, so it concerns the very file that is read even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail(fileErrorErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(notRegular(path));
  if (static_cast<std::uint64_t>(st.st_size) > limit) return fail("File oltre il limite consentito");
  std::string out;
  out.resize(static_cast<size_t>(st.st_size) + 1);  // one byte more shows a file that grew
  size_t got = 0;
  for (;;) {
    // A full buffer means the file may have grown since fstat. With limit 100 and a stated size of
    // 10, the buffer starts at 11; if 11 bytes arrive it grows to min(101, 65547) = 101. Reaching
    // 101 bytes proves the limit is passed, so reading stops there.
    if (got == out.size()) {
      if (got > limit) break;
      out.resize(std::min<std::uint64_t>(limit + 1, got + 64 * 1024));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fileErrorErrno("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) return fail("File oltre il limite consentito");
  out.resize(got);
  return out;
}

// ---- Lock files --------------------------------------------------------------------

namespace {
// Owns the locked descriptor. Closing it drops the lock, since no other descriptor shares this
// open; release() may be called repeatedly.
class PosixFileLock final : public FileLock {
 public:
  explicit PosixFileLock(int fd) : fd_(fd) {}
  ~PosixFileLock() override { release(); }
  void release() override {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
};
}  // namespace

Result<std::unique_ptr<FileLock>> lockFile(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(fileErrorErrno("open", path, errno));
  // An open-file-description lock belongs to this open alone, so a second open in the
  // same process is refused as well as one in another process (or on another machine
  // sharing the folder over NFS).
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  int r;
  do {
    // F_OFD_SETLK does not wait: a conflicting lock is reported at once as EAGAIN or EACCES.
    r = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int e = errno;
    ::close(fd);
    if (e == EAGAIN || e == EACCES) return fail(Error("Orvanta è già aperto", errAlreadyOpen));
    return fail(fileErrorErrno("lock", path, e));
  }
  return std::unique_ptr<FileLock>(new PosixFileLock(fd));
}

// ---- Process and environment -------------------------------------------------------

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// HOME wins when it is not empty; otherwise the user database is asked for the real user id. The
// result is an empty path when neither gives a directory.
std::filesystem::path homeDir() {
  std::string h = getEnv("HOME");
  if (!h.empty()) return pathFrom(h);
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  // getpwuid_r also returns 0 when the user has no entry, and only res being null shows it.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr && res->pw_dir != nullptr) {
    return std::filesystem::path(res->pw_dir);
  }
  return {};
}

Result<std::filesystem::path> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fileError("readlink", "/proc/self/exe", ec));
  return p;
}

bool runningAsRoot() { return ::geteuid() == 0; }

std::tm localTime(std::time_t t, long* utcOffsetSeconds) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // Seconds east of UTC, daylight saving included: 3600 for a zone one hour ahead.
  if (utcOffsetSeconds != nullptr) *utcOffsetSeconds = tm.tm_gmtoff;
  return tm;
}

std::string stackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names != nullptr ? names[i] : "?";
    out += '\n';
  }
  // backtrace_symbols returns a single block holding the array and its strings, so one free
  // releases it all; a null result is fine here too.
  std::free(names);
  return out;
}

// ---- Desktop -----------------------------------------------------------------------

namespace {
// Splits PATH at the colons: "/usr/bin:/bin" is tried as 0 to 8, then 9 to 13, and start = 14 ends
// the loop. Empty entries are skipped.
bool onPath(const std::string& exe) {
  std::string path = getEnv("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/" + exe).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Starts a program with an argument vector (never through a shell) and waits for it.
// Runs the box until the user dismisses it; a request to end the process closes it (a box
// on a display that does not answer would otherwise hold the end for ever).
void runAndWait(const std::vector<std::string>& argv) {
  // The pointers borrow the strings of argv, which has to hold at least the program name and
  // outlive the spawn.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return;
  int status;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // With WNOHANG, 0 means the child is still running, so the loop goes on to the timed wait
    // below.
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (waitForTermination(std::chrono::milliseconds(200))) break;
  }
  ::kill(pid, SIGTERM);
  // Collects the ended child, which would otherwise remain as a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}
}  // namespace

void errorBox(const std::string& title, const std::string& text) {
  std::cerr << title << ": " << text << std::endl;
  // The text has already gone to standard error, so leaving here without a dialog loses nothing.
  if (getEnv("DISPLAY").empty() || !getEnv("ORVANTA_NO_DIALOG").empty()) return;
  if (onPath("zenity")) {
    // Without --no-markup, characters such as < and & in the text would be read as Pango markup.
    runAndWait({"zenity", "--error", "--no-markup", "--title=" + title, "--text=" + text});
  } else if (onPath("xmessage")) {
    runAndWait({"xmessage", "-center", "-title", title, text});
  }
}

// ---- Standard streams --------------------------------------------------------------

// A POSIX program always has the standard streams its starter gave it.
void attachParentConsole() {}

}  // namespace ov::platform

// ---- Termination requests ----------------------------------------------------------

#include <poll.h>
#include <csignal>
#include <atomic>

namespace ov::platform {

namespace {
// Index 0 is the end waitForTermination polls, index 1 the end the signal handler writes; -1 means
// there is no pipe.
int terminationPipe[2] = {-1, -1};
std::atomic<bool> terminationFlag{false};

void onTerminationSignal(int) {
  // The flag is set before the byte is written, so a waiter woken by the pipe finds it already
  // true. The handler keeps to operations allowed in a signal context.
  terminationFlag.store(true);
  if (terminationPipe[1] >= 0) {
    char c = 1;
    ssize_t ignored = ::write(terminationPipe[1], &c, 1);
    (void)ignored;
  }
}
}  // namespace

void installTerminationHandler() {
  // The pipe is made before the handlers are installed, and a repeated call keeps the existing
  // one. Non-blocking ends keep the handler from hanging on a full pipe and let the reader drain
  // it without waiting.
  if (terminationPipe[0] < 0 && ::pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    terminationPipe[0] = terminationPipe[1] = -1;
  }
  struct sigaction sa {};
  sa.sa_handler = onTerminationSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // A peer that goes away mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
}

bool waitForTermination(std::chrono::milliseconds timeout) {
  if (terminationFlag.load()) return true;
  // Without a pipe nothing can wake the wait, so the sleep is capped at one second: a 5000 ms
  // timeout returns after about 1000 ms. False therefore does not prove that the full timeout has
  // passed.
  if (terminationPipe[0] < 0) {
    ::usleep(static_cast<useconds_t>(std::min<long long>(timeout.count(), 1000) * 1000));
    return terminationFlag.load();
  }
  struct pollfd p {};
  p.fd = terminationPipe[0];
  p.events = POLLIN;
  // poll is not restarted after a signal despite SA_RESTART; it then returns -1, and the flag read
  // at the end gives the answer.
  int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (r > 0) {
    char buf[16];
    // Empties the pipe; the loop ends when the non-blocking read finds nothing more. The request
    // itself is not lost, since the flag is never cleared.
    while (::read(terminationPipe[0], buf, sizeof buf) > 0) {
    }
  }
  return terminationFlag.load();
}

bool terminationRequested() { return terminationFlag.load(); }

}  // namespace ov::platform

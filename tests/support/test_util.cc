/*
 * Gives tests temporary folders, whole-file reads and writes, environment changes undone at the
 * end of a scope, and child processes. runProcess captures a child's output and reaps it before
 * returning, while ChildProcess leaves it running beside the test and kills it on destruction if
 * it has not been reaped. Both build the child's environment from this process's own, so a
 * ScopedEnv in force reaches the children started under it.
 */
#include "tests/support/test_util.h"

#include "platform/platform.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace fs = std::filesystem;

namespace ov::test {

TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    fs::path p = fs::temp_directory_path() / ("orvanta-test-" + std::to_string(rd()));
    std::error_code ec;
    // create_directory returns false for a name already taken as well as for an error, so a folder
    // left by another run is never adopted.
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write permission on folders a test made read-only, so that removal works.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

// A missing file gives the same empty string as an empty one; a test that cares must check
// existence itself.
std::string readFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied because setenv may invalidate the pointer from getenv. old_ stays empty only if the
  // variable was unset, and the destructor then unsets it again.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

namespace {
// Lays `extra` over the inherited environment; an empty value there removes the variable, so
// `extra` cannot set one to the empty string. "A=b=c" splits at the first '=' into A and "b=c".
std::vector<std::string> buildEnv(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) {
    if (v.empty()) {
      all.erase(k);
    } else {
      all[k] = v;
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into the strings of v, which must stay alive and unchanged until the spawn is
// done; the final null marks the end of the list.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}
}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds timeout, const std::string& input) {
  ProcessResult r;
  int out[2], err[2], in[2];
  // Standard input is a socket pair rather than a pipe, so that writing it to a child that
  // has already ended fails instead of raising SIGPIPE in the test.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
    return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  auto args = argv;
  auto envs = buildEnv(env);
  auto ap = pointers(args);
  auto ep = pointers(envs);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, ap[0], &fa, nullptr, ap.data(), ep.data());
  // After the spawn the parent drops its copies of the child's ends; while it held the write ends,
  // the reads below would never reach end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    r.err = "spawn failed";
    return r;
  }
  if (!input.empty()) {
    ssize_t ignored = ::send(in[1], input.data(), input.size(), MSG_NOSIGNAL);
    (void)ignored;
  }
  ::close(in[1]);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool outOpen = true, errOpen = true;
  // Ends when both outputs reach end of file, not when the child exits; a grandchild that
  // inherited them can keep it going until the deadline.
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 200)));
    if (n <= 0) continue;
    char buf[8192];
    for (int i = 0; i < 2; ++i) {
      // A closed writer may show as POLLHUP without POLLIN, so any event leads to a read, and a
      // result of 0 marks the end.
      if (fds[i].revents == 0) continue;
      ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
      if (k <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(k));
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    r.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  return r;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const fs::path& stdoutFile, const fs::path& stderrFile, int passFd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A copy above the standard three, so that the child's 3 is always a fresh duplicate
  // (without close-on-exec) whatever number the caller's descriptor has.
  int passed = passFd >= 0 ? ::fcntl(passFd, F_DUPFD_CLOEXEC, 10) : -1;
  if (passed >= 0) posix_spawn_file_actions_adddup2(&fa, passed, 3);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, stdoutFile.empty() ? "/dev/null" : stdoutFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, stderrFile.empty() ? "/dev/null" : stderrFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto args = argv;
  auto envs = buildEnv(env);
  auto ap = pointers(args);
  auto ep = pointers(envs);
  pid_t pid;
  if (::posix_spawnp(&pid, ap[0], &fa, nullptr, ap.data(), ep.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  if (passed >= 0) ::close(passed);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !done_) {
    ::kill(pid_, SIGKILL);
    (void)wait(std::chrono::seconds(10));
  }
}

bool ChildProcess::running() {
  if (pid_ <= 0 || done_) return false;
  int st;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  // The exit status can be collected once, so it is saved for wait(). done_ then keeps signal()
  // and the destructor away from a pid the system may already have reused.
  if (r == pid_) {
    done_ = true;
    status_ = st;
    return false;
  }
  return true;
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0 && !done_) ::kill(pid_, sig);
}

// Returns the exit code, -1 for a child ended by a signal, and -2 when time runs out or no child
// was started. A timeout leaves the child running, and wait() may be called again.
int ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pid_ <= 0) return -2;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void placeExecutable(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto made = platform::makeOwnerDirs(to.parent_path()); !made) {
    throw std::runtime_error("placeExecutable: " + made.error().message());
  }
  std::error_code ec;
  // A linked file shares its contents with `from`, so writing to one alters both. Where linking
  // fails, as it does across file systems, a copy is tried, and its failure throws.
  std::filesystem::create_hard_link(from, to, ec);
  if (ec) std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

bool haveCommand(const std::string& name) {
  // The name arrives as $0 instead of being pasted into the script, so the shell does not
  // interpret it.
  return runProcess({"sh", "-c", "command -v \"$0\" >/dev/null", name}).exitCode == 0;
}

}  // namespace ov::test

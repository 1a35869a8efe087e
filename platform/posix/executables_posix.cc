// POSIX implementation of the executables the update procedure handles.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/executables.h"

// Starts programs as detached children with a given environment, and offers the checks and
// permission changes on program files that go with that. A start builds argument and environment
// arrays, spawns with null standard streams and clean signal state, and hands back a child object
// holding the process id. The caller then uses that object to wait for the end, which turns the
// exit status into an Italian message, or to kill the child. Failures of the spawn itself are
// reported at once, with a text chosen from the error number.
extern char** environ;

namespace ov::platform {

// Probes by really opening the file, without O_CREAT or O_TRUNC, so a missing file gives false and
// an existing one keeps its contents. On Linux a program that is being executed refuses the open
// with ETXTBSY, which also gives false.
bool canOpenForWriting(const std::filesystem::path& path) {
  int fd;
  do {
    // O_NONBLOCK keeps a FIFO without a reader from blocking the call: the open fails instead.
    fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

namespace {

// What a failed start means for the operator.
std::string startError(int rc) {
  switch (rc) {
    case ENOEXEC: return "non è un programma eseguibile su questo sistema o è per un'altra architettura";
    case EACCES: return "esecuzione non consentita";
    case ENOENT: return "il file del programma o il suo caricatore non esiste";
    case ETXTBSY: return "il file del programma è in uso";
    case ENOMEM: return "memoria insufficiente";
    case E2BIG: return "argomenti o ambiente troppo lunghi";
    default: return cat("errore ", rc, " (", std::strerror(rc), ")");
  }
}

std::string signalText(int sig) {
  // sigabbrev_np gives the name without its prefix, or null for an unknown number; signal 11 ends
  // up as "arresto anomalo, segnale 11 (SIGSEGV)".
  const char* name = ::sigabbrev_np(sig);
  std::string n = name != nullptr ? cat(" (SIG", name, ")") : std::string();
  switch (sig) {
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGABRT:
    case SIGTRAP:
    case SIGSYS: return cat("arresto anomalo, segnale ", sig, n);
    default: return cat("terminato dal segnale ", sig, n);
  }
}

class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  ~PosixChild() override = default;
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }
  Status wait() override {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    // Set before the status is decoded, and also when waitpid failed, so that a later kill() sends
    // nothing. It is atomic because kill() may be called while another thread is in wait().
    reaped_.store(true);
    if (r < 0) return fail(cat("attesa del processo: ", std::strerror(errno)));
    if (WIFEXITED(status)) {
      if (WEXITSTATUS(status) == 0) return ok();
      // 127: the dynamic loader's answer when a library of the program is missing.
      if (WEXITSTATUS(status) == 127) return fail("codice di uscita 127: una libreria del programma non è stata trovata");
      return fail(cat("codice di uscita ", WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) return fail(signalText(WTERMSIG(status)));
    return fail(cat("stato di uscita ", status));
  }
  void kill() override {
    // Once reaped, the id may belong to another process: leave it alone.
    if (!reaped_.load()) ::kill(pid_, SIGKILL);
  }

 private:
  pid_t pid_;
  std::atomic<bool> reaped_{false};
};
}  // namespace

std::uint32_t processID() { return static_cast<std::uint32_t>(::getpid()); }

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

Result<std::shared_ptr<ChildProcess>> startWithEnvironment(const std::filesystem::path& exe,
                                                           const std::vector<std::string>& args,
                                                           const std::vector<std::string>& environment) {
  std::string exeText = exe.string();
  // The spawn arrays need writable char pointers. The copies are complete before any pointer is
  // taken, since growing a vector would move its strings, and they must live until posix_spawn
  // returns.
  std::vector<std::string> argCopies(args), envCopies(environment);
  std::vector<char*> argv{exeText.data()};
  for (auto& a : argCopies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envCopies) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // File actions run in the order they were added: descriptors 0 to 2 are replaced first, then
  // everything from 3 up is closed in the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, so these are put back to their default action for
  // the new program.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Its own session: the program outlives the process that started it (an updater ends
  // the old version; the old version's end must not take the updater along).
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // The path is used as given, with no PATH search. The error comes back as the return value, not
  // through errno.
  int rc = ::posix_spawn(&pid, exeText.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(cat(exeText, ": ", startError(rc)));
  return std::shared_ptr<ChildProcess>(new PosixChild(pid));
}

Result<std::shared_ptr<ChildProcess>> startWatched(const std::filesystem::path& exe,
                                                   const std::vector<std::string>& args,
                                                   const std::vector<std::string>& environment) {
  return startWithEnvironment(exe, args, environment);
}

Status makeOwnerExecutable(const std::filesystem::path& path) {
  // Mode 0700 replaces the previous permission bits, so group and others lose whatever access they
  // had.
  if (::chmod(path.c_str(), 0700) != 0) return fail(fileErrorErrno("chmod", path, errno));
  return ok();
}

}  // namespace ov::platform

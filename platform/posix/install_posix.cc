// POSIX (Linux desktop) implementation of the folders and programs that installation uses:
// the user's desktop folder as xdg-user-dirs names it, the launcher folder of the XDG data
// home, and programs looked up on PATH.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/platform.h"

extern char** environ;

namespace ov::platform {

namespace {

// The first line a program writes to its standard output (at most 64 KiB read), or
// nullopt when it cannot be started or does not end with status 0.
std::optional<std::string> firstOutputLine(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < 65536) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out.substr(0, out.find('\n'));
}

}  // namespace

bool fileNamesIgnoreCase() { return false; }

std::filesystem::path systemProgram(const std::string& name) {
  std::string path = getEnv("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return std::filesystem::path(dir) / name;
    start = end + 1;
  }
  return name;
}

std::filesystem::path userDesktopFolder() {
  if (auto line = firstOutputLine({"xdg-user-dir", "DESKTOP"}); line && !line->empty() && (*line)[0] == '/') {
    return std::filesystem::path(*line);
  }
  std::filesystem::path home = homeDir();
  return home.empty() ? home : home / "Desktop";
}

std::filesystem::path userApplicationsFolder() {
  std::string data = getEnv("XDG_DATA_HOME");
  // The base-directory rules ignore a relative value.
  if (!data.empty() && data[0] == '/') return std::filesystem::path(data) / "applications";
  std::filesystem::path home = homeDir();
  return home.empty() ? home : home / ".local" / "share" / "applications";
}

}  // namespace ov::platform

namespace ov::platform {
ShortcutKind desktopShortcutKind() { return ShortcutKind::desktopEntry; }
}  // namespace ov::platform

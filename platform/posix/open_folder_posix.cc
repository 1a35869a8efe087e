// POSIX implementation of opening a folder in the file manager: xdg-open.
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

#include "common/log.h"
#include "platform/platform.h"

extern char** environ;

namespace ov::platform {

namespace {
std::unexpected<Error> refused(int code) {
  // The program's code is for the log; the operator reads what to do.
  logLine(cat("Apertura cartella: xdg-open ha risposto con il codice ", code));
  return fail("Il gestore dei file non ha aperto la cartella: controlla che esista e di avervi accesso.");
}
}  // namespace

Status openFolder(const std::filesystem::path& folder) {
  std::string path = folder.native();
  if (path.find('\0') != std::string::npos) return fail(fileErrorErrno("open", folder, EINVAL));
  // A relative name that begins with "-" would read as an option.
  if (!path.empty() && path[0] == '-') path = "./" + path;
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), path.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
  if (rc != 0) return refused(rc);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return refused(errno);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return ok();
    return refused(WEXITSTATUS(status));
  }
  return refused(128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
}

}  // namespace ov::platform

// Executables of this platform as the update procedure handles them: how a package file
// starts and ends its name, whether a program file can be replaced yet, and starting a
// program with an environment of the caller's choosing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ov::platform {

#ifdef _WIN32
// The first bytes of every executable of this platform.
inline constexpr std::string_view kExecutableSignature = "MZ";
// The end of an update package's name after its version, and of the program's own names.
inline constexpr std::string_view kPackageSuffix = "-Windows.exe";
inline constexpr std::string_view kExecutableSuffix = ".exe";
#else
inline constexpr std::string_view kExecutableSignature = "\x7f" "ELF";
inline constexpr std::string_view kPackageSuffix = "-Linux";
inline constexpr std::string_view kExecutableSuffix = "";
#endif

// True when the file can be opened for writing without creating or truncating it. A
// running executable cannot (Windows: a sharing violation; Linux: ETXTBSY), so this turns
// true once the process that runs it has ended.
bool canOpenForWriting(const std::filesystem::path& path);

// A process started by startWithEnvironment.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual std::uint32_t pid() const = 0;
  // Waits for the end; ok after an exit with status 0. Call from one thread only.
  virtual Status wait() = 0;
  // Ends the process at once (SIGKILL, TerminateProcess); harmless once it has ended.
  virtual void kill() = 0;
};

// This process's id.
std::uint32_t processID();

// The environment of this process as "NAME=value" entries.
std::vector<std::string> currentEnvironment();

// Starts `exe` with `args` and exactly the entries of `environment` (never through a
// shell), with none of this process's open files and without its standard streams, and
// does not wait for it.
Result<std::shared_ptr<ChildProcess>> startWithEnvironment(const std::filesystem::path& exe,
                                                           const std::vector<std::string>& args,
                                                           const std::vector<std::string>& environment);

// startWithEnvironment for a program whose start is being watched (the updater's start of
// a new version): on Windows the program starts with the system's error boxes turned off
// (SEM_FAILCRITICALERRORS, SEM_NOGPFAULTERRORBOX, which it inherits), so that a missing
// library or a crash ends it with its status at once instead of waiting on a box nobody
// may be there to close. Elsewhere the same as startWithEnvironment. A start that fails,
// and the end ChildProcess::wait reports, say in Italian what happened (a program of
// another architecture, no program at all, a missing library, a crash).
Result<std::shared_ptr<ChildProcess>> startWatched(const std::filesystem::path& exe,
                                                   const std::vector<std::string>& args,
                                                   const std::vector<std::string>& environment);

// Sets the file's permissions to owner read, write and execute where permissions apply.
Status makeOwnerExecutable(const std::filesystem::path& path);

}  // namespace ov::platform

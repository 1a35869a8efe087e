// The operating-system layer. Everything that differs between Windows and the POSIX/X11
// build lives behind this header: platform/posix/ and platform/windows/ implement it, and
// no other code includes an OS header.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ov::platform {

// ---- Files -------------------------------------------------------------------------

// An open file. Closed when destroyed; close() reports the error of the last flush.
class File {
 public:
  File() = default;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Creates a new file; fails with errFileExists when the name is taken.
  static Result<File> createNew(const std::filesystem::path& path, unsigned mode);
  // Opens for appending, creating the file with `mode` when it is missing.
  static Result<File> openAppend(const std::filesystem::path& path, unsigned mode);
  // Opens an existing file for reading.
  static Result<File> openRead(const std::filesystem::path& path);

  bool isOpen() const;
  Status writeAll(std::string_view data);
  // Reads up to n bytes; 0 at end of file.
  Result<size_t> read(char* buf, size_t n);
  // Flushes the file's data to the disk.
  Status sync();
  Status close();

 private:
  std::filesystem::path path_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// Replaces `to` with `from` in one rename.
Status renameReplace(const std::filesystem::path& from, const std::filesystem::path& to);
// Moves `from` to `to` and refuses (errFileExists) when `to` exists; never replaces.
Status moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
// Creates a folder and its parents with owner-only permissions where they apply.
Status makeOwnerDirs(const std::filesystem::path& path);

// ---- Exclusive lock files ----------------------------------------------------------

extern const ErrorIdentity errAlreadyOpen;  // "Orvanta è già aperto"

// A held lock file; releasing (or destroying) it closes the handle.
class FileLock {
 public:
  virtual ~FileLock() = default;
  virtual void release() = 0;
};

// Opens `path` for reading and writing, creating it, with no other opener admitted: a
// second open, in this or another process, fails with errAlreadyOpen.
Result<std::unique_ptr<FileLock>> lockFile(const std::filesystem::path& path);

// ---- Process and environment -------------------------------------------------------

// The environment variable, or an empty text when it is unset.
std::string getEnv(const char* name);
// The user's home folder, or an empty path when it cannot be determined.
std::filesystem::path homeDir();
// The path of the running executable.
Result<std::filesystem::path> executablePath();
// True when the process runs as the superuser (POSIX root); false on Windows.
bool runningAsRoot();
// Local calendar time of `t`, with the zone's offset from UTC in seconds.
std::tm localTime(std::time_t t, long* utcOffsetSeconds);
// The stack of the calling thread, one frame a line.
std::string stackTrace();

// ---- Termination requests ----------------------------------------------------------

// Routes the system's requests to end the process (SIGINT and SIGTERM; on Windows the
// console's close and break events) to waitForTermination. Call once, early.
void installTerminationHandler();
// Blocks until the process is asked to end, or until `timeout` passes; true when asked.
bool waitForTermination(std::chrono::milliseconds timeout);
// True once the process has been asked to end.
bool terminationRequested();

// ---- Desktop -----------------------------------------------------------------------

// A blocking error message box with the error icon. The text always goes to the standard
// error stream as well; without a display that is all that happens.
void errorBox(const std::string& title, const std::string& text);

// ---- Opening folders in the file manager -------------------------------------------

// Shows a folder in the system's file manager: on Windows ShellExecuteW with the verb
// "open"; elsewhere xdg-open, started with an argument vector (never through a shell) and
// waited for. A refusal gives "Windows non riesce ad aprire la cartella (codice %d).
// Controlla accesso e percorso." with the shell's code (xdg-open: its exit status, or the
// system error number when it cannot be started).
Status openFolder(const std::filesystem::path& folder);

}  // namespace ov::platform

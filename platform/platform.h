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
#ifndef _WIN32
  static Result<File> openWith(const std::filesystem::path& path, int flags, unsigned mode);
#endif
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
// Gives the file `existing` a second name `link` (a hard link); refuses (errFileExists)
// when `link` exists. File systems without hard links (FAT, exFAT, some network shares)
// refuse with their own error.
Status hardLink(const std::filesystem::path& existing, const std::filesystem::path& link);

// What tells one version of a file from another without reading it: the volume and the
// file's number on it, its size, and its modification and change times (nanoseconds, or
// the system's own units). A rename over the name, a rewrite or a change by hand gives
// another identity.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  bool regular = false;  // a regular file (not a link, folder or special file)
  bool operator==(const FileIdentity&) const = default;
};
// The identity of the file named `path`, without following a link in its last component;
// the platform's error (errFileNotFound when the name is missing).
Result<FileIdentity> fileIdentity(const std::filesystem::path& path);

// ---- Bounded reads of regular files ------------------------------------------------

// The error of a read that found something other than a regular file under the name.
extern const ErrorIdentity errNotRegularFile;

// Reads a whole regular file, never more than `limit` bytes. The open follows no link in
// the last component of `path` (POSIX O_NOFOLLOW; Windows opens the reparse point itself)
// and never waits (a FIFO or a device cannot hold the caller); the open handle must be a
// regular file (not a link, folder, device, pipe or socket) before a byte is read, and a
// size above `limit` is refused before reading. Errors: the platform's open or read error
// (errFileNotFound when the name is missing); "File non regolare: " and the path, with
// errNotRegularFile; "File oltre il limite consentito" past `limit`.
Result<std::string> readRegularFile(const std::filesystem::path& path, std::uint64_t limit);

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

// ---- Process figures ---------------------------------------------------------------

// Bytes of the process's heap in use now: on glibc the allocator's own count of allocated
// blocks (small and mapped), on Windows the process's private committed bytes. 0 when the
// system gives no figure.
std::uint64_t processMemoryInUse();
// Threads of the process at this moment, at least 1.
int processThreadCount();
// Gives the allocator's free memory back to the system, so that a burst of large work (a
// decode, request bodies) does not leave the process's resident size at its peak: glibc's
// malloc_trim(0), which releases the free pages of every arena; on Windows the C runtime's
// _heapmin(). Costs a few milliseconds at most; callers use it once a large amount has been
// freed and nothing else is in flight. Nothing elsewhere.
void releaseFreeMemory();

// Raises the process's limit of open files (sockets included) as far as the system lets
// it, and returns the limit now in force. POSIX: the soft RLIMIT_NOFILE is raised to the
// hard limit (on failure it stays as it was). Windows: sockets and files are kernel
// handles with no per-process limit of this kind; the C runtime's table of stdio streams
// is widened to its maximum and a fixed figure of 16384 is returned.
std::uint64_t raiseOpenFileLimit();

// Makes every allocation of 1 MiB or more a mapping of its own, returned to the system as
// soon as it is freed (a request body, a decoded image), instead of a piece of an arena
// that the allocator keeps. POSIX (glibc): a fixed M_MMAP_THRESHOLD, which also stops the
// threshold from growing after such a block is freed; Windows: nothing to do, the heap
// already gives blocks of that size their own pages. Called once at start.
void returnLargeAllocationsAtOnce();

// ---- Standard streams --------------------------------------------------------------

// Lets what the process prints reach the console of the program that started it. The
// Windows executable has the GUI subsystem, so started from a command prompt it has no
// standard streams: this attaches it to the prompt's console, unless the streams are
// already there (redirected to a file or a pipe). Nothing to do on POSIX.
void attachParentConsole();

// ---- Termination requests ----------------------------------------------------------

// Routes the system's requests to end the process (SIGINT and SIGTERM; on Windows the
// console's close and break events) to waitForTermination. Call once, early.
void installTerminationHandler();
// Blocks until the process is asked to end, or until `timeout` passes; true when asked.
bool waitForTermination(std::chrono::milliseconds timeout);
// True once the process has been asked to end.
bool terminationRequested();

// ---- Network interfaces ------------------------------------------------------------

// One address of a network interface, with the flags of its interface.
struct InterfaceAddress {
  std::string interfaceName;
  bool up = false;        // the interface is up
  bool loopback = false;  // the interface is a loopback interface
  std::vector<unsigned char> ip;  // 4 bytes (IPv4) or 16 bytes (IPv6), network order
};

// The IPv4 and IPv6 addresses of the system's network interfaces: interfaces in the order
// the system lists them, each interface's addresses in their own order. An empty list when
// the system cannot list them.
std::vector<InterfaceAddress> interfaceAddresses();

// ---- Desktop -----------------------------------------------------------------------

// A blocking error message box with the error icon. The text always goes to the standard
// error stream as well; without a display that is all that happens.
void errorBox(const std::string& title, const std::string& text);

// ---- Desktop window ----------------------------------------------------------------

// A top-level window as the window system lists it.
struct TopLevelWindow {
  std::uintptr_t handle = 0;  // HWND on Windows, the X window id on X11
  std::uint32_t pid = 0;      // the owning process, 0 when unknown
  bool visible = false;
  std::string title;          // UTF-8; empty when the window has none or one over 512 UTF-16 units
  std::string windowClass;    // the Win32 class name; on X11 the class part of WM_CLASS
};

// The window system's calls never hold a caller that the process has asked to end: on
// X11 they go through one connection kept by a thread of their own, and a caller waits
// for a server that has stopped answering only within the limit each call states, and
// once the process is asked to end (terminationRequested), for a moment at most.

// Whether windows can be shown at all: fails at once, with the reason, when there is no
// window system to talk to (on X11: no display can be opened, or it gives no answer
// within 10 seconds).
Status windowSystemAvailable();
// Visits the top-level windows, topmost first, until `visit` returns false. Fails only
// when the list itself could not be read (on X11 also when the server gives no answer
// within 10 seconds: "schermo grafico %s non risponde").
Status forEachTopLevelWindow(const std::function<bool(const TopLevelWindow&)>& visit);
// The handle, owner and class of a window that still exists (title and visibility are
// not read); nullopt once it is gone. A server that does not answer is waited for without
// limit (it has not closed the window), unless the process is asked to end: then nullopt.
std::optional<TopLevelWindow> describeWindow(std::uintptr_t handle);
// True when a window class is the one the app browser gives its windows ("Chrome_WidgetWin"
// on Windows; the browser's WM_CLASS on X11).
bool isAppBrowserClass(std::string_view windowClass);
// Asks a window to close as its close button would (WM_CLOSE, WM_DELETE_WINDOW) and
// returns once the request has been sent (on X11 within 2 seconds, or not at all).
void requestWindowClose(std::uintptr_t handle);

// The app browser's executables to try, in order (the first one that exists and is not
// a folder is used), and the arguments this platform adds to the common ones.
std::vector<std::filesystem::path> appBrowserCandidates();
std::vector<std::string> appBrowserExtraArgs();

// A process started without waiting for it.
class StartedProcess {
 public:
  virtual ~StartedProcess() = default;
  virtual std::uint32_t pid() const = 0;
  // Waits for the end: ok after a normal exit with status 0, otherwise an error naming
  // the exit status or the signal. Call from one thread only.
  virtual Status wait() = 0;
};
// Starts `exe` with `args` (never through a shell), with none of this process's open
// files or sockets and without its standard streams; in `workingDir` when one is given
// (otherwise in this process's own).
Result<std::shared_ptr<StartedProcess>> startProcess(const std::filesystem::path& exe,
                                                     const std::vector<std::string>& args,
                                                     const std::filesystem::path& workingDir = {});

// ---- Installation ------------------------------------------------------------------

// True when this system's file names ignore letter case (Windows).
bool fileNamesIgnoreCase();
// How this system's desktop takes a launcher: a shortcut made by a Windows Script Host
// script, or a freedesktop.org desktop entry.
enum class ShortcutKind { windowsScript, desktopEntry };
ShortcutKind desktopShortcutKind();
// The user's desktop folder, whether or not it exists: on Windows USERPROFILE\Desktop;
// elsewhere XDG_DESKTOP_DIR of the xdg-user-dirs configuration ($XDG_CONFIG_HOME, by
// default HOME/.config, /user-dirs.dirs), or HOME/Desktop. Empty when no home is known.
std::filesystem::path userDesktopFolder();
// The folder of the user's application launchers: $XDG_DATA_HOME/applications, by default
// HOME/.local/share/applications. Empty on Windows, whose shortcut goes on the desktop only.
std::filesystem::path userApplicationsFolder();
// A program that comes with the system: on Windows the name in the system folder
// (System32); elsewhere the first match on PATH, or the bare name when there is none.
std::filesystem::path systemProgram(const std::string& name);

// ---- Opening folders in the file manager -------------------------------------------

// Shows a folder in the system's file manager: on Windows ShellExecuteW with the verb
// "open"; elsewhere xdg-open, started with an argument vector (never through a shell) and
// waited for. A refusal gives "Windows non riesce ad aprire la cartella (codice %d).
// Controlla accesso e percorso." with the shell's code (xdg-open: its exit status, or the
// system error number when it cannot be started).
Status openFolder(const std::filesystem::path& folder);

}  // namespace ov::platform

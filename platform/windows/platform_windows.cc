// Win32 implementation of the platform layer (Windows 10 and later).
//
// Paths are std::filesystem::path, which holds UTF-16 on Windows, so every file call
// uses the wide API with path.c_str(). Texts that cross into the rest of the program
// (messages, environment values) are UTF-8.
//
// Linking needs kernel32, user32, shell32 and ole32 (plus uuid for FOLDERID_Profile
// under mingw-w64).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: the shell headers rely on its types.
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include "platform/platform.h"

namespace ov::platform {

const ErrorIdentity errAlreadyOpen{"alreadyOpen"};

namespace {

// ---- Text and error helpers --------------------------------------------------------

std::string toUTF8(const wchar_t* w, size_t n) {
  if (n == 0) return {};
  int len = ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  if (len <= 0) return {};
  std::string out(static_cast<size_t>(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
}

std::string toUTF8(const std::wstring& w) { return toUTF8(w.data(), w.size()); }

// Invalid UTF-8 becomes U+FFFD rather than failing the conversion.
std::wstring toWide(std::string_view s) {
  if (s.empty()) return {};
  int len = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (len <= 0) return {};
  std::wstring out(static_cast<size_t>(len), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), len);
  return out;
}

// The system's own text for an error code, in the user's language, without the final
// full stop and line end, and with a lower-case first letter like the POSIX messages.
std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) text = toUTF8(buf, n);
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return cat("errore di sistema ", static_cast<unsigned long>(code));
  if (text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

bool isNotFound(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }
bool isExists(DWORD code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }

// "op path: reason", with the identities the code stands for.
Error winFileError(std::string_view op, const std::filesystem::path& path, DWORD code) {
  Error e(cat(op, " ", pathText(path), ": ", systemMessage(code)));
  e.withSysCode(static_cast<int>(code));
  if (isNotFound(code)) e.withIdentity(errFileNotFound);
  if (isExists(code)) e.withIdentity(errFileExists);
  if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) {
    e.withIdentity(errDiskFull);
  } else if (code == ERROR_WRITE_PROTECT) {
    e.withIdentity(errDiskReadOnly);
  } else if (code == ERROR_CRC || code == ERROR_IO_DEVICE || code == ERROR_WRITE_FAULT || code == ERROR_READ_FAULT ||
             code == ERROR_NOT_READY || code == ERROR_DEV_NOT_EXIST) {
    e.withIdentity(errDiskIO);
  }
  return e;
}

HANDLE asHandle(void* h) { return static_cast<HANDLE>(h); }

// Other openers may read, write, rename and delete, as on POSIX: atomic replacement
// renames over files that readers may still hold open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Result<HANDLE> openHandle(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  HANDLE h = ::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(winFileError("open", path, ::GetLastError()));
  return h;
}

}  // namespace

// ---- Files -------------------------------------------------------------------------
//
// The POSIX mode bits have no direct counterpart: new files and folders take the access
// rules inherited from their folder (the user's profile is private to the user; a shared
// documents folder keeps the rules the office gave it).

File::File(File&& o) noexcept : path_(std::move(o.path_)), handle_(o.handle_) { o.handle_ = nullptr; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (handle_ != nullptr) ::CloseHandle(asHandle(handle_));
    path_ = std::move(o.path_);
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

File::~File() {
  if (handle_ != nullptr) ::CloseHandle(asHandle(handle_));
}

Result<File> File::createNew(const std::filesystem::path& path, unsigned /*mode*/) {
  auto h = openHandle(path, GENERIC_WRITE, CREATE_NEW);
  if (!h) return fail(h.error());
  File f;
  f.path_ = path;
  f.handle_ = *h;
  return f;
}

Result<File> File::openAppend(const std::filesystem::path& path, unsigned /*mode*/) {
  // With append access alone every write lands at the current end of the file, even
  // when another process appends too.
  auto h = openHandle(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS);
  if (!h) return fail(h.error());
  File f;
  f.path_ = path;
  f.handle_ = *h;
  return f;
}

Result<File> File::openRead(const std::filesystem::path& path) {
  auto h = openHandle(path, GENERIC_READ, OPEN_EXISTING);
  if (!h) return fail(h.error());
  File f;
  f.path_ = path;
  f.handle_ = *h;
  return f;
}

bool File::isOpen() const { return handle_ != nullptr; }

Status File::writeAll(std::string_view data) {
  if (handle_ == nullptr) return fail(winFileError("write", path_, ERROR_INVALID_HANDLE));
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(asHandle(handle_), data.data(), chunk, &written, nullptr)) {
      return fail(winFileError("write", path_, ::GetLastError()));
    }
    if (written == 0) return fail(winFileError("write", path_, ERROR_WRITE_FAULT));
    data.remove_prefix(written);
  }
  return ok();
}

Result<size_t> File::read(char* buf, size_t n) {
  if (handle_ == nullptr) return fail(winFileError("read", path_, ERROR_INVALID_HANDLE));
  DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  DWORD got = 0;
  if (!::ReadFile(asHandle(handle_), buf, want, &got, nullptr)) {
    DWORD e = ::GetLastError();
    if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return size_t{0};
    return fail(winFileError("read", path_, e));
  }
  return static_cast<size_t>(got);
}

Status File::sync() {
  if (handle_ == nullptr) return fail(winFileError("sync", path_, ERROR_INVALID_HANDLE));
  if (!::FlushFileBuffers(asHandle(handle_))) return fail(winFileError("sync", path_, ::GetLastError()));
  return ok();
}

Status File::close() {
  if (handle_ == nullptr) return ok();
  HANDLE h = asHandle(handle_);
  handle_ = nullptr;
  if (!::CloseHandle(h)) return fail(winFileError("close", path_, ::GetLastError()));
  return ok();
}

namespace {
// FileRenameInfoEx of FILE_INFO_BY_HANDLE_CLASS (22 in the Windows SDK); mingw-w64
// hides the name behind a version test that _WIN32_WINNT values never pass.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Renames with POSIX semantics (Windows 10 1607 and later, on NTFS): the target is
// replaced even while another handle, opened with delete sharing, still reads it.
bool posixRenameReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::absolute(to, ec);
  if (ec) return false;
  std::wstring name = target.native();
  HANDLE h = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.data(), name.size() * sizeof(wchar_t));
  BOOL done = ::SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size()));
  ::CloseHandle(h);
  return done != FALSE;
}
}  // namespace

Status renameReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DWORD e = ::GetLastError();
    // A classic rename refuses a target that is open elsewhere; POSIX semantics do not.
    if (e == ERROR_ACCESS_DENIED && posixRenameReplace(from, to)) return ok();
    return fail(Error(cat("rename ", pathText(from), " ", pathText(to), ": ", systemMessage(e)))
                    .withSysCode(static_cast<int>(e)));
  }
  return ok();
}

Status hardLink(const std::filesystem::path& existing, const std::filesystem::path& link) {
  if (!::CreateHardLinkW(link.c_str(), existing.c_str(), nullptr)) {
    return fail(winFileError("link", link, ::GetLastError()));
  }
  return ok();
}

Result<FileIdentity> fileIdentity(const std::filesystem::path& path) {
  // No access asked: the details only, with the reparse point itself rather than its
  // target, and folders allowed.
  HANDLE h = ::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(winFileError("stat", path, ::GetLastError()));
  struct Closer {
    HANDLE h;
    ~Closer() { ::CloseHandle(h); }
  } closer{h};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return fail(winFileError("stat", path, ::GetLastError()));
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    return fail(winFileError("stat", path, ::GetLastError()));
  }
  FileIdentity id;
  id.device = info.dwVolumeSerialNumber;
  id.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  id.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  id.modified = basic.LastWriteTime.QuadPart;
  id.changed = basic.ChangeTime.QuadPart;
  id.regular = ::GetFileType(h) == FILE_TYPE_DISK &&
               (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  return id;
}

Status moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // MoveFileW never replaces: an existing target makes it fail.
  if (!::MoveFileW(from.c_str(), to.c_str())) {
    DWORD e = ::GetLastError();
    Error err(cat("move ", pathText(from), " ", pathText(to), ": ", systemMessage(e)));
    err.withSysCode(static_cast<int>(e));
    if (isExists(e)) err.withIdentity(errFileExists);
    return fail(err);
  }
  return ok();
}

Status makeOwnerDirs(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return ok();
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    // Skips "C:", "C:\" and "\\server\" (the roots), and the empty last part of a path
    // that ends in a separator.
    if (partial == partial.root_path() || partial == partial.root_name() || part.empty()) continue;
    if (!::CreateDirectoryW(partial.c_str(), nullptr)) {
      DWORD e = ::GetLastError();
      // An existing folder, or a share's root ("\\server\share"), which cannot be
      // created but exists.
      if (std::filesystem::is_directory(partial, ec)) continue;
      return fail(winFileError("mkdir", partial, e));
    }
  }
  return ok();
}

// ---- Bounded reads of regular files ------------------------------------------------

const ErrorIdentity errNotRegularFile{"notRegularFile"};

Result<std::string> readRegularFile(const std::filesystem::path& path, std::uint64_t limit) {
  auto notRegular = [&] { return fail(Error(cat("File non regolare: ", pathText(path)), errNotRegularFile)); };
  // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction itself, never its
  // target; without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened at all.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    std::error_code ec;
    if (e == ERROR_ACCESS_DENIED && std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
      return notRegular();
    }
    return fail(winFileError("open", path, e));
  }
  struct Closer {
    HANDLE h;
    ~Closer() { ::CloseHandle(h); }
  } closer{h};
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) != FILE_TYPE_DISK) return notRegular();
  if (!::GetFileInformationByHandle(h, &info)) return fail(winFileError("stat", path, ::GetLastError()));
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return notRegular();
  }
  std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > limit) return fail("File oltre il limite consentito");
  std::string out;
  out.resize(static_cast<size_t>(size) + 1);  // one byte more shows a file that grew
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got > limit) break;
      out.resize(static_cast<size_t>(std::min<std::uint64_t>(limit + 1, got + 64 * 1024)));
    }
    DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - got, 1u << 30));
    DWORD n = 0;
    if (!::ReadFile(h, out.data() + got, want, &n, nullptr)) {
      DWORD e = ::GetLastError();
      if (e == ERROR_HANDLE_EOF) break;
      return fail(winFileError("read", path, e));
    }
    if (n == 0) break;
    got += n;
  }
  if (got > limit) return fail("File oltre il limite consentito");
  out.resize(got);
  return out;
}

// ---- Lock files --------------------------------------------------------------------

namespace {
class WindowsFileLock final : public FileLock {
 public:
  explicit WindowsFileLock(HANDLE h) : handle_(h) {}
  ~WindowsFileLock() override { release(); }
  void release() override {
    if (handle_ != nullptr) {
      ::CloseHandle(handle_);
      handle_ = nullptr;
    }
  }

 private:
  HANDLE handle_;
};
}  // namespace

Result<std::unique_ptr<FileLock>> lockFile(const std::filesystem::path& path) {
  // Share mode 0 admits no other opener while the handle is open, in this process or
  // in another one; the system drops the handle when the process ends.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    if (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION) {
      return fail(Error("Orvanta è già aperto", errAlreadyOpen));
    }
    return fail(winFileError("open", path, e));
  }
  return std::unique_ptr<FileLock>(new WindowsFileLock(h));
}

// ---- Process and environment -------------------------------------------------------

namespace {
// The variable's value, or nullopt when it is unset.
std::optional<std::wstring> wideEnv(const std::wstring& name) {
  std::wstring buf(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(name.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n);  // n is the size needed, terminator included
  }
}
}  // namespace

std::string getEnv(const char* name) {
  auto v = wideEnv(toWide(name));
  return v ? toUTF8(*v) : std::string();
}

std::filesystem::path homeDir() {
  auto profile = wideEnv(L"USERPROFILE");
  if (profile && !profile->empty()) return std::filesystem::path(*profile);
  PWSTR p = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &p)) && p != nullptr) {
    out = std::filesystem::path(p);
  }
  if (p != nullptr) ::CoTaskMemFree(p);
  return out;
}

Result<std::filesystem::path> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      DWORD e = ::GetLastError();
      return fail(Error(cat("GetModuleFileNameW: ", systemMessage(e))).withSysCode(static_cast<int>(e)));
    }
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    // The name was cut to the buffer: try again with a larger one.
    if (buf.size() >= 32768 * 2) {
      return fail(Error(cat("GetModuleFileNameW: ", systemMessage(ERROR_INSUFFICIENT_BUFFER)))
                      .withSysCode(ERROR_INSUFFICIENT_BUFFER));
    }
    buf.resize(buf.size() * 2);
  }
}

bool runningAsRoot() { return false; }

namespace {
// Seconds since 1970-01-01 of a broken-down calendar time read as UTC.
long long calendarSeconds(const std::tm& tm) {
  long long y = tm.tm_year + 1900LL;
  long long m = tm.tm_mon + 1LL;
  y -= m <= 2 ? 1 : 0;
  long long era = (y >= 0 ? y : y - 399) / 400;
  long long yoe = y - era * 400;
  long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + tm.tm_mday - 1;
  long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  long long days = era * 146097 + doe - 719468;
  return days * 86400 + tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
}
}  // namespace

std::tm localTime(std::time_t t, long* utcOffsetSeconds) {
  std::tm local{};
  std::tm utc{};
  bool haveLocal = ::localtime_s(&local, &t) == 0;
  bool haveUTC = ::gmtime_s(&utc, &t) == 0;
  long offset = 0;
  if (haveLocal && haveUTC) {
    // The difference of the two calendar readings of the same instant is the zone's
    // offset at that instant, summer time included.
    offset = static_cast<long>(calendarSeconds(local) - calendarSeconds(utc));
  } else if (!haveLocal && haveUTC) {
    local = utc;  // outside the range the C runtime converts to local time
  }
  if (utcOffsetSeconds != nullptr) *utcOffsetSeconds = offset;
  return local;
}

std::string stackTrace() {
  void* frames[62];
  USHORT n = ::CaptureStackBackTrace(0, 62, frames, nullptr);
  std::string out;
  for (USHORT i = 0; i < n; ++i) {
    auto addr = reinterpret_cast<ULONG_PTR>(frames[i]);
    if (addr == 0) break;
    // Module and offset let the trace be resolved later against the build's symbols,
    // whatever address the module was loaded at.
    HMODULE mod = nullptr;
    std::string module = "?";
    ULONG_PTR offset = addr;
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCWSTR>(frames[i]), &mod) &&
        mod != nullptr && addr >= reinterpret_cast<ULONG_PTR>(mod)) {
      wchar_t name[MAX_PATH];
      DWORD len = ::GetModuleFileNameW(mod, name, MAX_PATH);
      if (len > 0 && len < MAX_PATH) {
        module = pathText(std::filesystem::path(std::wstring(name, len)).filename());
      }
      offset = addr - reinterpret_cast<ULONG_PTR>(mod);
    }
    char line[64];
    std::snprintf(line, sizeof line, "(+0x%llx) [0x%016llx]", static_cast<unsigned long long>(offset),
                  static_cast<unsigned long long>(addr));
    out += module;
    out += line;
    out += '\n';
  }
  return out;
}

// ---- Standard streams --------------------------------------------------------------

void attachParentConsole() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE) return;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  // The C runtime's streams were set up without handles: point them at the console.
  if (std::freopen("CONOUT$", "w", stdout) == nullptr) return;
  (void)std::freopen("CONOUT$", "w", stderr);
}

// ---- Termination requests ----------------------------------------------------------

namespace {
std::atomic<HANDLE> terminationEvent{nullptr};
std::atomic<bool> terminationFlag{false};

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  terminationFlag.store(true);
  HANDLE ev = terminationEvent.load();
  if (ev != nullptr) ::SetEvent(ev);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process as soon as this handler returns from one of these
    // events. Holding on here gives the main flow the system's grace period to shut
    // down in order; its own exit ends this thread.
    ::Sleep(INFINITE);
  }
  return TRUE;
}
}  // namespace

void installTerminationHandler() {
  if (terminationEvent.load() == nullptr) {
    // Manual reset: once asked, every later wait returns at once.
    HANDLE ev = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE expected = nullptr;
    if (ev != nullptr && !terminationEvent.compare_exchange_strong(expected, ev)) ::CloseHandle(ev);
  }
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool waitForTermination(std::chrono::milliseconds timeout) {
  if (terminationFlag.load()) return true;
  long long ms = std::max<long long>(timeout.count(), 0);
  HANDLE ev = terminationEvent.load();
  if (ev == nullptr) {
    ::Sleep(static_cast<DWORD>(std::min<long long>(ms, 1000)));
    return terminationFlag.load();
  }
  ::WaitForSingleObject(ev, static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1)));
  return terminationFlag.load();
}

bool terminationRequested() { return terminationFlag.load(); }

// ---- Desktop -----------------------------------------------------------------------

namespace {
// False in a session without a visible desktop (a service), where a message box would
// wait for a click nobody can give.
bool interactiveDesktop() {
  HWINSTA station = ::GetProcessWindowStation();
  if (station == nullptr) return false;
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  if (!::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed)) return true;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}
}  // namespace

void errorBox(const std::string& title, const std::string& text) {
  std::cerr << title << ": " << text << std::endl;
  if (!getEnv("ORVANTA_NO_DIALOG").empty() || !interactiveDesktop()) return;
  std::wstring wtitle = toWide(title);
  std::wstring wtext = toWide(text);
  ::MessageBoxW(nullptr, wtext.c_str(), wtitle.c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace ov::platform

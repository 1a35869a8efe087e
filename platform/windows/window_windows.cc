// Win32 implementation of the desktop window: Microsoft Edge started as a process of its
// own, its top-level windows found with the user32 window functions.
//
// Linking needs kernel32 and user32.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/command_line.h"

namespace ov::platform {

namespace {

// Converts in two calls: the first measures, the second fills. The count is explicit, so no
// terminator ends up in the result. Zero units return early because the API rejects a zero length.
// A single L'è' measures as 2 bytes.
std::string toUTF8(const wchar_t* w, size_t n) {
  if (n == 0) return {};
  int len = ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  if (len <= 0) return {};
  std::string out(static_cast<size_t>(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
}

std::wstring toWide(std::string_view s) {
  if (s.empty()) return {};
  int len = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (len <= 0) return {};
  std::wstring out(static_cast<size_t>(len), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), len);
  return out;
}

// FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address through
// the pointer argument, hence the cast of &buf and the LocalFree once the text is copied.
std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) text = toUTF8(buf, n);
  if (buf != nullptr) ::LocalFree(buf);
  // System messages usually end in a period and a line break. They are stripped so the text can
  // sit inside a longer message: "Accesso negato.\r\n" becomes "Accesso negato".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  // Codes without a system text still yield something to report, the number itself.
  if (text.empty()) text = cat("errore di sistema ", static_cast<unsigned long>(code));
  return text;
}

HWND asHWND(std::uintptr_t handle) { return reinterpret_cast<HWND>(handle); }

// The class name, read into 128 UTF-16 units.
std::string className(HWND hwnd) {
  wchar_t buf[128];
  int n = ::GetClassNameW(hwnd, buf, 128);
  return n > 0 ? toUTF8(buf, static_cast<size_t>(n)) : std::string();
}

// Stays 0 when the window no longer exists, since the call then leaves pid untouched.
std::uint32_t ownerPID(HWND hwnd) {
  DWORD pid = 0;
  ::GetWindowThreadProcessId(hwnd, &pid);
  return static_cast<std::uint32_t>(pid);
}

// Carries the caller's visitor through the single LPARAM of EnumWindows. It lives on the stack of
// forEachTopLevelWindow, which is enough because EnumWindows returns only after its last callback.
struct Enumeration {
  const std::function<bool(const TopLevelWindow&)>* visit;
  bool stopped = false;
};

BOOL CALLBACK visitWindow(HWND hwnd, LPARAM param) {
  auto* e = reinterpret_cast<Enumeration*>(param);
  TopLevelWindow w;
  w.handle = reinterpret_cast<std::uintptr_t>(hwnd);
  w.visible = ::IsWindowVisible(hwnd) != FALSE;
  int len = ::GetWindowTextLengthW(hwnd);
  // A title over 512 units is left empty rather than cut. The extra unit in the buffer is for the
  // terminator, and the conversion uses the count actually copied, which can be smaller than the
  // length announced.
  if (len > 0 && len <= 512) {
    std::wstring title(static_cast<size_t>(len) + 1, L'\0');
    int got = ::GetWindowTextW(hwnd, title.data(), len + 1);
    if (got > 0) w.title = toUTF8(title.data(), static_cast<size_t>(got));
  }
  w.windowClass = className(hwnd);
  w.pid = ownerPID(hwnd);
  if ((*e->visit)(w)) return TRUE;
  // Returning FALSE makes EnumWindows itself return FALSE, just as a failure does; this flag tells
  // the two apart.
  e->stopped = true;
  return FALSE;
}

// Owns the process handle and closes it on destruction. Closing the handle does not end the
// process, so dropping the object leaves the program running.
class WinStartedProcess final : public StartedProcess {
 public:
  WinStartedProcess(HANDLE process, DWORD pid) : process_(process), pid_(pid) {}
  ~WinStartedProcess() override { ::CloseHandle(process_); }
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }
  // Blocks without a time limit until the process ends. Only exit code 0 is success; a process
  // that ends with 3 gives the error "codice di uscita 3".
  Status wait() override {
    if (::WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) {
      return fail(cat("attesa del processo: ", systemMessage(::GetLastError())));
    }
    DWORD code = 0;
    if (::GetExitCodeProcess(process_, &code) == 0) {
      return fail(cat("stato del processo: ", systemMessage(::GetLastError())));
    }
    if (code == 0) return ok();
    return fail(cat("codice di uscita ", static_cast<unsigned long>(code)));
  }

 private:
  HANDLE process_;
  DWORD pid_;
};

}  // namespace

Status windowSystemAvailable() { return ok(); }

Status forEachTopLevelWindow(const std::function<bool(const TopLevelWindow&)>& visit) {
  Enumeration e{&visit};
  // A visitor that stops early is a success; only a FALSE that no visitor asked for is reported as
  // an error.
  if (::EnumWindows(visitWindow, reinterpret_cast<LPARAM>(&e)) == FALSE && !e.stopped) {
    return fail(systemMessage(::GetLastError()));
  }
  return ok();
}

// Gives nothing for a null handle or a window already gone. Title and visibility are not filled in
// here, unlike in visitWindow, so they keep their defaults.
std::optional<TopLevelWindow> describeWindow(std::uintptr_t handle) {
  HWND hwnd = asHWND(handle);
  if (hwnd == nullptr || ::IsWindow(hwnd) == FALSE) return std::nullopt;
  TopLevelWindow w;
  w.handle = handle;
  w.pid = ownerPID(hwnd);
  w.windowClass = className(hwnd);
  return w;
}

bool isAppBrowserClass(std::string_view windowClass) { return windowClass.starts_with("Chrome_WidgetWin"); }

// Posts the request and returns without waiting for the window to handle it, so the window may
// still exist afterwards.
void requestWindowClose(std::uintptr_t handle) {
  if (handle == 0) return;
  ::PostMessageW(asHWND(handle), WM_CLOSE, 0, 0);
}

// Lists where the browser may be, the x86 folder first, without checking that the files exist. An
// unset variable is skipped, as it would otherwise give a relative path.
std::vector<std::filesystem::path> appBrowserCandidates() {
  std::vector<std::filesystem::path> out;
  for (const char* var : {"ProgramFiles(x86)", "ProgramFiles"}) {
    std::string base = getEnv(var);
    if (base.empty()) continue;
    out.push_back(std::filesystem::path(toWide(base)) / L"Microsoft" / L"Edge" / L"Application" / L"msedge.exe");
  }
  return out;
}

std::vector<std::string> appBrowserExtraArgs() { return {}; }

Result<std::shared_ptr<StartedProcess>> startProcess(const std::filesystem::path& exe,
                                                     const std::vector<std::string>& args,
                                                     const std::filesystem::path& workingDir) {
  // The executable is quoted as the first word because the started program expects its own name
  // there, before the arguments. CreateProcessW may write into this buffer, so it has to be a
  // modifiable string.
  std::wstring commandLine = quoteArg(exe.wstring());
  for (const auto& a : args) {
    commandLine.push_back(L' ');
    commandLine += quoteArg(toWide(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handle is inherited: the listeners and the lock file stay with this process.
  const wchar_t* cwd = workingDir.empty() ? nullptr : workingDir.c_str();
  if (::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, cwd, &si, &pi) ==
      FALSE) {
    return fail(cat(toUTF8(exe.wstring().data(), exe.wstring().size()), ": ", systemMessage(::GetLastError())));
  }
  ::CloseHandle(pi.hThread);
  // The process handle passes to the returned object, which closes it.
  return std::shared_ptr<StartedProcess>(new WinStartedProcess(pi.hProcess, pi.dwProcessId));
}

}  // namespace ov::platform

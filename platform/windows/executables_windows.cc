// Win32 implementation of the executables the update procedure handles.
#include <windows.h>

#include <string>

#include "platform/executables.h"
#include "platform/windows/command_line.h"

namespace ov::platform {

namespace {

// The first call only measures and the second fills a buffer of exactly that size. Passing the
// length explicitly keeps a terminator out of the count, so the result needs no trimming. Empty
// input returns early because the API rejects a length of 0.
std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int len = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  if (len <= 0) return {};
  std::string out(static_cast<size_t>(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), len, nullptr, nullptr);
  return out;
}

// The reverse of narrow, with the same two calls. With flags 0, malformed UTF-8 turns into
// replacement characters instead of failing.
std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int len = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (len <= 0) return {};
  std::wstring out(static_cast<size_t>(len), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), len);
  return out;
}

// Owns the process handle from startWithEnvironment. Destroying the object closes the handle but
// leaves the child running.
class WinChild final : public ChildProcess {
 public:
  WinChild(HANDLE process, DWORD pid) : process_(process), pid_(pid) {}
  ~WinChild() override { ::CloseHandle(process_); }
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }
  // Blocks without a time limit. Exit code 0 is success and any other code becomes an error, so a
  // child ended by kill() reports "codice di uscita 1".
  Status wait() override {
    if (::WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) {
      return fail(cat("attesa del processo: errore ", static_cast<unsigned long>(::GetLastError())));
    }
    DWORD code = 0;
    // Read only after the wait, since a process still running would report STILL_ACTIVE (259) as
    // its code.
    if (::GetExitCodeProcess(process_, &code) == 0) {
      return fail(cat("stato del processo: errore ", static_cast<unsigned long>(::GetLastError())));
    }
    if (code == 0) return ok();
    return fail(cat("codice di uscita ", static_cast<unsigned long>(code)));
  }
  // The handle stays open until this object goes, so the process it names is never another.
  void kill() override { ::TerminateProcess(process_, 1); }

 private:
  HANDLE process_;
  DWORD pid_;
};

}  // namespace

// Opens and closes the file without changing it: OPEN_EXISTING neither creates nor truncates. A
// missing file gives false, and so does a program that is currently running, because Windows
// refuses write access to its image.
bool canOpenForWriting(const std::filesystem::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

std::uint32_t processID() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  // The block is a run of NUL-terminated entries closed by an empty one. For "A=1", "B=2" the
  // pointer advances 4 characters twice and then stops on the final NUL.
  for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
    // Entries that begin with "=" are the shell's per-drive folders: kept as they are.
    out.push_back(narrow(std::wstring(p)));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

Result<std::shared_ptr<ChildProcess>> startWithEnvironment(const std::filesystem::path& exe,
                                                           const std::vector<std::string>& args,
                                                           const std::vector<std::string>& environment) {
  // By convention the first word is the program itself, so the child finds its arguments from
  // argv[1] on.
  std::wstring commandLine = quoteArg(exe.wstring());
  for (const auto& a : args) {
    commandLine.push_back(L' ');
    commandLine += quoteArg(widen(a));
  }
  std::wstring block;
  for (const auto& e : environment) {
    block += widen(e);
    block.push_back(L'\0');
  }
  // This extra NUL ends the block. With no entries it is followed by the string's own terminator,
  // which still gives the two NULs an empty block needs.
  block.push_back(L'\0');
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, hence the mutable buffer. The Unicode flag
  // must match the UTF-16 block, and FALSE keeps this process's handles from being inherited. The
  // new group keeps a Ctrl+C in a shared console from reaching the child.
  if (::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                       CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, block.data(), nullptr, &si,
                       &pi) == FALSE) {
    return fail(cat(narrow(exe.wstring()), ": errore ", static_cast<unsigned long>(::GetLastError())));
  }
  ::CloseHandle(pi.hThread);
  return std::shared_ptr<ChildProcess>(new WinChild(pi.hProcess, pi.dwProcessId));
}

// Windows has no execute permission bit to set, so there is nothing to do.
Status makeOwnerExecutable(const std::filesystem::path&) { return ok(); }

}  // namespace ov::platform

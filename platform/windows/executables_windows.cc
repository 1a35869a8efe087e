// Win32 implementation of the executables the update procedure handles.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/executables.h"
#include "platform/windows/command_line.h"

namespace ov::platform {

namespace {

// The first call, with no output buffer, only measures the UTF-8 length; the second fills a string
// of exactly that size. Lengths are passed explicitly, so no terminator is counted or stored.
// Empty text returns early because the API treats a length of zero as an error.
std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int len = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  if (len <= 0) return {};
  std::string out(static_cast<size_t>(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), len, nullptr, nullptr);
  return out;
}

// The reverse of narrow, with the same measure-then-fill steps, for arguments and environment
// entries on their way to the wide API.
std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int len = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (len <= 0) return {};
  std::wstring out(static_cast<size_t>(len), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), len);
  return out;
}

// What a failed CreateProcess means for the operator.
std::string startError(DWORD e) {
  switch (e) {
    case ERROR_BAD_EXE_FORMAT: return "non è un programma Windows valido (errore 193)";
    case ERROR_EXE_MACHINE_TYPE_MISMATCH: return "è un programma per un'altra architettura del processore (errore 216)";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return cat("file del programma non trovato (errore ", static_cast<unsigned long>(e), ")");
    case ERROR_ACCESS_DENIED: return "accesso negato (errore 5)";
    case ERROR_SHARING_VIOLATION: return "il file del programma è in uso (errore 32)";
    // Both codes share one text, so the number in the message is what tells them apart.
    case 225:   // ERROR_VIRUS_INFECTED
    case 226:   // ERROR_VIRUS_DELETED
      return cat("bloccato dall'antivirus (errore ", static_cast<unsigned long>(e), ")");
    case ERROR_ACCESS_DISABLED_BY_POLICY: return "bloccato dai criteri di sicurezza del sistema (errore 1260)";
    case ERROR_DLL_NOT_FOUND: return "una libreria (DLL) del programma non è stata trovata (errore 1157)";
    default: return cat("errore ", static_cast<unsigned long>(e));
  }
}

// What an exit status means: the loader's and the system's own statuses, else the code.
std::string exitText(DWORD code) {
  char hex[16];
  // Formatted before the switch because nearly every branch quotes it; ten characters and the
  // terminator fit in the buffer.
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
  switch (code) {
    case 0xC0000135: return cat("una libreria (DLL) del programma non è stata trovata, stato ", hex);
    case 0xC0000139: return cat("una funzione di una libreria (DLL) non è stata trovata, stato ", hex);
    case 0xC000007B: return cat("il programma o una sua libreria non è valido per questo Windows, stato ", hex);
    case 0xC0000142: return cat("l'avvio di una libreria (DLL) non è riuscito, stato ", hex);
    case 0xC0000005: return cat("arresto anomalo (violazione di accesso), stato ", hex);
    case 0xC00000FD: return cat("arresto anomalo (stack esaurito), stato ", hex);
    case 0xC0000409: return cat("arresto anomalo (chiusura forzata dal programma), stato ", hex);
    case 0xC000001D: return cat("arresto anomalo (istruzione non valida), stato ", hex);
    default:
      // Statuses from 0xC0000000 up carry the system's error severity. So 0xC0000094 reads as a
      // crash with its hex status, while 3 reads as "codice di uscita 3".
      if (code >= 0xC0000000) return cat("arresto anomalo, stato ", hex);
      return cat("codice di uscita ", static_cast<unsigned long>(code));
  }
}

// Owns the process handle it is given and closes it exactly once, on destruction. Closing the
// handle does not end the process: a child that nobody kills runs on.
class WinChild final : public ChildProcess {
 public:
  WinChild(HANDLE process, DWORD pid) : process_(process), pid_(pid) {}
  ~WinChild() override { ::CloseHandle(process_); }
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }
  // Blocks without a time limit. The exit code is read only after the wait succeeds, since a
  // running process reports a placeholder (259) instead. Only exit code 0 counts as success; after
  // kill() the failure text is normally "codice di uscita 1".
  Status wait() override {
    if (::WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) {
      return fail(cat("attesa del processo: errore ", static_cast<unsigned long>(::GetLastError())));
    }
    DWORD code = 0;
    if (::GetExitCodeProcess(process_, &code) == 0) {
      return fail(cat("stato del processo: errore ", static_cast<unsigned long>(::GetLastError())));
    }
    if (code == 0) return ok();
    return fail(exitText(code));
  }
  // The handle stays open until this object goes, so the process it names is never another.
  void kill() override { ::TerminateProcess(process_, 1); }

 private:
  HANDLE process_;
  DWORD pid_;
};

}  // namespace

bool canOpenForWriting(const std::filesystem::path& path) {
  // Sharing everything keeps this probe from failing merely because others hold the file open with
  // compatible sharing. OPEN_EXISTING neither creates nor truncates, so a missing file gives false
  // and an existing one keeps its content. A program that is running refuses write access, which
  // also gives false.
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
  // The block is a run of terminated strings closed by an empty one. With A=1 and B=2, p advances
  // by 4 twice and then rests on the closing null.
  for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
    // Entries that begin with "=" are the shell's per-drive folders: kept as they are.
    out.push_back(narrow(std::wstring(p)));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

// The given environment replaces this process's own entirely, so the caller must list every
// variable the child needs.
Result<std::shared_ptr<ChildProcess>> startWithEnvironment(const std::filesystem::path& exe,
                                                           const std::vector<std::string>& args,
                                                           const std::vector<std::string>& environment) {
  std::wstring commandLine = quoteArg(exe.wstring());
  for (const auto& a : args) {
    commandLine.push_back(L' ');
    // Quoting keeps argument boundaries: an empty argument becomes a pair of quotes and still
    // counts as one.
    commandLine += quoteArg(widen(a));
  }
  std::wstring block;
  for (const auto& e : environment) {
    block += widen(e);
    block.push_back(L'\0');
  }
  // This extra null ends the list after the last entry's own. With no entries, it and the string's
  // built-in terminator form the double null of an empty block.
  block.push_back(L'\0');
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The command line is passed as a writable buffer because CreateProcessW may modify it. Naming
  // exe separately avoids a search for the program. No handles are inherited, and the new process
  // group keeps a Ctrl+C in a shared console from stopping the child.
  if (::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                       CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, block.data(), nullptr, &si,
                       &pi) == FALSE) {
    return fail(cat(narrow(exe.wstring()), ": ", startError(::GetLastError())));
  }
  ::CloseHandle(pi.hThread);
  // The process handle passes to WinChild, which closes it when the last shared owner goes.
  return std::shared_ptr<ChildProcess>(new WinChild(pi.hProcess, pi.dwProcessId));
}

// With these error modes, a child that crashes or lacks a DLL ends with a status instead of
// holding a dialog open, so wait() can return and exitText can name the cause.
Result<std::shared_ptr<ChildProcess>> startWatched(const std::filesystem::path& exe,
                                                   const std::vector<std::string>& args,
                                                   const std::vector<std::string>& environment) {
  // A child inherits the error mode in force when it is created: this one only, since the
  // mode is put back at once (the updater starts nothing else meanwhile).
  UINT before = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // The result is held rather than returned directly, so the earlier mode comes back after a
  // failed start too.
  auto child = startWithEnvironment(exe, args, environment);
  ::SetErrorMode(before);
  return child;
}

// Windows has no executable permission bit to set, so this succeeds without touching the file.
Status makeOwnerExecutable(const std::filesystem::path&) { return ok(); }

}  // namespace ov::platform

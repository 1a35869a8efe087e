// Tests of the Win32 platform layer against the real Windows file system (run under Wine
// by scripts/test-windows.sh): lock files with no sharing, within the process and across
// processes; moves that refuse a target and renames that replace one; owner-only folders;
// exclusive creation and bounded reads; the executable's own path.
//
// A plain program rather than a GoogleTest one (GoogleTest has no mingw-w64 build in
// Debian): each check prints "ok" or "FAIL" with its name, and the exit status is the number
// of failures. The raw CreateFileW calls check what the layer promises other openers.
//
// Usage: platform_windows_test FOLDER        (an empty scratch folder)
//        platform_windows_test --hold-lock LOCK HELD RELEASE   (the helper process)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "platform/platform.h"

namespace fs = std::filesystem;
using namespace ov;
using namespace ov::platform;

namespace {

int failures = 0;

void check(bool cond, const std::string& name, const std::string& detail = "") {
  std::cout << (cond ? "ok   " : "FAIL ") << name;
  if (!cond && !detail.empty()) std::cout << ": " << detail;
  std::cout << "\n" << std::flush;
  if (!cond) ++failures;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Waits until `cond` holds, for at most `limit`; true when it did.
bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The error code of a raw open of `p` that admits every other opener.
DWORD rawOpenError(const fs::path& p) {
  HANDLE h = ::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
  ::CloseHandle(h);
  return ERROR_SUCCESS;
}

// True under Wine, which some checks name because it lacks what Windows 10 has.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void skip(const std::string& name, const std::string& why) { std::cout << "skip " << name << ": " << why << "\n"; }

std::string describe(const Error& e) { return e.message() + " (codice " + std::to_string(e.sysCode()) + ")"; }

// The helper process: holds the lock until told to let it go.
int holdLock(const fs::path& lock, const fs::path& held, const fs::path& release) {
  auto l = lockFile(lock);
  if (!l) return 3;
  writeFile(held, "held");
  if (!waitFor([&] { return fs::exists(release); })) return 4;
  (*l)->release();
  return 0;
}

void testLocks(const fs::path& dir) {
  fs::path lock = dir / "production-instance.lock";
  auto first = lockFile(lock);
  check(first.has_value(), "lock: the first open takes the lock", first ? "" : describe(first.error()));
  if (!first) return;
  check(fs::exists(lock), "lock: the lock file is created");

  auto second = lockFile(lock);
  check(!second && second.error().is(errAlreadyOpen), "lock: a second open in the process is refused as already open",
        second ? "taken twice" : describe(second.error()));
  if (!second) check(second.error().message() == "Orvanta è già aperto", "lock: the refusal's text", second.error().message());

  // Share mode 0: another opener that would share everything still meets a sharing violation.
  DWORD raw = rawOpenError(lock);
  check(raw == ERROR_SHARING_VIOLATION, "lock: other openers meet error 32 (sharing violation)", std::to_string(raw));

  (*first)->release();
  check(rawOpenError(lock) == ERROR_SUCCESS, "lock: released, the file opens again");
  auto again = lockFile(lock);
  check(again.has_value(), "lock: released, the lock is taken again", again ? "" : describe(again.error()));
  if (again) (*again)->release();

  // Across processes: this program again, as the helper that holds the lock.
  fs::path held = dir / "held.flag", release = dir / "release.flag";
  auto exe = executablePath();
  if (!exe) {
    check(false, "lock: helper process", describe(exe.error()));
    return;
  }
  auto child = startProcess(*exe, {"--hold-lock", lock.string(), held.string(), release.string()});
  check(child.has_value(), "lock: the helper process starts", child ? "" : describe(child.error()));
  if (!child) return;
  bool isHeld = waitFor([&] { return fs::exists(held); });
  check(isHeld, "lock: the helper process holds the lock");
  if (isHeld) {
    auto other = lockFile(lock);
    check(!other && other.error().is(errAlreadyOpen), "lock: held by another process, it is refused as already open",
          other ? "taken twice" : describe(other.error()));
  }
  writeFile(release, "go");
  auto st = (*child)->wait();
  check(st.has_value(), "lock: the helper process ends normally", st ? "" : describe(st.error()));
  auto after = lockFile(lock);
  check(after.has_value(), "lock: once the other process let it go, the lock is taken",
        after ? "" : describe(after.error()));

  auto missing = lockFile(dir / "no-such-folder" / "x.lock");
  check(!missing && !missing.error().is(errAlreadyOpen) && missing.error().is(errFileNotFound),
        "lock: a missing folder is an open error, not already open", missing ? "taken" : describe(missing.error()));
}

void testMoves(const fs::path& dir) {
  struct Case {
    const char* name;
    bool targetExists;
    bool replace;  // renameReplace instead of moveNoReplace
    bool wantOk;
  };
  const Case cases[] = {
      {"move: to a free name", false, false, true},
      {"move: refuses an existing target", true, false, false},
      {"rename: to a free name", false, true, true},
      {"rename: replaces an existing target", true, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path from = dir / ("from-" + std::to_string(n) + ".txt");
    fs::path to = dir / ("to-" + std::to_string(n) + ".txt");
    ++n;
    writeFile(from, "new");
    if (c.targetExists) writeFile(to, "old");
    Status st = c.replace ? renameReplace(from, to) : moveNoReplace(from, to);
    check(st.has_value() == c.wantOk, c.name, st ? "succeeded" : describe(st.error()));
    if (c.wantOk) {
      check(!fs::exists(from) && readAll(to) == "new", std::string(c.name) + ": the target holds the moved file");
    } else {
      check(st.error().is(errFileExists), std::string(c.name) + ": with the file-exists identity", describe(st.error()));
      check(readAll(from) == "new" && readAll(to) == "old", std::string(c.name) + ": both files stay as they were");
    }
  }

  // Replacing a file that a reader still holds open (as the archive's readers may).
  fs::path target = dir / "open-target.txt", from = dir / "open-from.txt";
  writeFile(target, "old");
  writeFile(from, "new");
  HANDLE reader = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  Status st = renameReplace(from, target);
  if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);
  const char* name = "rename: replaces a target a reader holds open";
  if (!st && underWine()) {
    // Windows 10 renames over an open file with POSIX semantics (FileRenameInfoEx); Wine
    // refuses it. docs/windows.md says how to check it on Windows.
    skip(name, "Wine has no POSIX-semantics rename (" + describe(st.error()) + ")");
    return;
  }
  check(st.has_value() && readAll(target) == "new", name, st ? readAll(target) : describe(st.error()));
}

void testFolders(const fs::path& dir) {
  fs::path nested = dir / "Taldor" / "OrvantaPWA" / "diagnostica";
  Status st = makeOwnerDirs(nested);
  check(st.has_value() && fs::is_directory(nested), "folders: nested folders are created", st ? "" : describe(st.error()));
  st = makeOwnerDirs(nested);
  check(st.has_value(), "folders: an existing folder is fine", st ? "" : describe(st.error()));
  fs::path file = dir / "a-file";
  writeFile(file, "x");
  st = makeOwnerDirs(file / "below");
  check(!st.has_value(), "folders: a file in the way is an error");
  if (!st) check(st.error().message().find("a-file") != std::string::npos, "folders: the error names the path",
                 st.error().message());
}

void testFiles(const fs::path& dir) {
  fs::path doc = dir / "FOTO Mario Rossi.jpg";
  auto f = File::createNew(doc, 0600);
  check(f.has_value(), "files: exclusive creation", f ? "" : describe(f.error()));
  if (f) {
    check(f->writeAll("jpeg").has_value() && f->sync().has_value() && f->close().has_value(), "files: write, flush, close");
  }
  auto again = File::createNew(doc, 0600);
  check(!again && again.error().is(errFileExists), "files: exclusive creation refuses an existing name",
        again ? "created twice" : describe(again.error()));
  check(readAll(doc) == "jpeg", "files: the existing file is untouched");

  auto r = readRegularFile(doc, 100);
  check(r.has_value() && *r == "jpeg", "read: a regular file", r ? *r : describe(r.error()));
  auto big = readRegularFile(doc, 3);
  check(!big.has_value(), "read: a file over the limit is refused");
  auto folder = readRegularFile(dir, 100);
  check(!folder && folder.error().is(errNotRegularFile), "read: a folder is not a regular file",
        folder ? "read" : describe(folder.error()));
  auto none = readRegularFile(dir / "missing.jpg", 100);
  check(!none && none.error().is(errFileNotFound), "read: a missing file", none ? "read" : describe(none.error()));
}

void testProcess() {
  auto exe = executablePath();
  check(exe.has_value(), "process: the executable's path", exe ? "" : describe(exe.error()));
  if (exe) {
    check(exe->is_absolute() && exe->filename() == "platform_windows_test.exe" && fs::is_regular_file(*exe),
          "process: the path is this executable's", exe->string());
  }
  ::SetEnvironmentVariableW(L"ORVANTA_TEST_VALUE", L"citt\u00e0");
  check(getEnv("ORVANTA_TEST_VALUE") == "citt\xc3\xa0", "process: environment values come as UTF-8");
  check(getEnv("ORVANTA_TEST_UNSET_VALUE").empty(), "process: an unset variable is empty");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--hold-lock") return holdLock(argv[2], argv[3], argv[4]);
  if (argc != 2) {
    std::cerr << "usage: platform_windows_test FOLDER\n";
    return 2;
  }
  fs::path dir = fs::absolute(argv[1]);
  std::error_code ec;
  fs::create_directories(dir, ec);
  testLocks(dir);
  testMoves(dir);
  testFolders(dir);
  testFiles(dir);
  testProcess();
  std::cout << (failures == 0 ? "platform_windows_test: all passed\n" : "platform_windows_test: failures\n");
  return failures;
}

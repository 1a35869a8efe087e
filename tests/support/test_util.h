// Helpers shared by the tests: temporary folders, files, environment, child processes.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ov::test {

// ThreadSanitizer keeps shadow memory and history for every byte the program touches: the
// process's memory figures then say nothing about the program's own use.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif
// AddressSanitizer and ThreadSanitizer reserve shadow memory of terabytes of address space:
// a program of such a build cannot run under an address-space cap at all.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif

// A fresh folder under the system's temporary folder, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);

// Sets an environment variable for the scope (unsets it when value is nullopt).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct ProcessResult {
  int exitCode = -1;   // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
  bool timedOut = false;
};

// Runs a program with an argument vector, extra environment entries (an empty value
// removes the variable), optional standard input, and a time limit.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60), const std::string& input = "");

// A child process left running; killed at the end unless it ended first. `passFd`, when
// given, becomes the child's descriptor 3 (a pipe end the child reports on).
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
               const std::filesystem::path& stdoutFile = {}, const std::filesystem::path& stderrFile = {},
               int passFd = -1);
  ~ChildProcess();
  int pid() const { return pid_; }
  bool running();
  void signal(int sig);
  // Waits for the end; returns the exit code (-1 after a signal, -2 on time-out).
  int wait(std::chrono::milliseconds timeout);

 private:
  int pid_ = -1;
  bool done_ = false;
  int status_ = 0;
};

// Puts the executable `from` at `to` (its folders made owner-only): a hard link when both
// lie on one file system, else a copy.
void placeExecutable(const std::filesystem::path& from, const std::filesystem::path& to);

// True when a command can be found on PATH.
bool haveCommand(const std::string& name);

// How long a test waits for something that is bound to happen, however loaded the machine:
// a wait on a condition ends as soon as it holds, so a generous bound costs nothing.
inline constexpr std::chrono::seconds kPatience{120};

// Waits until a predicate holds or the time runs out.
template <class F>
bool eventually(F f, std::chrono::milliseconds timeout = kPatience) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

}  // namespace ov::test

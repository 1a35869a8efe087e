// Runs the real program with its data folder in a temporary folder.
#pragma once

#include <csignal>
#include <map>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "practice/settings.h"
#include "tests/support/server_harness.h"
#include "tests/support/test_util.h"

namespace ov::test {

class Orvanta {
 public:
  explicit Orvanta(std::map<std::string, std::string> extraEnv = {}) {
    env_ = {{"LOCALAPPDATA", dir_.path().string()},
            {"USERPROFILE", dir_.path().string()},
            {"ORVANTA_LAN_IP", "127.0.0.2"},
            {"ORVANTA_HEADLESS", "1"},
            {"ORVANTA_NO_DIALOG", "1"},
            {"DISPLAY", ""},
            {"TZ", "Europe/Rome"}};
    for (auto& [k, v] : extraEnv) env_[k] = v;
  }

  std::filesystem::path root() const { return dir_.path() / "Taldor" / "OrvantaPWA"; }
  std::filesystem::path logFile() const { return root() / "diagnostica" / "avvio.log"; }
  std::string log() const { return readFile(logFile()); }
  const std::map<std::string, std::string>& env() const { return env_; }
  std::map<std::string, std::string>& env() { return env_; }
  const TempDir& dir() const { return dir_; }

  // The program as the office PC runs it: the build's executable at the installed path of
  // this data folder (a hard link, or a copy on another file system), so that a start goes
  // straight to the normal start instead of installing itself first.
  std::string binary() const {
    // The data folder as the program computes it from this environment.
    std::filesystem::path base;
    if (auto l = env_.find("LOCALAPPDATA"); l != env_.end() && !l->second.empty()) {
      base = l->second;
    } else if (auto h = env_.find("HOME"); h != env_.end() && !h->second.empty()) {
      base = std::filesystem::path(h->second) / "AppData" / "Local";
    } else {
      base = platform::homeDir() / "AppData" / "Local";
    }
    std::filesystem::path exe = installedExecutable(base / "Taldor" / "OrvantaPWA");
    if (!std::filesystem::exists(exe)) placeExecutable(ORVANTA_BINARY, exe);
    return exe.string();
  }

  // Runs the program to its end (for starts that must fail or modes that end by themselves).
  ProcessResult runToEnd(const std::vector<std::string>& args = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::vector<std::string> argv = {binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, env_, timeout);
  }

  // A command that runs the program (prlimit with its options, for one); empty: none.
  void setLauncher(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }

  // Starts the program and waits until its health reply answers.
  bool start(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = launcher_;
    argv.push_back(binary());
    argv.insert(argv.end(), args.begin(), args.end());
    proc_ = std::make_unique<ChildProcess>(argv, env_, dir_ / "stdout.txt", dir_ / "stderr.txt");
    return eventually(
        [&] { return proc_->running() && curl("http://127.0.0.1:18885/api/health", {"--max-time", "10"}).status == 200; },
        kPatience);
  }

  // Asks for the end with SIGTERM and returns the exit code.
  int stop() {
    if (!proc_) return -3;
    proc_->signal(SIGTERM);
    return proc_->wait(kPatience);
  }
  ChildProcess* process() { return proc_.get(); }
  std::string stderrText() const { return readFile(dir_ / "stderr.txt"); }

 private:
  TempDir dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ChildProcess> proc_;
  std::vector<std::string> launcher_;
};

// The messages of the log, without the date and time (lines are "YYYY/MM/DD HH:MM:SS msg").
inline std::vector<std::string> logMessages(const std::string& log) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(pos, end - pos);
    if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':') {
      out.push_back(line.substr(20));
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace ov::test

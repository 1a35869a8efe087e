// Network namespaces for tests of a hostile LAN (root only). The test process moves into a
// fresh namespace of its own, where the program runs with its fixed ports, and a second
// namespace plays the office LAN, joined to the first by a veth pair: the PC is 10.231.0.1,
// the LAN side 10.231.0.2. Both namespaces, and with them the pair, vanish with the test.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace ov::test {

class LanNamespaces {
 public:
  static constexpr const char* kPC = "10.231.0.1";
  static constexpr const char* kLanPeer = "10.231.0.2";

  // Whether the test can build the namespaces (root, and the ip and nsenter commands).
  static bool available() { return ::geteuid() == 0 && haveCommand("ip") && haveCommand("nsenter") && haveCommand("unshare"); }

  // Moves the calling thread (the test's main thread, whose children inherit it) into a
  // new namespace with loopback up; with `lan`, also builds the LAN namespace. ok() tells
  // whether every step worked, error() what failed.
  explicit LanNamespaces(bool lan = true) {
    if (::unshare(CLONE_NEWNET) != 0) {
      fail("unshare");
      return;
    }
    if (!step({"ip", "link", "set", "lo", "up"})) return;
    if (lan) {
      holder_ = std::make_unique<ChildProcess>(std::vector<std::string>{"unshare", "-n", "sleep", "3600"});
      std::string ours = nsOf("thread-self");
      if (!eventually([&] { return !nsOf(std::to_string(holder_->pid())).empty() &&
                                   nsOf(std::to_string(holder_->pid())) != ours; })) {
        fail("namespace LAN");
        return;
      }
      std::string pid = std::to_string(holder_->pid());
      if (!step({"ip", "link", "add", "ovpc", "type", "veth", "peer", "name", "ovlan", "netns", pid}) ||
          !step({"ip", "addr", "add", std::string(kPC) + "/24", "dev", "ovpc"}) ||
          !step({"ip", "link", "set", "ovpc", "up"}) || !step(inLan({"ip", "link", "set", "lo", "up"})) ||
          !step(inLan({"ip", "addr", "add", std::string(kLanPeer) + "/24", "dev", "ovlan"})) ||
          !step(inLan({"ip", "link", "set", "ovlan", "up"}))) {
        return;
      }
    }
    ok_ = true;
  }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // The LAN namespace, for setns().
  std::string lanNamespacePath() const { return "/proc/" + std::to_string(holder_->pid()) + "/ns/net"; }

  // One more address of the LAN side (10.231.0.x/24), for peers that must not share one.
  bool addLanAddress(const std::string& address) {
    return step(inLan({"ip", "addr", "add", address + "/24", "dev", "ovlan"}));
  }

  // A command line that runs `argv` inside the LAN namespace.
  std::vector<std::string> inLan(std::vector<std::string> argv) const {
    std::vector<std::string> out = {"nsenter", "-t", std::to_string(holder_->pid()), "-n"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

 private:
  static std::string nsOf(const std::string& proc) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + proc + "/ns/net", ec);
    return ec ? std::string() : target.string();
  }
  bool step(const std::vector<std::string>& argv) {
    auto r = runProcess(argv);
    if (r.exitCode == 0) return true;
    fail(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + ": " + r.err);
    return false;
  }
  void fail(const std::string& what) { error_ = what; }

  std::unique_ptr<ChildProcess> holder_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace ov::test

// The real program handed out on its own: started from a download folder, with the user's
// folders in a temporary home, it installs itself, makes its desktop entries, starts the
// installed copy and ends.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "common/text.h"
#include "desktop/install.h"
#include "platform/platform.h"
#include "practice/settings.h"
#include "tests/process/process_harness.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readFile;
using test::writeFile;

// The processes whose executable lies under `folder`.
std::vector<int> processesUnder(const fs::path& folder) {
  std::vector<int> out;
  std::string prefix = folder.string() + "/";
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code rl;
    fs::path exe = fs::read_symlink(it->path() / "exe", rl);
    if (!rl && exe.string().starts_with(prefix)) out.push_back(std::stoi(name));
  }
  return out;
}

std::string cmdline(int pid) {
  std::string s = readFile(cat("/proc/", pid, "/cmdline"));
  for (auto& c : s) {
    if (c == '\0') c = ' ';
  }
  return s;
}

bool healthy() { return test::curl("http://127.0.0.1:18885/api/health", {"--max-time", "10"}).status == 200; }

std::vector<std::string> installTemps(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(".install-")) out.push_back(it->path().string());
  }
  return out;
}

// A user of the office PC: a home with its desktop, its data folder, and the program as it
// was downloaded. Every program started from its folders is ended with it.
class Newcomer {
 public:
  explicit Newcomer(const std::string& homeName = "utente", bool desktop = true) {
    home_ = dir_ / homeName;
    fs::create_directories(home_ / ".config");
    if (desktop) {
      fs::create_directories(home_ / "Scrivania");
      writeFile(home_ / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Scrivania\"\n");
    }
    env_ = {{"LOCALAPPDATA", (home_ / "AppData" / "Local").string()},
            {"USERPROFILE", home_.string()},
            {"HOME", home_.string()},
            {"XDG_CONFIG_HOME", (home_ / ".config").string()},
            {"XDG_DATA_HOME", (home_ / ".local" / "share").string()},
            {"ORVANTA_LAN_IP", "127.0.0.2"},
            {"ORVANTA_HEADLESS", "1"},
            {"ORVANTA_NO_DIALOG", "1"},
            {"DISPLAY", ""},
            {"TZ", "Europe/Rome"}};
  }
  ~Newcomer() {
    for (int pid : processesUnder(dir_.path())) ::kill(pid, SIGTERM);
    if (!test::eventually([&] { return processesUnder(dir_.path()).empty(); })) {
      for (int pid : processesUnder(dir_.path())) ::kill(pid, SIGKILL);
    }
  }

  fs::path root() const { return home_ / "AppData" / "Local" / "Taldor" / "OrvantaPWA"; }
  fs::path installed() const { return installedExecutable(root()); }
  fs::path desktop() const { return home_ / "Scrivania"; }
  fs::path applications() const { return home_ / ".local" / "share" / "applications"; }
  const fs::path& home() const { return home_; }
  const fs::path& top() const { return dir_.path(); }
  const std::map<std::string, std::string>& env() const { return env_; }
  std::vector<std::string> log() const { return test::logMessages(readFile(root() / "diagnostica" / "avvio.log")); }

  // The downloaded program: the build's executable copied (never linked) into a download
  // folder, with `extra` bytes after it (a newer version, as far as the bytes go).
  fs::path download(const std::string& folder, const std::string& extra = "") {
    fs::path p = home_ / folder / "orvanta-setup";
    fs::create_directories(p.parent_path());
    fs::copy_file(ORVANTA_BINARY, p, fs::copy_options::overwrite_existing);
    if (!extra.empty()) {
      std::ofstream(p, std::ios::binary | std::ios::app) << extra;
    }
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  test::ProcessResult run(const fs::path& exe) { return test::runProcess({exe.string()}, env_, test::kPatience); }
  // The installed copy once it answers, with the arguments it was started with.
  std::optional<int> installedRunning() {
    std::optional<int> pid;
    test::eventually([&] {
      for (int p : processesUnder(root())) {
        std::error_code ec;
        if (fs::read_symlink(cat("/proc/", p, "/exe"), ec) == installed()) pid = p;
      }
      return pid && healthy();
    });
    return pid && healthy() ? pid : std::nullopt;
  }
  void stopAll() {
    for (int pid : processesUnder(dir_.path())) ::kill(pid, SIGTERM);
    test::eventually([&] { return processesUnder(dir_.path()).empty(); });
  }

 private:
  test::TempDir dir_;
  fs::path home_;
  std::map<std::string, std::string> env_;
};

TEST(SelfInstallation, ADownloadedCopyInstallsItselfStartsTheInstalledCopyAndEnds) {
  Newcomer user;
  fs::path setup = user.download("Scaricati");
  auto first = user.run(setup);
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_FALSE(first.timedOut);
  EXPECT_EQ(first.err, "");

  // The installed copy: the very bytes of the build, owner-only.
  ASSERT_TRUE(fs::is_regular_file(user.installed()));
  EXPECT_EQ(readFile(user.installed()), readFile(ORVANTA_BINARY));
  EXPECT_EQ(fs::status(user.installed()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(user.root()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(user.root() / "bootstrap.lock"));
  EXPECT_FALSE(fs::exists(user.root() / "shortcut_error.txt")) << readFile(user.root() / "shortcut_error.txt");
  EXPECT_EQ(installTemps(user.top()), std::vector<std::string>{});

  // The desktop entries, valid, on the desktop xdg-user-dirs names and among the applications.
  for (const fs::path& e : {user.desktop() / kDesktopEntryName, user.applications() / kDesktopEntryName}) {
    ASSERT_TRUE(fs::is_regular_file(e)) << e;
    EXPECT_EQ(readFile(e), desktopEntry(user.installed(), user.installed().parent_path() / "Orvanta.png"));
    EXPECT_EQ(fs::status(e).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    if (test::haveCommand("desktop-file-validate")) {
      auto v = test::runProcess({"desktop-file-validate", e.string()});
      EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
    }
  }

  // The installed copy runs the program, started with "--installed".
  auto pid = user.installedRunning();
  ASSERT_TRUE(pid) << readFile(user.root() / "diagnostica" / "avvio.log");
  EXPECT_EQ(cmdline(*pid), user.installed().string() + " --installed ");
  EXPECT_NE(fs::read_symlink(cat("/proc/", *pid, "/exe")), setup);
  // It runs in its own folder, not in the one it was downloaded to (a USB stick stays free).
  EXPECT_EQ(fs::read_symlink(cat("/proc/", *pid, "/cwd")), user.installed().parent_path());

  // A second download, with other bytes, starts the installation as it is: that copy finds
  // the running one and ends; nothing installed changes.
  fs::path newer = user.download("Scaricati/nuova", "newer version");
  auto second = user.run(newer);
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(readFile(user.installed()), readFile(ORVANTA_BINARY));
  auto log = user.log();
  EXPECT_TRUE(test::eventually([&] {
    log = user.log();
    return std::count(log.begin(), log.end(), "Orvanta già aperto: nessuna seconda istanza") == 1;
  }));
  EXPECT_EQ(std::count(log.begin(), log.end(), cat("Installazione: programma installato in ", user.installed().string())),
            1);
  EXPECT_TRUE(healthy());
  EXPECT_EQ(installTemps(user.top()), std::vector<std::string>{});
}

TEST(SelfInstallation, FailuresOfTheLauncherOrOfTheLockAreHandledAsTheUserNeeds) {
  // The installed copy started by itself goes straight to the normal start: no lock, no
  // launcher, nothing copied.
  {
    test::Orvanta o;
    o.env()["HOME"] = o.dir().path().string();
    o.env()["XDG_DATA_HOME"] = (o.dir() / "share").string();
    ASSERT_TRUE(o.start());
    EXPECT_EQ(o.stop(), 0);
    EXPECT_FALSE(fs::exists(o.root() / "bootstrap.lock"));
    EXPECT_FALSE(fs::exists(o.dir() / "share"));
    EXPECT_FALSE(fs::exists(o.root() / "shortcut_error.txt"));
    EXPECT_EQ(installTemps(o.dir().path()), std::vector<std::string>{});
  }

  // A home whose path has a double quote and no desktop folder at all: the program is
  // installed and runs; the reason the desktop entry is missing stays in shortcut_error.txt.
  {
    Newcomer user("mario \"super\" rossi", false);
    fs::path setup = user.download("Scaricati \"nuovi\"");
    auto r = user.run(setup);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(user.installed()), readFile(ORVANTA_BINARY));
    fs::path note = user.root() / "shortcut_error.txt";
    ASSERT_TRUE(fs::is_regular_file(note));
    EXPECT_EQ(readFile(note), cat("cartella Scrivania non trovata: ", (user.home() / "Desktop").string()));
    EXPECT_EQ(fs::status(note).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The launcher among the applications is there, its Exec quoted for the quote.
    fs::path entry = user.applications() / kDesktopEntryName;
    ASSERT_TRUE(fs::is_regular_file(entry));
    EXPECT_NE(readFile(entry).find("Exec=" + desktopExecArgument(user.installed().string()) + "\n"), std::string::npos);
    if (test::haveCommand("desktop-file-validate")) {
      auto v = test::runProcess({"desktop-file-validate", entry.string()});
      EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
    }
    EXPECT_TRUE(user.installedRunning());
    EXPECT_EQ(installTemps(user.top()), std::vector<std::string>{});
  }

  // Another copy holds the installation lock (an installation running now): this one says
  // so and ends, with nothing installed.
  {
    Newcomer user;
    fs::create_directories(user.root());
    auto held = platform::lockFile(user.root() / "bootstrap.lock");
    ASSERT_TRUE(held);
    auto r = user.run(user.download("Scaricati"));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "Orvanta: Installazione già in corso o cartella non accessibile\n");
    EXPECT_FALSE(fs::exists(user.installed()));
    EXPECT_FALSE(fs::exists(user.desktop() / kDesktopEntryName));
    EXPECT_TRUE(processesUnder(user.top()).empty());
    EXPECT_EQ(installTemps(user.top()), std::vector<std::string>{});
  }

  // Two copies started at the same moment: one installation, one installed copy running;
  // the other copy either reported the running installation or started the installed copy,
  // which found the first one running.
  {
    Newcomer user;
    fs::path a = user.download("Scaricati/a"), b = user.download("Scaricati/b");
    test::ChildProcess pa({a.string()}, user.env(), user.top() / "a.out", user.top() / "a.err");
    test::ChildProcess pb({b.string()}, user.env(), user.top() / "b.out", user.top() / "b.err");
    EXPECT_EQ(pa.wait(test::kPatience), 0);
    EXPECT_EQ(pb.wait(test::kPatience), 0);
    EXPECT_TRUE(user.installedRunning());
    EXPECT_EQ(readFile(user.installed()), readFile(ORVANTA_BINARY));
    std::string refused = "Orvanta: Installazione già in corso o cartella non accessibile\n";
    std::string errs = readFile(user.top() / "a.err") + readFile(user.top() / "b.err");
    EXPECT_TRUE(errs == "" || errs == refused) << errs;
    EXPECT_TRUE(test::eventually([&] {
      auto log = user.log();
      return errs == refused || std::count(log.begin(), log.end(), "Orvanta già aperto: nessuna seconda istanza") == 1;
    }));
    auto log = user.log();
    EXPECT_EQ(std::count(log.begin(), log.end(), cat("Installazione: programma installato in ", user.installed().string())),
              1);
    EXPECT_EQ(installTemps(user.top()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace ov

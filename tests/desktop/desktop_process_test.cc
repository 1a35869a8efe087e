// The real program with its desktop window under Xvfb: Debian's Chromium in app mode, or
// browser stand-ins and windows made by the test.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <csignal>
#include <fstream>
#include <sstream>

#include "common/json.h"
#include "desktop/window.h"
#include "tests/desktop/x_display.h"
#include "tests/process/process_harness.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using test::Orvanta;
namespace fs = std::filesystem;

bool windowReady() {
  auto r = test::curl("http://127.0.0.1:18885/api/health", {"--max-time", "30"});
  if (r.status != 200) return false;
  auto v = parseJSON(r.body);
  if (!v || !v->is_object()) return false;
  auto* ready = v->get_object().if_contains("desktop_window_ready");
  return ready != nullptr && ready->is_bool() && ready->get_bool();
}

bool logHas(const Orvanta& o, const std::string& text) { return o.log().find(text) != std::string::npos; }

// The marker of this run, read back from the launch log line.
std::string sessionMarker(const Orvanta& o) {
  std::string log = o.log();
  const std::string key = ", sessione ";
  auto at = log.find(key);
  if (at == std::string::npos) return {};
  auto end = log.find(')', at);
  return log.substr(at + key.size(), end - at - key.size());
}

std::vector<std::string> processArgs(std::uint32_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::vector<std::string> out;
  std::string all = ss.str(), cur;
  for (char c : all) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return out;
}

// The browser's visible window titled `title`, all zero when there is none.
trackedDesktopWindow browserWindowTitled(const std::string& title) {
  trackedDesktopWindow found;
  (void)platform::forEachTopLevelWindow([&](const platform::TopLevelWindow& w) {
    if (!w.visible || w.title != title || !platform::isAppBrowserClass(w.windowClass)) return true;
    found = {w.handle, w.pid};
    return false;
  });
  return found;
}

// A visible window of the browser process `pid`, all zero when there is none.
trackedDesktopWindow browserWindowOf(std::uint32_t pid) {
  trackedDesktopWindow found;
  (void)platform::forEachTopLevelWindow([&](const platform::TopLevelWindow& w) {
    if (!w.visible || w.pid != pid || !platform::isAppBrowserClass(w.windowClass)) return true;
    found = {w.handle, w.pid};
    return false;
  });
  return found;
}

// True when a request waits on a socket of one of `pids` (some bytes are queued on it): a
// client's request that a stopped X server has not read.
bool requestQueued(std::initializer_list<int> pids) {
  auto r = test::runProcess({"ss", "-x", "-p", "-n", "-H"});
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    bool ours = false;
    for (int pid : pids) ours = ours || line.find(cat("pid=", pid, ",")) != std::string::npos;
    if (!ours) continue;
    std::istringstream fields(line);
    std::string netid, state;
    long recvQ = 0, sendQ = 0;
    if (fields >> netid >> state >> recvQ >> sendQ && (recvQ > 0 || sendQ > 0)) return true;
  }
  return false;
}

// True once the loopback listener has read everything the client on `clientPort` sent.
bool serverReadAll(unsigned short clientPort) {
  auto r = test::runProcess({"ss", "-t", "-n", "-H"});
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string state, local, peer;
    long recvQ = 0, sendQ = 0;
    if (!(fields >> state >> recvQ >> sendQ >> local >> peer)) continue;
    if (local.ends_with(":18885") && peer.ends_with(cat(":", clientPort))) return recvQ == 0;
  }
  return false;
}

// The connections the X server saw the process `pid` open (its audit lines).
size_t connectionsFrom(const test::Xvfb& x, int pid) {
  std::istringstream lines(x.errors());
  std::string line;
  size_t n = 0;
  while (std::getline(lines, line)) {
    if (line.find("connected from local host") != std::string::npos && line.find(cat("pid=", pid, " ")) != std::string::npos) ++n;
  }
  return n;
}

size_t indexOf(const std::vector<std::string>& lines, const std::string& line) {
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? std::string::npos : static_cast<size_t>(it - lines.begin());
}

class DesktopProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.ok()) GTEST_SKIP() << "Xvfb did not start";
    display_.emplace("DISPLAY", xvfb_.display());
  }
  // The program with a display and a window, as on the office PC.
  std::unique_ptr<Orvanta> program(std::map<std::string, std::string> env = {}) {
    auto o = std::make_unique<Orvanta>();
    o->env()["DISPLAY"] = xvfb_.display();
    o->env()["ORVANTA_HEADLESS"] = "";
    for (auto& [k, v] : env) o->env()[k] = v;
    return o;
  }
  // A browser stand-in: a shell script in the test's folder.
  fs::path standIn(const Orvanta& o, const std::string& name, const std::string& body) {
    fs::path p = o.dir() / name;
    test::writeFile(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  // Stops the X server until the program has a request of the window watch waiting on it,
  // asks the program to end and gives its exit code, then lets the server go on.
  int terminateWhileXStalled(Orvanta& o) {
    int pid = o.process()->pid();
    xvfb_.pause();
    if (!test::eventually([&] { return requestQueued({pid, xvfb_.pid()}); }, test::kPatience)) {
      xvfb_.resume();
      return -100;
    }
    o.process()->signal(SIGTERM);
    int code = o.process()->wait(30s);
    xvfb_.resume();
    return code;
  }

  test::Xvfb xvfb_{{"-audit", "2"}};  // level 2 logs every connection with its process
  std::optional<test::ScopedEnv> display_;
};

TEST_F(DesktopProcess, ChromiumWindowOpensIsFoundAndItsCloseEndsTheProgram) {
  if (!test::haveCommand("chromium")) GTEST_SKIP() << "chromium is not installed";
  auto o = program();
  // Chromium itself, with its DevTools endpoint open so that the test can see the page's
  // address (the wrapper execs the browser: the window's process is the same).
  o->env()["ORVANTA_BROWSER"] = standIn(*o, "browser", "exec chromium --remote-debugging-port=0 \"$@\"\n").string();
  ASSERT_TRUE(o->start());
  ASSERT_TRUE(test::eventually([&] { return logHas(*o, "Finestra Orvanta rilevata; servizio LAN attivo"); }, 60s))
      << o->log();
  EXPECT_TRUE(windowReady());
  std::string marker = sessionMarker(*o);
  ASSERT_EQ(marker.size(), 11u);

  // The launch page sent the window on to the service with the key in the fragment, and the
  // page took the key and removed it from its address: it shows the service's address bare.
  fs::path devtools = o->root() / "DesktopProfile" / "DevToolsActivePort";
  ASSERT_TRUE(test::eventually([&] { return fs::exists(devtools) && !test::readFile(devtools).empty(); }));
  std::string port = test::readFile(devtools).substr(0, test::readFile(devtools).find('\n'));
  std::string pageURL = "http://127.0.0.1:18885/?ovwin=" + marker;
  std::string targets;
  EXPECT_TRUE(test::eventually([&] {
    targets = test::curl("http://127.0.0.1:" + port + "/json/list", {"--max-time", "10"}).body;
    auto list = parseJSON(targets);
    if (!list || !list->is_array()) return false;
    for (const auto& t : list->get_array()) {
      const auto* url = t.is_object() ? t.get_object().if_contains("url") : nullptr;
      if (url != nullptr && url->is_string() && url->get_string() == pageURL) return true;
    }
    return false;
  })) << targets;

  // The page, told that its window was found, drops the marker from its title.
  trackedDesktopWindow w;
  ASSERT_TRUE(test::eventually([&] { return !(w = browserWindowTitled("Orvanta")).empty(); }, test::kPatience));
  EXPECT_TRUE(w.present());

  // The browser runs with the seven arguments (and this platform's own) on the launch URL.
  auto args = processArgs(w.pid);
  fs::path profile = o->root() / "DesktopProfile";
  auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  for (std::string a : {"--no-first-run", "--no-default-browser-check", "--disable-background-mode",
                        "--disable-features=msEdgeStartupBoost", "--window-size=1280,850"}) {
    EXPECT_TRUE(has(a)) << a;
  }
  EXPECT_TRUE(has("--user-data-dir=" + profile.string()));
  std::string config = test::readFile(o->root() / "config.json");
  auto cfg = parseJSON(config);
  ASSERT_TRUE(cfg && cfg->is_object());
  std::string adminKey(cfg->get_object().at("admin_key").get_string());
  // The browser opened the owner-only launch page, not the address with the key; the page
  // is gone once the window was found.
  auto app = std::find_if(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("--app="); });
  ASSERT_NE(app, args.end());
  EXPECT_TRUE(app->starts_with("--app=file://" + (o->root() / "DesktopLaunch" / "avvio-").string())) << *app;
  EXPECT_EQ(app->find(adminKey), std::string::npos);
  EXPECT_TRUE(fs::is_empty(o->root() / "DesktopLaunch"));
  EXPECT_EQ(fs::status(o->root() / "DesktopLaunch").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(profile).permissions() & fs::perms::all, fs::perms::owner_all);
  // The window signed in with the key all the same: its page asks the API with it.
  EXPECT_TRUE(logHas(*o, "Finestra Orvanta rilevata; servizio LAN attivo"));

  // No other local account finds the key: not in any process's command line or environment
  // it may read, nor in any file of the program's folders it may open. The reader runs as
  // "nobody" and gets the key on its standard input, never among its arguments.
  fs::permissions(o->dir().path(), static_cast<fs::perms>(0755));
  const std::string reader =
      "key=$(cat); pat() { printf '%s\\n' \"$key\"; }; "
      "grep -slaF -f <(pat) /proc/[0-9]*/cmdline /proc/[0-9]*/environ; "
      "grep -rslaF -f <(pat) \"$0\"; exit 0";
  auto readAsNobody = [&](const fs::path& tree) {
    return test::runProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "bash", "-c", reader,
                             tree.string()},
                            {}, test::kPatience, adminKey);
  };
  {
    // The reader finds the key where another account could read it.
    test::TempDir control;
    fs::permissions(control.path(), static_cast<fs::perms>(0755));
    test::writeFile(control / "open.txt", "x" + adminKey + "y");
    fs::permissions(control / "open.txt", static_cast<fs::perms>(0644));
    test::ChildProcess visible({"/bin/sh", "-c", "sleep 600; exit 0", adminKey});
    ASSERT_TRUE(test::eventually([&] {
      auto a = processArgs(static_cast<std::uint32_t>(visible.pid()));
      return a.size() == 4 && a[3] == adminKey;
    }));
    auto seen = readAsNobody(control.path());
    EXPECT_NE(seen.out.find(cat("/proc/", visible.pid(), "/cmdline")), std::string::npos) << seen.out << seen.err;
    EXPECT_NE(seen.out.find((control / "open.txt").string()), std::string::npos) << seen.out << seen.err;
  }
  auto seen = readAsNobody(o->dir().path());
  EXPECT_EQ(seen.exitCode, 0) << seen.err;
  EXPECT_EQ(seen.out, "") << "the key is readable by another account there";

  auto closedAt = std::chrono::steady_clock::now();
  test::sendDeleteWindow(xvfb_.display(), w.hwnd);
  EXPECT_EQ(o->process()->wait(test::kPatience), 0);
  // Three seconds of absence, at the least, before the program ends.
  EXPECT_GE(std::chrono::steady_clock::now() - closedAt, 3s);
  auto lines = test::logMessages(o->log());
  size_t closed = indexOf(lines, "Finestra chiusa dall'utente; arresto regolare del servizio LAN");
  size_t ended = indexOf(lines, "Finestra terminata; servizio locale arrestato");
  ASSERT_NE(closed, std::string::npos) << o->log();
  ASSERT_NE(ended, std::string::npos) << o->log();
  EXPECT_LT(closed, ended);
  EXPECT_FALSE(logHas(*o, "ERRORE AVVIO"));
}

TEST_F(DesktopProcess, DecoysAreNeverChosenAndTheMarkedBrowserWindowIs) {
  auto o = program();
  // A launcher that stays, as a browser does, but opens nothing: the test makes the windows.
  o->env()["ORVANTA_BROWSER"] = standIn(*o, "browser", "exec sleep 25\n").string();
  ASSERT_TRUE(o->start());
  ASSERT_TRUE(test::eventually([&] { return !sessionMarker(*o).empty(); }, test::kPatience)) << o->log();
  std::string marker = sessionMarker(*o);
  std::string title = cat(kWindowTitlePrefix, marker);

  test::TestWindow otherMarker(xvfb_.display(), cat(kWindowTitlePrefix, "Zz9_x-Yz901"), "Chromium", 100);
  test::TestWindow otherClass(xvfb_.display(), title, "XTerm", 101);
  test::TestWindow hidden(xvfb_.display(), title, "Chromium", 102, /*map=*/false);
  std::this_thread::sleep_for(2s);  // several search rounds
  EXPECT_FALSE(windowReady());
  EXPECT_FALSE(logHas(*o, "Finestra Orvanta rilevata"));

  auto app = std::make_unique<test::TestWindow>(xvfb_.display(), title, "Chromium", 4242);
  ASSERT_TRUE(test::eventually([&] { return windowReady(); }, test::kPatience)) << o->log();
  EXPECT_TRUE(logHas(*o, "Finestra Orvanta rilevata; servizio LAN attivo"));
  EXPECT_FALSE(logHas(*o, "Processo di avvio Edge terminato")) << "the launcher still runs";

  // The decoys going away changes nothing; the tracked window going away ends the program.
  otherClass.destroy();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(o->process()->running());
  app->destroy();
  EXPECT_EQ(o->process()->wait(test::kPatience), 0);
  EXPECT_TRUE(logHas(*o, "Finestra chiusa dall'utente; arresto regolare del servizio LAN"));
  EXPECT_TRUE(windowReady() == false) << "the service has stopped";
  EXPECT_FALSE(otherMarker.closeRequested());
}

TEST_F(DesktopProcess, LauncherHandingOverToARunningBrowserGivesOneLineAndTheWindowIsFound) {
  if (!test::haveCommand("chromium")) GTEST_SKIP() << "chromium is not installed";
  auto o = program();
  // The browser already runs on the window's profile; the launcher hands the new window
  // over to it and ends at once.
  fs::path profile = o->root() / "DesktopProfile";
  fs::create_directories(profile);
  std::vector<std::string> first = {"chromium", "--no-first-run", "--no-default-browser-check",
                                    "--user-data-dir=" + profile.string(), "--no-sandbox", "about:blank"};
  test::ChildProcess running(first, {{"DISPLAY", xvfb_.display()}}, o->dir() / "chromium.out",
                             o->dir() / "chromium.err");
  // Running means showing its window: by then it also answers on its profile's socket.
  ASSERT_TRUE(test::eventually([&] { return !browserWindowOf(static_cast<std::uint32_t>(running.pid())).empty(); },
                               120s));
  ASSERT_NE(fs::symlink_status(profile / "SingletonLock").type(), fs::file_type::not_found);
  o->env()["ORVANTA_BROWSER"] = standIn(*o, "browser", "exec chromium \"$@\"\n").string();

  ASSERT_TRUE(o->start());
  ASSERT_TRUE(test::eventually([&] { return logHas(*o, "Finestra Orvanta rilevata; servizio LAN attivo"); }, 60s))
      << o->log();
  // The launcher's end is logged once when it is seen before the window; a browser that
  // already runs may show the window first, and then there is no such line.
  auto lines = test::logMessages(o->log());
  size_t handoffs = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("Processo di avvio Edge terminato (possibile handoff): ");
  });
  EXPECT_LE(handoffs, 1u) << o->log();
  if (handoffs == 1) {
    EXPECT_TRUE(logHas(*o, "Processo di avvio Edge terminato (possibile handoff): <nil>")) << o->log();
  }
  EXPECT_TRUE(windowReady());

  // The window belongs to the browser that was already running.
  trackedDesktopWindow w;
  ASSERT_TRUE(test::eventually([&] { return !(w = browserWindowTitled("Orvanta")).empty(); }, test::kPatience));
  EXPECT_EQ(w.pid, static_cast<std::uint32_t>(running.pid()));

  // A termination request closes the window and shuts down as a close would.
  o->process()->signal(SIGTERM);
  EXPECT_EQ(o->process()->wait(test::kPatience), 0);
  EXPECT_TRUE(logHas(*o, "Finestra terminata; servizio locale arrestato"));
  EXPECT_TRUE(test::eventually([&] { return !w.present(); }, test::kPatience)) << "the window was asked to close";
}

TEST_F(DesktopProcess, OneConnectionWatchesTheWindowAndAStalledServerHoldsNeitherTheWatchNorTheEnd) {
  auto o = program();
  o->env()["ORVANTA_BROWSER"] = standIn(*o, "browser", "exec sleep 120\n").string();
  ASSERT_TRUE(o->start());
  ASSERT_TRUE(test::eventually([&] { return !sessionMarker(*o).empty(); }, test::kPatience)) << o->log();
  test::TestWindow app(xvfb_.display(), cat(kWindowTitlePrefix, sessionMarker(*o)), "Chromium", 4242);
  ASSERT_TRUE(test::eventually([&] { return windowReady(); }, test::kPatience)) << o->log();
  int pid = o->process()->pid();

  // The server stops answering: the watch's next request waits on it...
  xvfb_.pause();
  ASSERT_TRUE(test::eventually([&] { return requestQueued({pid, xvfb_.pid()}); }, test::kPatience));
  // ...and a server that does not answer has not closed the window: the program stays
  // (the window would count as closed after three seconds of absence).
  std::this_thread::sleep_for(4s);
  EXPECT_TRUE(o->process()->running());
  EXPECT_FALSE(logHas(*o, "Finestra chiusa dall'utente")) << o->log();

  // Answering again, the server finds the window still watched, on the same connection
  // the program opened first: one for the whole search and watch.
  xvfb_.resume();
  ASSERT_TRUE(test::eventually([&] { return !requestQueued({pid, xvfb_.pid()}); }, test::kPatience));
  EXPECT_EQ(connectionsFrom(xvfb_, pid), 1u) << xvfb_.errors();
  EXPECT_TRUE(o->process()->running());

  // Stopped again, the server holds a request of the watch when SIGTERM comes: the
  // program still ends in order, without waiting for the server.
  EXPECT_EQ(terminateWhileXStalled(*o), 0) << o->log();
  EXPECT_TRUE(logHas(*o, "Richiesta di arresto del programma; chiusura della finestra")) << o->log();
  EXPECT_TRUE(logHas(*o, "Finestra terminata; servizio locale arrestato")) << o->log();
  EXPECT_FALSE(logHas(*o, "Finestra chiusa dall'utente")) << o->log();
}

TEST_F(DesktopProcess, ServerStalledBeforeTheWindowIsFoundHoldsNotTheEnd) {
  auto o = program();
  o->env()["ORVANTA_BROWSER"] = standIn(*o, "browser", "exec sleep 120\n").string();
  ASSERT_TRUE(o->start());
  ASSERT_TRUE(test::eventually([&] { return !sessionMarker(*o).empty(); }, test::kPatience)) << o->log();
  EXPECT_EQ(terminateWhileXStalled(*o), 0) << o->log();
  EXPECT_TRUE(logHas(*o, "Richiesta di arresto durante l'apertura della finestra")) << o->log();
  EXPECT_TRUE(logHas(*o, "Finestra terminata; servizio locale arrestato")) << o->log();
  EXPECT_FALSE(logHas(*o, "ERRORE AVVIO")) << o->log();
}

TEST_F(DesktopProcess, ErrorBoxGivesWayToATerminationRequest) {
  if (!test::haveCommand("zenity") && !test::haveCommand("xmessage")) GTEST_SKIP() << "no dialog program";
  // With dialogs: the missing browser's box stays until dismissed, or until SIGTERM.
  auto o = program({{"ORVANTA_BROWSER", "/nonexistent/browser"}, {"ORVANTA_NO_DIALOG", ""}});
  ASSERT_TRUE(o->start());
  auto box = [] {
    bool shown = false;
    (void)platform::forEachTopLevelWindow([&](const platform::TopLevelWindow& w) {
      shown = shown || (w.visible && w.title == "Orvanta - Errore");
      return !shown;
    });
    return shown;
  };
  ASSERT_TRUE(test::eventually(box, test::kPatience)) << o->log();
  EXPECT_TRUE(logHas(*o, "ERRORE AVVIO: La finestra dell'app non si è avviata correttamente: Browser della finestra "
                         "non trovato: reinstalla il browser del sistema e riavvia Orvanta"))
      << o->log();
  o->process()->signal(SIGTERM);
  EXPECT_EQ(o->process()->wait(30s), 0) << o->log();
  EXPECT_TRUE(logHas(*o, "Finestra terminata; servizio locale arrestato")) << o->log();
  EXPECT_TRUE(test::eventually([&] { return !box(); }, test::kPatience)) << "the box was closed";
}

TEST_F(DesktopProcess, RequestStillRunningAtCloseGetsItsGracePeriod) {
  auto o = program();
  o->env()["ORVANTA_BROWSER"] = standIn(*o, "browser", "exec sleep 40\n").string();
  ASSERT_TRUE(o->start());
  ASSERT_TRUE(test::eventually([&] { return !sessionMarker(*o).empty(); }, test::kPatience));
  auto app = std::make_unique<test::TestWindow>(xvfb_.display(), cat(kWindowTitlePrefix, sessionMarker(*o)),
                                                "Chromium", 4242);
  ASSERT_TRUE(test::eventually([&] { return windowReady(); }, test::kPatience));

  // A request whose body has not arrived yet: its handler waits inside readJSON until the
  // client sends it, however fast or slow the build is.
  auto config = parseJSON(test::readFile(o->root() / "config.json"));
  ASSERT_TRUE(config && config->is_object());
  std::string key(config->get_object().at("capture_key").as_string());
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), 18885});
  std::string head = "POST /api/analyze HTTP/1.1\r\nHost: 127.0.0.1:18885\r\nAuthorization: Bearer " + key +
                     "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n";
  boost::asio::write(sock, boost::asio::buffer(head));
  unsigned short clientPort = sock.local_endpoint().port();
  ASSERT_TRUE(test::eventually([&] { return serverReadAll(clientPort); }, test::kPatience)) << "headers not read";

  app->destroy();
  ASSERT_TRUE(test::eventually([&] { return logHas(*o, "Finestra chiusa dall'utente"); }, test::kPatience));
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(o->process()->running()) << "the running request holds the shutdown";
  EXPECT_FALSE(logHas(*o, "Finestra terminata; servizio locale arrestato"));

  // The body lets the request finish; the server then stops without its deadline.
  boost::asio::write(sock, boost::asio::buffer(std::string("{}")));
  boost::system::error_code ec;
  std::vector<char> buf(1 << 16);
  std::string reply;
  while (!ec) {
    size_t n = sock.read_some(boost::asio::buffer(buf), ec);
    reply.append(buf.data(), n);
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
  EXPECT_EQ(o->process()->wait(test::kPatience), 0);
  EXPECT_TRUE(logHas(*o, "Finestra terminata; servizio locale arrestato"));
  EXPECT_FALSE(logHas(*o, "Arresto servizio:")) << o->log();
}

TEST_F(DesktopProcess, WithoutADisplayTheWindowStepFailsAtOnce) {
  auto o = program({{"DISPLAY", ""}, {"ORVANTA_BROWSER", "/bin/true"}});
  auto r = o->runToEnd({}, test::kPatience);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  auto lines = test::logMessages(o->log());
  EXPECT_NE(indexOf(lines, "ERRORE AVVIO: La finestra dell'app non si è avviata correttamente: Nessuno schermo "
                           "grafico disponibile (variabile DISPLAY non impostata): la finestra dell'app non può "
                           "essere aperta"),
            std::string::npos)
      << o->log();
  EXPECT_NE(indexOf(lines, "Finestra terminata; servizio locale arrestato"), std::string::npos);
  EXPECT_FALSE(logHas(*o, "Avvio finestra del browser"));
}

// One slow case, kept alone: nothing shortens the 30 seconds.
TEST_F(DesktopProcess, NoWindowWithinThirtySecondsEndsTheStart) {
  auto o = program();
  fs::path pidFile = o->dir() / "standin.pid";
  o->env()["ORVANTA_BROWSER"] =
      standIn(*o, "browser", cat("echo $$ > '", pidFile.string(), "'\nexec sleep 45\n")).string();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(o->start());
  ASSERT_TRUE(test::eventually([&] { return logHas(*o, "Avvio finestra del browser"); }, test::kPatience));
  std::this_thread::sleep_for(20s);
  EXPECT_FALSE(windowReady());
  EXPECT_EQ(o->process()->wait(test::kPatience), 0);
  auto took = std::chrono::steady_clock::now() - start;
  std::string pid = test::readFile(pidFile);
  test::runProcess({"kill", pid.substr(0, pid.find('\n'))});
  EXPECT_GE(took, 30s);
  auto lines = test::logMessages(o->log());
  EXPECT_NE(indexOf(lines, "ERRORE AVVIO: La finestra dell'app non si è avviata correttamente: la finestra non è "
                           "stata trovata entro 30 secondi; il servizio locale si era avviato correttamente. "
                           "Verifica le finestre del browser aperte e il registro avvio.log"),
            std::string::npos)
      << o->log();
  EXPECT_NE(indexOf(lines, "Finestra terminata; servizio locale arrestato"), std::string::npos);
  EXPECT_FALSE(logHas(*o, "Finestra Orvanta rilevata"));
}

}  // namespace
}  // namespace ov

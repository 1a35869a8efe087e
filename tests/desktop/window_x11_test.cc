// The window layer against a real X server (Xvfb) with windows made by the test.
#include <gtest/gtest.h>

#include <future>

#include "app/app.h"
#include "desktop/window.h"
#include "server/http_server.h"
#include "tests/desktop/x_display.h"
#include "tests/support/test_util.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using test::TestWindow;

// Runs the window layer against a private X server and compares its answers with windows whose
// title, class, owner and mapping the test chose. One fixture shares a server across its suite and
// points DISPLAY at it, because the functions under test take no display argument. Its tests go
// from listing to finding by marker, then to presence, close requests and a server that stops
// answering. The tests outside the fixture set DISPLAY themselves, to cover a restarted server, a
// missing one, a desktop launch that fails early, and child processes.
const std::string kMarker = "Ab3_x-Yz901";
std::string appTitle(const std::string& marker) { return cat(kWindowTitlePrefix, marker); }

// The server outlives the single test, but TestWindow destroys its window on leaving scope, so
// each test starts without the windows of the one before.
class X11Window : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new test::Xvfb(); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    // Skipping here returns before DISPLAY is set, and gtest then does not run the test body.
    if (!xvfb_->ok()) GTEST_SKIP() << "Xvfb did not start";
    display_.emplace("DISPLAY", xvfb_->display());
  }
  const std::string& display() const { return xvfb_->display(); }

  static test::Xvfb* xvfb_;
  // Optional because the server's name is known only in SetUp; gtest makes a new fixture object
  // for each test, so the setting is made anew each time.
  std::optional<test::ScopedEnv> display_;
};
test::Xvfb* X11Window::xvfb_ = nullptr;

TEST_F(X11Window, ListsTopLevelWindowsWithTitleClassOwnerAndVisibility) {
  TestWindow shown(display(), appTitle(kMarker), "Chromium", 4242);
  // Created but not mapped: it must still be listed, with visible false.
  TestWindow hidden(display(), "nascosta", "XTerm", 77, /*map=*/false);
  std::map<std::uintptr_t, platform::TopLevelWindow> seen;
  ASSERT_TRUE(platform::forEachTopLevelWindow([&](const platform::TopLevelWindow& w) {
    seen[w.handle] = w;
    return true;
  }));
  // Checked before indexing, since operator[] on a missing handle would insert an empty entry and
  // hide the real failure.
  ASSERT_TRUE(seen.count(shown.handle()));
  EXPECT_EQ(seen[shown.handle()].title, appTitle(kMarker));
  EXPECT_EQ(seen[shown.handle()].windowClass, "Chromium");
  EXPECT_EQ(seen[shown.handle()].pid, 4242u);
  EXPECT_TRUE(seen[shown.handle()].visible);
  ASSERT_TRUE(seen.count(hidden.handle()));
  EXPECT_FALSE(seen[hidden.handle()].visible);
  EXPECT_EQ(seen[hidden.handle()].title, "nascosta");

  // The visit can stop the listing.
  int visits = 0;
  // The first visit computes 1 < 1, which is false, so the listing stops there. Stopping early
  // still counts as success.
  ASSERT_TRUE(platform::forEachTopLevelWindow([&](const platform::TopLevelWindow&) { return ++visits < 1; }));
  EXPECT_EQ(visits, 1);
}

TEST_F(X11Window, FindAppWindowNeverPicksADecoy) {
  TestWindow otherMarker(display(), appTitle("Zz9_x-Yz901"), "Chromium", 100);
  TestWindow otherClass(display(), appTitle(kMarker), "XTerm", 101);
  TestWindow invisible(display(), appTitle(kMarker), "Chromium", 102, /*map=*/false);
  // With pid 0 TestWindow writes no _NET_WM_PID property, so this window differs from a match only
  // in having no owner.
  TestWindow noOwner(display(), appTitle(kMarker), "Chromium", 0);
  // Asked before the real window exists: each decoy misses by one property, and no match may come
  // from any of them.
  EXPECT_TRUE(findAppWindow(kMarker).empty());

  TestWindow app(display(), appTitle(kMarker), "Chromium", 4242);
  EXPECT_EQ(findAppWindow(kMarker), (trackedDesktopWindow{app.handle(), 4242}));
  EXPECT_TRUE(findAppWindow("").empty());
  // The first decoy was refused only for its marker; asked for by its own, it is found with its
  // own pid, 100.
  EXPECT_EQ(findAppWindow("Zz9_x-Yz901"), (trackedDesktopWindow{otherMarker.handle(), 100}));
}

// The title serves to find the window once. From then on handle, owner and class decide, so a page
// that changes its title or a minimised window does not look closed.
TEST_F(X11Window, PresentFollowsTheWindowNotItsTitleOrVisibility) {
  auto app = std::make_unique<TestWindow>(display(), appTitle(kMarker), "Chromium", 4242);
  trackedDesktopWindow w{app->handle(), 4242};
  EXPECT_TRUE(w.present());
  app->setTitle("Orvanta");
  EXPECT_TRUE(w.present()) << "the plain title keeps it tracked";
  app->unmap();
  EXPECT_TRUE(w.present()) << "a minimised (unmapped) window is still there";
  EXPECT_FALSE((trackedDesktopWindow{app->handle(), 4243}.present())) << "another owner";
  TestWindow xterm(display(), appTitle(kMarker), "XTerm", 4242);
  EXPECT_FALSE((trackedDesktopWindow{xterm.handle(), 4242}.present())) << "another class";
  // destroy() sets the TestWindow's handle to 0, so the check below relies on w, which copied the
  // handle while the window lived.
  app->destroy();
  EXPECT_FALSE(w.present());
  EXPECT_FALSE(trackedDesktopWindow{}.present());
}

TEST_F(X11Window, CloseRequestReachesTheWindow) {
  TestWindow app(display(), appTitle(kMarker), "Chromium", 4242);
  EXPECT_FALSE(app.closeRequested());
  platform::requestWindowClose(app.handle());
  // closeRequested() takes the matching message off the queue, so it answers true once per
  // request; the polling stops at that first true.
  EXPECT_TRUE(test::eventually([&] { return app.closeRequested(); }, 5s));
}

TEST_F(X11Window, CloseForUpdateWithoutARecordedWindowPostsNothing) {
  TestWindow app(display(), appTitle(kMarker), "Chromium", 4242);
  ASSERT_TRUE(currentDesktopWindowRecord().empty());
  closeDesktopWindowForUpdate();
  // Gives a request posted by mistake time to arrive before the check that none did.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(app.closeRequested());
}

TEST_F(X11Window, WaitForWindowCloseReturnsOnceTheWindowIsGone) {
  auto app = std::make_unique<TestWindow>(display(), appTitle(kMarker), "Chromium", 4242);
  // Copied before the thread starts, because destroy() zeroes the value that handle() returns.
  std::uintptr_t handle = app->handle();
  std::thread closer([&] {
    std::this_thread::sleep_for(500ms);
    app->destroy();
  });
  auto start = std::chrono::steady_clock::now();
  bool interrupted = false;
  // EXPECT rather than ASSERT: returning here would destroy a thread not yet joined, which ends
  // the whole program.
  EXPECT_TRUE(waitForWindowClose(handle, 4242, &interrupted));
  EXPECT_FALSE(interrupted);
  // Not before three seconds of absence (a lower bound only).
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3500ms);
  // The thread uses app by reference, so it has to finish before app leaves scope.
  closer.join();
}

TEST_F(X11Window, StalledServerFailsTheListingInTimeAndIsWaitedForByTheWatch) {
  TestWindow app(display(), appTitle(kMarker), "Chromium", 4242);
  ASSERT_TRUE(findAppWindow(kMarker) == (trackedDesktopWindow{app.handle(), 4242}));
  // A stopped process keeps its sockets open: the connection is not broken, it just gets no
  // replies.
  xvfb_->pause();
  auto listed = platform::forEachTopLevelWindow([](const platform::TopLevelWindow&) { return true; });
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), cat("schermo grafico ", display(), " non risponde"));

  // A window the server cannot describe has not gone: the question waits for the answer.
  auto described = std::async(std::launch::async, [&] { return platform::describeWindow(app.handle()); });
  // Still waiting after half a second: the call has neither failed nor reported the window as
  // gone.
  EXPECT_EQ(described.wait_for(500ms), std::future_status::timeout);
  // Resumed before get(), which would otherwise block on a reply that cannot come.
  xvfb_->resume();
  auto w = described.get();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->pid, 4242u);
  EXPECT_TRUE(findAppWindow(kMarker) == (trackedDesktopWindow{app.handle(), 4242})) << "the connection serves again";
}

TEST(WindowSystem, ServerRestartedOnTheSameDisplayIsReachedAgain) {
  auto list = [] { return platform::forEachTopLevelWindow([](const platform::TopLevelWindow&) { return true; }); };
  std::string first;
  {
    test::Xvfb x;
    ASSERT_TRUE(x.ok());
    test::ScopedEnv display("DISPLAY", x.display());
    ASSERT_TRUE(list());
    // Kept for the comparison below, since x stops its server at the end of this block.
    first = x.display();
  }
  test::Xvfb again;  // the lowest free number: most often the one just released
  ASSERT_TRUE(again.ok());
  // Only the same number tests reconnection; under another name a connection left from the first
  // server would not matter.
  if (again.display() != first) GTEST_SKIP() << "the new server took another number";
  test::ScopedEnv display("DISPLAY", again.display());
  auto listed = list();
  EXPECT_TRUE(listed) << listed.error().message();
}

TEST(WindowSystem, NoDisplayFailsAtOnceWithTheReason) {
  {
    test::ScopedEnv noDisplay("DISPLAY", std::nullopt);
    auto s = platform::windowSystemAvailable();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("DISPLAY non impostata"), std::string::npos) << s.error().message();
  }
  {
    // In X's notation this is screen 3 of display 97; the message must quote it as given.
    test::ScopedEnv badDisplay("DISPLAY", ":97.3");
    auto s = platform::windowSystemAvailable();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("Schermo grafico :97.3 non raggiungibile"), std::string::npos)
        << s.error().message();
  }
}

TEST(RunDesktopWindow, FailsBeforeStartingAnythingWhenAStepIsMissing) {
  test::TempDir dir;
  test::writeFile(dir / "browser", "#!/bin/sh\ntouch \"$(dirname \"$0\")/started\"\n");
  std::filesystem::permissions(dir / "browser", std::filesystem::perms::owner_all);
  std::string url = "http://127.0.0.1:18885/?ovwin=Ab3_x-Yz901#admin=KEY";
  struct Case {
    const char* what;
    std::string browser;
    std::optional<std::string> display;
    std::string url;
    std::string message;
  } cases[] = {
      {"no browser", pathText(dir / "missing"), ":97", url,
       "Browser della finestra non trovato: reinstalla il browser del sistema e riavvia Orvanta"},
      {"browser path is a folder", pathText(dir.path()), ":97", url,
       "Browser della finestra non trovato: reinstalla il browser del sistema e riavvia Orvanta"},
      {"no marker", pathText(dir / "browser"), ":97", "http://127.0.0.1:18885/#admin=KEY",
       "Identificativo della finestra mancante"},
      {"no display", pathText(dir / "browser"), std::nullopt, url,
       "Nessuno schermo grafico disponibile (variabile DISPLAY non impostata): la finestra dell'app non può essere "
       "aperta"},
  };
  // The rows with a browser or marker problem name display :97 without starting a server there,
  // and still expect the message about the browser or the marker.
  for (const auto& c : cases) {
    test::ScopedEnv browser("ORVANTA_BROWSER", c.browser);
    test::ScopedEnv display("DISPLAY", c.display);
    auto start = std::chrono::steady_clock::now();
    auto s = runDesktopWindow(c.url, dir / "data");
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().message(), c.message) << c.what;
    // An upper bound: the failure must come without a long wait for a window that will not appear.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir / "started")) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir / "data" / "DesktopProfile")) << c.what;
    EXPECT_FALSE(desktopWindowReady.load());
  }
}

TEST(StartProcess, ReportsTheExitAndKeepsThisProcessSocketsToItself) {
  struct Case {
    std::string script;
    std::optional<std::string> error;  // nullopt: ok
  } cases[] = {
      {"exit 0", std::nullopt},
      {"exit 3", "codice di uscita 3"},
      {"kill -9 $$", "terminato dal segnale 9"},
  };
  // In the last script $$ is the shell's own pid, so it kills itself and wait() must report a
  // signal instead of an exit code.
  for (const auto& c : cases) {
    auto p = platform::startProcess("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(p) << c.script;
    EXPECT_GT((*p)->pid(), 0u);
    auto s = (*p)->wait();
    if (!c.error) {
      EXPECT_TRUE(s) << c.script;
    } else {
      ASSERT_FALSE(s) << c.script;
      EXPECT_EQ(s.error().message(), *c.error);
    }
  }
  // A program that does not exist fails at the start, not later in wait().
  EXPECT_FALSE(platform::startProcess("/nonexistent/browser", {}));

  // A listening socket is not inherited: once this process closes it, the port is free
  // again although the child still runs.
  auto l = server::Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  // Port 0 lets the system choose, so the number is read while the listener is still open.
  int port = (*l)->port();
  // Two seconds keep the child alive while the port is bound again; had it ended, the check would
  // prove nothing about inheritance.
  auto child = platform::startProcess("/bin/sleep", {"2"});
  ASSERT_TRUE(child);
  (*l)->close();
  auto again = server::Listener::listen(cat("127.0.0.1:", port));
  EXPECT_TRUE(again) << (again ? "" : again.error().message());
  EXPECT_TRUE((*child)->wait());
}

}  // namespace
}  // namespace ov

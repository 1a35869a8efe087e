// The rules of the desktop window that need no window system: the launch marker, which
// listed window is the app's, the browser's command line, the absence rule.
#include <gtest/gtest.h>

#include "desktop/window.h"
#include "tests/support/test_util.h"

namespace ov {
namespace {

using platform::TopLevelWindow;
using namespace std::chrono_literals;

TEST(LaunchMarker, CutsAtFragmentThenAtAmpersand) {
  struct Case {
    const char* url;
    const char* marker;
  } cases[] = {
      {"http://127.0.0.1:18885/?ovwin=Ab3_x-Yz901#admin=KEY", "Ab3_x-Yz901"},
      {"http://127.0.0.1:18885/?ovwin=abc&x=1#admin=KEY", "abc"},
      {"http://127.0.0.1:18885/?x=1&ovwin=abc", "abc"},
      {"http://127.0.0.1:18885/?ovwin=ab#c&d", "ab"},
      {"http://127.0.0.1:18885/?ovwin=#admin=KEY", ""},
      {"http://127.0.0.1:18885/?ovwin=", ""},
      {"http://127.0.0.1:18885/#admin=KEY", ""},
      {"http://127.0.0.1:18885/?ovwin=first&ovwin=second", "first"},
  };
  for (const auto& c : cases) EXPECT_EQ(launchMarker(c.url), c.marker) << c.url;
}

TopLevelWindow chromeWindow(std::uintptr_t handle, std::string title, std::uint32_t pid = 4242) {
  TopLevelWindow w;
  w.handle = handle;
  w.pid = pid;
  w.visible = true;
  w.title = std::move(title);
  w.windowClass = "Chromium";
  return w;
}

TEST(AppWindow, OnlyTheVisibleBrowserWindowWithThisMarkerMatches) {
  const std::string marker = "Ab3_x-Yz901";
  const std::string title = cat(kWindowTitlePrefix, marker);
  struct Case {
    const char* what;
    TopLevelWindow w;
    bool matches;
  };
  auto with = [&](auto change) {
    TopLevelWindow w = chromeWindow(7, title);
    change(w);
    return w;
  };
  Case cases[] = {
      {"the window", chromeWindow(7, title), true},
      {"other marker", chromeWindow(7, cat(kWindowTitlePrefix, "Zz9_x-Yz901")), false},
      {"marker as a longer marker's tail", chromeWindow(7, cat(kWindowTitlePrefix, "xx", marker)), false},
      {"title already plain", chromeWindow(7, "Orvanta"), false},
      {"no prefix", chromeWindow(7, cat("Orvanta · ", marker)), false},
      {"prefix with a plain hyphen", chromeWindow(7, cat("Orvanta - Acquisizione rapida · ", marker)), false},
      {"text after the marker", chromeWindow(7, cat(title, " - Chromium")), false},
      {"invisible", with([](TopLevelWindow& w) { w.visible = false; }), false},
      {"another class", with([](TopLevelWindow& w) { w.windowClass = "XTerm"; }), false},
      {"no class", with([](TopLevelWindow& w) { w.windowClass = ""; }), false},
      {"Google Chrome", with([](TopLevelWindow& w) { w.windowClass = "Google-chrome"; }), true},
      {"Edge for Linux", with([](TopLevelWindow& w) { w.windowClass = "Microsoft-edge"; }), true},
      {"owner unknown", with([](TopLevelWindow& w) { w.pid = 0; }), false},
      {"title of 512 units",
       chromeWindow(7, cat(kWindowTitlePrefix, std::string(512 - 32 - 3 - marker.size(), 'x'), " · ", marker)), true},
      {"title of 513 units",
       chromeWindow(7, cat(kWindowTitlePrefix, std::string(513 - 32 - 3 - marker.size(), 'x'), " · ", marker)), false},
  };
  ASSERT_EQ(std::string_view(kWindowTitlePrefix).size(), 35u);  // 32 UTF-16 units; the dash and the dot take 3 and 2 bytes
  for (const auto& c : cases) EXPECT_EQ(isAppWindow(c.w, marker), c.matches) << c.what;
  EXPECT_FALSE(isAppWindow(chromeWindow(7, title), "")) << "empty marker";
}

TEST(AppWindow, PickTakesTheFirstMatchInListOrder) {
  const std::string marker = "Ab3_x-Yz901";
  std::vector<TopLevelWindow> list = {
      chromeWindow(1, cat(kWindowTitlePrefix, "Zz9_x-Yz901"), 11),
      chromeWindow(2, cat(kWindowTitlePrefix, marker), 22),
      chromeWindow(3, cat(kWindowTitlePrefix, marker), 33),
  };
  EXPECT_EQ(pickAppWindow(list, marker), (trackedDesktopWindow{2, 22}));
  EXPECT_TRUE(pickAppWindow(list, "none-here-0").empty());
  EXPECT_TRUE(pickAppWindow({}, marker).empty());
}

TEST(BrowserLookup, FirstExistingFileSkipsMissingAndFolders) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "x86" / "msedge.exe");  // a folder of that name
  std::filesystem::create_directories(dir / "pf");
  std::filesystem::create_directories(dir / "later");
  test::writeFile(dir / "pf" / "msedge.exe", "MZ");
  test::writeFile(dir / "later" / "msedge.exe", "MZ");
  auto found = firstExistingFile({dir / "missing" / "msedge.exe", dir / "x86" / "msedge.exe",
                                  dir / "pf" / "msedge.exe", dir / "later" / "msedge.exe"});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir / "pf" / "msedge.exe");
  EXPECT_FALSE(firstExistingFile({dir / "missing", dir / "x86" / "msedge.exe"}));
  EXPECT_FALSE(firstExistingFile({}));
}

TEST(BrowserLookup, CommandLineIsTheNineArgumentsThenThePlatformOnes) {
  auto args = desktopBrowserArgs("/data/DesktopProfile", "http://127.0.0.1:18885/?ovwin=m#admin=k", {"--extra"});
  std::vector<std::string> want = {
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-mode",
      "--disable-features=msEdgeStartupBoost",
      "--user-data-dir=/data/DesktopProfile",
      "--app=http://127.0.0.1:18885/?ovwin=m#admin=k",
      "--window-size=1280,850",
      "--lang=it",
      "--accept-lang=it-IT,it",
      "--extra",
  };
  EXPECT_EQ(args, want);
}

// Runs the absence rule over a script of presence answers, one per poll, on a manual
// clock; reports whether it ended by the rule and how long after the start.
struct AbsenceRun {
  bool closed = false;
  std::chrono::milliseconds elapsed{0};
  size_t polls = 0;
};
AbsenceRun runAbsence(const std::vector<bool>& script, std::chrono::milliseconds poll, bool presentAfter = false) {
  ManualClock clock;
  auto start = clock.steadyNow();
  AbsenceRun r;
  auto present = [&] {
    bool p = r.polls < script.size() ? script[r.polls] : presentAfter;
    ++r.polls;
    return p;
  };
  auto pause = [&](std::chrono::milliseconds d) {
    clock.advance(d);
    return r.polls > 200;  // a run that never ends is stopped as if the process were ending
  };
  r.closed = waitForAbsence(present, clock, poll, pause);
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steadyNow() - start);
  return r;
}

TEST(WaitForWindowClose, EndsAfterThreeSecondsOfContinuousAbsence) {
  // Gone from the first poll: seen gone at 0.4 s, then eight more polls.
  auto gone = runAbsence({}, 400ms);
  EXPECT_TRUE(gone.closed);
  EXPECT_EQ(gone.polls, 9u);
  EXPECT_EQ(gone.elapsed, 3600ms);

  // Present for three polls, then gone: 3.2 s after the first poll that saw it gone.
  auto later = runAbsence({true, true, true, false, false, false, false, false, false, false, false, false}, 400ms);
  EXPECT_TRUE(later.closed);
  EXPECT_EQ(later.elapsed, 1600ms + 3200ms);

  // Exactly three seconds of absence is enough.
  auto exact = runAbsence({false, false, false, false}, 1000ms);
  EXPECT_TRUE(exact.closed);
  EXPECT_EQ(exact.polls, 4u);
}

TEST(WaitForWindowClose, AFlickerShorterThanThreeSecondsDoesNotEndIt) {
  // Absent for 2.8 s (eight polls), back, absent again: the count starts over.
  std::vector<bool> script(8, false);
  script.push_back(true);
  auto r = runAbsence(script, 400ms);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.polls, 9u + 9u);

  // Present for good: only the end of the process stops the wait.
  auto stays = runAbsence({false, false, false, false, false, false, false, true}, 400ms, true);
  EXPECT_FALSE(stays.closed);
}

}  // namespace
}  // namespace ov

// The dedicated application window on the office PC: the browser in application mode on
// the loopback service, found among the top-level windows by the launch marker that the
// page writes into its title, and watched until it closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "platform/platform.h"

namespace ov {

// The title prefix the page shows until the window has been found; the marker follows.
inline constexpr std::string_view kWindowTitlePrefix = "Orvanta — Acquisizione rapida · ";

// The recorded desktop window; all zero when there is none.
struct trackedDesktopWindow {
  std::uintptr_t hwnd = 0;
  std::uint32_t pid = 0;

  bool empty() const { return hwnd == 0 && pid == 0; }
  // True while the window still exists and is still the browser's window of that process.
  bool present() const;
  bool operator==(const trackedDesktopWindow&) const = default;
};

// Opens the window on `url` and blocks while it is open; ok after a normal close. A
// request to end the process (SIGINT, SIGTERM) also ends the wait: the window is asked to
// close and the call returns ok. `onFound` runs once, right after the window was found
// (the start-up acknowledgment of an update).
Status runDesktopWindow(const std::string& url, const std::filesystem::path& dataDir,
                        const std::function<void()>& onFound = {});

// The visible browser window whose title carries `marker`; all zero when none matches.
trackedDesktopWindow findAppWindow(const std::string& marker);

// Polls every 400 ms; ok once the window has been absent for 3 seconds in a row. Also
// returns ok, with `interrupted` set, when the process is asked to end.
Status waitForWindowClose(std::uintptr_t hwnd, std::uint32_t pid, bool* interrupted = nullptr);

// Asks the current window to close and returns at once; nothing when there is none.
void closeDesktopWindowForUpdate();

// The program's modal error box.
void windowsMessage(const std::string& caption, const std::string& text);

// A copy of the current window record, taken under its mutex.
trackedDesktopWindow currentDesktopWindowRecord();

// ---- The rules underneath, for the window layer and its tests ----

// The marker of a launch URL: the text after the first "ovwin=", cut at the first "#"
// and then at the first "&"; empty when there is none.
std::string launchMarker(std::string_view url);

// True when a listed window is the app window of `marker`: visible, a title of 1 to 512
// UTF-16 units that starts with the prefix and ends with " · " and the marker, the
// browser's class, a known owner.
bool isAppWindow(const platform::TopLevelWindow& w, std::string_view marker);

// The first listed window that is the app window of `marker`.
trackedDesktopWindow pickAppWindow(const std::vector<platform::TopLevelWindow>& windows, std::string_view marker);

// The first candidate that exists and is not a folder.
std::optional<std::filesystem::path> firstExistingFile(const std::vector<std::filesystem::path>& candidates);

// The browser's command line: the seven arguments in their order, the Italian interface and
// page languages, then the platform's own.
std::vector<std::string> desktopBrowserArgs(const std::filesystem::path& profileDir, const std::string& url,
                                            const std::vector<std::string>& platformExtra);

// The launch page: an owner-only local file that sends the window on to `url` (which
// carries the administrator key in its fragment), so that the browser's command line,
// which every local account may read, names only the file.
std::string launchPage(std::string_view url);
// A file URL of an absolute path, each byte outside the unreserved set (and the
// separators) percent-encoded; `windowsForm`: backslashes as separators, "file:///C:/...".
std::string fileURL(const std::filesystem::path& path, bool windowsForm);

// The absence rule of waitForWindowClose with its clock and pause injected: evaluates
// `present` every `poll`; returns true once it has been false for 3 seconds or more in a
// row, false when `pause` reports that the process is to end.
bool waitForAbsence(const std::function<bool()>& present, const Clock& clock, std::chrono::milliseconds poll,
                    const std::function<bool(std::chrono::milliseconds)>& pause);

}  // namespace ov

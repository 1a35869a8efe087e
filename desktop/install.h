// Self-installation: the executable handed out on its own (from a download folder, a USB
// stick) copies itself into the data folder's "Programma", puts its launcher on the
// user's desktop, starts the installed copy and ends. Only the installed copy runs the
// program, and it is the only executable an update may replace.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ov {

// Runs on every ordinary start, before anything else: true when this process must end now
// (it installed or started the installed copy, or showed why it could not), false when it
// is the installed copy and goes on with the normal start.
bool autoInstallWindows();

// Copies `source` to `destination` only when the destination does not exist: a temporary
// ".install-" copy beside the destination, flushed to disk, takes the final name in one
// rename that never replaces anything; the temporary copy is gone on every way out.
Status copyExecutable(const std::filesystem::path& source, const std::filesystem::path& destination);

// The desktop launcher of the installed executable: on Windows a shortcut made by a script
// run by wscript.exe; on a Linux desktop a desktop entry on the desktop and among the
// user's applications.
Status createDesktopShortcut(const std::filesystem::path& installed);

// ---- The pieces underneath, for the tests ----

inline constexpr std::string_view kShortcutDescription = "Orvanta - Foto e firma - Taldor";
inline constexpr std::string_view kDesktopEntryName = "Orvanta - Vazazovav.desktop";

// copyExecutable with a call between the copy and the final look at the destination (a
// destination that appears meanwhile is refused all the same).
Status copyExecutable(const std::filesystem::path& source, const std::filesystem::path& destination,
                      const std::function<void()>& beforeRename);

// True when the running executable is the installed one: both paths made absolute and
// clean, compared letter by letter, or without regard to ASCII letter case.
bool isInstalledCopy(const std::filesystem::path& running, const std::filesystem::path& installed, bool ignoreCase);

// The seven lines of the shortcut script, each ended by CR LF; every double quote of the
// paths is doubled.
std::string shortcutScript(const std::filesystem::path& installed);
// The bytes of the script file: the text in UTF-16LE after its byte-order mark, which the
// script host reads whatever the system's code page (a user name with accents included).
std::string shortcutScriptFileBytes(std::string_view text);
// Writes the script into `dataDir`, runs `scriptHost` "//B" with it and waits, and deletes
// the script in every case; the run's failure is returned.
Status createShortcutWithScript(const std::filesystem::path& installed, const std::filesystem::path& dataDir,
                                const std::filesystem::path& scriptHost);

// An argument of a desktop entry's Exec key: between double quotes, with the double quote,
// backquote, dollar and backslash escaped by a backslash and % doubled, then escaped as every string value is (\\, \n, \t, \r).
std::string desktopExecArgument(std::string_view arg);
// A string value of a desktop entry: \\, \n, \t and \r escaped.
std::string desktopStringValue(std::string_view text);
// The desktop entry of the installed executable, with its icon file `icon`.
std::string desktopEntry(const std::filesystem::path& installed, const std::filesystem::path& icon);
// Writes the entry into each folder (the desktop must exist, the applications folder is
// made when missing), each by a complete file renamed into place, mode 0755; tries every
// folder and returns the failures joined.
Status writeDesktopEntries(const std::filesystem::path& installed, const std::filesystem::path& desktopFolder,
                           const std::filesystem::path& applicationsFolder);

}  // namespace ov

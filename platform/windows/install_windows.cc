// Win32 implementation of the folders and programs that installation uses: file names
// without regard to letter case, the profile's desktop folder and the programs of the
// system folder (wscript.exe).
#include <windows.h>

#include <string>

#include "platform/platform.h"

namespace ov::platform {

bool fileNamesIgnoreCase() { return true; }

std::filesystem::path systemProgram(const std::string& name) {
  wchar_t buf[MAX_PATH + 1];
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return std::filesystem::path(name);
  return std::filesystem::path(std::wstring(buf, n)) / std::filesystem::path(name);
}

std::filesystem::path userDesktopFolder() {
  std::filesystem::path home = homeDir();
  return home.empty() ? home : home / "Desktop";
}

std::filesystem::path userApplicationsFolder() { return {}; }

}  // namespace ov::platform

namespace ov::platform {
ShortcutKind desktopShortcutKind() { return ShortcutKind::windowsScript; }
}  // namespace ov::platform

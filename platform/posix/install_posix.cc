// POSIX (Linux desktop) implementation of the folders and programs that installation uses:
// the user's desktop folder as the xdg-user-dirs configuration names it, the launcher
// folder of the XDG data home, and programs looked up on PATH.
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace ov::platform {

namespace {

// XDG_DESKTOP_DIR of the user-dirs.dirs file, as xdg-user-dirs writes it: a value in double
// quotes, an absolute path or one that starts with "$HOME" (the one variable it may use),
// with the shell's escapes of a double-quoted string. Read here rather than through the
// xdg-user-dir script, whose shell evaluation mangles a home folder with quotes in its name.
std::optional<std::filesystem::path> configuredDesktop(const std::filesystem::path& home) {
  std::string config = getEnv("XDG_CONFIG_HOME");
  std::filesystem::path file = !config.empty() && config[0] == '/' ? std::filesystem::path(config) / "user-dirs.dirs"
                                                                    : home / ".config" / "user-dirs.dirs";
  auto text = readRegularFile(file, 64 * 1024);
  if (!text) return std::nullopt;
  std::optional<std::filesystem::path> found;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    constexpr std::string_view key = "XDG_DESKTOP_DIR=\"";
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    std::string value;
    bool closed = false;
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c == '"') {
        closed = true;
        break;
      }
      if (c == '\\' && i + 1 < line.size() && std::string_view("\"\\$`").find(line[i + 1]) != std::string_view::npos) {
        c = line[++i];
      }
      value.push_back(c);
    }
    if (!closed) continue;
    if (value.starts_with("$HOME")) {
      std::string rest = value.substr(5);
      if (!rest.empty() && rest[0] != '/') continue;
      while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
      found = rest.empty() ? home : home / rest;
    } else if (!value.empty() && value[0] == '/') {
      found = std::filesystem::path(value);
    }
  }
  return found;
}

}  // namespace

bool fileNamesIgnoreCase() { return false; }

std::filesystem::path systemProgram(const std::string& name) {
  std::string path = getEnv("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return std::filesystem::path(dir) / name;
    start = end + 1;
  }
  return name;
}

std::filesystem::path userDesktopFolder() {
  std::filesystem::path home = homeDir();
  if (home.empty()) return home;
  if (auto configured = configuredDesktop(home)) return *configured;
  return home / "Desktop";
}

std::filesystem::path userApplicationsFolder() {
  std::string data = getEnv("XDG_DATA_HOME");
  // The base-directory rules ignore a relative value.
  if (!data.empty() && data[0] == '/') return std::filesystem::path(data) / "applications";
  std::filesystem::path home = homeDir();
  return home.empty() ? home : home / ".local" / "share" / "applications";
}

}  // namespace ov::platform

namespace ov::platform {
ShortcutKind desktopShortcutKind() { return ShortcutKind::desktopEntry; }
}  // namespace ov::platform

// The persisted settings (config.json) and the data folder.
#pragma once

#include <boost/json/value.hpp>

#include <filesystem>
#include <string>

#include "common/error.h"

namespace ov {

struct Settings {
  std::string AdminKey;       // "admin_key"
  std::string CaptureKey;     // "capture_key"
  std::string ExportDir;      // "export_dir"
  std::string ID;             // "id"
  bool SharedArchive = false; // "shared_archive", left out when false
  std::string BackupDir;      // "backup_dir", left out when empty

  bool operator==(const Settings&) const = default;
};

// Reads the keys that Settings defines from a JSON object; other keys are ignored.
Result<Settings> parseSettings(std::string_view text);
// The settings as a JSON object of their own keys (empty and false fields left out).
boost::json::object settingsObject(const Settings& s);
// The config.json form of a JSON object: keys sorted, two-space indent, no final line end.
std::string configText(const boost::json::object& o);

// The data folder: LOCALAPPDATA (or HOME/AppData/Local) / Taldor / OrvantaPWA.
std::filesystem::path appRoot();
// The installed executable, the only copy that runs the program and the only one an update
// may replace: data folder / Programma / Orvanta.exe on Windows, Orvanta elsewhere.
std::filesystem::path installedExecutable(const std::filesystem::path& root);
// The default documents folder: USERPROFILE (or HOME) / Documents / RINNOVO PATENTE.
std::filesystem::path defaultExport();

// Keeps the old settings under path + ".previous" when they hold both keys.
Status backupConfiguration(const std::filesystem::path& path, std::string_view oldBytes);

}  // namespace ov

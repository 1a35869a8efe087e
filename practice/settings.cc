/*
 * Converts the settings between JSON text and Settings, and derives the program's folders from the
 * environment. parseSettings and settingsObject are the two directions, with configText giving the
 * object its file form. backupConfiguration runs the old bytes through parseSettings before it
 * keeps them.
 */
#include "practice/settings.h"

#include "practice/atomic.h"
#include "common/json.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace ov {

Result<Settings> parseSettings(std::string_view text) {
  auto v = parseJSON(text);
  if (!v) return fail(v.error());
  Settings s;
  // A JSON null counts as settings with every field at its default, not as an error.
  if (v->is_null()) return s;
  if (!v->is_object()) return fail("JSON non valido: le impostazioni non sono un oggetto");
  const auto& o = v->get_object();
  // A missing or null key leaves the field at its default; a value of another type fails with the
  // key's name.
  auto text_ = [&](std::string_view key, std::string* out) -> Status {
    auto* e = o.if_contains(key);
    if (e == nullptr || e->is_null()) return ok();
    if (!e->is_string()) return fail(cat("JSON non valido: il campo \"", key, "\" non è un testo"));
    *out = std::string(e->get_string());
    return ok();
  };
  Status st;
  // The chain stops at the first failure, so the error names the first bad field in this order.
  if (!(st = text_("admin_key", &s.AdminKey)) || !(st = text_("capture_key", &s.CaptureKey)) ||
      !(st = text_("export_dir", &s.ExportDir)) || !(st = text_("id", &s.ID)) ||
      !(st = text_("backup_dir", &s.BackupDir))) {
    return fail(st.error());
  }
  if (auto* e = o.if_contains("shared_archive"); e != nullptr && !e->is_null()) {
    if (!e->is_bool()) return fail("JSON non valido: il campo \"shared_archive\" non è un valore vero o falso");
    s.SharedArchive = e->get_bool();
  }
  return s;
}

boost::json::object settingsObject(const Settings& s) {
  boost::json::object o;
  o["admin_key"] = s.AdminKey;
  o["capture_key"] = s.CaptureKey;
  o["export_dir"] = s.ExportDir;
  o["id"] = s.ID;
  // Leaving these out loses nothing, since parseSettings gives a missing key the same default.
  if (s.SharedArchive) o["shared_archive"] = true;
  if (!s.BackupDir.empty()) o["backup_dir"] = s.BackupDir;
  return o;
}

std::string configText(const boost::json::object& o) { return toJSON(o, 2, true); }

fs::path appRoot() {
  fs::path base;
  std::string local = platform::getEnv("LOCALAPPDATA");
  if (!local.empty()) {
    base = pathFrom(local);
  } else {
    fs::path home = platform::homeDir();
    // Without a home folder the path becomes relative to the current directory.
    if (home.empty()) home = ".";
    base = home / "AppData" / "Local";
  }
  return base / "Taldor" / "OrvantaPWA";
}

fs::path installedExecutable(const fs::path& root) {
#ifdef _WIN32
  return root / "Programma" / "Orvanta.exe";
#else
  return root / "Programma" / "Orvanta";
#endif
}

fs::path defaultExport() {
  fs::path base;
  std::string profile = platform::getEnv("USERPROFILE");
  if (!profile.empty()) {
    base = pathFrom(profile);
  } else {
    base = platform::homeDir();
    if (base.empty()) base = ".";
  }
  return base / "Documents" / "RINNOVO PATENTE";
}

// Writes the old bytes as they were, including keys that Settings does not define. Bytes that do
// not parse or lack a key fail before the write, so an earlier ".previous" file is not replaced by
// them.
Status backupConfiguration(const fs::path& path, std::string_view oldBytes) {
  auto s = parseSettings(oldBytes);
  if (s && !s->AdminKey.empty() && !s->CaptureKey.empty()) {
    return atomicWrite(pathFrom(pathText(path) + ".previous"), oldBytes);
  }
  return fail("Configurazione precedente non valida: modifica bloccata");
}

}  // namespace ov

#include "server/maintenance.h"

#include <filesystem>
#include <system_error>

#include "common/program.h"
#include "server/handlers.h"
#include "backup/restore.h"
#include "practice/documents_folder.h"
#include "common/text.h"
#include "platform/platform.h"
#include "server/auth.h"
#include "server/front.h"
#include "server/http_server.h"
#include "server/routes.h"
#include "update/locations.h"

namespace fs = std::filesystem;

namespace ov {

using server::jsonError;
using server::jsonOut;

namespace {

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(ws) - first + 1));
}

// "https://<address>:18886/", the address in brackets when it is an IPv6 literal.
std::string tabletURL(const std::string& ip) {
  std::string host = ip.find(':') != std::string::npos ? cat("[", ip, "]") : ip;
  return cat("https://", host, ":", kTabletPort, "/");
}

// Creates a folder and the parents it lacks, each new one 0750 where permissions apply.
Status createFolderWithParents(const fs::path& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    if (fs::exists(fs::symlink_status(p, ec))) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!fs::create_directory(*it, ec) && ec) return fail(fileError("mkdir", *it, ec));
    fs::permissions(*it, static_cast<fs::perms>(0750), fs::perm_options::replace, ec);
  }
  if (!fs::is_directory(fs::status(dir, ec))) {
    return fail(fileError("mkdir", dir, ec ? ec : std::make_error_code(std::errc::not_a_directory)));
  }
  return ok();
}

// A new file in the folder, closed and removed again.
Status probeWritable(const fs::path& dir) {
  fs::path probe = dir / pathFrom(cat(".orvanta-verifica-", randomToken(8), ".tmp"));
  auto f = platform::File::createNew(probe, 0600);
  if (!f) return fail(f.error());
  (void)f->close();
  std::error_code ec;
  fs::remove(probe, ec);
  return ok();
}

void getConfig(server::Handlers& app, server::Response& w) {
  Settings cfg = app.store.settings();
  JsonWriter j;
  j.beginObject()
      .field("backup_dir", cfg.BackupDir)
      .key("collaudo")
      .boolean(false)
      .field("export_dir", cfg.ExportDir)
      .field("mode", "LAN")
      .field("online_update_feed", onlineUpdateFeedURL())
      .key("shared_archive")
      .boolean(cfg.SharedArchive)
      .field("tablet_url", tabletURL(app.pairing.tabletIP))
      .field("update_dir", pathText(updatesDirFor(cfg.ExportDir)))
      .field("version", kVersion)
      .endObject();
  jsonOut(w, 200, j);
}

void postConfig(server::Handlers& app, server::Request& r, server::Response& w) {
  auto body = server::readJSON(r, server::kSettingsBodyLimit);
  if (!body) return jsonError(w, 400, body.error().message());
  std::string dir = trimSpace(server::textField(*body, "export_dir"));
  if (dir.empty()) return jsonError(w, 400, "Inserisci il percorso della cartella condivisa");
  fs::path p = pathFrom(dir);
  if (dir.find('\0') != std::string::npos || !p.is_absolute()) {
    return jsonError(w, 400, "Inserisci un percorso completo (es. \\\\SERVER\\Condivisione\\RINNOVO PATENTE)");
  }
  constexpr std::string_view kLocked = "Archivio unico attivo: cambio cartella bloccato";
  auto [shared, ignored] = app.store.sharedSettings();
  (void)ignored;
  if (shared && !sameFolderSetting(dir, app.store.exportDirectory())) return jsonError(w, 409, kLocked);

  Status made = shared ? ensureCaptureExport(dir) : createFolderWithParents(p);
  if (!made) return jsonError(w, 400, cat("Cartella non raggiungibile: ", made.error().message()));
  if (auto s = probeWritable(p); !s) {
    return jsonError(w, 400, cat("La cartella non è scrivibile: ", s.error().message()));
  }

  // Refusal reply chosen under the lock and written after it: 0 when the change was saved.
  int refusal = 0;
  {
    ArchiveStore::Transaction held(app.store);
    if (held.settings().SharedArchive && !sameFolderSetting(dir, held.settings().ExportDir)) {
      refusal = 409;
    } else {
      std::string old = held.settings().ExportDir;
      held.settings().ExportDir = dir;
      if (!held.saveConfig()) {
        held.settings().ExportDir = std::move(old);
        refusal = 500;
      }
    }
  }
  if (refusal == 409) return jsonError(w, 409, kLocked);
  if (refusal == 500) return jsonError(w, 500, "Impostazioni non salvate");
  app.backups.requestDocumentBackup();
  JsonWriter j;
  j.beginObject()
      .field("export_dir", dir)
      .key("ok")
      .boolean(true)
      .field("update_dir", pathText(updatesDirFor(dir)))
      .endObject();
  jsonOut(w, 200, j);
}

void enableShared(server::Handlers& app, server::Response& w, const boost::json::object& body) {
  if (server::textField(body, "confirm") != server::kSharedArchiveConfirmation) {
    return jsonError(w, 400, "Conferma aggiornamento di tutte le postazioni obbligatoria");
  }
  auto total = app.store.enableSharedArchive();
  if (!total) return jsonError(w, 409, total.error().message());
  JsonWriter j;
  j.beginObject().key("shared_archive").boolean(true).key("total").number(*total).endObject();
  jsonOut(w, 200, j);
}

// The new backup destination with the store held: the value stored, or the refusal's
// status and message.
struct DestinationChange {
  int status = 200;
  std::string text;  // the new value on success, the message otherwise
};

DestinationChange changeBackupDestination(server::Handlers& app, ArchiveStore::Transaction& held, const std::string& dir) {
  std::string value;
  if (!dir.empty()) {
    fs::path p = pathFrom(dir);
    if (dir.find('\0') != std::string::npos || !p.is_absolute()) {
      return {400, "Inserisci un percorso completo già esistente"};
    }
    std::error_code ec;
    fs::path resolved = fs::canonical(p, ec);
    if (ec) return {400, "Destinazione backup non raggiungibile"};
    value = pathText(resolved);
  }
  std::string old = held.settings().BackupDir;
  held.settings().BackupDir = value;
  Status st = ok();
  if (auto path = app.backups.documentBackupPath(held); !path) {
    st = fail(path.error());
  } else {
    st = held.saveConfig();
  }
  if (!st) {
    held.settings().BackupDir = std::move(old);
    return {409, st.error().message()};
  }
  return {200, value};
}

void backupDestination(server::Handlers& app, server::Response& w, const boost::json::object& body) {
  DestinationChange c;
  {
    ArchiveStore::Transaction held(app.store);
    c = changeBackupDestination(app, held, trimSpace(server::textField(body, "directory")));
  }
  if (c.status != 200) return jsonError(w, c.status, c.text);
  app.backups.requestDocumentBackup();
  JsonWriter j;
  j.beginObject().field("directory", c.text).endObject();
  jsonOut(w, 200, j);
}

}  // namespace

void server::sharedEnableRoute(server::Handlers& app, Request& r, Response& w) {
  auto body = readJSON(r, kSettingsBodyLimit);
  if (!body) return jsonError(w, 400, body.error().message());
  enableShared(app, w, *body);
}

void server::backupDestinationRoute(server::Handlers& app, Request& r, Response& w) {
  auto body = readJSON(r, kSettingsBodyLimit);
  if (!body) return jsonError(w, 400, body.error().message());
  backupDestination(app, w, *body);
}

void server::configRoute(server::Handlers& app, server::Request& r, server::Response& w) {
  if (r.method == "GET") return getConfig(app, w);
  postConfig(app, r, w);
}

// The router has checked the place and holds the update gate.
void server::restoreLocalRoute(server::Handlers& app, server::Request&, server::Response& w) {
  auto target = app.backups.restoreLocalBackup();
  if (!target) return jsonError(w, 409, kRestoreFailed);
  JsonWriter j;
  j.beginObject().field("directory", pathText(*target)).endObject();
  jsonOut(w, 200, j);
}

void server::diagnosticsRoute(server::Handlers& app, server::Request&, server::Response& w) {
  if (auto s = app.store.refreshShared(); !s) return jsonError(w, 503, s.error().message());
  JsonWriter j;
  app.diagnostics(j);
  jsonOut(w, 200, j);
}

}  // namespace ov

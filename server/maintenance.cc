/*
 * Serves the settings panel: reads and saves the configuration, checks, changes or moves the
 * documents folder, turns on the shared archive, and handles backups, the restore copy and
 * diagnostics. Routes that take a body parse it first, then mostly hand it to a local helper that
 * writes the reply. A new documents folder passes moveUnderWay and then prepareFolder, which may
 * create folders, before it is saved or a move starts. Settings are changed inside an
 * ArchiveStore::Transaction that ends before the reply. The last backup's outcome and the restore
 * folder are shared under backupStatusMu.
 */
#include "server/maintenance.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/program.h"
#include "common/log.h"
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

// What to do after a restore copy that did not succeed.
constexpr std::string_view kRestoreAdvice =
    ". Serve un backup completo: premi «Esegui backup ora», attendi «completo e verificato» e riprova.";

// Shared by prepareFolder, postConfig and folderMove, so the operator reads the same reason
// whichever check stops the change.
constexpr std::string_view kSharedLocked = "Archivio unico attivo: cambio cartella bloccato";

// A text of nothing but white space gives an empty string, which callers treat like a missing one.
// Spaces inside are kept, as folder names such as "RINNOVO PATENTE" need them.
std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(ws) - first + 1));
}

// "https://<address>:18886/", the address in brackets when it is an IPv6 literal.
std::string tabletURL(const std::string& ip) {
  // IPv4 literals and host names hold no colon, so one is enough to recognise IPv6. Without the
  // brackets the colon before the port could not be told from those of the address.
  std::string host = ip.find(':') != std::string::npos ? cat("[", ip, "]") : ip;
  return cat("https://", host, ":", kTabletPort, "/");
}

// Creates a folder and the parents it lacks, each new one 0750 where permissions apply.
Status createFolderWithParents(const fs::path& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  // Climbs from the folder to the first ancestor that exists: for /a/b/c with just /a present,
  // `missing` becomes /a/b/c, /a/b. The links themselves are looked at, so a dangling link counts
  // as existing and nothing is created in its place. A root is its own parent, hence the second
  // stop.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    if (fs::exists(fs::symlink_status(p, ec))) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // Collected deepest first, so walked backwards: a folder can be created only once its parent is
  // there.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // create_directory returns false without an error when the folder is already there, for
    // example made meanwhile by another process; only false with an error is a failure.
    if (!fs::create_directory(*it, ec) && ec) return fail(fileError("mkdir", *it, ec));
    fs::permissions(*it, static_cast<fs::perms>(0750), fs::perm_options::replace, ec);
  }
  // Links are followed here. This also judges a path that existed from the start, for which
  // nothing was created: a file or a dangling link at `dir` is refused as not a directory.
  if (!fs::is_directory(fs::status(dir, ec))) {
    return fail(fileError("mkdir", dir, ec ? ec : std::make_error_code(std::errc::not_a_directory)));
  }
  return ok();
}

// A new file in the folder, closed and removed again.
Status probeWritable(const fs::path& dir) {
  // The random part keeps checks running at the same time from meeting on one name. Creating the
  // file is the whole test; nothing is written into it.
  fs::path probe = dir / pathFrom(cat(".orvanta-verifica-", randomToken(8), ".tmp"));
  auto f = platform::File::createNew(probe, 0600);
  if (!f) return fail(f.error());
  (void)f->close();
  std::error_code ec;
  fs::remove(probe, ec);
  return ok();
}

void getConfig(server::Handlers& app, server::Response& w) {
  // One copy of the settings feeds the whole reply, so `export_dir` and the `update_dir` derived
  // from it agree even if another request saves a new folder meanwhile.
  Settings cfg = app.store.settings();
  JsonWriter j;
  j.beginObject()
      .field("backup_dir", cfg.BackupDir)
      .key("collaudo")
      .boolean(false)
      .field("export_dir", cfg.ExportDir)
      .field("mode", "LAN")
      .field("online_update_feed", shownUpdateFeed())
      .key("shared_archive")
      .boolean(cfg.SharedArchive)
      .field("tablet_url", tabletURL(app.pairing.tabletIP))
      .field("update_dir", pathText(updatesDirFor(cfg.ExportDir)))
      .field("version", kVersion)
      .endObject();
  jsonOut(w, 200, j);
}

// The answer of a folder that cannot take documents: the Italian reason for the main line,
// the system's text (with the path) as `detail`, for the diagnostics and the log.
void folderRefusal(server::Response& w, int status, std::string_view main, const Error& e) {
  logLine(cat("Cartella documenti: ", main, " (", e.message(), ")"));
  JsonWriter j;
  j.beginObject().field("error", main).field("detail", e.message()).endObject();
  jsonOut(w, status, j);
}

// What the operator reads of a folder that cannot be reached or created.
std::string folderReason(const Error& e) {
  if (e.is(errDiskReadOnly)) return "il disco è in sola lettura";
  if (e.is(errDiskFull)) return "il disco è pieno";
  if (e.is(errFileNotFound)) return "il percorso non esiste o il server non risponde";
  if (e.sysCode() == ENOTDIR || e.sysCode() == EEXIST) return "il percorso indicato è un file, non una cartella";
  if (e.sysCode() == EACCES || e.sysCode() == EPERM) return "accesso negato";
  return "verifica il percorso e la connessione al server";
}

constexpr std::string_view kMoveUnderWay =
    "Spostamento dei documenti in corso o interrotto: attendi la fine, oppure riprendilo o annullalo, prima di "
    "cambiare cartella.";

// running() covers a move at work in this process; the journal covers one that stopped halfway,
// such as by a restart, when running() is false but documents may lie in both folders. Either must
// block a change of folder.
bool moveUnderWay(server::Handlers& app) {
  std::error_code ec;
  return app.folderMove.running() || fs::exists(app.folderMove.journalPath(), ec);
}

// The checks of a new documents folder: a full path, not locked by the shared archive, and
// an existing folder, or one the operator confirmed (`create`), made with its parents; then
// writable. Writes the refusal and returns false when the folder will not do.
bool prepareFolder(server::Handlers& app, server::Response& w, const std::string& dir, bool create) {
  if (dir.empty()) {
    jsonError(w, 400, "Inserisci il percorso della cartella condivisa");
    return false;
  }
  fs::path p = pathFrom(dir);
  // A JSON text can carry a NUL, at which a system call would cut the path, so the folder used
  // would differ from the one shown and saved.
  if (dir.find('\0') != std::string::npos || !p.is_absolute()) {
    jsonError(w, 400, "Inserisci un percorso completo (es. \\\\SERVER\\Condivisione\\RINNOVO PATENTE)");
    return false;
  }
  auto [shared, ignored] = app.store.sharedSettings();
  (void)ignored;
  // With the shared archive on, the current folder still passes, so saving the panel unchanged is
  // not refused.
  if (shared && !sameFolderSetting(dir, app.store.exportDirectory())) {
    jsonError(w, 409, kSharedLocked);
    return false;
  }
  std::error_code ec;
  auto type = fs::status(p, ec).type();
  if (type == fs::file_type::not_found) {
    // A path through a file is no folder that could be created.
    fs::path up = p.parent_path();
    // Climbs to the nearest ancestor that exists. For /dati/nota.txt/nuova, with nota.txt a file,
    // it stops at nota.txt and the request is refused; for /dati/a/b with just /dati present it
    // stops at /dati, a folder, and the checks go on.
    while (!up.empty() && up != up.parent_path() && fs::status(up, ec).type() == fs::file_type::not_found) {
      up = up.parent_path();
    }
    if (!up.empty() && fs::exists(fs::status(up, ec)) && !fs::is_directory(fs::status(up, ec))) {
      folderRefusal(w, 400, "Cartella non raggiungibile: il percorso indicato passa per un file, non per una cartella.",
                    fileErrorErrno("mkdir", p, ENOTDIR));
      return false;
    }
  }
  // Nothing has been created yet. `missing` tells the panel that this 409 can be confirmed by
  // sending the same folder again with `create`. The check comes after the one for a file in the
  // path, so the operator is not asked to confirm a folder that cannot be made.
  if (!shared && type == fs::file_type::not_found && !create) {
    JsonWriter j;
    j.beginObject()
        .field("error", "La cartella indicata non esiste. Controlla il percorso: se è giusto, conferma per crearla.")
        .key("missing")
        .boolean(true)
        .endObject();
    jsonOut(w, 409, j);
    return false;
  }
  // Under the shared archive `dir` can only be the current folder, handled by ensureCaptureExport.
  // Otherwise an existing folder passes through createFolderWithParents unchanged, and a missing
  // one arrives here only when confirmed.
  Status made = shared ? ensureCaptureExport(dir) : createFolderWithParents(p);
  if (!made) {
    folderRefusal(w, 400, cat("Cartella non raggiungibile: ", folderReason(made.error()), "."), made.error());
    return false;
  }
  // Existing is not enough: a folder on a read-only share passes all the steps above and fails
  // only here.
  if (auto s = probeWritable(p); !s) {
    folderRefusal(w, 400,
                  cat("La cartella non è scrivibile: ", folderReason(s.error()),
                      ". Scegli un'altra cartella o chiedi i permessi di scrittura."),
                  s.error());
    return false;
  }
  return true;
}

void postConfig(server::Handlers& app, server::Request& r, server::Response& w) {
  auto body = server::readJSON(r, server::kSettingsBodyLimit);
  if (!body) return jsonError(w, 400, body.error().message());
  std::string dir = trimSpace(server::textField(*body, "export_dir"));
  // An empty folder is not a change; it goes on to prepareFolder, which refuses it. Saving the
  // current folder again stays possible while a move is under way.
  bool changing = !dir.empty() && !sameFolderSetting(dir, app.store.exportDirectory());
  // Must come before prepareFolder, which can create folders: a change refused because of a move
  // then leaves nothing new on disk.
  if (changing && moveUnderWay(app)) return jsonError(w, 409, kMoveUnderWay);
  if (!prepareFolder(app, w, dir, server::boolField(*body, "create"))) return;

  // Refusal reply chosen under the lock and written after it: 0 when the change was saved.
  int refusal = 0;
  {
    ArchiveStore::Transaction held(app.store);
    // Asked again with the store held, because another request may have turned on the shared
    // archive after prepareFolder looked. The slow folder checks stay outside, so the store is not
    // held while a network folder answers.
    if (held.settings().SharedArchive && !sameFolderSetting(dir, held.settings().ExportDir)) {
      refusal = 409;
    } else {
      // The setting is changed in memory first, as saveConfig takes no value of its own. If saving
      // fails, the old folder is put back so that memory does not disagree with what is stored.
      std::string old = held.settings().ExportDir;
      held.settings().ExportDir = dir;
      if (!held.saveConfig()) {
        held.settings().ExportDir = std::move(old);
        refusal = 500;
      }
    }
  }
  if (refusal == 409) return jsonError(w, 409, kSharedLocked);
  if (refusal == 500) return jsonError(w, 500, "Impostazioni non salvate");
  // Reached only once the folder is saved and the store released; saving the same folder again
  // asks for a backup too.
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

// What the panel asks before saving another folder: whether it exists, whether it is the
// current one, and how many practices have documents in the current folder.
void folderCheck(server::Handlers& app, server::Response& w, const boost::json::object& body) {
  // A query only: unlike prepareFolder it creates and probes nothing, so the panel can ask about a
  // folder before the operator has confirmed it.
  std::string dir = trimSpace(server::textField(body, "export_dir"));
  fs::path p = pathFrom(dir);
  if (dir.empty() || dir.find('\0') != std::string::npos || !p.is_absolute()) {
    return jsonError(w, 400, "Inserisci un percorso completo (es. \\\\SERVER\\Condivisione\\RINNOVO PATENTE)");
  }
  std::string current = app.store.exportDirectory();
  bool same = sameFolderSetting(dir, current);
  std::error_code ec;
  // `exists` and `missing` are not opposites. A path that is a file, or one whose state cannot be
  // read, gives false for both, and the panel must not offer to create it.
  auto type = fs::status(p, ec).type();
  // The survey goes through the stored practices against the current folder, and is spared when
  // the folder does not change, since no documents would be left behind.
  FolderSurvey here = same ? FolderSurvey{} : surveyDocuments(app.store.jobList(), pathFrom(current));
  auto [shared, ignored] = app.store.sharedSettings();
  (void)ignored;
  JsonWriter j;
  j.beginObject()
      .field("export_dir", dir)
      .field("current", current)
      .key("same")
      .boolean(same)
      .key("exists")
      .boolean(type == fs::file_type::directory)
      .key("missing")
      .boolean(type == fs::file_type::not_found)
      .key("practices")
      .number(here.Practices)
      .key("documents")
      .number(here.Documents)
      .key("shared_archive")
      .boolean(shared)
      .key("moving")
      .boolean(moveUnderWay(app))
      .endObject();
  jsonOut(w, 200, j);
}

void moveProgress(server::Handlers& app, server::Response& w, int status = 200) {
  FolderMoveProgress p = app.folderMove.progress();
  std::error_code ec;
  // An idle mover with a journal on disk means an earlier move did not finish. Shown as "failed",
  // it lets the panel offer to resume it; only this local copy is altered, not the mover's own
  // state.
  if (p.State == "idle" && fs::exists(app.folderMove.journalPath(), ec)) {
    p.State = "failed";
    p.Message = "Spostamento dei documenti interrotto: premi «Riprendi spostamento» per completarlo.";
  }
  JsonWriter j;
  writeFolderMoveProgress(j, p);
  jsonOut(w, status, j);
}

void folderMove(server::Handlers& app, server::Response& w, const boost::json::object& body) {
  std::string action = server::textField(body, "action");
  if (action == "resume") {
    // A refused resume is no error while a move is running, so a second press of the button gets
    // the current progress instead of a 409.
    if (!app.folderMove.resume() && !app.folderMove.running()) {
      return jsonError(w, 409, "Nessuno spostamento da riprendere.");
    }
    return moveProgress(app, w, 202);
  }
  if (action == "cancel") {
    if (auto s = app.folderMove.cancel(); !s) return jsonError(w, 409, s.error().message());
    return moveProgress(app, w);
  }
  // Only "start" goes past this line. The refusals that touch no folder come first, because
  // prepareFolder may create the new one.
  if (action != "start") return jsonError(w, 400, "Azione non valida");
  std::string dir = trimSpace(server::textField(body, "export_dir"));
  // Stricter than prepareFolder, which lets the current folder pass under the shared archive: a
  // move is refused whatever folder is given.
  if (app.store.sharedEnabled()) return jsonError(w, 409, kSharedLocked);
  if (moveUnderWay(app)) return jsonError(w, 409, kMoveUnderWay);
  if (sameFolderSetting(dir, app.store.exportDirectory())) {
    return jsonError(w, 400, "La nuova cartella è quella attuale: nessun documento da spostare.");
  }
  if (!prepareFolder(app, w, dir, server::boolField(body, "create"))) return;
  // The earlier moveUnderWay check holds no lock up to this call, so the refusal of start itself
  // must be answered too.
  if (auto s = app.folderMove.start(dir); !s) return jsonError(w, 409, s.error().message());
  logLine(cat("Spostamento documenti avviato: ", app.store.exportDirectory(), " -> ", dir));
  moveProgress(app, w, 202);
}

void enableShared(server::Handlers& app, server::Response& w, const boost::json::object& body) {
  // The text must match exactly, without trimming, as the switch concerns every workstation and
  // not just this one.
  if (server::textField(body, "confirm") != server::kSharedArchiveConfirmation) {
    return jsonError(w, 400, "Conferma aggiornamento di tutte le postazioni obbligatoria");
  }
  // The shared archive lives inside the documents folder, so it is not turned on while a move
  // could still change which folder that is.
  if (moveUnderWay(app)) return jsonError(w, 409, kMoveUnderWay);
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

// The caller holds the store for the whole call, so no other request sees the trial value put into
// the settings below. On any failure the previous destination is back in place before the return.
DestinationChange changeBackupDestination(server::Handlers& app, ArchiveStore::Transaction& held, const std::string& dir) {
  std::string value;
  // An empty folder is accepted and clears the setting: `value` stays empty and the path checks
  // are skipped.
  if (!dir.empty()) {
    fs::path p = pathFrom(dir);
    if (dir.find('\0') != std::string::npos || !p.is_absolute()) {
      return {400, "Inserisci un percorso completo già esistente"};
    }
    std::error_code ec;
    // canonical fails unless the whole path exists, so a destination is never created here. It
    // also resolves links and dots: "/dati/x/../copie" is stored as "/dati/copie" when no links
    // are involved.
    fs::path resolved = fs::canonical(p, ec);
    if (ec) return {400, "Destinazione backup non raggiungibile"};
    value = pathText(resolved);
  }
  std::string old = held.settings().BackupDir;
  // Set before the check because documentBackupPath receives the transaction, not the new folder.
  // Only whether it succeeds matters here; the path it returns is not used.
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
    // The inner block releases the store before the reply is written and the backup is requested;
    // the outcome is carried out of it in `c`.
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

void server::folderCheckRoute(server::Handlers& app, Request& r, Response& w) {
  auto body = readJSON(r, kSettingsBodyLimit);
  if (!body) return jsonError(w, 400, body.error().message());
  folderCheck(app, w, *body);
}

void server::folderMoveRoute(server::Handlers& app, Request& r, Response& w) {
  // Progress is read without a body, so GET must be answered before readJSON; any other method is
  // taken as an action.
  if (r.method == "GET") return moveProgress(app, w);
  auto body = readJSON(r, kSettingsBodyLimit);
  if (!body) return jsonError(w, 400, body.error().message());
  folderMove(app, w, *body);
}

namespace {

// The operator's line for the reason code of a run that did not complete.
std::string backupReasonText(std::string_view reason) {
  if (reason == "cartella-documenti") {
    return "Backup non completato: la cartella documenti non è raggiungibile. Controlla la cartella nelle impostazioni e riprova.";
  }
  if (reason == "riferimenti-archivio") {
    return "Backup non completato: alcune pratiche non hanno i loro documenti nella cartella. Esegui il controllo del "
           "programma per vedere quali.";
  }
  if (reason == "cartella-backup" || reason == "oggetto-backup" || reason == "manifesto") {
    return "Backup non completato: la cartella del backup non è scrivibile o è piena. Libera spazio o scegli un'altra "
           "destinazione.";
  }
  if (reason == "archivio-modificato") return "Backup rimandato: l'archivio è cambiato durante la copia. Riprova tra poco.";
  if (reason == "jpeg") return "Backup non completato: un documento non è leggibile. Esegui il controllo del programma.";
  return "Backup non completato: la copia precedente è conservata. Riprova tra poco.";
}

void writeBackupView(server::Handlers& app, JsonWriter& j) {
  localBackupStatus last;
  std::string detail, restore;
  {
    // The four values are copied under one lock, so they belong together. The counters read
    // further down are atomics outside it and may already be slightly newer.
    MutexLock l(app.backups.backupStatusMu);
    last = app.backups.backupStatus;
    detail = app.backups.lastRunError;
    restore = app.backups.lastRestoreDir;
  }
  // An empty state means that no outcome has been recorded yet and is shown as "pending". Any
  // state other than "verified" and "pending" is worded as a run that did not complete, with the
  // text chosen by its reason.
  std::string state = last.State.empty() ? "pending" : last.State;
  std::string message = state == "verified" ? "Backup completo e verificato."
                        : state == "pending" ? "Nessun backup ancora eseguito da questo avvio."
                                             : backupReasonText(last.Reason);
  // `running` also counts a backup that is requested but not yet begun; without runNow the panel
  // could read "not running" right after backupRunRoute accepted its request.
  j.beginObject()
      .key("running")
      .boolean(app.backups.running.load() || app.backups.runNow.load())
      .key("done")
      .number(app.backups.progressDone.load())
      .key("total")
      .number(app.backups.progressTotal.load())
      .field("state", state)
      .field("saved_at", last.SavedAt)
      .key("checked")
      .number(last.Checked)
      .key("practices")
      .number(app.backups.runPractices.load())
      .field("reason", last.Reason)
      .field("message", message)
      .field("detail", detail)
      .field("restore_dir", restore)
      .endObject();
}

}  // namespace

void server::backupStatusRoute(server::Handlers& app, Request&, Response& w) {
  JsonWriter j;
  writeBackupView(app, j);
  jsonOut(w, 200, j);
}

void server::backupRunRoute(server::Handlers& app, Request&, Response& w) {
  // The request only schedules the run, hence the 202 below with the current view; the panel
  // follows the rest through backupStatusRoute.
  if (!app.backups.requestBackupNow()) return jsonError(w, 409, "Backup già in corso: attendi che finisca.");
  JsonWriter j;
  writeBackupView(app, j);
  jsonOut(w, 202, j);
}

void server::openRestoreRoute(server::Handlers& app, Request&, Response& w) {
  std::string dir;
  {
    // The path is copied and the lock released before the folder is opened, so a slow file manager
    // does not hold up the backup status.
    MutexLock l(app.backups.backupStatusMu);
    dir = app.backups.lastRestoreDir;
  }
  // Empty until restoreLocalRoute has succeeded in this run of the program; a copy made before a
  // restart is not remembered.
  if (dir.empty()) return jsonError(w, 409, "Nessuna copia di ripristino creata da questo avvio.");
  if (auto s = platform::openFolder(pathFrom(dir)); !s) {
    logLine(cat("Apri copia di ripristino: ", s.error().message()));
    return jsonError(w, 503, "La cartella della copia di ripristino non si apre: aprila a mano dalla cartella dei dati del programma.");
  }
  JsonWriter j;
  j.beginObject().key("ok").boolean(true).endObject();
  jsonOut(w, 200, j);
}

// Whatever is not GET is handled as a save, so the routing must let only the intended methods
// reach this point.
void server::configRoute(server::Handlers& app, server::Request& r, server::Response& w) {
  if (r.method == "GET") return getConfig(app, w);
  postConfig(app, r, w);
}

// The router has checked the place and holds the update gate.
void server::restoreLocalRoute(server::Handlers& app, server::Request&, server::Response& w) {
  auto target = app.backups.restoreLocalBackup();
  if (!target) {
    // The precise cause goes to the log alone; the operator gets a fixed message with what to do
    // next.
    logLine(cat("Copia di ripristino: ", target.error().message()));
    return jsonError(w, 409, cat(kRestoreFailed, kRestoreAdvice));
  }
  {
    // Remembered for openRestoreRoute and for the `restore_dir` of the backup view. A failed
    // attempt returns earlier and leaves the previous folder in place.
    MutexLock l(app.backups.backupStatusMu);
    app.backups.lastRestoreDir = pathText(*target);
  }
  JsonWriter j;
  j.beginObject().field("directory", pathText(*target)).endObject();
  jsonOut(w, 200, j);
}

void server::diagnosticsRoute(server::Handlers& app, server::Request&, server::Response& w) {
  // Reloaded first so that the diagnostics describe the archive as it is now; if that fails the
  // reply is a 503, not a report on old data.
  if (auto s = app.store.refreshShared(); !s) return jsonError(w, 503, s.error().message());
  JsonWriter j;
  app.diagnostics(j);
  jsonOut(w, 200, j);
}

}  // namespace ov

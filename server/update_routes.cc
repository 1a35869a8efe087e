// The update routes: whether a newer version exists, its installation, the installation's
// progress, and the publication of a signed package into the office updates folder.
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/log.h"
#include "common/program.h"
#include "common/text.h"
#include "platform/executables.h"
#include "server/auth.h"
#include "server/front.h"
#include "server/handlers.h"
#include "server/http_server.h"
#include "server/routes.h"
#include "update/locations.h"
#include "update/manifest.h"

namespace ov::server {

namespace {

// Tells the operator whether an update is on offer, installs it, reports its progress and accepts
// a new package for the office folder, each with a JSON reply. Checking and installing both ask
// `chooseUpdate`, which either picks a version or gives a reason that is reworded for the
// operator. An installation shuts out a second one, takes the work gate exclusively, answers, and
// only then schedules the restart, passing the gate along. Publishing has its own mutex and takes
// neither of those locks.
constexpr auto kOfficeRestartDelay = std::chrono::milliseconds(650);
constexpr auto kOnlineRestartDelay = std::chrono::milliseconds(1100);
// A second installation request this soon after any outcome is still refused.
constexpr auto kInstallCooldown = std::chrono::seconds(2);
// One byte above the package limit, so a body of kPackageLimit + 1 bytes still fits the read limit
// and is refused by the size comparison that follows it.
constexpr std::uint64_t kPublishBodyLimit = kPackageLimit + 1;
constexpr std::uint64_t kPublishMinimum = 100'000;

void writeProgress(JsonWriter& j, const UpdateProgress& p) {
  j.beginObject().field("phase", p.Phase).key("received").number(p.Received).key("total").number(p.Total).key("percent");
  // The key is already written, so a value must follow: null stands for a percentage that is not
  // known, which a client can tell from a real 0.
  if (p.Percent) {
    j.number(*p.Percent);
  } else {
    j.null();
  }
  if (!p.Message.empty()) j.field("message", p.Message);
  j.endObject();
}

// What the operator reads of a check that found nothing to install: what happened and
// what to do, in Italian. The system's text (addresses, paths, the download library's
// words) stays in `detail`, for the diagnostics and the log.
std::string humanReason(const std::string& reason) {
  // Returned unchanged, so the callers find message and reason equal, leave `detail` empty and log
  // nothing.
  if (reason.starts_with(kUpdatesDisabled)) return reason;
  if (reason.starts_with("Online: aggiornato alla versione")) {
    return cat("Nessuna nuova versione: Orvanta è aggiornato (versione ", kVersion, ").");
  }
  if (reason.starts_with("Aggiornamento online NON attendibile")) {
    return "Aggiornamento online scartato perché non è firmato correttamente: il programma non è stato modificato. "
           "Riprova più tardi; se si ripete, avvisa l'assistenza.";
  }
  // Past the known prefixes the wording depends on whether an online feed is set: without one it
  // speaks of the office folder alone, with one the last text below covers every other reason.
  if (shownUpdateFeed().empty()) {
    return "Nessuna nuova versione nella cartella aggiornamenti dell'ufficio. Il canale online non è configurato "
           "su questo PC.";
  }
  return "Controllo online non riuscito: il server degli aggiornamenti non risponde. Controlla la connessione a "
         "Internet e riprova più tardi. Nella cartella aggiornamenti dell'ufficio non c'è una nuova versione.";
}

}  // namespace

void updateCheckRoute(Handlers& app, Request&, Response& w) {
  std::string reason;
  updateChoice c = app.updates.chooseUpdate(reason);
  JsonWriter j;
  // Both outcomes answer 200; `version` is the offered version when `available` is true and the
  // running one when it is false.
  j.beginObject().key("available").boolean(c.chosen);
  if (c.chosen) {
    j.field("notes", c.notes)
        .field("online_feed", shownUpdateFeed())
        .field("path", pathText(app.updates.updatesDir()))
        .field("source", c.online ? "online" : "server ufficio")
        .field("version", c.version);
  } else {
    std::string message = humanReason(reason);
    if (message != reason) logLine(cat("Controllo aggiornamenti: ", reason));
    j.field("detail", message == reason ? std::string() : reason)
        .field("message", message)
        .field("online_feed", shownUpdateFeed())
        .field("path", pathText(app.updates.updatesDir()))
        .field("reason", reason)
        .field("version", kVersion);
  }
  j.endObject();
  jsonOut(w, 200, j);
}

void updateProgressRoute(Handlers& app, Request&, Response& w) {
  JsonWriter j;
  writeProgress(j, app.updates.progress.snapshot());
  jsonOut(w, 200, j);
}

void updateInstallRoute(Handlers& app, Request&, Response& w) {
  // Tried without waiting, so a second request gets 409 at once instead of queueing behind the
  // first and installing again. `installing` then adopts the held mutex and releases it on every
  // return.
  if (!app.updateMu.try_lock()) return jsonError(w, 409, "Aggiornamento già in corso");
  MutexLock installing(app.updateMu, std::adopt_lock);
  // The installation stays exclusive a little beyond its answer, so that a second click
  // right after any outcome is refused too.
  struct Cooldown {
    ~Cooldown() { std::this_thread::sleep_for(kInstallCooldown); }
  } cooldown;

  // Declared after `cooldown`, so it is destroyed first: a refusal further down reopens the gate
  // at once for practice work, while the two-second sleep keeps only `updateMu` held. The try
  // fails while anyone else holds the gate, shared or exclusive.
  std::unique_lock<SharedMutex> gate(app.workMu, std::try_to_lock);
  if (!gate.owns_lock()) return jsonError(w, 409, "Una pratica è in fase di salvataggio: riprova quando è terminata");
  SysTime now = app.clock.now();
  for (const auto& t : app.office.snapshot(now)) {
    // Only tablets that are online count: one offline with 3 pending documents does not block the
    // installation, nor does an online one with 0.
    if (t.Online && t.Pending > 0) {
      return jsonError(w, 409, "Tablet con documenti in attesa: completa la pratica prima di aggiornare");
    }
  }
  if (app.codes.count(now) > 0) {
    return jsonError(w, 409, "Ci sono pratiche in attesa di associazione: completale prima di aggiornare");
  }

  auto& progress = app.updates.progress;
  progress.set("checking", 0, 0);
  std::string reason;
  updateChoice choice = app.updates.chooseUpdate(reason);
  if (!choice.chosen) {
    progress.set("failed", 0, 0);
    std::string message = humanReason(reason);
    if (message != reason) logLine(cat("Installazione aggiornamento: ", reason));
    JsonWriter j;
    j.beginObject().field("error", message).field("detail", message == reason ? std::string() : reason).endObject();
    return jsonOut(w, 400, j);
  }
  if (choice.online) {
    if (auto s = app.updates.downloadAndInstallOnline(choice); !s) {
      progress.fail();
      logLine(cat("Aggiornamento online non installato: ", s.error().message()));
      JsonWriter j;
      j.beginObject()
          .field("error", cat("Aggiornamento online non installato: ", s.error().message()))
          .field("message",
                 "Aggiornamento online non installato: il download non è andato a buon fine e il programma non è "
                 "stato modificato. Controlla la connessione e riprova.")
          .field("detail", s.error().message())
          .endObject();
      return jsonOut(w, 500, j);
    }
    progress.phase("restarting");
    JsonWriter j;
    j.beginObject()
        .field("message", cat("Aggiornamento ", choice.version, " verificato e avviato. Orvanta verrà riaperto."))
        .endObject();
    // The reply is sent and waited for before the restart is scheduled; the other way round, the
    // process could end before the browser has its answer.
    jsonOut(w, 200, j);
    (void)w.waitWritten();
    // Moving the gate hands over its ownership, so the return of this handler does not reopen it
    // to practice work ahead of the restart.
    app.scheduleRestart(kOnlineRestartDelay, std::move(gate));
    return;
  }
  progress.set("local", 0, 0);
  // Unlike the online path, this call is not given `choice`, so the message below names the
  // version it returns. Its error also carries the HTTP status of the reply.
  auto installed = app.updates.installUpdate();
  if (!installed) {
    progress.set("failed", 0, 0);
    return jsonError(w, installed.error().status, installed.error().error.message());
  }
  progress.set("restarting", 0, 0);
  JsonWriter j;
  j.beginObject()
      .field("message", cat("Installazione ", *installed, " avviata. L\u2019app si riaprirà automaticamente."))
      .endObject();
  jsonOut(w, 200, j);
  (void)w.waitWritten();
  app.scheduleRestart(kOfficeRestartDelay, std::move(gate));
}

void updatePublishRoute(Handlers& app, Request& r, Response& w) {
  std::string filename = r.queryParam("filename");
  auto version = packageVersion(filename);
  // The version is taken from the file name and must be strictly newer: a package of the running
  // version is refused like an older one, before the body is read.
  if (!version || verNum(*version) <= verNum(kVersion)) {
    return jsonError(w, 400, "Nome/versione del file non validi: serve una versione più recente del programma");
  }
  // Compared as a whole string, so the same type followed by a parameter is refused too.
  if (r.header("Content-Type") != "application/octet-stream") return jsonError(w, 400, "Formato aggiornamento non valido");
  auto body = r.readBody(kPublishBodyLimit);
  // The order matters: `body` may be dereferenced only once the read is known to have succeeded.
  // Exactly 100,000 bytes and exactly kPackageLimit bytes are both accepted.
  if (!body || body->size() < kPublishMinimum || body->size() > kPackageLimit ||
      !std::string_view(*body).starts_with(platform::kExecutableSignature)) {
    return jsonError(w, 400, "Eseguibile non valido o superiore a 64 MB");
  }
  // The body is the executable itself, so the manifest travels base64-encoded in a header; the
  // limit applies to the decoded text.
  auto text = base64Decode(r.header("X-Orvanta-Signed-Manifest"));
  if (!text || text->size() > kManifestLimit) return jsonError(w, 400, "Manifesto firmato non valido");
  auto m = parseManifest(*text);
  // The manifest must name the same file as the query and the version derived from that name, so
  // one made for another package is refused.
  if (!m || m->File != filename || m->Version != *version) {
    return jsonError(w, 400, "Seleziona il manifesto update.json firmato corrispondente all'eseguibile");
  }
  if (auto s = validateLocalPackage(*body, app.updates.releaseKey, *m); !s) return jsonError(w, 400, s.error().message());
  // Taken only after the upload and the checks, so a slow or refused request does not hold up
  // another publication; writes to the folder go one at a time.
  MutexLock publishing(app.publishMu);
  std::filesystem::path folder = app.updates.updatesDir();
  if (auto s = publishLocalPackage(folder, *body, app.updates.releaseKey, *m); !s) {
    return jsonError(w, 400, s.error().message());
  }
  JsonWriter j;
  j.beginObject()
      .key("bytes")
      .number(static_cast<std::uint64_t>(body->size()))
      .key("ok")
      .boolean(true)
      .field("path", pathText(folder))
      .field("version", m->Version)
      .endObject();
  jsonOut(w, 200, j);
}

}  // namespace ov::server

/*
 * Carries out a journaled move of the practices' documents between two folders, in two passes over
 * the names the archive lists. start writes the journal and launch runs runJournal on a worker
 * thread; resume goes straight to launch with the journal already there. runJournal compares the
 * settings' folder with the journal's two folders to pick the pass: copyPhase, which ends by
 * switching the settings, then removePhase, or removePhase alone after a switch. Both passes can
 * be repeated from the beginning, since a document already dealt with is recognised by what the
 * two folders hold. The worker and its callers share progress_ and running_ under mu_, while stop_
 * and crashedFlag_ are atomics.
 */
#include "archive/folder_move.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <system_error>

#include "common/text.h"
#include "common/time.h"
#include "practice/atomic.h"
#include "practice/documents_folder.h"

namespace fs = std::filesystem;

namespace ov {

namespace {

// A document is a few tens of KB; anything past this is no document of this program.
constexpr std::uint64_t kDocumentReadLimit = 32ull << 20;
// A copy is created as the program creates documents (capture/practices.h).
constexpr unsigned kCopyMode = 0640;

constexpr std::string_view kKeptInCurrent = "I documenti restano leggibili nella cartella attuale.";

// Photo before signature, in list order, with empty names left out and repeated names kept. The
// size of this list is the Total the progress shows, so two practices naming the same file count
// it twice.
std::vector<std::string> documentNames(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  out.reserve(jobs.size() * 2);
  for (const Job& j : jobs) {
    if (!j.PhotoFilename.empty()) out.push_back(j.PhotoFilename);
    if (!j.SignatureFilename.empty()) out.push_back(j.SignatureFilename);
  }
  return out;
}

// A name the archive records is a plain file name; anything else is never touched.
bool plainName(const std::string& name) {
  // The names are joined to a folder with the path operator, so a separator or ".." could lead
  // outside it, and an absolute path would replace the folder altogether. An empty name or "."
  // would mean the folder itself.
  return !name.empty() && name.find_first_of("/\\") == std::string::npos && name != "." && name != ".." &&
         name.find('\0') == std::string::npos;
}

constexpr std::string_view kTempPrefix = ".orvanta-sposta-";

// The temporaries a run cut short left in the new folder: only the move writes such names.
void removeMoveTemporaries(platform::FileSystem& files, const fs::path& folder) {
  // The paths are gathered first and removed after the loop, because whether a directory iterator
  // notices files deleted while it runs is unspecified. A folder that cannot be opened gives an
  // end iterator, so nothing is removed.
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = pathText(it->path().filename());
    if (name.starts_with(kTempPrefix) && name.ends_with(".tmp")) found.push_back(it->path());
  }
  for (const fs::path& p : found) (void)files.removeFile(p);
}

// A count as Italian writes it: "1.000".
std::string countText(int n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A dot goes before a digit when the digits still to come, itself included, are a multiple of
    // three. For 1234567 that is at i = 1 (6 left) and i = 4 (3 left), giving "1.234.567"; 999
    // gets none.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back('.');
    out.push_back(digits[i]);
  }
  return out;
}

bool present(const fs::path& p) {
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link does not count as a document, and
  // neither does a directory. An error gives a type other than regular, hence false.
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

}  // namespace

FolderSurvey surveyDocuments(const std::vector<Job>& jobs, const fs::path& folder) {
  FolderSurvey s;
  for (const Job& j : jobs) {
    int here = 0;
    if (plainName(j.PhotoFilename) && present(folder / pathFrom(j.PhotoFilename))) ++here;
    if (plainName(j.SignatureFilename) && present(folder / pathFrom(j.SignatureFilename))) ++here;
    // A practice counts once however many of its documents are found: one with both photo and
    // signature here adds 1 to Practices and 2 to Documents.
    if (here > 0) ++s.Practices;
    s.Documents += here;
  }
  return s;
}

void writeFolderMoveProgress(JsonWriter& w, const FolderMoveProgress& p) {
  w.beginObject()
      .field("state", p.State)
      .field("phase", p.Phase)
      .field("from", p.From)
      .field("to", p.To)
      .key("done")
      .number(p.Done)
      .key("total")
      .number(p.Total)
      .key("practices")
      .number(p.Practices)
      .key("kept")
      .number(p.Kept)
      .field("message", p.Message)
      .field("detail", p.Detail)
      .endObject();
}

FolderMove::FolderMove(ArchiveStore& store, platform::FileSystem& files) : store_(store), files_(files) {}

FolderMove::~FolderMove() {
  // The phases look at stop_ before each document of their main loops, so the wait in join lasts
  // until the document in hand is finished. The journal stays on disk for a later resume.
  stop_ = true;
  join();
}

void FolderMove::join() {
  std::thread t;
  {
    MutexLock lock(mu_);
    // The thread is taken out under the lock but joined after it is released: the worker needs mu_
    // to report progress and to clear running_, so joining with the lock held could wait forever.
    t = std::move(worker_);
  }
  if (t.joinable()) t.join();
}

FolderMoveProgress FolderMove::progress() const {
  MutexLock lock(mu_);
  return progress_;
}

bool FolderMove::running() const {
  MutexLock lock(mu_);
  return running_;
}

// The change runs with mu_ held, so it must not call progress(), running() or set() again, and
// should do no more than assign fields.
void FolderMove::set(const std::function<void(FolderMoveProgress&)>& change) {
  MutexLock lock(mu_);
  change(progress_);
}

bool FolderMove::crashed(std::string_view step) {
  if (crashAt && crashAt(step)) {
    // The flag lets callers tell this stop from a normal end, because the phases return ok() for
    // both. runJournal reads it to avoid going on to removePhase and to leave the state at
    // "running".
    crashedFlag_ = true;
    return true;
  }
  return false;
}

Status FolderMove::failWith(const Error& e, std::string_view main) {
  std::string text(main);
  // A full disk replaces the caller's main line, since freeing space is what the user has to do;
  // the system's own text still goes to Detail.
  if (e.is(errDiskFull)) {
    text = cat("Spazio su disco esaurito durante lo spostamento: libera spazio e premi «Riprendi spostamento». ",
               kKeptInCurrent);
  }
  set([&](FolderMoveProgress& p) {
    p.State = "failed";
    p.Message = text;
    p.Detail = e.message();
  });
  return fail(Error::wrap(cat(text, " ("), e, ")"));
}

Result<FolderMove::Journal> FolderMove::readJournal() const {
  auto text = readWholeFile(journalPath());
  if (!text) return fail(text.error());
  std::error_code ec;
  boost::json::value v = boost::json::parse(*text, ec);
  const boost::json::object* o = ec ? nullptr : v.if_object();
  // at() throws on a missing key, so if_contains is asked first. A value that is not an object, a
  // key that is absent or not a string, and an empty folder name all end in the same error below.
  const boost::json::string* from = o ? o->if_contains("from") ? o->at("from").if_string() : nullptr : nullptr;
  const boost::json::string* to = o ? o->if_contains("to") ? o->at("to").if_string() : nullptr : nullptr;
  if (from == nullptr || to == nullptr || from->empty() || to->empty()) {
    return fail(cat("Registro dello spostamento non leggibile: ", pathText(journalPath())));
  }
  return Journal{std::string(*from), std::string(*to)};
}

void FolderMove::launch() {
  running_ = true;
  stop_ = false;
  crashedFlag_ = false;
  progress_.State = "running";
  progress_.Message = "Spostamento dei documenti in corso…";
  progress_.Detail.clear();
  // Joining with mu_ held cannot deadlock here: callers launch only when running_ is false, and a
  // worker clears it in its last use of the lock. Without the join, assigning over a joinable
  // std::thread would terminate the program.
  if (worker_.joinable()) worker_.join();  // a finished run's thread
  worker_ = std::thread([this] { (void)runJournal(); });
}

Status FolderMove::start(const std::string& to) {
  Settings cfg = store_.settings();
  if (cfg.SharedArchive) return fail("Archivio unico attivo: cambio cartella bloccato");
  if (sameFolderSetting(cfg.ExportDir, to)) return fail("La nuova cartella è quella attuale: nessun documento da spostare.");
  std::error_code ec;
  // Catches the same folder reached through a link or another spelling, which comparing the
  // settings' text can miss. If the comparison itself fails, ec is set and this check refuses
  // nothing.
  if (fs::equivalent(pathFrom(cfg.ExportDir), pathFrom(to), ec) && !ec) {
    return fail("La nuova cartella è la stessa cartella attuale con un altro nome: nessun documento da spostare.");
  }
  // The lock is held from the running check through launch, so two calls cannot both find no move
  // and write a journal each. The store's settings were read before it, which keeps the two locks
  // from nesting.
  MutexLock lock(mu_);
  if (running_) return fail("Spostamento dei documenti già in corso.");
  // A journal on disk is a move not yet finished. Writing over it would lose the pair of folders
  // needed to resume or cancel that one.
  if (fs::exists(journalPath(), ec)) return fail("Uno spostamento interrotto attende: riprendilo o annullalo prima.");
  JsonWriter j;
  j.beginObject().field("from", cfg.ExportDir).field("to", to).field("started_at", rfc3339UTC(store_.clock.now())).endObject();
  // The journal has to be on disk before the thread starts, because runJournal takes both folders
  // from it and not from progress_. readJournal uses only "from" and "to"; "started_at" is not
  // read back.
  if (auto s = atomicWrite(journalPath(), j.text()); !s) {
    return fail(Error::wrap("Spostamento non avviato: il registro dello spostamento non è stato scritto (", s.error(), ")"));
  }
  progress_ = FolderMoveProgress{};
  progress_.From = cfg.ExportDir;
  progress_.To = to;
  launch();
  return ok();
}

bool FolderMove::resume() {
  std::error_code ec;
  MutexLock lock(mu_);
  // Also false while a move is running, so a second request does not start another thread.
  if (running_ || !fs::exists(journalPath(), ec)) return false;
  launch();
  return true;
}

Status FolderMove::cancel() {
  {
    MutexLock lock(mu_);
    if (running_) return fail("Spostamento in corso: attendi che si fermi.");
  }
  // running_ is cleared slightly before the worker's thread ends, so this waits for it to be gone
  // before the journal and the copies are touched. The lock was released above because join takes
  // it itself.
  join();
  auto j = readJournal();
  std::error_code ec;
  if (!j) {
    // A journal that cannot be read names no move to finish: the documents are whole in
    // the folder the settings name either way, so giving it up loses nothing.
    if (fs::exists(journalPath(), ec)) fs::remove(journalPath(), ec);
    // exists clears ec when the file is simply absent, so cancelling with no journal resets the
    // progress and succeeds; only a failed check or removal is reported.
    if (ec) return fail(fileError("remove", journalPath(), ec));
    MutexLock lock(mu_);
    progress_ = FolderMoveProgress{};
    progress_.Message = "Spostamento annullato: i documenti restano nella cartella in uso.";
    return ok();
  }
  // Once the settings have left the old folder, originals may already have been removed, and
  // deleting copies could then delete the only file left.
  if (!sameFolderSetting(store_.exportDirectory(), j->From)) {
    return fail("La nuova cartella è già in uso: lo spostamento può solo essere completato. Premi «Riprendi spostamento».");
  }
  // Only the copies equal to their originals go: the new folder's own files stay.
  fs::path from = pathFrom(j->From), to = pathFrom(j->To);
  removeMoveTemporaries(files_, to);
  for (const std::string& name : documentNames(store_.jobList())) {
    if (!plainName(name)) continue;
    auto copy = readBoundedLocal(files_, to / pathFrom(name), kDocumentReadLimit);
    if (!copy) continue;
    auto original = readBoundedLocal(files_, from / pathFrom(name), kDocumentReadLimit);
    // A copy is removed only while its original can be read and is equal to it. If the original is
    // gone or unreadable the file in the new folder stays, as it may be the only one.
    if (!original || *original != *copy) continue;
    if (auto s = files_.removeFile(to / pathFrom(name)); !s) {
      return fail(Error::wrap("Annullamento non completato: una copia non è stata rimossa (", s.error(), ")"));
    }
  }
  // The journal goes last: if a removal above fails, it is still there and the move can be
  // cancelled again or resumed.
  fs::remove(journalPath(), ec);
  if (ec) return fail(fileError("remove", journalPath(), ec));
  MutexLock lock(mu_);
  progress_ = FolderMoveProgress{};
  progress_.Message = "Spostamento annullato: i documenti restano nella cartella attuale.";
  return ok();
}

Result<FolderMove::Copied> FolderMove::copyDocument(const fs::path& from, const fs::path& to, const std::string& name) {
  if (!plainName(name)) return Copied::missing;
  fs::path src = from / pathFrom(name), dst = to / pathFrom(name);
  auto original = readBoundedLocal(files_, src, kDocumentReadLimit);
  if (!original) {
    // Only "not found" means the original is gone. Any other read error stops the move, so that a
    // document that is merely unreadable for now is not passed over as missing.
    if (!original.error().is(errFileNotFound)) return fail(original.error());
    // Gone from the old folder: moved by an earlier run if its copy is there.
    auto copy = readBoundedLocal(files_, dst, kDocumentReadLimit);
    if (copy) return Copied::present;
    if (copy.error().is(errFileNotFound)) return Copied::missing;
    return fail(copy.error());
  }
  auto existing = readBoundedLocal(files_, dst, kDocumentReadLimit);
  if (existing) {
    // An equal file at the destination is what an earlier run leaves, so a resumed move passes
    // over it. A different one is never overwritten: the move stops with the document's name.
    if (*existing == *original) return Copied::present;
    return fail(Error(cat("documento diverso già presente: ", name)));
  }
  if (!existing.error().is(errFileNotFound)) return fail(existing.error());

  // The temporary is made in the destination folder, so giving it its final name needs no copy
  // across file systems, and an interrupted write leaves only a name removeMoveTemporaries
  // recognises.
  fs::path temp = to / pathFrom(cat(kTempPrefix, randomToken(8), ".tmp"));
  auto f = files_.createNew(temp, kCopyMode);
  if (!f) return fail(f.error());
  if (auto s = platform::writeFlushClose(**f, *original); !s) {
    (void)files_.removeFile(temp);
    return fail(s.error());
  }
  if (crashed(cat("rename ", name))) return Copied::crash;
  if (auto s = files_.moveNoReplace(temp, dst); !s) {
    (void)files_.removeFile(temp);
    return fail(s.error());
  }
  // The document is read again under its final name and compared with the bytes taken from the
  // original; a copy that differs or cannot be read is taken away, so a later run starts it
  // afresh.
  auto back = readBoundedLocal(files_, dst, kDocumentReadLimit);
  if (!back || *back != *original) {
    (void)files_.removeFile(dst);
    if (!back) return fail(back.error());
    return fail(Error(cat("la copia di ", name, " non corrisponde all'originale")));
  }
  return Copied::copied;
}

Status FolderMove::copyPhase(const Journal& j) {
  fs::path from = pathFrom(j.From), to = pathFrom(j.To);
  std::vector<Job> jobs = store_.jobList();
  std::vector<std::string> names = documentNames(jobs);
  set([&](FolderMoveProgress& p) {
    p.Phase = "copy";
    p.Done = 0;
    p.Total = static_cast<int>(names.size());
    p.Practices = static_cast<int>(jobs.size());
    p.Message = "Copia e verifica dei documenti nella nuova cartella…";
  });
  removeMoveTemporaries(files_, to);
  // Names the first pass has dealt with, so the pass under the store's lock handles only those
  // added since. A document missing from both folders is entered too: it does not stop the move.
  std::set<std::string> handled;
  constexpr std::string_view kCopyFailed =
      "Spostamento fermato: un documento non è stato copiato nella nuova cartella. I documenti restano leggibili "
      "nella cartella attuale: controlla la nuova cartella e premi «Riprendi spostamento».";
  for (const std::string& name : names) {
    if (stop_) return fail("Spostamento sospeso: riprende al prossimo avvio");
    if (crashed(cat("copy ", name))) return ok();
    auto r = copyDocument(from, to, name);
    if (!r) return failWith(r.error(), kCopyFailed);
    if (*r == Copied::crash) return ok();
    handled.insert(name);
    set([](FolderMoveProgress& p) { ++p.Done; });
  }
  if (crashed("switch")) return ok();
  // The switch: with the store held no practice is filed, so the documents filed since the
  // list was read are copied now, and the settings name the new folder only once every
  // document is there.
  // The progress is written only once the store is given back: its lock never nests.
  struct Stop {
    Error error;
    std::string main;
  };
  std::optional<Stop> stopped;
  int added = 0;
  bool crash = false;
  {
    // The transaction lives only in this block. Failures are noted in stopped and reported after
    // it closes, since failWith takes mu_.
    ArchiveStore::Transaction held(store_);
    // The settings are checked again under the store's lock, because they may have changed during
    // the long copy that ran without it.
    if (held.settings().SharedArchive) {
      stopped = Stop{Error("archivio unico attivo"), "Archivio unico attivo: cambio cartella bloccato"};
    } else if (!sameFolderSetting(held.settings().ExportDir, j.From)) {
      stopped = Stop{Error(cat("cartella attuale: ", held.settings().ExportDir)),
                     "La cartella documenti è cambiata durante lo spostamento: spostamento fermato."};
    }
    for (const std::string& name : documentNames(held.list())) {
      if (stopped || crash) break;
      if (handled.contains(name)) continue;
      auto r = copyDocument(from, to, name);
      if (!r) {
        stopped = Stop{r.error(), std::string(kCopyFailed)};
      } else if (*r == Copied::crash) {
        crash = true;
      } else {
        handled.insert(name);
        ++added;
      }
    }
    if (!stopped && !crash) {
      std::string old = held.settings().ExportDir;
      held.settings().ExportDir = j.To;
      if (auto s = held.saveConfig(); !s) {
        // If saving fails the old folder is put back in memory, so the running program and the
        // saved settings keep naming the same place.
        held.settings().ExportDir = std::move(old);
        stopped = Stop{s.error(), cat("La nuova cartella non è stata salvata nelle impostazioni. ", kKeptInCurrent,
                                      " Premi «Riprendi spostamento».")};
      }
    }
  }
  if (crash) return ok();
  if (stopped) return failWith(stopped->error, stopped->main);
  set([&](FolderMoveProgress& p) {
    // Done and Total grow together so the count still ends full: 40 names copied and 2 filed
    // meanwhile give 42 of 42.
    p.Done += added;
    p.Total += added;
  });
  return ok();
}

Status FolderMove::removePhase(const Journal& j) {
  fs::path from = pathFrom(j.From), to = pathFrom(j.To);
  std::vector<Job> jobs = store_.jobList();
  std::vector<std::string> names = documentNames(jobs);
  set([&](FolderMoveProgress& p) {
    p.Phase = "remove";
    p.Done = 0;
    p.Kept = 0;
    p.Total = static_cast<int>(names.size());
    p.Practices = static_cast<int>(jobs.size());
    p.Message = "Documenti copiati e verificati: rimozione degli originali dalla cartella precedente…";
  });
  constexpr std::string_view kRemoveFailed =
      "Documenti copiati e verificati nella nuova cartella, che è già in uso; la rimozione degli originali si è "
      "fermata: premi «Riprendi spostamento» per completarla.";
  int kept = 0;
  std::string keptDetail;
  for (const std::string& name : names) {
    if (stop_) return fail("Spostamento sospeso: riprende al prossimo avvio");
    if (crashed(cat("remove ", name))) return ok();
    if (!plainName(name)) continue;
    fs::path src = from / pathFrom(name), dst = to / pathFrom(name);
    auto original = readBoundedLocal(files_, src, kDocumentReadLimit);
    // A missing original is normal here: an earlier run removed it, or the practice was filed
    // after the switch and its document was never in the old folder. It is simply counted as done.
    if (!original && !original.error().is(errFileNotFound)) return failWith(original.error(), kRemoveFailed);
    if (original) {
      auto copy = readBoundedLocal(files_, dst, kDocumentReadLimit);
      if (!copy && !copy.error().is(errFileNotFound)) return failWith(copy.error(), kRemoveFailed);
      auto a = files_.identity(src);
      if (!a) return failWith(a.error(), kRemoveFailed);
      // With no copy there is no second file to identify, so the original's identity stands in.
      // That makes sameFile true, which changes nothing because !copy already keeps the original.
      auto b = copy ? files_.identity(dst) : Result<platform::FileIdentity>(*a);
      if (!b) return failWith(b.error(), kRemoveFailed);
      // Equal device and inode mean both paths reach one file, for example when one folder is a
      // link to the other. The contents would then match trivially, and removing src would remove
      // the document itself.
      bool sameFile = a->device == b->device && a->inode == b->inode;
      if (!copy || *copy != *original || sameFile) {
        // No sound copy of its own in the new folder: the original stays where it is.
        ++kept;
        // Only the last name kept is shown; the number of them is in kept.
        keptDetail = cat("lasciato nella cartella precedente: ", name);
      } else if (auto s = files_.removeFile(src); !s) {
        return failWith(s.error(), kRemoveFailed);
      }
    }
    set([](FolderMoveProgress& p) { ++p.Done; });
  }
  if (crashed("end")) return ok();
  std::error_code ec;
  // Removed only after the whole list has been gone through. If the run ends earlier, the next one
  // repeats this phase and finds the originals already removed. Originals kept on purpose do not
  // hold the journal back.
  fs::remove(journalPath(), ec);
  if (ec) return failWith(fileError("remove", journalPath(), ec), kRemoveFailed);
  set([&](FolderMoveProgress& p) {
    p.State = "done";
    p.Phase = "";
    p.Kept = kept;
    p.Detail = keptDetail;
    // Singular and plural are chosen by the counts: 1200 practices give "1.200 pratiche sono", and
    // a kept count of 1 gives "1 documento è rimasto".
    p.Message = kept == 0 ? cat("Spostamento completato: i documenti di ", countText(p.Practices),
                                p.Practices == 1 ? " pratica sono" : " pratiche sono", " nella nuova cartella.")
                          : cat("Spostamento completato, ma ", countText(kept), kept == 1 ? " documento è rimasto" : " documenti sono rimasti",
                                " nella cartella precedente perché la copia manca o è diversa: controlla le pratiche "
                                "con «Esegui controllo».");
  });
  return ok();
}

Status FolderMove::runJournal() {
  struct Done {
    FolderMove& m;
    // done is declared before the other locals, so this runs after them on every return path, and
    // clearing running_ is the run's last use of the lock. launch relies on that when it joins.
    ~Done() {
      MutexLock lock(m.mu_);
      m.running_ = false;
      // A run that stops without a reason of its own (the program closing) is resumed
      // at the next start; a test's crash leaves the progress as a killed process would.
      if (m.progress_.State == "running" && !m.crashedFlag_) {
        m.progress_.State = "failed";
        m.progress_.Message = "Spostamento sospeso: riprende al prossimo avvio, oppure premi «Riprendi spostamento».";
      }
    }
  } done{*this};
  auto j = readJournal();
  std::error_code ec;
  if (!j) {
    // No journal means there is nothing to move, which is not a failure. One that exists but
    // cannot be read is reported and left on disk.
    if (!fs::exists(journalPath(), ec)) {
      set([](FolderMoveProgress& p) { p.State = "idle"; });
      return ok();
    }
    return failWith(j.error(), "Il registro dello spostamento dei documenti non è leggibile: contatta l'assistenza.");
  }
  set([&](FolderMoveProgress& p) {
    p.From = j->From;
    p.To = j->To;
  });
  Settings cfg = store_.settings();
  if (sameFolderSetting(cfg.ExportDir, j->From)) {
    // Checked only before the switch: once the settings name the new folder, the removal of the
    // originals goes on even with the shared archive active.
    if (cfg.SharedArchive) return failWith(Error("archivio unico attivo"), "Archivio unico attivo: cambio cartella bloccato");
    // crashedFlag_ is tested as well because a simulated crash returns ok(); without it the
    // originals would be removed although the settings may still name the old folder.
    if (auto s = copyPhase(*j); !s || crashedFlag_) return s;
  } else if (!sameFolderSetting(cfg.ExportDir, j->To)) {
    // The settings name neither folder: the journal is left from a move given up by hand.
    fs::remove(journalPath(), ec);
    set([](FolderMoveProgress& p) { p.State = "idle"; });
    return ok();
  }
  return removePhase(*j);
}

}  // namespace ov

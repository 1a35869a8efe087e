#include "backup/snapshot.h"

#include "archive/shared_archive.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "backup/service.h"
#include "practice/atomic.h"
#include "backup/backup_types.h"
#include "practice/jpeg.h"
#include "practice/naming.h"
#include "common/ordered_work.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace ov {

// ---- Records ------------------------------------------------------------------------

void writeBackupStatus(JsonWriter& w, const localBackupStatus& s) {
  w.beginObject();
  // An empty state is reported as "pending"; the time and the reason are left out when empty.
  w.field("state", s.State.empty() ? "pending" : s.State);
  w.key("checked").number(s.Checked);
  if (!s.SavedAt.empty()) w.field("saved_at", s.SavedAt);
  if (!s.Reason.empty()) w.field("reason", s.Reason);
  w.endObject();
}

// The manifest's file name is a digest of this text, so a change of field order or format gives
// the same archive a new name.
std::string manifestText(const localSnapshot& m) {
  JsonWriter w;
  w.beginObject();
  w.key("schema").number(m.Version);
  w.field("export_directory", m.Directory);
  w.key("jobs").beginArray();
  for (const auto& j : m.Jobs) writeJob(w, j);
  w.endArray();
  w.key("objects").beginObject();
  for (const auto& [name, digest] : m.Objects) w.field(name, digest);
  w.endObject();
  w.endObject();
  return w.take();
}

// A missing or null practice list reads as empty, but a missing or null objects table is an error.
// The schema ends as 1, as 0 when absent or as -1 for any other value; the restore accepts only 1.
Result<localSnapshot> parseLocalSnapshot(std::string_view text) {
  auto v = parseJSON(text);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail("Manifesto non valido: non è un oggetto");
  const auto& o = v->get_object();
  localSnapshot m;
  m.Version = 0;
  if (auto* s = o.if_contains("schema"); s != nullptr) {
    if (s->is_int64()) {
      m.Version = s->get_int64() == 1 ? 1 : -1;
    } else if (s->is_uint64() || s->is_double()) {
      // A double passes only when it equals 1 exactly: 1.0 gives version 1, while 1.5 gives -1.
      m.Version = (s->is_double() && s->get_double() == 1.0) ? 1 : -1;
    } else {
      m.Version = -1;
    }
  }
  if (auto* d = o.if_contains("export_directory"); d != nullptr && !d->is_null()) {
    if (!d->is_string()) return fail("Manifesto non valido: cartella non testuale");
    m.Directory = std::string(d->get_string());
  }
  if (auto* j = o.if_contains("jobs"); j != nullptr && !j->is_null()) {
    if (!j->is_array()) return fail("Manifesto non valido: pratiche non in lista");
    for (const auto& e : j->get_array()) {
      auto job = jobFromJSON(e);
      if (!job) return fail(job.error());
      m.Jobs.push_back(std::move(*job));
    }
  }
  auto* objects = o.if_contains("objects");
  if (objects == nullptr || objects->is_null()) return fail("Manifesto non valido: tabella oggetti assente");
  if (!objects->is_object()) return fail("Manifesto non valido: tabella oggetti non valida");
  for (const auto& kv : objects->get_object()) {
    if (!kv.value().is_string()) return fail("Manifesto non valido: impronta non testuale");
    m.Objects[std::string(kv.key())] = std::string(kv.value().get_string());
  }
  return m;
}

// Equal text gives an equal name, so a run over an unchanged archive finds its manifest already
// there, and the restore can prove a manifest by recomputing its name.
std::string manifestFileName(std::string_view manifest) { return cat("snapshot-", objectDigest(manifest), ".json"); }

// ---- Paths --------------------------------------------------------------------------

namespace {

// Works on the text of the path alone and resolves no links: "a/./b/../c" becomes "a/c".
fs::path cleanPath(const fs::path& p) {
  fs::path c = p.lexically_normal();
  // "a/b/" names the same folder as "a/b".
  if (!c.has_filename() && c.has_relative_path()) c = c.parent_path();
  return c;
}

// `to` seen from `from` is `from` itself or lies inside it.
bool inside(const fs::path& from, const fs::path& to) {
  // From "/data", the path "/data/x" gives "x" and is inside, while "/other" gives "../other" and
  // is not. The result is empty when no relative path exists, as between an absolute and a
  // relative path.
  fs::path rel = to.lexically_relative(from);
  if (rel.empty()) return false;
  if (rel == ".") return true;
  return *rel.begin() != "..";
}

}  // namespace

bool pathsOverlap(const fs::path& a, const fs::path& b) {
  fs::path ca = cleanPath(a), cb = cleanPath(b);
  return inside(ca, cb) || inside(cb, ca);
}

// ---- The backup folder --------------------------------------------------------------

Result<fs::path> BackupService::documentBackupPath(const ArchiveStore::Transaction& held) const {
  if (held.settings().BackupDir.empty()) return store.root / kBackupFolderName;
  fs::path dest = pathFrom(held.settings().BackupDir);
  std::error_code ec;
  bool reachable = fs::is_directory(dest, ec) && !ec;
  if (reachable) {
    fs::directory_iterator probe(dest, ec);
    reachable = !ec;
  }
  if (!reachable) return fail("Destinazione backup separata non raggiungibile");
  // The documents and data folders are compared in absolute form, so that a relative
  // setting cannot hide an overlap.
  fs::path exportDir = fs::absolute(pathFrom(held.settings().ExportDir), ec);
  if (ec) exportDir = pathFrom(held.settings().ExportDir);
  fs::path dataDir = fs::absolute(store.root, ec);
  if (ec) dataDir = store.root;
  if (!dest.is_absolute() || pathsOverlap(dest, exportDir) || pathsOverlap(dest, dataDir)) {
    return fail("Destinazione backup sovrapposta ai dati originali");
  }
  const std::string& id = held.settings().ID;
  if (id.empty() || id == "." || id == ".." || id.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) {
    return fail("Identificativo postazione non valido");
  }
  return dest / pathFrom(cat(kBackupDestinationPrefix, id));
}

// ---- One run ------------------------------------------------------------------------

namespace {

Mutex copyHookMu;
std::function<void()> copyHook GUARDED_BY(copyHookMu);

void runCopyHook() {
  std::function<void()> h;
  {
    MutexLock l(copyHookMu);
    h = copyHook;
  }
  // Called on a copy, outside `copyHookMu`, so that a hook may itself call `setBackupCopyHook`
  // without a deadlock.
  if (h) h();
}

// The archive transaction with read intent that a run opens at its start (which
// refreshes a shared list) and holds while it publishes, with the store held.
Result<ArchiveRelease> openArchiveRead(ArchiveStore::Transaction& held) { return held.openArchive(false); }

bool isAtomicTemp(const std::string& name) { return name.starts_with(".orvanta-") && name.ends_with(".tmp"); }

// Removes what a run killed in the middle of an atomic write leaves in the backup folder.
// Only runs write there, one at a time (backupMu, and one process per data folder).
void removeInterruptedWrites(platform::FileSystem& files, const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = pathText(it->path().filename());
    std::error_code sec;
    if (isAtomicTemp(name) && it->symlink_status(sec).type() == fs::file_type::regular) {
      (void)files.removeFile(it->path());
    }
  }
}

// What the copying needs to know of one document, found on a helper thread: the document
// read and proved sound (or the error that ends the run as "jpeg"), its digest, and how the
// object of that digest stands. A document whose object holds its very bytes was proved
// sound when the object was stored, and is not decoded again.
//
// A new content is also stored there, when the store cannot pass its limit however the
// documents before this one turn out (`mayStore`): the writes, each flushed to the disk,
// then overlap. Otherwise the run stores it itself, in order.
struct Examined {
  // An object is `altered` when it is not a regular file or when its size or bytes differ from the
  // document's.
  enum class Object { missing, same, altered };
  Result<std::string> bytes = fail("");
  std::string digest;
  Object object = Object::missing;
  std::optional<Error> objectError;  // the object could not be looked at, read or written
  bool stored = false;               // the object was missing and has been written here
};

Examined examine(platform::FileSystem& files, const fs::path& folder, const std::string& name,
                 const fs::path& objects, bool mayStore) {
  Examined x;
  auto document = readDocument(files, folder, name);
  if (!document) {
    x.bytes = fail(document.error());
    return x;
  }
  x.digest = objectDigest(document->bytes);
  fs::path object = objects / pathFrom(x.digest + ".jpg");
  auto facts = lookAt(object);
  if (!facts && facts.error().is(errFileNotFound)) {
    x.object = Examined::Object::missing;
  } else if (!facts) {
    x.objectError = facts.error();
  } else if (facts->type != fs::file_type::regular || facts->size != document->bytes.size()) {
    x.object = Examined::Object::altered;
  } else if (auto stored = readBoundedLocal(files, object, facts->size); !stored) {
    x.objectError = stored.error();
  } else {
    x.object = *stored == document->bytes ? Examined::Object::same : Examined::Object::altered;
  }
  if (x.object != Examined::Object::same || x.objectError) {
    if (auto s = decodeDocument(*document); !s) {
      x.bytes = fail(s.error());
      return x;
    }
  }
  if (auto s = documentUnchanged(folder, name, *document); !s) {
    x.bytes = fail(s.error());
    return x;
  }
  if (mayStore && x.object == Examined::Object::missing && !x.objectError) {
    if (auto s = atomicWrite(files, object, document->bytes); !s) {
      x.objectError = s.error();
    } else {
      x.stored = true;
    }
  }
  x.bytes = std::move(document->bytes);
  return x;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

void setBackupCopyHook(std::function<void()> hook) {
  MutexLock l(copyHookMu);
  copyHook = std::move(hook);
}

BackupOutcome BackupService::snapshotBackup() {
  BackupOutcome out;
  int count = 0;
  auto incomplete = [&](std::string reason, Error err) {
    BackupOutcome o;
    o.status.State = "incomplete";
    o.status.Checked = count;
    o.status.Reason = std::move(reason);
    o.error = std::move(err);
    return o;
  };

  MutexLock run(backupMu);

  // Preparation.
  Result<fs::path> backupPath = fail("");
  std::vector<Job> list;
  std::string exportSetting;
  fs::path dataDir;
  bool recovery = false;
  {
    ArchiveStore::Transaction held(store);
    auto hold = openArchiveRead(held);
    if (!hold) return incomplete("archivio", hold.error());
    backupPath = documentBackupPath(held);
    exportSetting = held.settings().ExportDir;
    dataDir = store.root;
    recovery = held.recovery();
  }
  {
    // The list is copied from the published view, without holding the store: a practice
    // filed meanwhile is found by the check before publishing, and the run tried again.
    const JobsSnapshot view = store.jobsSnapshot();
    list.reserve(view.size());
    for (size_t i = 0; i < view.size(); ++i) list.push_back(view[i]);
    runPractices = static_cast<int>(list.size());
  }
  if (recovery || exportSetting.empty() || dataDir.empty()) return incomplete("archivio", Error("Archivio non disponibile"));
  std::error_code ec;
  fs::path absData = fs::absolute(dataDir, ec);
  if (ec) return incomplete("archivio", fileError("absolute", dataDir, ec));
  fs::path E = fs::absolute(pathFrom(exportSetting), ec);
  if (ec) return incomplete("archivio", fileError("absolute", pathFrom(exportSetting), ec));
  if (!backupPath) return incomplete("archivio", backupPath.error());
  const fs::path B = *backupPath;
  if (inside(cleanPath(E), cleanPath(fs::absolute(B, ec)))) {
    return incomplete("archivio", Error("Il backup non può essere dentro la cartella esportazioni"));
  }

  std::vector<std::string> names;
  {
    fs::directory_iterator it(E, ec);
    if (ec) return incomplete("cartella-documenti", fileError("open", E, ec));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      names.push_back(pathText(it->path().filename()));
    }
    if (ec) return incomplete("cartella-documenti", fileError("read", E, ec));
    std::sort(names.begin(), names.end());
  }

  const fs::path objects = B / "objects";
  if (auto s = files.makeOwnerDirs(objects); !s) return incomplete("cartella-backup", s.error());
  removeInterruptedWrites(files, B);
  removeInterruptedWrites(files, objects);
  std::uint64_t total = 0;
  {
    fs::directory_iterator it(objects, ec);
    if (ec) return incomplete("cartella-backup", fileError("open", objects, ec));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      auto facts = lookAt(it->path());
      if (!facts) return incomplete("cartella-backup", facts.error());
      if (facts->type != fs::file_type::regular) return incomplete("cartella-backup", Error("Oggetto backup non regolare"));
      total += facts->size;
    }
    if (ec) return incomplete("cartella-backup", fileError("read", objects, ec));
  }

  // Copying. The documents are read, hashed and (when their content is not stored yet)
  // decoded on helper threads; what they found is taken here in name order, as one
  // thread would have gone through them.
  localSnapshot manifest;
  manifest.Directory = pathText(E);
  manifest.Jobs = list;
  std::vector<const std::string*> documents;
  for (const auto& name : names) {
    if (validExportName(name, kPhotoKind) || validExportName(name, kSignatureKind)) documents.push_back(&name);
  }
  std::set<std::string> seen;
  std::set<std::string> storedThisRun;  // digests of the objects this run has written
  std::optional<BackupOutcome> failed;
  size_t threads = workThreads(16);
  // Every document up to the i-th, all of them new and of the largest size, still fit.
  const std::uint64_t startTotal = total;
  auto mayStore = [&](size_t i) {
    return startTotal + (static_cast<std::uint64_t>(i) + 1) * kPhotoMaxBytes <= kObjectStoreMaxBytes;
  };
  static_assert(kPhotoMaxBytes >= kSignatureMaxBytes);
  progressTotal = static_cast<int>(documents.size());
  inOrder<Examined>(
      documents.size(), threads, 8 * threads,
      [&](size_t i) { return examine(files, E, *documents[i], objects, mayStore(i)); },
      [&](size_t i, Examined& x) {
        const std::string& name = *documents[i];
        if (!seen.insert(upper(name)).second) {
          failed = incomplete("oggetto-backup", Error("Nomi documenti ambigui"));
          return false;
        }
        if (!x.bytes) {
          failed = incomplete("jpeg", x.bytes.error());
          return false;
        }
        if (x.objectError) {
          failed = incomplete("oggetto-backup", *x.objectError);
          return false;
        }
        const std::string& bytes = *x.bytes;
        fs::path object = objects / pathFrom(x.digest + ".jpg");
        if (x.object == Examined::Object::altered) {
          failed = incomplete("oggetto-backup", Error("Oggetto backup alterato"));
          return false;
        }
        if (x.stored) {
          // Written by its helper; counted once, as the first document with this content.
          if (storedThisRun.insert(x.digest).second) total += bytes.size();
        } else if (x.object == Examined::Object::missing) {
          // An earlier document of this run, with the same bytes, may have stored it since.
          auto facts = lookAt(object);
          if (!facts && facts.error().is(errFileNotFound)) {
            total += bytes.size();
            if (total > kObjectStoreMaxBytes) {
              failed = incomplete("oggetto-backup", Error("Spazio backup locale esaurito (1 GiB)"));
              return false;
            }
            if (auto s = atomicWrite(files, object, bytes); !s) {
              failed = incomplete("oggetto-backup", s.error());
              return false;
            }
            storedThisRun.insert(x.digest);
          } else if (!facts) {
            failed = incomplete("oggetto-backup", facts.error());
            return false;
          } else {
            auto stored = facts->type == fs::file_type::regular && facts->size == bytes.size()
                              ? readBoundedLocal(files, object, bytes.size())
                              : Result<std::string>(fail("Oggetto backup alterato"));
            if (!stored || *stored != bytes) {
              failed = incomplete("oggetto-backup", stored ? Error("Oggetto backup alterato") : stored.error());
              return false;
            }
          }
        }
        manifest.Objects[name] = x.digest;
        ++count;
        ++progressDone;
        return true;
      });
  if (failed) return std::move(*failed);

  // Checking.
  for (const auto& job : list) {
    const std::pair<const std::string*, std::int64_t> docs[] = {{&job.PhotoFilename, job.PhotoBytes},
                                                                {&job.SignatureFilename, job.SignatureBytes}};
    for (const auto& [name, recorded] : docs) {
      auto found = manifest.Objects.find(*name);
      if (found == manifest.Objects.end()) {
        return incomplete("riferimenti-archivio", Error("Documento registrato mancante: backup precedente conservato"));
      }
      auto facts = lookAt(objects / pathFrom(found->second + ".jpg"));
      if (!facts || facts->type != fs::file_type::regular ||
          (recorded > 0 && facts->size != static_cast<std::uintmax_t>(recorded))) {
        return incomplete("riferimenti-archivio",
                          Error("Documento registrato modificato: backup precedente conservato"));
      }
    }
  }
  std::string text = manifestText(manifest);
  if (text.size() > kManifestMaxBytes) return incomplete("riferimenti-archivio", Error("Manifesto backup troppo grande"));

  runCopyHook();

  // Publishing.
  ArchiveStore::Transaction held(store);
  auto hold = openArchiveRead(held);
  if (!hold) return incomplete("archivio-modificato", hold.error());
  auto nowPath = documentBackupPath(held);
  fs::path nowExport = fs::absolute(pathFrom(held.settings().ExportDir), ec);
  if (!nowPath || *nowPath != B || held.list() != list || ec || nowExport != E || held.recovery()) {
    return incomplete("archivio-modificato", Error("Archivio cambiato durante il backup: prossimo tentativo"));
  }
  std::string manifestName = manifestFileName(text);
  fs::path M = B / manifestName;
  auto facts = lookAt(M);
  if (!facts && facts.error().is(errFileNotFound)) {
    if (auto s = atomicWrite(files, M, text); !s) return incomplete("manifesto", s.error());
  } else if (!facts) {
    return incomplete("manifesto", facts.error());
  } else {
    if (facts->type != fs::file_type::regular || facts->size != text.size()) {
      return incomplete("manifesto", Error("Manifesto alterato"));
    }
    auto stored = readBoundedLocal(files, M, text.size());
    if (!stored) return incomplete("manifesto", stored.error());
    if (*stored != text) return incomplete("manifesto", Error("Manifesto alterato"));
  }
  if (auto s = atomicWrite(files, B / kLatestFile, manifestName); !s) return incomplete("manifesto", s.error());

  out.status.State = "verified";
  out.status.Checked = count;
  out.status.SavedAt = rfc3339UTC(store.clock.now());
  return out;
}

localBackupStatus BackupService::backupDiagnostic() {
  MutexLock l(backupStatusMu);
  return backupStatus;
}

}  // namespace ov

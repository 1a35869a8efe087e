// The archive store: loading the settings and the archive, saving them, and the archive
// transaction of the shared archive.
#include "archive/store.h"

#include <boost/json.hpp>

#include <system_error>

#include "common/json.h"
#include "common/text.h"
#include "platform/platform.h"
#include "practice/atomic.h"
#include "practice/documents_folder.h"

namespace fs = std::filesystem;

namespace ov {

namespace {

constexpr std::string_view kReconnect = "riconnetti la rete e riprova";
constexpr std::string_view kRetry = "riprova";
constexpr std::string_view kUnreadable = "archivio non leggibile; verifica la connessione o il ripristino";
constexpr std::string_view kNotJoined = "attiva l\u2019archivio unico su questa postazione prima di salvare";

constexpr auto kWriteLockWait = std::chrono::seconds(5);
constexpr auto kReadLockWait = std::chrono::seconds(1);

}  // namespace

ArchiveStore::ArchiveStore(fs::path root, const Clock& clock, WakeSignal& backupWake, platform::FileSystem& files)
    : root(std::move(root)),
      configFile(this->root / "config.json"),
      jobsFile(this->root / "archive.json"),
      clock(clock),
      files(files),
      backupWake_(backupWake) {}

std::optional<ArchiveStore::Transaction> ArchiveStore::tryBegin() NO_THREAD_SAFETY_ANALYSIS {
  // The lock taken here is the Transaction's, released when it is destroyed.
  if (!mu_.try_lock()) return std::nullopt;
  return std::optional<Transaction>(std::in_place, *this, Adopt{});
}

std::string ArchiveStore::exportDirectory() {
  MutexLock l(mu_);
  return cfg_.ExportDir;
}

const Settings ArchiveStore::settings() {
  MutexLock l(mu_);
  return cfg_;
}

const std::vector<Job> ArchiveStore::jobList() {
  MutexLock l(mu_);
  return jobs_;
}

bool ArchiveStore::inRecovery() {
  MutexLock l(mu_);
  return archiveRecovery_;
}

ArchiveStore::State ArchiveStore::state() {
  MutexLock l(mu_);
  return State{cfg_.ExportDir, archiveRecovery_, jobs_.size()};
}

Status ArchiveStore::open() {
  if (auto s = platform::makeOwnerDirs(root); !s) return fail(s.error());

  bool fresh = false;
  auto bytes = readWholeFile(configFile);
  if (!bytes) {
    if (!bytes.error().is(errFileNotFound)) return fail(bytes.error());
    fresh = true;
  } else {
    auto s = parseSettings(*bytes);
    if (!s) return fail(s.error());
    cfg_ = std::move(*s);
  }
  if (cfg_.AdminKey.empty() || cfg_.CaptureKey.empty()) {
    if (!fresh) return fail("Configurazione esistente incompleta: chiavi conservate, ripristino necessario");
    cfg_.AdminKey = randomToken(32);
    cfg_.CaptureKey = randomToken(32);
    cfg_.ID = randomToken(8);
  }
  if (cfg_.ExportDir.empty()) cfg_.ExportDir = pathText(defaultExport());
  if (fresh) {
    if (auto s = saveConfigLocked(); !s) return fail(s.error());
  }
  auto before = files.identity(jobsFile);
  auto archive = loadArchiveWithBackup(jobsFile);
  if (!archive) return fail(archive.error());
  jobs_ = std::move(archive->jobs);
  archiveRecovery_ = archive->fromPrevious;
  rebuildIndexLocked();
  // The file just read becomes the cache's, with the texts of its records, so that the
  // first save after a start costs what the others do. Only while it is provably the file
  // read: the same identity before and after the texts are compared with its bytes.
  if (!archive->fromPrevious && before && before->regular) {
    if (auto bytes = readWholeFile(jobsFile); bytes) {
      if (auto after = files.identity(jobsFile); after && *after == *before) seedCacheLocked(jobsFile, *after, *bytes);
    }
  }
  publishLocked();
  sharedHint_.store(cfg_.SharedArchive, std::memory_order_relaxed);
  return ok();
}

Status ArchiveStore::saveConfigLocked() {
  boost::json::object obj;
  auto current = readWholeFile(configFile);
  if (current) {
    auto v = parseJSON(*current);
    if (!v) return fail(v.error());
    if (!v->is_object()) return fail("JSON non valido: le impostazioni non sono un oggetto");
    obj = std::move(v->get_object());
    if (auto s = backupConfiguration(configFile, *current); !s) return s;
  } else if (!current.error().is(errFileNotFound)) {
    return fail(current.error());
  }
  // Keys of our own replace those on disk; a field left out because it is empty or false
  // also removes its key, so that a cleared value stays cleared after a restart.
  auto own = settingsObject(cfg_);
  for (const char* k : {"shared_archive", "backup_dir"}) {
    if (!own.contains(k)) obj.erase(k);
  }
  for (auto& kv : own) obj[kv.key()] = kv.value();
  return atomicWrite(configFile, configText(obj));
}

fs::path ArchiveStore::sharedPathLocked() const {
  return pathFrom(cfg_.ExportDir) / kSharedArchiveFolder / "archive.json";
}

Result<ArchiveRelease> ArchiveStore::sharedTransactionLocked(bool write) {
  const std::string& dir = cfg_.ExportDir;
  if (dir.empty() || (!cfg_.SharedArchive && !write)) return ArchiveRelease();
  if (!cfg_.SharedArchive) {
    if (auto s = ensureCaptureExport(dir); !s) return fail(archiveUnavailable(s.error().message()));
  }
  fs::path docs = pathFrom(dir);
  std::error_code ec;
  if (!fs::is_directory(fs::status(docs, ec)) || ec) return fail(archiveUnavailable(kReconnect));

  auto lock = waitArchiveLock(docs / kArchiveLockName, write ? kWriteLockWait : kReadLockWait);
  if (!lock) {
    // A disk that is full, failing or read-only says so, rather than "try again".
    std::string_view fault = storageFaultText(lock.error());
    return fail(archiveUnavailable(fault.empty() ? kRetry : fault));
  }
  ArchiveRelease release(std::move(*lock));

  fs::path folder = docs / kSharedArchiveFolder;
  if (cfg_.SharedArchive) {
    auto st = fs::symlink_status(folder, ec);
    if (ec || !fs::is_directory(st) || fs::is_symlink(st)) return fail(archiveUnavailable(kReconnect));
    fs::path path = sharedPathLocked();
    // Under the lock nobody else writes: a file with the identity this store last saw is
    // that very file, and every other PC's write gives another one.
    auto before = files.identity(path);
    if (before && cache_.describes(path, *before)) {
      // The list is the file's when no record was changed since the cache took them.
      syncIndexLocked();
      bool known = matchesCache_ == jobs_.size() && jobs_.size() == cache_.records().size();
      if (known || cache_.sameList(jobs_)) {
        matchesCache_ = jobs_.size();
        return release;
      }
      if (auto list = cache_.jobs()) {
        jobs_ = std::move(*list);
        rebuildIndexLocked();
        matchesCache_ = jobs_.size();
        return release;
      }
      cache_.forget();  // read below, as any other file
    }
    auto list = readSharedJobs(files, path);
    if (!list) {
      cache_.forget();
      return fail(archiveUnavailable(kUnreadable));
    }
    jobs_ = std::move(*list);
    rebuildIndexLocked();
    auto after = files.identity(path);
    if (before && after && *before == *after) {
      cache_.remember(path, *after, cache_.recordsFor(jobs_), false);
      matchesCache_ = jobs_.size();
    } else {
      cache_.forget();
    }
    return release;
  }
  // Not joined: another PC that made this folder a shared archive owns its practices.
  (void)fs::symlink_status(folder, ec);
  if (!ec) return fail(archiveUnavailable(kNotJoined));
  if (ec != std::errc::no_such_file_or_directory) return fail(fileError("stat", folder, ec));
  return release;
}

Status ArchiveStore::refreshShared() {
  if (!sharedHint_.load(std::memory_order_relaxed)) return ok();
  MutexLock l(mu_);
  if (!cfg_.SharedArchive) return ok();
  auto tx = sharedTransactionLocked(false);
  if (listStale_ || publishedStale_) publishLocked();
  if (!tx) return fail(tx.error());
  tx->release();
  return ok();
}

bool ArchiveStore::sharedEnabled() {
  MutexLock l(mu_);
  return cfg_.SharedArchive;
}

std::pair<bool, std::string> ArchiveStore::sharedSettings() {
  MutexLock l(mu_);
  return {cfg_.SharedArchive, cfg_.BackupDir};
}

Status ArchiveStore::saveJobsLocked() {
  if (archiveRecovery_) return fail("Archivio in recupero: ripristino da verificare prima di salvare");
  if (!cfg_.SharedArchive) return saveArchiveFile(jobsFile, false);
  return saveArchiveFile(sharedPathLocked(), true);
}

Status ArchiveStore::saveArchiveFile(const fs::path& path, bool shared) {
  syncIndexLocked();
  fs::path previous = pathFrom(pathText(path) + ".previous");
  auto current = files.identity(path);
  bool known = current && cache_.describes(path, *current);
  // The records of the file on disk, when this store wrote it (the cache keeps them alive
  // until its next remember).
  std::optional<std::vector<const ArchiveFileCache::Record*>> former;
  if (known && cache_.written()) former = cache_.records();
  // Whatever happens next, the file may no longer be the one described.
  cache_.forget();

  std::optional<std::string> read;  // the current bytes, when they had to be read
  if (!known) {
    // The shared file must be present and sound just before it is replaced.
    if (shared) {
      if (auto list = readSharedJobs(files, path); !list) return fail(list.error());
    }
    auto bytes = readWholeFile(files, path);
    if (bytes) {
      if (!parseArchive(*bytes)) return fail("Archivio danneggiato: salvataggio bloccato");
      read = std::move(*bytes);
    } else if (!bytes.error().is(errFileNotFound)) {
      return fail(bytes.error());
    }
  }

  // Only the records changed since the cache's list was written are compared.
  auto records = cache_.recordsFor(jobs_, matchesCache_);
  const std::string& text = cache_.fileText(records.order);
  if (shared && text.size() > kSharedArchiveLimit) return fail("Archivio condiviso oltre il limite di sicurezza");

  if (known) {
    // The previous copy becomes the current file itself; where the file system refuses
    // a second name, a copy of the bytes it holds.
    if (auto s = linkReplace(files, path, previous); !s) {
      if (!s.error().is(errNoHardLink)) return s;
      std::string bytes;
      if (former) {
        std::vector<const std::string*> texts;
        for (const auto* r : *former) texts.push_back(&r->text);
        bytes = joinArchiveRecords(texts);
      } else {
        auto r = readWholeFile(files, path);
        if (!r) return fail(r.error());
        bytes = std::move(*r);
      }
      if (auto c = atomicWrite(files, previous, bytes); !c) return c;
    }
  } else if (read) {
    if (auto s = atomicWrite(files, previous, *read); !s) return s;
  }
  if (auto s = atomicWrite(files, path, text); !s) return s;
  if (auto written = files.identity(path); written) {
    cache_.remember(path, *written, std::move(records), true);
    matchesCache_ = jobs_.size();
  }
  return ok();
}

}  // namespace ov

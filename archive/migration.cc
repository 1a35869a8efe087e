/*
 * Joins this store to the shared archive, holding mu_ and then the folder's lock file. On a first
 * join the local list is checked, united with the list on the share, checked again and written
 * before the setting is saved. Only then do jobs_, its index and the published snapshot change, so
 * an earlier failure leaves the list in memory as it was.
 */
#include "archive/migration.h"

#include <system_error>

#include "archive/store.h"
#include "archive/shared_archive.h"
#include "practice/document_check.h"

namespace fs = std::filesystem;

namespace ov {

Status validateMigrationFiles(const fs::path& folder, const std::vector<Job>& jobs, platform::FileSystem& files) {
  for (const Job& j : jobs) {
    const std::pair<const std::string*, std::int64_t> docs[] = {{&j.PhotoFilename, j.PhotoBytes},
                                                                 {&j.SignatureFilename, j.SignatureBytes}};
    for (const auto& [name, recorded] : docs) {
      auto bytes = snapshotJPEG(files, folder, *name);
      if (!bytes) return fail(Error::wrap("Documento storico mancante o non valido: ", bytes.error()));
      // The sign is tested before the cast, since a negative count would become a huge unsigned
      // one. A recorded 0 skips the comparison; 2048 against a file of 2047 bytes stops here.
      if (recorded > 0 && static_cast<std::uint64_t>(recorded) != bytes->size()) {
        return fail("Dimensione documento storico diversa dall'archivio: migrazione bloccata");
      }
    }
  }
  return ok();
}

Result<int> ArchiveStore::enableSharedArchive() {
  MutexLock l(mu_);
  if (archiveRecovery_) return fail("Archivio locale in recupero: migrazione bloccata");
  if (cfg_.SharedArchive) {
    auto tx = sharedTransactionLocked(false);
    // Stands before the error test so that readers get a fresh snapshot even when the transaction
    // fails.
    if (listStale_ || publishedStale_) publishLocked();
    if (!tx) return fail(tx.error());
    tx->release();
    return static_cast<int>(jobs_.size());
  }
  const std::string& dir = cfg_.ExportDir;
  if (dir.empty()) return fail("Cartella non configurata");
  fs::path docs = pathFrom(dir);
  std::error_code ec;
  if (dir.find('\0') != std::string::npos || !fs::is_directory(fs::status(docs, ec)) || ec) {
    return fail("Cartella di destinazione non raggiungibile");
  }

  // One attempt only: another PC joining, or a save holding the lock, makes us stop.
  auto lock = platform::lockFile(docs / kArchiveLockName);
  if (!lock) return fail("Migrazione occupata: riprova");
  ArchiveRelease held(std::move(*lock));

  // Both checks run before the folder is made, because a folder without archive.json stops later
  // attempts with a request for recovery.
  if (auto s = validateMigrationFiles(docs, jobs_, files); !s) return fail(s.error());
  if (auto own = mergeSharedJobs({}, jobs_); !own) return fail(own.error());

  fs::path folder = docs / kSharedArchiveFolder;
  bool existed = false;
  if (!fs::create_directory(folder, ec)) {
    if (ec && ec != std::errc::file_exists) return fail(fileError("mkdir", folder, ec));
    existed = true;
    ec.clear();
  } else {
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    ec.clear();
  }
  auto st = fs::symlink_status(folder, ec);
  if (ec || fs::is_symlink(st) || !fs::is_directory(st)) return fail("Cartella metadati non valida");

  fs::path file = folder / "archive.json";
  std::vector<Job> shared;
  if (auto read = readSharedJobs(files, file); read) {
    shared = std::move(*read);
  } else if (read.error().is(errFileNotFound)) {
    // A folder that was already there may have held other PCs' practices; starting again from this
    // list alone would drop them.
    if (existed) return fail("Archivio condiviso mancante: recupero richiesto");
  } else {
    return fail(read.error());
  }

  // Shared records come first and keep their places: A, B with local B, C gives A, B, C when the
  // two B are equal.
  auto merged = mergeSharedJobs(shared, jobs_);
  if (!merged) return fail(merged.error());
  if (auto s = validateMigrationFiles(docs, *merged, files); !s) return fail(s.error());
  if (auto s = writeSharedArchive(files, file, *merged); !s) return fail(s.error());

  // Set before the save because the settings are written from cfg_. If that fails, archive.json
  // stays on the share, and a retry meets its own equal records and keeps each once.
  cfg_.SharedArchive = true;
  if (auto s = saveConfigLocked(); !s) {
    cfg_.SharedArchive = false;
    return fail(s.error());
  }
  sharedHint_.store(true, std::memory_order_relaxed);
  jobs_ = std::move(*merged);
  rebuildIndexLocked();
  publishLocked();
  held.release();
  backupWake_.notify();
  return static_cast<int>(jobs_.size());
}

}  // namespace ov

#include "backup/restore.h"

#include <ctime>
#include <system_error>

#include "backup/service.h"
#include "common/ordered_work.h"
#include "practice/atomic.h"
#include "backup/snapshot.h"
#include "practice/jpeg.h"
#include "practice/naming.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace ov {

namespace {

// The 9 characters of "snapshot-", 64 digest digits and the 5 of ".json" make 78.
constexpr std::size_t kManifestNameLength = 78;

// The digest becomes a file name, so only 64 hex digits pass, which leaves no room for a
// separator.
bool isDigestText(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Removes the restore folder unless the restore succeeded.
struct RemoveUnlessKept {
  fs::path folder;
  bool keep = false;
  ~RemoveUnlessKept() {
    if (keep) return;
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

// Writes a new document, not yet flushed: every document is flushed once all are written
// (flushDocument), before archive.json.
Status writeNewFile(platform::FileSystem& files, const fs::path& p, std::string_view bytes) {
  auto f = files.createNew(p, 0600);
  if (!f) return fail(f.error());
  Status written = (*f)->write(bytes);
  Status closed = (*f)->close();
  return written ? closed : written;
}

// Flushes a document written by writeNewFile to the disk. Once every document is written,
// the first of these flushes carries most of the data of all of them, and the rest find
// little left to write.
Status flushDocument(const fs::path& p) {
  auto f = platform::File::openAppend(p, 0600);
  if (!f) return fail(f.error());
  Status synced = f->sync();
  Status closed = f->close();
  return synced ? closed : synced;
}

}  // namespace

Status restoreLocalSnapshot(platform::FileSystem& files, const fs::path& backup, const fs::path& target) {
  auto pointer = readBoundedLocal(files, backup / kLatestFile, 4096);
  if (!pointer) return fail(pointer.error());
  const std::string& name = *pointer;
  if (name.size() != kManifestNameLength || name.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos ||
      !name.starts_with("snapshot-") || !name.ends_with(".json")) {
    return fail("Manifesto non valido");
  }
  auto text = readBoundedLocal(files, backup / name, kManifestMaxBytes);
  if (!text || manifestFileName(*text) != name) return fail("Manifesto alterato");
  auto manifest = parseLocalSnapshot(*text);
  if (!manifest || manifest->Version != 1) return fail("Backup non valido");

  std::error_code ec;
  if (!fs::create_directory(target, ec)) {
    if (ec) return fail(fileError("mkdir", target, ec));
    return fail(fileError("mkdir", target, std::make_error_code(std::errc::file_exists)));
  }
  RemoveUnlessKept guard{target};
  fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace, ec);

  // Every document on the backup's helper threads: its object proven against its digest,
  // written, and read back through the checks of a document; then every document flushed,
  // on the same threads, before the archive is written. The results are
  // taken in the objects table's order, so that the first failure in that order is the one
  // answered, as with one thread; the helpers stop after the documents they hold and are
  // joined before the folder is removed, so nothing is left half-written.
  const fs::path objects = backup / "objects";
  std::vector<const std::pair<const std::string, std::string>*> entries;
  entries.reserve(manifest->Objects.size());
  for (const auto& entry : manifest->Objects) entries.push_back(&entry);
  auto restoreOne = [&](size_t i) -> Status {
    const auto& [doc, digest] = *entries[i];
    if (!validExportName(doc, kPhotoKind) && !validExportName(doc, kSignatureKind)) return fail("Nome file non valido");
    if (!isDigestText(digest)) return fail("Impronta non valida");
    std::error_code ec;
    fs::path object = objects / pathFrom(digest + ".jpg");
    auto st = fs::symlink_status(object, ec);
    if (ec || st.type() != fs::file_type::regular) return fail("Oggetto non valido");
    auto size = fs::file_size(object, ec);
    if (ec || size > kPhotoMaxBytes) return fail("Oggetto non valido");
    auto bytes = readBoundedLocal(files, object, kPhotoMaxBytes);
    if (!bytes || objectDigest(*bytes) != digest) return fail("Oggetto alterato");
    if (auto s = writeNewFile(files, target / pathFrom(doc), *bytes); !s) return s;
    if (auto s = snapshotJPEG(files, target, doc); !s) return fail(s.error());
    return ok();
  };
  const size_t threads = workThreads(16);
  Status failed = ok();
  inOrder<Status>(entries.size(), threads, 8 * threads, restoreOne, [&](size_t, Status& s) {
    if (s) return true;
    failed = std::move(s);
    return false;
  });
  if (!failed) return failed;
  inOrder<Status>(entries.size(), threads, 8 * threads,
                  [&](size_t i) { return flushDocument(target / pathFrom(entries[i]->first)); },
                  [&](size_t, Status& s) {
                    if (s) return true;
                    failed = std::move(s);
                    return false;
                  });
  if (!failed) return failed;
  for (const auto& job : manifest->Jobs) {
    if (!manifest->Objects.contains(job.PhotoFilename) || !manifest->Objects.contains(job.SignatureFilename)) {
      return fail("Backup incompleto");
    }
  }
  if (auto s = atomicWrite(files, target / "archive.json", archiveText(manifest->Jobs)); !s) return s;
  guard.keep = true;
  return ok();
}

std::string restoreFolderName(SysTime when) {
  long offset = 0;
  std::tm t = platform::localTime(std::chrono::system_clock::to_time_t(when), &offset);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &t);
  return cat("Ripristino-", stamp, "-", idNew());
}

Result<fs::path> BackupService::restoreLocalBackup() {
  fs::path target = store.root / pathFrom(restoreFolderName(store.clock.now()));
  MutexLock run(backupMu);
  Result<fs::path> backupPath = fail("");
  {
    ArchiveStore::Transaction held(store);
    backupPath = documentBackupPath(held);
  }
  if (!backupPath) return fail(Error(std::string(kRestoreFailed)));
  if (auto s = restoreLocalSnapshot(files, *backupPath, target); !s) return fail(Error(std::string(kRestoreFailed)));
  return target;
}

}  // namespace ov

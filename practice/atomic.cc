/*
 * Bytes go to a random temporary name in the target's own folder and reach the target by a rename,
 * which keeps the old content in place until the new one is complete. The archive functions build
 * on this: a save stores the current bytes under ".previous" and then replaces the main file, and
 * a load tries the two names in that order. Temporary names share one prefix and suffix, by which
 * the cleanup recognises what an interrupted write left behind.
 */
#include "practice/atomic.h"

#include <system_error>

#include "common/text.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace ov {

namespace {
constexpr std::string_view kTempPrefix = ".orvanta-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr int kTempAttempts = 100;
}  // namespace

Status atomicWrite(platform::FileSystem& files, const fs::path& path, std::string_view bytes) {
  fs::path dir = path.parent_path();
  fs::path temp;
  std::unique_ptr<platform::WritableFile> file;
  for (int attempt = 0;; ++attempt) {
    temp = dir / cat(kTempPrefix, randomUint32(), kTempSuffix);
    auto f = files.createNew(temp, 0600);
    if (f) {
      file = std::move(*f);
      break;
    }
    // Only a name already taken is retried with a new random number. On the hundredth collision
    // `attempt` is 99, 99 + 1 reaches kTempAttempts, and the collision itself is returned.
    if (!f.error().is(errFileExists) || attempt + 1 >= kTempAttempts) return fail(f.error());
  }
  Status result = platform::writeFlushClose(*file, bytes);
  // The rename depends on the write having succeeded, so a failed write leaves the target as it
  // was.
  if (result) result = files.renameReplace(temp, path);
  if (!result) (void)files.removeFile(temp);  // gone after a successful rename; an error here is ignored
  return result;
}

const ErrorIdentity errNoHardLink{"noHardLink"};

Status linkReplace(platform::FileSystem& files, const fs::path& existing, const fs::path& target) {
  fs::path dir = target.parent_path();
  fs::path temp;
  for (int attempt = 0;; ++attempt) {
    temp = dir / cat(kTempPrefix, randomUint32(), kTempSuffix);
    auto s = files.hardLink(existing, temp);
    if (s) break;
    if (!s.error().is(errFileExists) || attempt + 1 >= kTempAttempts) return fail(Error::wrap("", s.error(), errNoHardLink));
  }
  Status result = files.renameReplace(temp, target);
  // Gone after a successful rename, unless the rename was between two names of one file
  // (which leaves both); an error here is ignored.
  (void)files.removeFile(temp);
  return result;
}

Status atomicWrite(const fs::path& path, std::string_view bytes) {
  return atomicWrite(platform::systemFileSystem(), path, bytes);
}

Result<std::string> readBoundedLocal(const fs::path& path, std::uint64_t limit) {
  return platform::readRegularFile(path, limit);
}

Result<std::string> readBoundedLocal(platform::FileSystem& files, const fs::path& path, std::uint64_t limit) {
  return files.readRegular(path, limit);
}

Result<std::string> readWholeFile(const fs::path& path) { return platform::systemFileSystem().readWhole(path); }

Result<std::string> readWholeFile(platform::FileSystem& files, const fs::path& path) { return files.readWhole(path); }

Result<int> cleanupAtomicTemps(const fs::path& folder, SysTime now) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(fileError("open", folder, ec));
  int removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& e = *it;
    std::error_code sec;
    // The link itself is examined, not what it points to, so a link with a matching name is left
    // alone.
    auto st = e.symlink_status(sec);
    if (sec || fs::is_directory(st) || fs::is_symlink(st)) continue;
    std::string name = pathText(e.path().filename());
    if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) continue;
    if (!fs::is_regular_file(st)) continue;
    auto mtime = fs::last_write_time(e.path(), sec);
    if (sec) continue;
    auto modified = std::chrono::file_clock::to_sys(mtime);
    // The age spares a write still under way: a file modified 23 hours ago stays, one of exactly
    // 24 goes.
    if (now - modified < std::chrono::hours(24)) continue;
    if (fs::remove(e.path(), sec) && !sec) ++removed;
  }
  return removed;
}

Result<LoadedArchive> loadArchiveWithBackup(const fs::path& path) {
  auto readParse = [](const fs::path& p) -> Result<std::vector<Job>> {
    auto bytes = readWholeFile(p);
    if (!bytes) return fail(bytes.error());
    return parseArchive(*bytes);
  };
  auto main = readParse(path);
  if (main) return LoadedArchive{std::move(*main), false};
  fs::path previous = pathFrom(pathText(path) + ".previous");
  auto prev = readParse(previous);
  if (prev) return LoadedArchive{std::move(*prev), true};
  // Only when both names are absent is the result an empty list; a damaged file with no usable
  // copy is an error, not an empty archive.
  if (main.error().is(errFileNotFound) && prev.error().is(errFileNotFound)) return LoadedArchive{};
  return fail(main.error());
}

Status writeArchiveWithBackup(platform::FileSystem& files, const fs::path& path, const std::vector<Job>& jobs) {
  auto current = readWholeFile(files, path);
  if (current) {
    // Going on with a current file that does not parse would overwrite a good ".previous" with
    // damaged bytes.
    if (!parseArchive(*current)) return fail("Archivio danneggiato: salvataggio bloccato");
    // The copy comes first: if it fails, the main file has not been touched.
    if (auto s = atomicWrite(files, pathFrom(pathText(path) + ".previous"), *current); !s) return s;
  } else if (!current.error().is(errFileNotFound)) {
    return fail(current.error());
  }
  return atomicWrite(files, path, archiveText(jobs));
}

}  // namespace ov

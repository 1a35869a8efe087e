// Files the program keeps for itself are replaced whole: written beside the target under a
// temporary name, flushed, then renamed over it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "practice/job.h"
#include "common/error.h"
#include "common/time.h"
#include "platform/file_system.h"
#include "platform/platform.h"

namespace ov {

// Makes `target` a second name of the file `existing` without copying it: a hard link
// under a temporary name in the folder of `target`, then one rename over `target`. Fails
// with the file system's error where it has no hard links; the temporary name is gone on
// every exit. A failure of the link itself (rather than of the rename) also is
// errNoHardLink, after which a copy is the way to go.
extern const ErrorIdentity errNoHardLink;
Status linkReplace(platform::FileSystem& files, const std::filesystem::path& existing,
                   const std::filesystem::path& target);
// Replaces the file at `path` with `bytes` (owner read/write where permissions apply),
// through `files`; the form without it uses the system's file system.
Status atomicWrite(platform::FileSystem& files, const std::filesystem::path& path, std::string_view bytes);
Status atomicWrite(const std::filesystem::path& path, std::string_view bytes);
// Reads a whole regular file, failing with "File oltre il limite consentito" past `limit`
// bytes. The one way a document (or any file that others can place in a shared folder) is
// read: no link is followed, only a regular file is read, and nothing waits on a FIFO or
// a device (platform::readRegularFile gives the errors).
Result<std::string> readBoundedLocal(const std::filesystem::path& path, std::uint64_t limit);
// The same through `files` (the storage services' reads, which a test's file system may fail).
Result<std::string> readBoundedLocal(platform::FileSystem& files, const std::filesystem::path& path,
                                     std::uint64_t limit);
// Removes stale (24 hours or older) temporary files of atomicWrite from one folder.
Result<int> cleanupAtomicTemps(const std::filesystem::path& folder, SysTime now);

// Reads a whole file without a bound (small files of the program's own).
Result<std::string> readWholeFile(const std::filesystem::path& path);
Result<std::string> readWholeFile(platform::FileSystem& files, const std::filesystem::path& path);

struct LoadedArchive {
  std::vector<Job> jobs;
  bool fromPrevious = false;
};

// Loads an archive file, falling back to its ".previous" copy.
Result<LoadedArchive> loadArchiveWithBackup(const std::filesystem::path& path);
// Saves a list to an archive file, keeping the bytes it replaces in ".previous".
Status writeArchiveWithBackup(platform::FileSystem& files, const std::filesystem::path& path,
                              const std::vector<Job>& jobs);

}  // namespace ov

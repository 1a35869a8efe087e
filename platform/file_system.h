// The file system as the storage code sees it: creating, writing, flushing, renaming and
// linking files, behind one interface so that a test can put a fault-injecting one in its place.
// The system's own (systemFileSystem) runs on the platform layer's file code, POSIX or
// Win32.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "common/error.h"

namespace ov::platform {

// A new file open for writing. Closed when destroyed (errors then are lost: call close).
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `data` at the end of the file.
  virtual Status write(std::string_view data) = 0;
  // Flushes the file's data to the disk.
  virtual Status flush() = 0;
  // Closes the file, reporting the error of the last flush.
  virtual Status close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates a new file; fails with errFileExists when the name is taken.
  virtual Result<std::unique_ptr<WritableFile>> createNew(const std::filesystem::path& path, unsigned mode) = 0;
  // Replaces `to` with `from` in one rename.
  virtual Status renameReplace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Moves `from` to `to`, refusing (errFileExists) when `to` exists.
  virtual Status moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Gives `existing` the second name `link` (a hard link), refusing (errFileExists) when
  // `link` exists; file systems without hard links refuse with their own error.
  virtual Status hardLink(const std::filesystem::path& existing, const std::filesystem::path& link) = 0;
  // Creates a folder and its parents with owner-only permissions where they apply.
  virtual Status makeOwnerDirs(const std::filesystem::path& path) = 0;
  // Removes the file (or link) `path` itself, never what a link points to; fails with
  // errFileNotFound when there is nothing there.
  virtual Status removeFile(const std::filesystem::path& path) = 0;
};

// Writes all of `bytes`, flushes and closes the file: the first error, the file closed in
// every case.
Status writeFlushClose(WritableFile& file, std::string_view bytes);

// The operating system's file system; lives as long as the process.
FileSystem& systemFileSystem();

}  // namespace ov::platform

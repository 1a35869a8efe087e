// The shared archive: one practice list kept in the documents folder on a network share,
// changed by every PC that has joined it under an exclusive lock file in that folder.
//
// Inside the documents folder:
//   .Orvanta-Archivio.lock                     the lock; only an open handle matters
//   .Orvanta-Archivio-v1/archive.json          the shared archive (archive file format)
//   .Orvanta-Archivio-v1/archive.json.previous its previous copy
//
// Lock order: App.mu, then the lock file. A transaction is opened with App.mu held and
// released before App.mu is.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "practice/job.h"
#include "common/error.h"
#include "platform/file_system.h"
#include "platform/platform.h"

namespace ov {

inline constexpr std::string_view kSharedArchiveFolder = ".Orvanta-Archivio-v1";
inline constexpr std::string_view kArchiveLockName = ".Orvanta-Archivio.lock";
// A shared archive file may not exceed this size, neither when read nor when written.
inline constexpr std::uint64_t kSharedArchiveLimit = 33554432;

// The archive cannot be reached or is busy: "Archivio non raggiungibile o occupato",
// usually followed by ": " and a detail. Recognised by identity (the API answers 503).
extern const ErrorIdentity errArchiveUnavailable;
inline constexpr std::string_view kArchiveUnavailableText = "Archivio non raggiungibile o occupato";
// The archive-unavailable error with a detail: "Archivio non raggiungibile o occupato: <detail>".
Error archiveUnavailable(std::string_view detail);

// An open archive transaction: holds the lock file (or nothing, when the transaction
// needed no lock) until release() or destruction.
class ArchiveRelease {
 public:
  ArchiveRelease() = default;
  explicit ArchiveRelease(std::unique_ptr<platform::FileLock> lock) : lock_(std::move(lock)) {}
  ArchiveRelease(ArchiveRelease&&) noexcept = default;
  ArchiveRelease& operator=(ArchiveRelease&& o) noexcept {
    if (this != &o) {
      release();
      lock_ = std::move(o.lock_);
    }
    return *this;
  }
  ~ArchiveRelease() { release(); }

  void release() {
    if (lock_) {
      lock_->release();
      lock_.reset();
    }
  }
  // True while the lock file is held.
  bool holdsLock() const { return lock_ != nullptr; }

 private:
  std::unique_ptr<platform::FileLock> lock_;
};

// Reads and checks a shared archive file. A missing file gives the platform's
// file-not-found error (errFileNotFound); anything but a regular file of at most
// kSharedArchiveLimit bytes "Archivio condiviso non valido"; text that is not a list of
// practices, or null, "Archivio condiviso non leggibile; nessuna modifica effettuata"; a
// record listed twice "Archivio condiviso con identificativi duplicati"; and the errors of
// mergeSharedJobs. Returns the list as read.
Result<std::vector<Job>> readSharedJobs(const std::filesystem::path& path);
Result<std::vector<Job>> readSharedJobs(platform::FileSystem& files, const std::filesystem::path& path);

// Writes a shared archive file with its previous copy; refuses ("Archivio condiviso oltre
// il limite di sicurezza") a text longer than kSharedArchiveLimit and then writes nothing.
Status writeSharedArchive(platform::FileSystem& files, const std::filesystem::path& path, const std::vector<Job>& jobs);

// The consistency check and union of two practice lists, `first` then `second`, in order.
// A record seen twice, equal in every field, is kept once. Fails on an empty identifier or
// an invalid document name, on two different records with one identifier, on one document
// named twice (letter case ignored) and on one client request identifier used twice.
Result<std::vector<Job>> mergeSharedJobs(const std::vector<Job>& first, const std::vector<Job>& second);

// Takes the lock file at `path`, retrying after 10, 20, 40, 80, 80, ... milliseconds while
// another opener holds it, until `timeout` has passed. Errors other than errAlreadyOpen are
// returned at once.
Result<std::unique_ptr<platform::FileLock>> waitArchiveLock(const std::filesystem::path& path,
                                                            std::chrono::milliseconds timeout);

}  // namespace ov

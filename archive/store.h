// The archive store: the settings, the practice list and the recovery flag under one
// private lock, held through an ArchiveStore::Transaction; and the archive's place:
// archive.json in the data folder, or the shared archive of the documents folder once this
// PC has joined it. Built by App, which hands it to the services that read or change
// practices.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/archive_cache.h"
#include "archive/shared_archive.h"
#include "common/error.h"
#include "common/thread_annotations.h"
#include "common/time.h"
#include "common/wake_signal.h"
#include "platform/file_system.h"
#include "practice/job.h"
#include "practice/settings.h"

namespace ov {

// A consistent view of the practice list, taken under the store's lock
// (ArchiveStore::jobsSnapshot) and read afterwards without it, for as long as its holder
// keeps it: immutable, its records shared with the store in blocks rather than copied, so
// that taking one costs about a hundred pointers at 100,000 practices.
class JobsSnapshot {
 public:
  // Records per shared block.
  static constexpr std::size_t kBlock = 1024;

  // The number of practices.
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The practice at `position` of the list, in creation order (0 is the first recorded).
  const Job& operator[](std::size_t position) const { return (*blocks_[position / kBlock])[position % kBlock]; }
  // The position of the k-th newest practice (k below size()): by "created_at" as written,
  // newest first, and among equal times the later position (the later creation) first.
  std::size_t newest(std::size_t k) const { return (*byTime_)[size_ - 1 - k]; }
  // How many practices were created at or after `from` and before `to`, by the times their
  // "created_at" reads as (those that do not read as a time are not counted).
  std::size_t createdBetween(SysTime from, SysTime to) const;

 private:
  friend class ArchiveStore;
  std::vector<std::shared_ptr<const std::vector<Job>>> blocks_;
  // Every position, by ("created_at" as written, position): oldest first.
  std::shared_ptr<const std::vector<std::uint32_t>> byTime_;
  // The positions whose "created_at" is not in the whole-second UTC form rfc3339UTC writes
  // (their order by text is not their order in time).
  std::shared_ptr<const std::vector<std::uint32_t>> irregular_;
  std::size_t size_ = 0;
};

class ArchiveStore {
 public:
  // `root` is the data folder; `backupWake` is signalled after the archive has changed;
  // the archive file is written through `files`.
  ArchiveStore(std::filesystem::path root, const Clock& clock, WakeSignal& backupWake, platform::FileSystem& files);
  ArchiveStore(const ArchiveStore&) = delete;
  ArchiveStore& operator=(const ArchiveStore&) = delete;

  // Reads config.json (a first start writes one with fresh keys) and the archive file with
  // its previous copy. Errors: those of the files, and "Configurazione esistente
  // incompleta: chiavi conservate, ripristino necessario" when a kept file lacks a key.
  // Runs before the store is shared with any other thread, so it touches the fields
  // without the lock.
  Status open() NO_THREAD_SAFETY_ANALYSIS;

  class Transaction;

  // The store's lock, by name only: for the annotations of the services that take it after
  // their own locks (ACQUIRED_BEFORE) or must not hold it (EXCLUDES). A const reference,
  // which cannot be taken: the settings and the practice list are reached through a
  // Transaction, or read by the functions below, which take the lock themselves.
  const Mutex& mutex() const RETURN_CAPABILITY(mu_) { return mu_; }

  // The store, if no other thread holds it at this moment (never waits); empty otherwise.
  std::optional<Transaction> tryBegin() EXCLUDES(mu_);

  // The keys of the settings: set by open and never changed afterwards, so read without
  // the lock.
  const std::string& adminKey() const NO_THREAD_SAFETY_ANALYSIS { return cfg_.AdminKey; }
  const std::string& captureKey() const NO_THREAD_SAFETY_ANALYSIS { return cfg_.CaptureKey; }

  const std::filesystem::path root;        // the data folder
  const std::filesystem::path configFile;  // root / "config.json"
  const std::filesystem::path jobsFile;    // root / "archive.json"
  const Clock& clock;
  platform::FileSystem& files;  // the file system the archive file is written through

  // Reads under the lock, each taking it itself (the caller must not hold it).
  // Settings.ExportDir.
  std::string exportDirectory() EXCLUDES(mu_);
  // A copy of the settings (const, so that a write into the copy does not compile).
  const Settings settings() EXCLUDES(mu_);
  // A copy of the practice list (const, as settings()).
  const std::vector<Job> jobList() EXCLUDES(mu_);
  // The practice list as the last transaction that changed it left it, for reading without
  // any lock (see JobsSnapshot): taken without the store's lock, so that neither a reader
  // waits for a save in progress nor a creation for a reader.
  const JobsSnapshot jobsSnapshot() EXCLUDES(mu_, publishedMu_);
  // Whether the archive was recovered from its previous copy (saves refused until the
  // operator restores).
  bool inRecovery() EXCLUDES(mu_);
  // The documents folder, the recovery flag and the number of practices, read together.
  struct State {
    std::string exportDir;
    bool recovery = false;
    std::size_t practices = 0;
  };
  State state() EXCLUDES(mu_);
  // Reloads the list from the shared archive when it is on.
  Status refreshShared() EXCLUDES(mu_);
  // cfg.SharedArchive, and with it cfg.BackupDir.
  bool sharedEnabled() EXCLUDES(mu_);
  std::pair<bool, std::string> sharedSettings() EXCLUDES(mu_);
  // Joins the shared archive of the documents folder (archive/migration.cc): the number
  // of practices in it afterwards. Holds the store for the whole operation.
  Result<int> enableSharedArchive() EXCLUDES(mu_);

 private:
  // The tag of the Transaction that tryBegin makes over the lock it has just taken: only
  // the store can name it.
  struct Adopt {
    explicit Adopt() = default;
  };

  // Persists cfg_ (open also calls it, before any request).
  Status saveConfigLocked() REQUIRES(mu_);
  // Writes jobs_ to wherever the archive lives; with the shared archive on, the caller
  // also holds a transaction with write intent. A file that is provably the one this store
  // wrote or read last is neither read nor parsed again, and becomes the previous copy by a
  // hard link (a copy where the file system has no links); any other file is read, proved
  // sound and copied, as a file changed by hand or by another PC must be.
  Status saveJobsLocked() REQUIRES(mu_);
  // The path of the shared archive file in the documents folder.
  std::filesystem::path sharedPathLocked() const REQUIRES(mu_);
  // Opens an archive transaction (write: true for changes), held until the result is
  // released. With the shared archive on, jobs_ then holds the fresh list.
  Result<ArchiveRelease> sharedTransactionLocked(bool write) REQUIRES(mu_);
  // Saves jobs_ to the archive file at `path` (the shared archive's when `shared`).
  Status saveArchiveFile(const std::filesystem::path& path, bool shared) REQUIRES(mu_);

  // The indexes of jobs_ kept as records are added and removed (archive/practice_index.cc).
  // After the list was handed out for any change (Transaction::jobs()), or replaced by a
  // read, listStale_ is set and they are built again from the list before their next use.
  struct Index {
    // documentKey of every document name recorded → how many records name it.
    std::unordered_map<std::string, std::uint32_t> keys;
    // A client request identifier → the first position recording it.
    std::unordered_map<std::string, std::size_t> requests;
    // See JobsSnapshot: shared with the snapshots taken, copied before a change while one
    // holds them.
    std::shared_ptr<std::vector<std::uint32_t>> byTime = std::make_shared<std::vector<std::uint32_t>>();
    std::shared_ptr<std::vector<std::uint32_t>> irregular = std::make_shared<std::vector<std::uint32_t>>();
  };
  // Builds the indexes again from jobs_; the snapshot's blocks and the records known equal
  // to the cache's are forgotten.
  void rebuildIndexLocked() REQUIRES(mu_);
  void syncIndexLocked() REQUIRES(mu_) {
    if (listStale_) rebuildIndexLocked();
  }
  // jobs_ gained its last record / lost every record from `size` on / lost the one at
  // `position`.
  void indexAddedLocked() REQUIRES(mu_);
  void indexTruncatedLocked(std::size_t size) REQUIRES(mu_);
  void indexRemovedLocked(std::size_t position) REQUIRES(mu_);
  // The blocks before `position` still hold jobs_'s records: the rest are taken again.
  void blocksChangedFromLocked(std::size_t position) REQUIRES(mu_);
  // Makes jobs_ as it stands the view jobsSnapshot gives (the indexes brought up to date
  // first): called as a Transaction ends, and after the list was read anew.
  void publishLocked() REQUIRES(mu_);
  // Remembers the archive file at `path` (identity `id`) as holding jobs_, with the
  // texts joined in `bytes`, read from it at start.
  void seedCacheLocked(const std::filesystem::path& path, const platform::FileIdentity& id, const std::string& bytes)
      REQUIRES(mu_);

  Mutex mu_;  // guards cfg_, jobs_, archiveRecovery_, cache_ and the indexes
  Settings cfg_ GUARDED_BY(mu_);
  std::vector<Job> jobs_ GUARDED_BY(mu_);
  Index index_ GUARDED_BY(mu_);
  bool listStale_ GUARDED_BY(mu_) = true;
  // How many records at the front of jobs_ are known equal to those of cache_ at the same
  // positions: a save compares only the rest.
  std::size_t matchesCache_ GUARDED_BY(mu_) = 0;
  // The snapshot's blocks of jobs_: those before blocksValid_ hold its records.
  std::vector<std::shared_ptr<const std::vector<Job>>> blocks_ GUARDED_BY(mu_);
  std::size_t blocksValid_ GUARDED_BY(mu_) = 0;
  // jobs_ changed since it was last published.
  bool publishedStale_ GUARDED_BY(mu_) = true;
  // The view of the list jobsSnapshot gives, published as each Transaction that changed it
  // ends: a reader takes only this lock (a leaf: taken alone, or inside mu_ to publish),
  // and so never waits for a save in progress.
  Mutex publishedMu_;
  JobsSnapshot published_ GUARDED_BY(publishedMu_);
  // cfg_.SharedArchive as the last transaction left it, so that refreshShared, called
  // before every list, takes the lock only where there is a shared archive to read.
  std::atomic<bool> sharedHint_{false};
  bool archiveRecovery_ GUARDED_BY(mu_) = false;
  WakeSignal& backupWake_;
  ArchiveFileCache cache_ GUARDED_BY(mu_);  // the archive file written or read last
};

// The store held: the settings, the practice list and the recovery flag for as long as it
// lives, and the saves of both. Built on a store it waits for the store's lock, or made by
// tryBegin; released when destroyed. A function that needs the store held takes one.
class SCOPED_CAPABILITY ArchiveStore::Transaction {
 public:
  explicit Transaction(ArchiveStore& store) ACQUIRE(store.mu_) : store_(store) { store_.mu_.lock(); }
  // Takes over the lock tryBegin has just taken.
  Transaction(ArchiveStore& store, Adopt) : store_(store) {}
  ~Transaction() RELEASE() {
    store_.mu_.assertHeld();
    // A reference to the list handed out may have changed it until now.
    if (exposed_) store_.listStale_ = true;
    // Readers see the list and the shared-archive setting as this transaction leaves them.
    if (store_.listStale_ || store_.publishedStale_) store_.publishLocked();
    store_.sharedHint_.store(store_.cfg_.SharedArchive, std::memory_order_relaxed);
    store_.mu_.unlock();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Settings& settings() {
    store_.mu_.assertHeld();
    return store_.cfg_;
  }
  const Settings& settings() const {
    store_.mu_.assertHeld();
    return store_.cfg_;
  }
  // The list for any change: the indexes are built again before their next use, and the
  // next save compares every record with the file's.
  std::vector<Job>& jobs() {
    store_.mu_.assertHeld();
    exposed_ = true;
    store_.listStale_ = true;
    return store_.jobs_;
  }
  const std::vector<Job>& jobs() const {
    store_.mu_.assertHeld();
    return store_.jobs_;
  }
  // The list for reading (whichever the Transaction's constness).
  const std::vector<Job>& list() const {
    store_.mu_.assertHeld();
    return store_.jobs_;
  }
  // Changes that keep the indexes: a record added at the end, the records from `size` on
  // removed, the record at `position` removed.
  void addJob(Job job) {
    store_.mu_.assertHeld();
    sync();
    store_.jobs_.push_back(std::move(job));
    store_.indexAddedLocked();
  }
  void truncateJobs(std::size_t size) {
    store_.mu_.assertHeld();
    sync();
    store_.indexTruncatedLocked(size);
  }
  void removeJob(std::size_t position) {
    store_.mu_.assertHeld();
    sync();
    store_.indexRemovedLocked(position);
  }
  // Whether a record names a document whose documentKey is `key`.
  bool recordsDocumentKey(const std::string& key) {
    store_.mu_.assertHeld();
    sync();
    return store_.index_.keys.contains(key);
  }
  // How many document names of the list (photos and signatures) have the key `key`.
  std::size_t documentKeyCount(const std::string& key) {
    store_.mu_.assertHeld();
    sync();
    auto it = store_.index_.keys.find(key);
    return it == store_.index_.keys.end() ? 0 : it->second;
  }
  // The first position recording the client request identifier `id`.
  std::optional<std::size_t> requestPosition(const std::string& id) {
    store_.mu_.assertHeld();
    sync();
    auto it = store_.index_.requests.find(id);
    if (it == store_.index_.requests.end()) return std::nullopt;
    return it->second;
  }
  bool recovery() const {
    store_.mu_.assertHeld();
    return store_.archiveRecovery_;
  }
  // Marks the archive as recovered (or no longer), as open does when it fell back to the
  // previous copy.
  void setRecovery(bool recovery) {
    store_.mu_.assertHeld();
    store_.archiveRecovery_ = recovery;
  }
  // Persists the settings.
  Status saveConfig() {
    store_.mu_.assertHeld();
    return store_.saveConfigLocked();
  }
  // Saves the practice list (see saveJobsLocked); with the shared archive on, after
  // openArchive(true).
  Status saveJobs() {
    store_.mu_.assertHeld();
    if (exposed_) store_.listStale_ = true;
    return store_.saveJobsLocked();
  }
  // Opens the archive for this transaction (write: true for changes): with the shared
  // archive on, takes its lock file, held until the result is released, and loads the
  // fresh list into jobs(). Refusals: see sharedTransactionLocked.
  Result<ArchiveRelease> openArchive(bool write) {
    store_.mu_.assertHeld();
    if (exposed_) store_.listStale_ = true;
    return store_.sharedTransactionLocked(write);
  }
  // The path of the shared archive file in the documents folder.
  std::filesystem::path sharedPath() const {
    store_.mu_.assertHeld();
    return store_.sharedPathLocked();
  }

 private:
  void sync() {
    store_.mu_.assertHeld();
    if (exposed_) store_.listStale_ = true;
    store_.syncIndexLocked();
  }
  ArchiveStore& store_;
  bool exposed_ = false;  // jobs() handed out the list for changes
};

}  // namespace ov

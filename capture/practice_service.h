// The practice service: creating a practice from a posted photo and signature, the
// practice queries, removal, and the lone documents of the PC editor. Built by App with
// the archive store that holds the practices and the wake signal of the backup worker.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/store.h"
#include "common/error.h"
#include "common/thread_annotations.h"
#include "common/wake_signal.h"
#include "platform/file_system.h"
#include "practice/job.h"

namespace ov {

// The recent-practices list of listJobs.
struct JobListing {
  std::vector<Job> jobs;  // newest first, at most 250
  std::size_t total = 0;  // every practice in the archive
  std::size_t today = 0;  // practices created on the current local date
};

// A practice as posted: the applicant's names as typed, both images as JPEG data URLs (or
// bare Base64), the operator's confirmation of the photo and the client request identifier
// (empty when the client sent none).
struct NewPractice {
  std::string surname;
  std::string name;
  std::string photo;
  std::string signature;
  std::string clientRequestID;
  bool icaoConfirmed = false;
};

class PracticeService {
 public:
  // Documents and receipts are written through `files`.
  PracticeService(ArchiveStore& store, WakeSignal& backupWake, platform::FileSystem& files)
      : store(store), files(files), backupWake_(backupWake) {}
  PracticeService(const PracticeService&) = delete;
  PracticeService& operator=(const PracticeService&) = delete;

  // makeJob turns a posted photo and signature into two documents and one practice, or
  // returns the practice an earlier request with the same client request identifier
  // created (capture/practices.cc). Each of these holds the store itself.
  //
  // Creations that arrive together share one archive save (a group commit): the first in
  // line writes the documents of every creation waiting by then, and saves the archive
  // once for all of them; each is answered only once that save is on disk, and a failed
  // save fails every creation in it, their documents removed as for a lone one.
  Result<Job> makeJob(const NewPractice& request) EXCLUDES(store.mutex());
  // Creations waiting for their save, the one being saved included.
  std::size_t creationsWaiting();
  // The queries and removal (capture/job_queries.cc).
  JobListing listJobs() EXCLUDES(store.mutex());
  std::optional<Job> getJob(std::string_view id) EXCLUDES(store.mutex());
  Result<std::vector<Job>> dailyHistory(std::string_view date) EXCLUDES(store.mutex());
  Status deleteJob(std::string_view id) EXCLUDES(store.mutex());
  Result<struct JobPage> findJobs(const struct JobSearch& search) EXCLUDES(store.mutex());  // capture/job_search.h
  // One lone document ("FOTO" or "FIRMA") saved under a receipt for the client request
  // identifier `id`, so that a repeat returns the same file (capture/single_save.cc).
  // Returns the file name. The caller holds the store (`held`) and an archive transaction
  // with write intent, has refused the recovery state and has checked the documents folder.
  Result<std::string> saveSingleWithReceipt(ArchiveStore::Transaction& held, std::string_view id,
                                            const std::string& name, const std::string& surname,
                                            std::string_view kind, std::string_view bytes);

  ArchiveStore& store;
  platform::FileSystem& files;

 private:
  struct Creation;
  // Writes the documents and the records of `batch` and saves the archive once; gives
  // every creation its result, with the store held (`held`).
  void commitCreations(ArchiveStore::Transaction& held, const std::vector<Creation*>& batch);

  WakeSignal& backupWake_;
  // Taken alone or inside the store's lock, never around another lock.
  Mutex commitMu_;
  std::condition_variable_any committed_;                // a batch is done, or the line moved
  std::deque<Creation*> creations_ GUARDED_BY(commitMu_);  // in arrival order
  std::condition_variable_any joined_;                     // a creation joined the line
  std::size_t lastBatch_ GUARDED_BY(commitMu_) = 0;        // creations of the last save
  std::size_t behindLastSave_ GUARDED_BY(commitMu_) = 0;   // creations waiting as it ended
  std::size_t working_ GUARDED_BY(commitMu_) = 0;          // creations in their image work
};

}  // namespace ov

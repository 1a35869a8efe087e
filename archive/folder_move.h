// Moving the documents of every practice to another documents folder, keeping the archive
// whole at every instant.
//
// The move is recorded by a journal beside the archive (data folder /
// "spostamento-documenti.json": the two folders and when the move began), written before
// anything is copied and removed only once the move is over. Which step a move is at follows
// from the settings alone: while Settings.ExportDir names the old folder the documents are
// being copied (every original is still in place, and the archive names them there); the
// settings name the new folder only once every document is there, copied and checked byte
// for byte, under the store's lock so that no practice is filed meanwhile; from then on the
// originals are removed, each one only after its copy has been read back equal. A crash or
// a full disk at any point leaves every document readable in the folder the settings name;
// start-up finds the journal and resumes or finishes the move. archive.json is not changed
// by a move, so older versions read it as before.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive/store.h"
#include "common/error.h"
#include "common/json.h"
#include "common/thread_annotations.h"
#include "platform/file_system.h"
#include "practice/job.h"

namespace ov {

// The journal's name in the data folder.
inline constexpr std::string_view kFolderMoveJournal = "spostamento-documenti.json";

// How many practices of a list have documents in a folder.
struct FolderSurvey {
  int Practices = 0;  // practices with at least one of their documents in the folder
  int Documents = 0;  // documents found there
};
FolderSurvey surveyDocuments(const std::vector<Job>& jobs, const std::filesystem::path& folder);

// What the settings view shows of a move.
struct FolderMoveProgress {
  std::string State = "idle";  // "idle", "running", "failed" (resumable) or "done"
  std::string Phase;           // "copy", "remove" or "" (idle)
  std::string From, To;        // the two folders of the move (the last one, once done)
  int Done = 0;                // documents of this phase handled
  int Total = 0;               // documents of this phase
  int Practices = 0;           // practices whose documents the move handles
  int Kept = 0;                // originals left in the old folder (copy missing or different)
  std::string Message;         // the Italian main line
  std::string Detail;          // the system's detail (paths, error texts): diagnostics only

  bool operator==(const FolderMoveProgress&) const = default;
};
// {"state","phase","from","to","done","total","practices","kept","message","detail"}.
void writeFolderMoveProgress(JsonWriter& w, const FolderMoveProgress& p);

// One move of the documents folder at a time, for the store it is given. Its lock guards the
// progress only and is taken alone.
class FolderMove {
 public:
  FolderMove(ArchiveStore& store, platform::FileSystem& files);
  ~FolderMove();  // stops a move between two documents (resumed at the next start) and waits for it
  FolderMove(const FolderMove&) = delete;
  FolderMove& operator=(const FolderMove&) = delete;

  // Starts moving the documents of the current folder to `to` (an existing, writable
  // folder): writes the journal, then copies on a thread of its own. Refused while the
  // shared archive is on, while another move runs, when `to` is the current folder.
  Status start(const std::string& to) EXCLUDES(mu_);
  // Resumes the move the journal names, on a thread of its own (start-up, and "Riprendi").
  // False when there is no journal.
  bool resume() EXCLUDES(mu_);
  // Gives up a move that has not switched folders yet: the copies made in the new folder
  // (those equal to their originals) are removed and so is the journal. Refused once the
  // settings name the new folder (the originals are then being removed: the move is only
  // finished, never undone) and while the move runs.
  Status cancel() EXCLUDES(mu_);
  FolderMoveProgress progress() const EXCLUDES(mu_);
  bool running() const EXCLUDES(mu_);
  // Waits for the move's thread, if any.
  void join() EXCLUDES(mu_);

  // The move itself, on the caller's thread: what start and resume run. Tests call it.
  Status runJournal() EXCLUDES(mu_);

  // A test's fault seam: called before each step ("copy <name>", "switch", "remove
  // <name>", "end"); returning true stops the move right there, as a killed process would,
  // with nothing cleaned up.
  std::function<bool(std::string_view step)> crashAt;

  std::filesystem::path journalPath() const { return store_.root / std::filesystem::path(std::string(kFolderMoveJournal)); }

 private:
  struct Journal {
    std::string From, To;
  };
  Result<Journal> readJournal() const;
  bool crashed(std::string_view step);
  void set(const std::function<void(FolderMoveProgress&)>& change) EXCLUDES(mu_);
  Status failWith(const Error& e, std::string_view main) EXCLUDES(mu_);
  // Copies one document unless its copy is already there and equal; `moved` counts it.
  enum class Copied { copied, present, missing, crash };
  Result<Copied> copyDocument(const std::filesystem::path& from, const std::filesystem::path& to, const std::string& name);
  Status copyPhase(const Journal& j) EXCLUDES(mu_);
  Status removePhase(const Journal& j) EXCLUDES(mu_);
  void launch() REQUIRES(mu_);

  ArchiveStore& store_;
  platform::FileSystem& files_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> crashedFlag_{false};
  mutable Mutex mu_;
  FolderMoveProgress progress_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  std::thread worker_ GUARDED_BY(mu_);
};

}  // namespace ov

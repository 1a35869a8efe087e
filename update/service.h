// The updater service: the office updates folder and its verified package, the online
// candidate, the choice between the two, and the installation from either source up to
// the start of the updater process, which is this version's own copy (update/apply.h).
// A build without a release key offers and installs nothing (kUpdatesDisabled). Replies
// are plain values; server/ turns them into HTTP.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/store.h"
#include "common/error.h"
#include "update/apply.h"
#include "update/feed.h"
#include "update/manifest.h"

namespace ov {

// The outcome of choosing an update.
struct updateChoice {
  bool chosen = false;
  bool online = false;     // the online feed won; otherwise the office folder
  std::string version;     // empty when nothing was chosen
  std::string notes;
  std::string location;    // download address, or the package's path in the office folder
  std::string source;      // feed address, or the office updates folder
  OnlineUpdate manifest;
};

// A refusal of an installation step: the HTTP status it answers with and its error.
struct InstallRefusal {
  int status = 500;
  Error error;
};

class UpdateService {
 public:
  // `root` is the data folder; the documents folder (and with it the office updates
  // folder) is read from `store`'s settings. An outcome an updater left for this version
  // (a package that failed and was rolled back) becomes the progress: "failed" with its
  // message.
  UpdateService(const std::filesystem::path& root, ArchiveStore& store);

  const std::filesystem::path root;
  // The release key every check uses: the build's own unless a test sets another. Empty:
  // updates are off (kUpdatesDisabled).
  std::string releaseKey;
  // The running executable's path (the platform's, unless a test sets another).
  std::function<Result<std::filesystem::path>()> runningExecutable;
  // Starts a program with arguments without waiting (the updater, with updaterArguments).
  std::function<Status(const std::filesystem::path&, const std::vector<std::string>&)> startDetached;
  // The progress record of the current or last installation.
  progressState progress;

  // The office updates folder of the documents folder.
  std::filesystem::path updatesDir();
  // The newer verified package of the office folder: its path and manifest.
  Status validUpdate(std::filesystem::path& packagePath, OnlineUpdate& manifest);
  // The online candidate: its address and manifest (empty address, no error, when the
  // feed has nothing newer). `manifest` holds what was read also on failure.
  Status onlineCandidate(std::string& address, OnlineUpdate& manifest);
  // Online first, the newer of both, online on a tie; `reason` says why nothing was chosen.
  updateChoice chooseUpdate(std::string& reason);

  // The office-folder installation up to the updater's start; the version on success.
  std::expected<std::string, InstallRefusal> installUpdate();
  // The online installation: verified download, then the updater's start.
  Status downloadAndInstallOnline(const updateChoice& choice);

  // The local copies of a package (data folder / "updates"): the office folder's, and the
  // download of a version.
  std::filesystem::path updatesWorkDir() const;
  std::filesystem::path officeUpdaterPath() const;
  std::filesystem::path onlineUpdaterName(std::string_view version) const;

 private:
  // Copies the running executable to updaterPath(root) and starts it with the package.
  Status startUpdater(const std::filesystem::path& running, const UpdatePackage& package);

  ArchiveStore& store_;
};

}  // namespace ov

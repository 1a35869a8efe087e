// A file system for tests that counts every file operation made through it (create, write,
// flush, close, rename, link, remove) and fails the N-th one. A failed write first writes half of its
// bytes, as a full disk or a cut connection would leave the file; a failed flush has
// written everything; a failed create, close, rename or link does nothing.
#pragma once

#include <filesystem>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace ov::test {

class FaultyFileSystem final : public platform::FileSystem {
 public:
  explicit FaultyFileSystem(platform::FileSystem& base = platform::systemFileSystem()) : base_(base) {}

  // Fails the n-th operation from now on (1 the next one); 0 fails none. Resets the count.
  void failAt(int n);
  // Fails, from now on, every operation whose description begins with `prefix` ("link ":
  // a file system without hard links); an empty prefix fails none. They are listed among
  // the operations like the others.
  void refuse(std::string prefix);
  // Holds the first operation described exactly as `what` until resume(), with the
  // operation not yet made; paused() tells when it is being held.
  void pauseAt(std::string what);
  bool paused() const;
  void resume();
  // Operations since the last failAt, and what each was ("write archive.json", ...).
  int count() const;
  std::vector<std::string> operations() const;
  // Whether the chosen operation has been reached and failed.
  bool failed() const;

  Result<std::unique_ptr<platform::WritableFile>> createNew(const std::filesystem::path& path,
                                                            unsigned mode) override;
  Status renameReplace(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Status moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Status hardLink(const std::filesystem::path& existing, const std::filesystem::path& link) override;
  Status makeOwnerDirs(const std::filesystem::path& path) override { return base_.makeOwnerDirs(path); }
  Status removeFile(const std::filesystem::path& path) override;

  // True when this operation is the one to fail; counts it. Called by the files it opens.
  bool next(std::string what);

 private:
  platform::FileSystem& base_;
  mutable std::mutex mu_;
  int failAt_ = 0;                  // guarded by mu_
  std::vector<std::string> log_;    // guarded by mu_
  bool failed_ = false;             // guarded by mu_
  std::string refused_;             // guarded by mu_
  std::string pauseAt_;             // guarded by mu_
  bool paused_ = false;             // guarded by mu_
  bool resumed_ = false;            // guarded by mu_
  std::condition_variable resumedCv_;
};

}  // namespace ov::test

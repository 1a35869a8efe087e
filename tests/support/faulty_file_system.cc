/*
 * Forwards file operations to a base file system, but first asks next(), which logs a description
 * of the operation and says whether it must fail. createNew wraps what it opens in a FaultyFile
 * that asks the same next(), so operations on files and on the file system share one numbering.
 * One mutex guards the log and the hold, so operations may come from several threads.
 */
#include "tests/support/faulty_file_system.h"

namespace ov::test {

namespace {

Error injected(const std::string& what) { return Error("Errore simulato: " + what); }

class FaultyFile final : public platform::WritableFile {
 public:
  FaultyFile(FaultyFileSystem& fs, std::unique_ptr<platform::WritableFile> base, std::string name)
      : fs_(fs), base_(std::move(base)), name_(std::move(name)) {}

  Status write(std::string_view data) override {
    // Half is rounded down: a failed write of 5 bytes passes 2 on, one of 1 byte passes none.
    if (fs_.next("write " + name_)) {
      (void)base_->write(data.substr(0, data.size() / 2));
      return fail(injected("write " + name_));
    }
    return base_->write(data);
  }
  Status flush() override {
    if (fs_.next("flush " + name_)) return fail(injected("flush " + name_));
    return base_->flush();
  }
  Status close() override {
    // The base file is closed even when the failure is injected; its own result is dropped.
    if (fs_.next("close " + name_)) {
      (void)base_->close();
      return fail(injected("close " + name_));
    }
    return base_->close();
  }

 private:
  // A reference, so the file system must outlive each file it opened.
  FaultyFileSystem& fs_;
  std::unique_ptr<platform::WritableFile> base_;
  std::string name_;
};

}  // namespace

// Clearing the log restarts the numbering, since next() compares its size with n. A refused prefix
// and a pause stay in force.
void FaultyFileSystem::failAt(int n) {
  std::lock_guard l(mu_);
  failAt_ = n;
  log_.clear();
  failed_ = false;
}

int FaultyFileSystem::count() const {
  std::lock_guard l(mu_);
  return static_cast<int>(log_.size());
}

std::vector<std::string> FaultyFileSystem::operations() const {
  std::lock_guard l(mu_);
  return log_;
}

bool FaultyFileSystem::failed() const {
  std::lock_guard l(mu_);
  return failed_;
}

void FaultyFileSystem::refuse(std::string prefix) {
  std::lock_guard l(mu_);
  refused_ = std::move(prefix);
}

void FaultyFileSystem::pauseAt(std::string what) {
  std::lock_guard l(mu_);
  pauseAt_ = std::move(what);
}

bool FaultyFileSystem::paused() const {
  std::lock_guard l(mu_);
  return paused_ && !resumed_;
}

// Neither paused_ nor resumed_ is ever set back, so an object holds one operation at most; a
// resume() that comes before the hold lets it through at once.
void FaultyFileSystem::resume() {
  {
    std::lock_guard l(mu_);
    resumed_ = true;
  }
  resumedCv_.notify_all();
}

bool FaultyFileSystem::next(std::string what) {
  std::unique_lock l(mu_);
  // Worked out before the hold: a refuse() made while the operation is held doesn't touch it.
  bool refused = !refused_.empty() && what.starts_with(refused_);
  if (!paused_ && !pauseAt_.empty() && what == pauseAt_) {
    paused_ = true;
    // The wait releases mu_, so other threads can log operations meanwhile; the held one takes its
    // number after resume().
    resumedCv_.wait(l, [&] { return resumed_; });
  }
  log_.push_back(std::move(what));
  // A refused operation uses up a number but leaves failed_ alone, even when that number is the
  // chosen one.
  if (refused) return true;
  // After failAt(3) the third entry makes the size 3 and fails; the fourth makes it 4 and passes.
  bool hit = failAt_ > 0 && static_cast<int>(log_.size()) == failAt_;
  if (hit) failed_ = true;
  return hit;
}

Result<std::unique_ptr<platform::WritableFile>> FaultyFileSystem::createNew(const std::filesystem::path& path,
                                                                            unsigned mode) {
  std::string name = path.filename().string();
  if (next("create " + name)) return fail(injected("create " + name));
  auto f = base_.createNew(path, mode);
  if (!f) return f;
  return std::unique_ptr<platform::WritableFile>(std::make_unique<FaultyFile>(*this, std::move(*f), name));
}

Status FaultyFileSystem::renameReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (next("rename " + to.filename().string())) return fail(injected("rename " + to.filename().string()));
  return base_.renameReplace(from, to);
}

Status FaultyFileSystem::moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (next("move " + to.filename().string())) return fail(injected("move " + to.filename().string()));
  return base_.moveNoReplace(from, to);
}

Status FaultyFileSystem::hardLink(const std::filesystem::path& existing, const std::filesystem::path& link) {
  // Described by the existing file's name, while rename and move use the destination's.
  if (next("link " + existing.filename().string())) return fail(injected("link " + existing.filename().string()));
  return base_.hardLink(existing, link);
}

Status FaultyFileSystem::removeFile(const std::filesystem::path& path) {
  if (next("remove " + path.filename().string())) return fail(injected("remove " + path.filename().string()));
  return base_.removeFile(path);
}

}  // namespace ov::test

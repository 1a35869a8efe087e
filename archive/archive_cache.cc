#include "archive/archive_cache.h"

namespace fs = std::filesystem;

namespace ov {

bool ArchiveFileCache::describes(const fs::path& path, const platform::FileIdentity& id) const {
  return identity_ && id.regular && path == path_ && id == *identity_;
}

ArchiveFileCache::Records ArchiveFileCache::recordsFor(const std::vector<Job>& jobs) const {
  Records out;
  out.reserve(jobs.size());
  for (const Job& j : jobs) {
    if (auto it = byID_.find(j.ID); it != byID_.end() && it->second->job == j) {
      out.push_back(it->second);
    } else {
      out.push_back(std::make_shared<const Record>(Record{j, archiveRecordText(j)}));
    }
  }
  return out;
}

std::string ArchiveFileCache::fileText(const Records& records) {
  std::vector<const std::string*> texts;
  texts.reserve(records.size());
  for (const auto& r : records) texts.push_back(&r->text);
  return joinArchiveRecords(texts);
}

std::optional<std::string> ArchiveFileCache::ownBytes() const {
  if (!identity_ || !written_) return std::nullopt;
  return fileText(records_);
}

bool ArchiveFileCache::sameList(const std::vector<Job>& jobs) const {
  if (jobs.size() != records_.size()) return false;
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (!(jobs[i] == records_[i]->job)) return false;
  }
  return true;
}

std::vector<Job> ArchiveFileCache::jobs() const {
  std::vector<Job> out;
  out.reserve(records_.size());
  for (const auto& r : records_) out.push_back(r->job);
  return out;
}

void ArchiveFileCache::remember(const fs::path& path, const platform::FileIdentity& id, Records records,
                                bool written) {
  path_ = path;
  identity_ = id;
  written_ = written;
  records_ = std::move(records);
  for (const auto& r : records_) {
    auto& slot = byID_[r->job.ID];
    if (slot != r) slot = r;
  }
  if (byID_.size() > records_.size()) {
    byID_.clear();
    for (const auto& r : records_) byID_.emplace(r->job.ID, r);
  }
}

void ArchiveFileCache::forget() {
  identity_.reset();
  written_ = false;
}

}  // namespace ov

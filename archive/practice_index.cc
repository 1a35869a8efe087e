// The indexes the archive store keeps beside its practice list (the document names in use,
// the client request identifiers, the order by creation time) and the snapshots of the list
// that readers take under the lock and read without it.
#include <algorithm>
#include <chrono>

#include "archive/store.h"
#include "common/ordered_work.h"
#include "practice/naming.h"

namespace fs = std::filesystem;

namespace ov {

namespace {

// True for "created_at" in the whole-second UTC form rfc3339UTC writes, which sorts as text
// in the order of its times.
bool regularTime(const std::string& s) {
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z') {
    return false;
  }
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  auto t = parseRFC3339(s);
  return t && rfc3339UTC(*t) == s;
}

// The vector behind `shared`, copied first while a snapshot holds it.
std::vector<std::uint32_t>& own(std::shared_ptr<std::vector<std::uint32_t>>& shared) {
  if (shared.use_count() > 1) shared = std::make_shared<std::vector<std::uint32_t>>(*shared);
  return *shared;
}

void countKey(std::unordered_map<std::string, std::uint32_t>& keys, const std::string& name) { ++keys[documentKey(name)]; }

void uncountKey(std::unordered_map<std::string, std::uint32_t>& keys, const std::string& name) {
  auto it = keys.find(documentKey(name));
  if (it != keys.end() && --it->second == 0) keys.erase(it);
}

// The first whole second at or after t, as rfc3339UTC writes it.
std::string secondText(SysTime t) {
  auto s = std::chrono::time_point_cast<std::chrono::seconds>(t);
  if (s < t) s += std::chrono::seconds(1);
  return rfc3339UTC(SysTime(s));
}

// Every position of `jobs` by ("created_at" as written, position) into `byTime`, and those
// whose time is not regular into `irregular`.
void orderByTime(const std::vector<Job>& jobs, std::vector<std::uint32_t>& byTime, std::vector<std::uint32_t>& irregular) {
  std::vector<char> regular(jobs.size());
  inPieces(jobs.size(), workThreads(4), 8192, [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) regular[i] = regularTime(jobs[i].CreatedAt);
  });
  byTime.resize(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    byTime[i] = static_cast<std::uint32_t>(i);
    if (!regular[i]) irregular.push_back(static_cast<std::uint32_t>(i));
  }
  std::stable_sort(byTime.begin(), byTime.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return jobs[a].CreatedAt < jobs[b].CreatedAt; });
}

// Position p (the last of `jobs`) into `byTime`, after every equal or earlier time.
void insertByTime(const std::vector<Job>& jobs, std::vector<std::uint32_t>& byTime, std::uint32_t p) {
  auto at = std::upper_bound(byTime.begin(), byTime.end(), jobs[p].CreatedAt,
                             [&](const std::string& t, std::uint32_t q) { return t < jobs[q].CreatedAt; });
  byTime.insert(at, p);
}

}  // namespace

std::size_t JobsSnapshot::createdBetween(SysTime from, SysTime to) const {
  if (size_ == 0 || !(from < to)) return 0;
  // The regular times in [from, to) are one run of the order by text.
  const std::string lo = secondText(from), hi = secondText(to);
  auto bound = [&](const std::string& t) {
    return static_cast<std::size_t>(
        std::partition_point(byTime_->begin(), byTime_->end(), [&](std::uint32_t p) { return (*this)[p].CreatedAt < t; }) -
        byTime_->begin());
  };
  std::size_t n = bound(hi) - bound(lo);
  for (std::uint32_t p : *irregular_) {
    const std::string& c = (*this)[p].CreatedAt;
    if (c >= lo && c < hi) --n;
    auto t = parseRFC3339(c);
    if (t && *t >= from && *t < to) ++n;
  }
  return n;
}

void ArchiveStore::rebuildIndexLocked() {
  Index fresh;
  // Room for the practices of many creations to come before the tables grow again.
  fresh.keys.reserve(2 * jobs_.size() + jobs_.size() / 2 + 1024);
  fresh.requests.reserve(jobs_.size() + jobs_.size() / 4 + 512);
  // And in the list itself: a list read from a file has no room beyond its records, and
  // the first creation would move every one of them into a new array.
  jobs_.reserve(jobs_.size() + jobs_.size() / 4 + 512);
  for (size_t i = 0; i < jobs_.size(); ++i) {
    const Job& j = jobs_[i];
    countKey(fresh.keys, j.PhotoFilename);
    countKey(fresh.keys, j.SignatureFilename);
    if (!j.RequestID.empty()) fresh.requests.emplace(j.RequestID, i);
  }
  orderByTime(jobs_, *fresh.byTime, *fresh.irregular);
  index_ = std::move(fresh);
  publishedStale_ = true;
  blocks_.clear();
  blocksValid_ = 0;
  matchesCache_ = 0;
  listStale_ = false;
}

void ArchiveStore::blocksChangedFromLocked(std::size_t position) {
  blocksValid_ = std::min(blocksValid_, position / JobsSnapshot::kBlock);
}

void ArchiveStore::indexAddedLocked() {
  publishedStale_ = true;
  const size_t p = jobs_.size() - 1;
  const Job& j = jobs_[p];
  countKey(index_.keys, j.PhotoFilename);
  countKey(index_.keys, j.SignatureFilename);
  if (!j.RequestID.empty()) index_.requests.emplace(j.RequestID, p);
  auto& byTime = own(index_.byTime);
  // Usually the newest: at the end.
  if (byTime.empty() || jobs_[byTime.back()].CreatedAt <= j.CreatedAt) {
    byTime.push_back(static_cast<std::uint32_t>(p));
  } else {
    insertByTime(jobs_, byTime, static_cast<std::uint32_t>(p));
  }
  if (!regularTime(j.CreatedAt)) own(index_.irregular).push_back(static_cast<std::uint32_t>(p));
  blocksChangedFromLocked(p);
}

void ArchiveStore::indexTruncatedLocked(std::size_t size) {
  publishedStale_ = true;
  if (size >= jobs_.size()) return;
  for (size_t p = jobs_.size(); p-- > size;) {
    const Job& j = jobs_[p];
    uncountKey(index_.keys, j.PhotoFilename);
    uncountKey(index_.keys, j.SignatureFilename);
    if (auto it = index_.requests.find(j.RequestID); it != index_.requests.end() && it->second == p) {
      index_.requests.erase(it);
    }
  }
  jobs_.resize(size);
  auto gone = [&](std::uint32_t q) { return q >= size; };
  std::erase_if(own(index_.byTime), gone);
  std::erase_if(own(index_.irregular), gone);
  blocksChangedFromLocked(size);
  matchesCache_ = std::min(matchesCache_, size);
}

void ArchiveStore::indexRemovedLocked(std::size_t position) {
  publishedStale_ = true;
  if (position >= jobs_.size()) return;
  uncountKey(index_.keys, jobs_[position].PhotoFilename);
  uncountKey(index_.keys, jobs_[position].SignatureFilename);
  jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(position));
  // The positions after it move down by one, and a later record with the same request
  // identifier may now be the first: the identifiers are taken again.
  index_.requests.clear();
  for (size_t i = 0; i < jobs_.size(); ++i) {
    if (!jobs_[i].RequestID.empty()) index_.requests.emplace(jobs_[i].RequestID, i);
  }
  for (auto* shared : {&index_.byTime, &index_.irregular}) {
    auto& v = own(*shared);
    std::erase(v, static_cast<std::uint32_t>(position));
    for (auto& q : v) {
      if (q > position) --q;
    }
  }
  blocksChangedFromLocked(position);
  matchesCache_ = std::min(matchesCache_, position);
}

void ArchiveStore::publishLocked() {
  syncIndexLocked();
  const size_t n = jobs_.size();
  const size_t blocks = (n + JobsSnapshot::kBlock - 1) / JobsSnapshot::kBlock;
  blocks_.resize(blocks);
  for (size_t b = std::min(blocksValid_, blocks); b < blocks; ++b) {
    auto first = jobs_.begin() + static_cast<std::ptrdiff_t>(b * JobsSnapshot::kBlock);
    auto last = jobs_.begin() + static_cast<std::ptrdiff_t>(std::min(n, (b + 1) * JobsSnapshot::kBlock));
    blocks_[b] = std::make_shared<const std::vector<Job>>(first, last);
  }
  blocksValid_ = blocks;
  JobsSnapshot s;
  s.blocks_ = blocks_;
  s.byTime_ = index_.byTime;
  s.irregular_ = index_.irregular;
  s.size_ = n;
  {
    MutexLock l(publishedMu_);
    published_ = std::move(s);
  }
  publishedStale_ = false;
}

const JobsSnapshot ArchiveStore::jobsSnapshot() {
  MutexLock l(publishedMu_);
  return published_;
}

void ArchiveStore::seedCacheLocked(const fs::path& path, const platform::FileIdentity& id, const std::string& bytes) {
  auto records = cache_.recordsFor(jobs_);
  const std::string& text = cache_.fileText(records.order);
  bool same = text == bytes;
  cache_.remember(path, id, std::move(records), same);
  matchesCache_ = jobs_.size();
}

}  // namespace ov

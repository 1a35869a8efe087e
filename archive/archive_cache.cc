#include "archive/archive_cache.h"

#include "common/ordered_work.h"

#include <algorithm>
#include <atomic>
#include <unordered_set>

namespace fs = std::filesystem;

namespace ov {

namespace {
// A kept record is the practice's when its text is the one the practice writes: the text
// holds every field (archiveRecordText), so equal texts are equal practices.
bool sameRecord(const ArchiveFileCache::Record& r, const Job& j) { return r.id == j.ID && r.text == archiveRecordText(j); }
}  // namespace

bool ArchiveFileCache::describes(const fs::path& path, const platform::FileIdentity& id) const {
  return identity_ && id.regular && path == path_ && id == *identity_;
}

ArchiveFileCache::Records ArchiveFileCache::recordsFor(const std::vector<Job>& jobs, std::size_t known) const {
  // Most saves add a practice at the end: a record is usually where it was, and the store
  // says how many of them it has not touched. The others are compared; on a large archive
  // that comparison, bound by memory rather than by the processor, runs on a few threads.
  size_t common = std::min(jobs.size(), records_.size());
  known = std::min(known, common);
  std::vector<char> same(common, 1);
  inPieces(common - known, workThreads(4), 8192, [&](size_t from, size_t to) {
    for (size_t i = known + from; i < known + to; ++i) same[i] = sameRecord(*records_[i], jobs[i]);
  });

  Records out;
  out.order.resize(jobs.size(), nullptr);
  std::vector<size_t> fresh;  // positions whose record is new
  for (size_t i = 0; i < jobs.size(); ++i) {
    const Job& j = jobs[i];
    if (i < common && same[i]) {
      out.order[i] = records_[i];
    } else if (auto it = byID_.find(j.ID); it != byID_.end() && sameRecord(*it->second, j)) {
      out.order[i] = it->second;
    } else {
      fresh.push_back(i);
    }
  }
  // The texts of new records (all of them for a list read from a file) on a few threads.
  out.fresh.resize(fresh.size());
  inPieces(fresh.size(), workThreads(4), 2048, [&](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
      const Job& j = jobs[fresh[k]];
      out.fresh[k] = std::make_unique<Record>(Record{j.ID, archiveRecordText(j)});
    }
  });
  for (size_t k = 0; k < fresh.size(); ++k) out.order[fresh[k]] = out.fresh[k].get();
  return out;
}

const std::string& ArchiveFileCache::fileText(const std::vector<const Record*>& records) {
  // How many records at the front are those of the text at hand.
  size_t keep = 0;
  if (textValid_) {
    size_t common = std::min(records.size(), textOrder_.size());
    while (keep < common && records[keep] == textOrder_[keep]) ++keep;
  }
  // Valid again only once remember takes these records: those of a save that fails are
  // freed, and their addresses may come back.
  textValid_ = false;
  textOrder_.resize(keep);
  textEnds_.resize(keep);
  if (records.empty()) {
    text_ = "[]";
    return text_;
  }
  size_t size = keep > 0 ? textEnds_[keep - 1] + 2 : 4;
  for (size_t i = keep; i < records.size(); ++i) size += records[i]->text.size() + 2;
  // Room for the records of the next saves too, so that adding one does not copy the
  // whole text into a new buffer.
  const size_t room = size + size / 32 + 4096;
  if (keep == 0) {
    text_.clear();
    text_.reserve(room);
    text_ += "[\n";
  } else {
    text_.resize(textEnds_[keep - 1]);
    if (text_.capacity() < size) text_.reserve(room);
  }
  for (size_t i = keep; i < records.size(); ++i) {
    if (i > 0) text_ += ",\n";
    text_ += records[i]->text;
    textOrder_.push_back(records[i]);
    textEnds_.push_back(text_.size());
  }
  text_ += "\n]";
  return text_;
}

bool ArchiveFileCache::sameList(const std::vector<Job>& jobs) const {
  if (jobs.size() != records_.size()) return false;
  std::atomic<bool> same = true;
  inPieces(jobs.size(), workThreads(4), 8192, [&](size_t from, size_t to) {
    for (size_t i = from; i < to && same.load(std::memory_order_relaxed); ++i) {
      if (!sameRecord(*records_[i], jobs[i])) same = false;
    }
  });
  return same;
}

std::optional<std::vector<Job>> ArchiveFileCache::jobs() const {
  std::vector<const std::string*> texts;
  texts.reserve(records_.size());
  for (const Record* r : records_) texts.push_back(&r->text);
  auto list = parseArchive(joinArchiveRecords(texts));
  if (!list) return std::nullopt;
  return std::move(*list);
}

void ArchiveFileCache::remember(const fs::path& path, const platform::FileIdentity& id, Records records,
                                bool written) {
  path_ = path;
  identity_ = id;
  written_ = written;
  for (auto& r : records.fresh) {
    byID_[r->id] = r.get();
    owned_.push_back(std::move(r));
  }
  records_ = std::move(records.order);
  textValid_ = records_ == textOrder_;
  if (owned_.size() > 2 * records_.size() + 64) {
    // Drop the records no practice of the list has any more.
    std::unordered_set<const Record*> live(records_.begin(), records_.end());
    std::vector<std::unique_ptr<Record>> kept;
    kept.reserve(live.size());
    for (auto& r : owned_) {
      if (live.contains(r.get())) kept.push_back(std::move(r));
    }
    owned_ = std::move(kept);
    byID_.clear();
    for (const Record* r : records_) byID_.emplace(r->id, r);
  }
}

void ArchiveFileCache::forget() {
  identity_.reset();
  written_ = false;
}

}  // namespace ov

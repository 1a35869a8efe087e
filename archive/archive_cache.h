// What the archive store knows of the archive file it wrote or read last: the file's
// identity (platform::fileIdentity) and its records, each with its text in the file. While
// the file on disk has that identity it is provably this one, so a save neither reads nor
// parses it again and writes the texts it keeps plus those of new or changed records. Not
// locked itself: the store's mu guards it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "practice/job.h"

namespace ov {

class ArchiveFileCache {
 public:
  // One record: its practice's identifier and its text (archiveRecordText), which holds
  // every field of the practice (the practice itself is not kept twice).
  struct Record {
    std::string id;
    std::string text;
  };
  // The records of a list, in order. Those not yet kept by the cache are owned by `fresh`
  // until remember takes them.
  struct Records {
    std::vector<const Record*> order;
    std::vector<std::unique_ptr<Record>> fresh;
  };

  // True when the file at `path` with identity `id` is the one last written or read.
  bool describes(const std::filesystem::path& path, const platform::FileIdentity& id) const;
  // The records of `jobs`, in order: a kept record where its text is the practice's, a new
  // one (with its text written now) otherwise. The first `known` practices are those of
  // records() at the same positions, as the store knows from the changes it made since:
  // they are taken without a comparison.
  Records recordsFor(const std::vector<Job>& jobs, std::size_t known = 0) const;
  // The archive file's text of `records` (byte for byte archiveText of their practices),
  // built in a buffer the cache keeps from one save to the next: the text of the records
  // that are where they were in the file remembered last is kept as it is, and only the
  // rest is appended.
  const std::string& fileText(const std::vector<const Record*>& records);
  // True when the store wrote the file described itself: the texts of its records are
  // then its bytes (fileText(ownRecords())).
  bool written() const { return identity_.has_value() && written_; }
  const std::vector<const Record*>& records() const { return records_; }
  // True when `jobs` equals the list of the file described.
  bool sameList(const std::vector<Job>& jobs) const;
  // The list of the file described, read back from its texts (nothing if they do not
  // parse, which would be a fault of the cache).
  std::optional<std::vector<Job>> jobs() const;

  // Remembers the file at `path`, with identity `id`, as holding `records`; `written`:
  // the store wrote it from these texts itself.
  void remember(const std::filesystem::path& path, const platform::FileIdentity& id, Records records, bool written);
  // Forgets the file: the next save reads it again (the texts stay for reuse).
  void forget();

 private:
  std::filesystem::path path_;
  std::optional<platform::FileIdentity> identity_;
  bool written_ = false;
  std::vector<const Record*> records_;
  // Every record the cache owns: those of records_, and of practices removed or changed
  // since, until they outnumber the list and are dropped.
  std::vector<std::unique_ptr<Record>> owned_;
  // Records by identifier, for recordsFor (one of them where two share an identifier).
  std::unordered_map<std::string, const Record*> byID_;
  std::string text_;                    // the last file text built, its capacity kept
  std::vector<const Record*> textOrder_; // the records text_ was built of
  std::vector<size_t> textEnds_;         // where each of them ends in text_
  bool textValid_ = false;               // text_ is that of records_ (set by remember)
};

}  // namespace ov

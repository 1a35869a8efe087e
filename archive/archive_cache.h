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
  // One record and its text (archiveRecordText).
  struct Record {
    Job job;
    std::string text;
  };
  using Records = std::vector<std::shared_ptr<const Record>>;

  // True when the file at `path` with identity `id` is the one last written or read.
  bool describes(const std::filesystem::path& path, const platform::FileIdentity& id) const;
  // The records of `jobs`, in order: a kept record where it is equal in every field, a new
  // one (with its text written now) otherwise.
  Records recordsFor(const std::vector<Job>& jobs) const;
  // The archive file's text of `records` (byte for byte archiveText of their practices).
  static std::string fileText(const Records& records);
  // The file's bytes, when the store wrote it itself (the texts then are its bytes).
  std::optional<std::string> ownBytes() const;
  // True when `jobs` equals the list of the file described.
  bool sameList(const std::vector<Job>& jobs) const;
  // The list of the file described.
  std::vector<Job> jobs() const;

  // Remembers the file at `path`, with identity `id`, as holding `records`; `written`:
  // the store wrote it from these texts itself.
  void remember(const std::filesystem::path& path, const platform::FileIdentity& id, Records records, bool written);
  // Forgets the file: the next save reads it again.
  void forget();

 private:
  std::filesystem::path path_;
  std::optional<platform::FileIdentity> identity_;
  bool written_ = false;
  Records records_;
  // Records by identifier, for recordsFor; may also hold records of practices removed
  // since, until it grows larger than the list and is built again.
  std::unordered_map<std::string, std::shared_ptr<const Record>> byID_;
};

}  // namespace ov

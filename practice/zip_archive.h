// The ZIP archive of a practice's documents (the download of its photo and signature),
// built whole in memory.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace ov {

struct ZipEntry {
  std::string name;   // stored as given, marked UTF-8
  std::string bytes;  // the document's contents
};

// An archive of the entries in their order, each compressed with Deflate and carrying no
// time of its own: every entry is dated 1980-01-01 00:00, the earliest date the format can
// hold, and is a regular file of mode 0644 (read-write for its owner, read-only for the
// others once extracted). No extra fields (no extended time stamps). Fails with "Archivio
// ZIP non creato".
Result<std::string> buildZip(const std::vector<ZipEntry>& entries);

// The DOS date and time of every entry: 1980-01-01 (year 0 from 1980, month 1, day 1) at
// 00:00:00.
inline constexpr unsigned kZipEntryDosDate = (0u << 9) | (1u << 5) | 1u;
inline constexpr unsigned kZipEntryDosTime = 0;
// The Unix mode of every entry: a regular file, 0644.
inline constexpr unsigned kZipEntryMode = 0100644;

}  // namespace ov

// Joining the shared archive of the documents folder: the first PC creates it from its own
// practice list, every later PC merges its list into it. Every document involved must be
// present and sound, and any conflict stops the join with nothing changed.
#pragma once

#include <filesystem>
#include <vector>

#include "practice/job.h"
#include "common/error.h"
#include "platform/file_system.h"

namespace ov {

// Every document of every practice in `folder` is sound (snapshotJPEG) and, where the
// record gives a size above zero, has exactly that size. Practices in order, photo first.
Status validateMigrationFiles(const std::filesystem::path& folder, const std::vector<Job>& jobs,
                              platform::FileSystem& files = platform::systemFileSystem());

}  // namespace ov

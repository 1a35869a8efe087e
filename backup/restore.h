// Restore of the newest snapshot of a backup folder into a new folder, never in place:
// every object is proven against its digest and every document against its checks while
// the folder is built, and a failed restore removes the folder again.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"
#include "common/time.h"
#include "platform/file_system.h"

namespace ov {

// The operator's message for every failed restore; the detail is not shown.
inline constexpr std::string_view kRestoreFailed = "Ripristino non riuscito: copia di produzione invariata";

// Builds restore folder `target` (which must not exist) from the snapshot that
// backup/latest.txt names: the documents of its objects table and its practice list as
// archive.json. On failure `target` does not exist afterwards.
Status restoreLocalSnapshot(platform::FileSystem& files, const std::filesystem::path& backup,
                            const std::filesystem::path& target);

// The name of a restore folder: "Ripristino-" + local YYYYMMDD-HHMMSS + "-" + idNew().
std::string restoreFolderName(SysTime when);

}  // namespace ov

// Content-addressed snapshot backups of the documents folder and the practice list.
//
// A backup folder holds "objects" (one file per distinct document content, named by its
// SHA-256 digest plus ".jpg"), manifests "snapshot-<digest>.json" named by the digest of
// their own bytes, and "latest.txt" naming the newest complete manifest. Nothing stored
// there is ever rewritten with different content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "practice/document_check.h"
#include "practice/job.h"
#include "common/error.h"

namespace ov {

inline constexpr std::string_view kBackupFolderName = "BackupDocumenti";
inline constexpr std::string_view kBackupDestinationPrefix = "Orvanta-Backup-";
inline constexpr std::string_view kLatestFile = "latest.txt";
inline constexpr std::uint64_t kManifestMaxBytes = 33'554'432;    // 32 MiB
inline constexpr std::uint64_t kObjectStoreMaxBytes = 1'073'741'824;  // 1 GiB

// One manifest, written as compact JSON with its keys in this order.
struct localSnapshot {
  int Version = 1;                               // "schema"
  std::string Directory;                         // "export_directory"
  std::vector<Job> Jobs;                         // "jobs"
  std::map<std::string, std::string> Objects;    // "objects": document name -> digest
};

// The manifest's text: compact JSON, object members sorted by name in byte order.
std::string manifestText(const localSnapshot& m);
// Reads a manifest. Fails when the text is not a JSON object, a known key has the wrong
// type, the objects table is missing or null, or an objects value is not a string. The
// schema number is returned as found.
Result<localSnapshot> parseLocalSnapshot(std::string_view text);

// True when the two paths are equal or one lies inside the other, compared lexically
// after cleaning both. Paths on different drives or roots never overlap.
bool pathsOverlap(const std::filesystem::path& a, const std::filesystem::path& b);

// A function every run calls between copying the documents and publishing the manifest,
// holding backupMu only; tests set it to change the archive while a run is under way.
// Empty by default.
void setBackupCopyHook(std::function<void()> hook);

// The manifest file name for manifest text: "snapshot-" + digest + ".json" (78 bytes).
std::string manifestFileName(std::string_view manifest);

}  // namespace ov

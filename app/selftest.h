// The self-test that runs once at every start, and the diagnostics that the administration
// screen asks for: the same tests plus a snapshot of the documents folder, the archive file
// and the process's figures.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_types.h"
#include "common/assets.h"
#include "common/json.h"

namespace ov {

// One line of the self-test.
struct checkResult {
  std::string Name;    // "name"
  std::string State;   // "state": "ok", "warning" or "untested"
  std::string Detail;  // "detail"

  bool operator==(const checkResult&) const = default;
};

void writeCheckResult(JsonWriter& w, const checkResult& c);

// The AI assets the browser needs (face detection and person segmentation; the six-class
// segmentation model is an optional extra), as names in the embedded asset set.
inline constexpr std::array<std::string_view, 7> kAIAssets = {
    "web/ai/vision_bundle.mjs",
    "web/ai/wasm/vision_wasm_internal.js",
    "web/ai/wasm/vision_wasm_internal.wasm",
    "web/ai/wasm/vision_wasm_nosimd_internal.js",
    "web/ai/wasm/vision_wasm_nosimd_internal.wasm",
    "web/ai/blaze_face_short_range.tflite",
    "web/ai/selfie_segmentation.tflite",
};

// The first two lines of the self-test, which need nothing but the encoders and checks.
checkResult photoEncoderCheck();
checkResult signatureCheck();
// The AI line over an asset set: the assets of kAIAssets that are missing from `assets`,
// are folders there, or are empty.
int missingAIAssets(std::span<const AssetFile> assets);
checkResult aiAssetsCheck(std::span<const AssetFile> assets);

// The diagnostics snapshot, written with its keys in sorted order.
struct DiagnosticSnapshot {
  std::int64_t ArchiveEntries = 0;  // "archive_entries": practices in memory
  bool ArchivePresent = false;      // "archive_present": archive.json in the data folder
  std::int64_t FolderMs = 0;        // "folder_ms": time of the folder probe
  bool FolderWritable = false;      // "folder_writable"; "folder_status" follows from it
  std::int64_t HeapMB = 0;          // "heap_mb": heap in use, whole MiB rounded down
  bool TabletIPConfigured = false;  // "tablet_ip_configured"
  std::int64_t Tasks = 1;           // "tasks": threads of the process, at least 1
};

inline constexpr std::string_view kFolderWritable = "Cartella scrivibile";
inline constexpr std::string_view kFolderUnavailable = "Cartella non disponibile";

// The snapshot alone, or the diagnostics reply: the snapshot with the archive integrity,
// the document backup status and the self-test merged in, every key in sorted order.
void writeDiagnosticSnapshot(JsonWriter& w, const DiagnosticSnapshot& d);
void writeDiagnostics(JsonWriter& w, const DiagnosticSnapshot& d, const archiveIntegrity& integrity,
                      const localBackupStatus& backup, const std::vector<checkResult>& selftest);

// Probes a folder as the diagnostics do: creates ".orvanta-diagnostica-<random>", writes
// "test", flushes, closes and removes it; true when every step succeeded.
bool probeDiagnosticFolder(const std::string& folder);

}  // namespace ov

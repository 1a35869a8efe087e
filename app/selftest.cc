/*
 * Checks the program's own parts and gathers its figures for the log and the diagnostics reply.
 * candidateChecks builds five lines from two synthetic images, the asset set, the pairing and the
 * store's recovery flag; startupChecks logs them, while writeDiagnostics merges them with the
 * snapshot, the archive integrity and the backup status. A failed check becomes a line in state
 * "warning", so the checks after it still run.
 */
#include "app/selftest.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "app/app.h"
#include "backup/snapshot.h"
#include "capture/image_checks.h"
#include "practice/jpeg.h"
#include "common/log.h"
#include "common/text.h"
#include "lan/pairing.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace ov {

void writeCheckResult(JsonWriter& w, const checkResult& c) {
  w.beginObject().field("name", c.Name).field("state", c.State).field("detail", c.Detail).endObject();
}

// The result starts out as the failure, so each early return reports it; only the last lines turn
// it into "ok".
checkResult photoEncoderCheck() {
  checkResult r{"JPEG foto", "warning", "Compressione non riuscita"};
  Image img = Image::rgb(kPhotoWidth, kPhotoHeight);
  for (int y = 0; y < kPhotoHeight; ++y) {
    for (int x = 0; x < kPhotoWidth; ++x) {
      // Diagonal grey ramp between 110 and 239, within a byte: x + y = 573 leaves 53 after the
      // modulo and gives 163.
      auto v = static_cast<std::uint8_t>((x + y) % 130 + 110);
      std::uint8_t* p = img.at(x, y);
      p[0] = p[1] = p[2] = v;
    }
  }
  auto jpeg = encodeJPEG(img, kPhotoWidth, kPhotoHeight, kPhotoMaxBytes);
  if (!jpeg || jpeg->size() > kPhotoMaxBytes) return r;
  // The size is read back from the encoded bytes, so the check rests on the output and not on what
  // was asked for.
  auto size = jpegHeaderSize(*jpeg);
  if (!size || size->width != kPhotoWidth || size->height != kPhotoHeight) return r;
  r.State = "ok";
  // Fixed text, not derived from the constants: a change to the photo size or limit has to be
  // repeated here.
  r.Detail = "260 × 315, max 35 KB";
  return r;
}

// Tests both directions on one image: first all white, which must be refused, then with a stroke,
// which must be accepted. A checker that always gave the same answer would fail one of the two.
checkResult signatureCheck() {
  checkResult r{"Firma sintetica", "warning", "Verifica firma non riuscita"};
  Image img = Image::rgb(kSignatureWidth, kSignatureHeight);
  std::fill(img.pix.begin(), img.pix.end(), std::uint8_t{255});
  if (checkSignature(img)) return r;  // a blank pad must be refused
  // Draws a sawtooth three pixels thick: column 20 covers rows 10 to 12, column 39 rows 29 to 31,
  // and column 40 drops back to 10. That makes 190 columns and 570 black pixels, and needs an
  // image at least 210 wide and 32 high.
  for (int x = 20; x <= 209; ++x) {
    for (int dy = 10; dy <= 12; ++dy) {
      std::uint8_t* p = img.at(x, x % 20 + dy);
      p[0] = p[1] = p[2] = 0;
    }
  }
  if (!checkSignature(img)) return r;
  r.State = "ok";
  r.Detail = "Firma valida accettata, vuota respinta";
  return r;
}

int missingAIAssets(std::span<const AssetFile> assets) {
  int missing = 0;
  for (std::string_view name : kAIAssets) {
    const AssetFile* file = nullptr;
    bool folder = false;
    for (const AssetFile& a : assets) {
      if (a.name == name) {
        // An entry below `name` followed by a slash shows that the name is a folder.
        // "vision_bundle.mjs.map" does not count, since a dot follows the name. The length
        // comparison keeps the index in range.
        file = &a;
      } else if (a.name.size() > name.size() && a.name.starts_with(name) && a.name[name.size()] == '/') {
        folder = true;
      }
    }
    if (file == nullptr || folder || file->data.empty()) ++missing;
  }
  return missing;
}

checkResult aiAssetsCheck(std::span<const AssetFile> assets) {
  int missing = missingAIAssets(assets);
  if (missing == 0) {
    // "untested" and not "ok": only the presence of non-empty files was established.
    return {"Motore AI offline", "untested", "File presenti; integrità e inferenza da verificare separatamente"};
  }
  return {"Motore AI offline", "warning",
          cat("Risorse mancanti: ", missing, "/", kAIAssets.size(), "; inferenza non collaudata")};
}

bool probeDiagnosticFolder(const std::string& folder) {
  // An empty folder would place the probe in the current directory, and a NUL would cut the path
  // short in system calls that take C strings.
  if (folder.empty() || folder.find('\0') != std::string::npos) return false;
  fs::path probe = pathFrom(folder) / pathFrom(cat(".orvanta-diagnostica-", randomToken(8)));
  auto f = platform::File::createNew(probe, 0600);
  if (!f) return false;
  bool good = static_cast<bool>(f->writeAll("test"));
  good = good && static_cast<bool>(f->sync());
  // close() stands before `good` so that it runs even after a failed write or flush; the flush
  // above, in contrast, is skipped once the write has failed.
  good = static_cast<bool>(f->close()) && good;
  std::error_code ec;
  // Here too the removal comes first, so a failed probe does not leave its file behind without
  // trying. remove returns false when the file was already gone, which also counts as a failure.
  good = fs::remove(probe, ec) && !ec && good;
  return good;
}

namespace {

// A key not listed here writes nothing, so a new one needs a branch as well as its place in the
// key lists.
void writeSnapshotField(JsonWriter& w, std::string_view key, const DiagnosticSnapshot& d) {
  if (key == "archive_entries") {
    w.key(key).number(d.ArchiveEntries);
  } else if (key == "archive_present") {
    w.key(key).boolean(d.ArchivePresent);
  } else if (key == "folder_ms") {
    w.key(key).number(d.FolderMs);
  } else if (key == "folder_status") {
    w.field(key, d.FolderWritable ? kFolderWritable : kFolderUnavailable);
  } else if (key == "folder_writable") {
    w.key(key).boolean(d.FolderWritable);
  } else if (key == "heap_mb") {
    w.key(key).number(d.HeapMB);
  } else if (key == "tablet_ip_configured") {
    w.key(key).boolean(d.TabletIPConfigured);
  } else if (key == "tasks") {
    w.key(key).number(d.Tasks);
  } else if (key == "version") {
    w.field(key, kVersion);
  }
}

constexpr std::string_view kSnapshotKeys[] = {"archive_entries", "archive_present", "folder_ms",
                                              "folder_status",   "folder_writable", "heap_mb",
                                              "tablet_ip_configured", "tasks", "version"};

}  // namespace

void writeDiagnosticSnapshot(JsonWriter& w, const DiagnosticSnapshot& d) {
  w.beginObject();
  for (std::string_view k : kSnapshotKeys) writeSnapshotField(w, k, d);
  w.endObject();
}

// The sorted order is kept by hand: the merged parts are placed between the snapshot's keys, and a
// new key must go in its alphabetical place here and in kSnapshotKeys.
void writeDiagnostics(JsonWriter& w, const DiagnosticSnapshot& d, const archiveIntegrity& integrity,
                      const localBackupStatus& backup, const std::vector<checkResult>& selftest) {
  w.beginObject();
  writeSnapshotField(w, "archive_entries", d);
  w.key("archive_integrity");
  writeArchiveIntegrity(w, integrity);
  writeSnapshotField(w, "archive_present", d);
  w.key("document_backup");
  writeBackupStatus(w, backup);
  for (std::string_view k : {"folder_ms", "folder_status", "folder_writable", "heap_mb"}) writeSnapshotField(w, k, d);
  w.key("selftest").beginArray();
  for (const auto& c : selftest) writeCheckResult(w, c);
  w.endArray();
  for (std::string_view k : {"tablet_ip_configured", "tasks", "version"}) writeSnapshotField(w, k, d);
  w.endObject();
}

std::vector<checkResult> App::candidateChecks() { return candidateChecks(assetFiles()); }

std::vector<checkResult> App::candidateChecks(std::span<const AssetFile> assets) {
  std::vector<checkResult> out;
  out.push_back(photoEncoderCheck());
  out.push_back(signatureCheck());
  out.push_back(aiAssetsCheck(assets));
  if (pairing.nativePairURL()) {
    out.push_back({"QR Android", "ok", "Contratto QR e certificato locale validi"});
  } else {
    out.push_back({"QR Android", "warning", "Certificato o indirizzo LAN non valido"});
  }
  bool recovery = store.inRecovery();
  if (recovery) {
    out.push_back({"Archivio", "warning", "Archivio recuperato: salvataggi sospesi"});
  } else {
    out.push_back({"Archivio", "ok", "Nessun ripristino in sospeso"});
  }
  return out;
}

void App::startupChecks() {
  for (const auto& c : candidateChecks()) logLine(cat("Autodiagnostica: ", c.Name, " [", c.State, "] ", c.Detail));
}

DiagnosticSnapshot App::diagnosticSnapshot() {
  // Folder and practice count come from a single call; the probe then works on this local copy.
  ArchiveStore::State state = store.state();
  std::string folder = std::move(state.exportDir);
  fs::path data = store.root;
  std::size_t entries = state.practices;
  DiagnosticSnapshot d;
  d.ArchiveEntries = static_cast<std::int64_t>(entries);
  // The steady clock keeps a change of the system time out of the measurement.
  auto start = std::chrono::steady_clock::now();
  d.FolderWritable = probeDiagnosticFolder(folder);
  d.FolderMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::error_code ec;
  // With an error code, exists does not throw; a file that cannot be examined is reported as
  // absent.
  d.ArchivePresent = fs::exists(data / "archive.json", ec) && !ec;
  // Integer division rounds down: 10,000,000 bytes give 9.
  d.HeapMB = static_cast<std::int64_t>(platform::processMemoryInUse() / (1024 * 1024));
  d.Tasks = platform::processThreadCount();
  d.TabletIPConfigured = !pairing.tabletIP.empty();
  return d;
}

}  // namespace ov

// The archive-integrity inspection of the diagnostics reply: do the newest practices
// still have sound documents in the documents folder? It reads, never writes. Beside it,
// the leftovers of the folder (documents no practice names) as the operator reviews them,
// and their removal once confirmed, name by name.
#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include "backup/service.h"
#include "practice/atomic.h"
#include "backup/backup_types.h"
#include "backup/snapshot.h"
#include "practice/jpeg.h"
#include "practice/naming.h"
#include "platform/platform.h"
#include "common/time.h"

namespace fs = std::filesystem;

namespace ov {

namespace {

// Counted from the end of the list, which is in creation order; a list of exactly 500 is examined
// whole and not marked truncated.
constexpr std::size_t kInspectedPractices = 500;

// Missing means that nothing stands at the path; whatever stands there but cannot be proved sound,
// an unreadable file included, is invalid.
enum class Verdict { valid, missing, invalid };


// Runs the cheap checks first: file type, size, JPEG header, then the full decode. A `recorded`
// size of zero or less counts as not recorded, and then only the limit bounds the size.
Verdict examine(platform::FileSystem& files, const fs::path& p, int width, int height, std::size_t limit,
                std::int64_t recorded) {
  std::error_code ec;
  // The link itself is looked at, not its target, so a link to a sound photo is still invalid.
  auto st = fs::symlink_status(p, ec);
  // Tested before `ec`, because a missing file may set the error code too and would otherwise be
  // reported as invalid.
  if (st.type() == fs::file_type::not_found) return Verdict::missing;
  if (ec || st.type() != fs::file_type::regular) return Verdict::invalid;
  auto size = fs::file_size(p, ec);
  if (ec || size == 0 || size > limit || (recorded > 0 && size != static_cast<std::uintmax_t>(recorded))) {
    return Verdict::invalid;
  }
  // One bounded read that follows no link and refuses anything but a regular file; the
  // header is checked before the whole decode.
  auto whole = readBoundedLocal(files, p, limit);
  // The file can vanish between the status query and the read; that still counts as missing.
  if (!whole) return whole.error().is(errFileNotFound) ? Verdict::missing : Verdict::invalid;
  auto dims = jpegHeaderSize(*whole);
  if (!dims || dims->width != width || dims->height != height) return Verdict::invalid;
  // The size is compared again because the file may have changed since it was queried. The decode
  // comes last: a correct header can precede damaged image data.
  if (whole->size() != size || !decodeJPEGBytes(*whole)) return Verdict::invalid;
  return Verdict::valid;
}

// Changes ASCII letters only, whatever the locale; all other bytes stay as they are.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Document files of the folder that no practice of `list` names (compared as documentKey).
int countUnreferenced(const fs::path& folder, const std::vector<Job>& list) {
  std::set<std::string> recorded = recordedDocumentKeys(list);
  int count = 0;
  std::error_code ec;
  // A folder that cannot be opened gives 0, and an error on the way ends the count at what was
  // reached.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = pathText(it->path().filename());
    if (!validExportName(name, kPhotoKind) && !validExportName(name, kSignatureKind)) continue;
    if (!recorded.contains(documentKey(name))) ++count;
  }
  return count;
}

bool documentName(std::string_view name) {
  return validExportName(name, kPhotoKind) || validExportName(name, kSignatureKind);
}

// The file clock may have its own epoch, so the time is converted to the system clock, cut to
// whole seconds and then brought to SysTime's precision.
std::string modifiedText(fs::file_time_type t) {
  auto sys = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(t));
  return rfc3339UTC(std::chrono::time_point_cast<SysTime::duration>(sys));
}

constexpr std::string_view kFolderUnreachable = "Cartella documenti non raggiungibile";

}  // namespace

// The store stays held during the whole scan, so this process cannot record a practice between the
// reading of the list and that of the folder.
Result<std::vector<leftoverDocument>> BackupService::listLeftovers(const ReservedNames& reserved, bool* truncated) {
  ArchiveStore::Transaction t(store);
  // Must come before the list is read: with the shared archive on, this call loads the fresh one.
  // The result is kept in a variable because its release ends the archive transaction.
  auto tx = t.openArchive(false);
  if (!tx) return fail(tx.error());
  auto held = reserved(t.settings(), store.root);
  // Without the reserved names the listing fails as a whole, rather than offer a reserved document
  // as a leftover.
  if (!held) return fail(held.error());
  std::set<std::string> recorded = recordedDocumentKeys(t.list());
  fs::path folder = pathFrom(t.settings().ExportDir);
  std::vector<leftoverDocument> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (t.settings().ExportDir.empty() || ec) return fail(std::string(kFolderUnreachable));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(std::string(kFolderUnreachable));
    std::string name = pathText(it->path().filename());
    if (!documentName(name)) continue;
    std::string key = documentKey(name);
    if (recorded.contains(key) || held->contains(key)) continue;
    // A separate error code, so that one unreadable entry is skipped without ending the scan.
    std::error_code fec;
    if (it->symlink_status(fec).type() != fs::file_type::regular || fec) continue;
    auto bytes = it->file_size(fec);
    if (fec) continue;
    auto when = it->last_write_time(fec);
    // A document whose time cannot be read is still listed, with an empty Modified.
    out.push_back({name, bytes, fec ? std::string() : modifiedText(when)});
  }
  // Sorted before the cut, so that a shortened listing holds the first names in order and not
  // whichever the folder returned first.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  if (truncated) *truncated = out.size() > kLeftoversListed;
  if (out.size() > kLeftoversListed) out.resize(kLeftoversListed);
  return out;
}

// Nothing is taken from an earlier listing: each name is checked again against the present list,
// reservations and folder. A name that fails is kept with its reason and the rest go on.
Result<leftoverRemoval> BackupService::removeLeftovers(const std::vector<std::string>& names,
                                                       const ReservedNames& reserved) {
  ArchiveStore::Transaction t(store);
  auto tx = t.openArchive(true);
  if (!tx) return fail(tx.error());
  // A list recovered from the previous copy may lack the latest practices, whose documents would
  // then look like leftovers.
  if (t.recovery()) return fail("Archivio in recupero: rimozione bloccata");
  auto held = reserved(t.settings(), store.root);
  if (!held) return fail(held.error());
  std::set<std::string> recorded = recordedDocumentKeys(t.list());
  fs::path folder = pathFrom(t.settings().ExportDir);
  std::error_code ec;
  if (t.settings().ExportDir.empty() || !fs::is_directory(fs::symlink_status(folder, ec)) || ec) {
    return fail(std::string(kFolderUnreachable));
  }
  leftoverRemoval r;
  std::set<std::string> done;
  for (const std::string& name : names) {
    auto keep = [&](std::string_view why) { r.Kept.emplace_back(name, std::string(why)); };
    // Only a bare photo or signature name: no separator, no drive, no NUL, no "..".
    if (!documentName(name)) {
      keep("Nome di documento non valido: nulla rimosso");
      continue;
    }
    std::string key = documentKey(name);
    // Names with the same key are handled once; a repeat appears in neither Removed nor Kept.
    if (!done.insert(key).second) continue;
    if (recorded.contains(key)) {
      keep("Documento ora collegato a una pratica: non rimosso");
      continue;
    }
    if (held->contains(key)) {
      keep("Documento riservato a un salvataggio dell’editor: non rimosso");
      continue;
    }
    fs::path p = folder / pathFrom(name);
    std::error_code sec;
    auto st = fs::symlink_status(p, sec);
    if (st.type() == fs::file_type::not_found) {
      keep("Documento non più presente nella cartella");
      continue;
    }
    if (sec || st.type() != fs::file_type::regular) {
      keep("Non è un file del documento: non rimosso");
      continue;
    }
    if (auto s = files.removeFile(p); !s) {
      keep(cat("Rimozione non riuscita: ", s.error().message()));
      continue;
    }
    r.Removed.push_back(name);
  }
  return r;
}

// After an inspection that found the folder unavailable, the document counts are zeros that say
// nothing about the documents.
void writeArchiveIntegrity(JsonWriter& w, const archiveIntegrity& a) {
  w.beginObject();
  w.key("jobs").number(a.Jobs);
  w.key("checked").number(a.Checked);
  w.key("valid").number(a.Valid);
  w.key("missing").number(a.Missing);
  w.key("invalid").number(a.Invalid);
  w.key("duplicated").number(a.Duplicated);
  w.key("truncated").boolean(a.Truncated);
  w.key("unavailable").boolean(a.Unavailable);
  w.key("unreferenced").number(a.Unreferenced);
  w.endObject();
}

// Copies the list and the folder setting, then releases the store, so that decoding up to 1000
// documents does not block other users of it. No archive transaction is opened: the list is the
// one already in memory.
archiveIntegrity BackupService::inspectArchive() {
  std::vector<Job> list;
  std::string exportSetting;
  {
    ArchiveStore::Transaction held(store);
    list = held.list();
    exportSetting = held.settings().ExportDir;
  }
  archiveIntegrity r;
  r.Jobs = static_cast<int>(list.size());
  fs::path folder = pathFrom(exportSetting);
  std::error_code ec;
  bool readable = !exportSetting.empty() && fs::is_directory(folder, ec) && !ec;
  if (readable) {
    // A folder can exist and still refuse to be listed; opening it here reports that as
    // unavailable instead of counting its documents as missing or invalid.
    fs::directory_iterator probe(folder, ec);
    readable = !ec;
  }
  if (!readable) {
    r.Unavailable = true;
    return r;
  }
  std::size_t first = 0;
  if (list.size() > kInspectedPractices) {
    // With 620 practices, first is 120 and positions 120 to 619 are examined.
    first = list.size() - kInspectedPractices;
    r.Truncated = true;
  }
  // Takes the whole list, not the sample: otherwise the documents of older practices would count
  // as unreferenced.
  r.Unreferenced = countUnreferenced(folder, list);
  std::set<std::string> seen;
  for (std::size_t i = first; i < list.size(); ++i) {
    const Job& job = list[i];
    struct Doc {
      // Refers to the string inside `list`, which stays unchanged while the loop runs.
      const std::string& name;
      std::string_view kind;
      int width, height;
      std::size_t limit;
      std::int64_t recorded;
    };
    const Doc docs[] = {
        {job.PhotoFilename, kPhotoKind, kPhotoWidth, kPhotoHeight, kPhotoMaxBytes, job.PhotoBytes},
        {job.SignatureFilename, kSignatureKind, kSignatureWidth, kSignatureHeight, kSignatureMaxBytes,
         job.SignatureBytes},
    };
    for (const Doc& d : docs) {
      // Each document then adds to exactly one of Valid, Missing, Invalid or Duplicated, so the
      // four sum to Checked: 3 practices give 6.
      ++r.Checked;
      if (!validExportName(d.name, d.kind)) {
        ++r.Invalid;
        continue;
      }
      // Names differing only in ASCII case count as the same. The second use is not examined
      // again, and a name shared only with a practice outside the sample goes unnoticed.
      if (!seen.insert(upper(d.name)).second) {
        ++r.Duplicated;
        continue;
      }
      switch (examine(files, folder / pathFrom(d.name), d.width, d.height, d.limit, d.recorded)) {
        case Verdict::valid:
          ++r.Valid;
          break;
        case Verdict::missing:
          ++r.Missing;
          break;
        case Verdict::invalid:
          ++r.Invalid;
          break;
      }
    }
  }
  return r;
}

}  // namespace ov

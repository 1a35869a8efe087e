/*
 * Reads, checks, merges and writes the shared practice list, and waits for the lock file that
 * guards it. mergeSharedJobs holds the rules between records: the join uses it to unite two lists,
 * and readSharedJobs runs it over a single list to test what was parsed. Reading and writing do
 * not take the lock themselves, so callers must hold it across both.
 */
#include "archive/shared_archive.h"

#include "practice/documents_folder.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "practice/settings.h"
#include "practice/atomic.h"
#include "practice/naming.h"

namespace fs = std::filesystem;

namespace ov {

const ErrorIdentity errArchiveUnavailable{"archiveUnavailable"};

Error archiveUnavailable(std::string_view detail) {
  return Error(cat(kArchiveUnavailableText, ": ", detail), errArchiveUnavailable);
}

namespace {

// JSON white space around the literal null.
bool isJSONNull(std::string_view text) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  return text == "null";
}



}  // namespace

Result<std::vector<Job>> readSharedJobs(const fs::path& path) { return readSharedJobs(platform::systemFileSystem(), path); }

Result<std::vector<Job>> readSharedJobs(platform::FileSystem& files, const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec) return fail(fileError("stat", path, ec));
  if (!fs::is_regular_file(st)) return fail("Archivio condiviso non valido");
  auto size = fs::file_size(path, ec);
  if (ec) return fail(fileError("stat", path, ec));
  // Tested before reading, so an oversized file is turned away without being loaded; the read gets
  // the same limit in case the file grows in between.
  if (size > kSharedArchiveLimit) return fail("Archivio condiviso non valido");
  auto bytes = readBoundedLocal(files, path, kSharedArchiveLimit);
  if (!bytes) return fail(bytes.error());
  if (isJSONNull(*bytes)) return fail("Archivio condiviso non leggibile; nessuna modifica effettuata");
  auto list = parseArchive(*bytes);
  if (!list) return fail("Archivio condiviso non leggibile; nessuna modifica effettuata");
  // Merging with an empty list applies the record rules. Equal repeats merge without an error, so
  // only the length shows them: A, B, A comes back as 2 records against 3.
  auto merged = mergeSharedJobs(*list, {});
  if (!merged) return fail(merged.error());
  if (merged->size() < list->size()) return fail("Archivio condiviso con identificativi duplicati");
  return std::move(*list);
}

Status writeSharedArchive(platform::FileSystem& files, const fs::path& path, const std::vector<Job>& jobs) {
  // Measured on the full text before anything is written; exactly 33554432 bytes still pass, as
  // they do on reading.
  if (archiveText(jobs).size() > kSharedArchiveLimit) return fail("Archivio condiviso oltre il limite di sicurezza");
  return writeArchiveWithBackup(files, path, jobs);
}

Result<std::vector<Job>> mergeSharedJobs(const std::vector<Job>& first, const std::vector<Job>& second) {
  std::vector<Job> out;
  std::map<std::string, size_t> ids;  // identifier -> index in out
  std::set<std::string> documents;
  std::set<std::string> requests;
  for (const auto* list : {&first, &second}) {
    for (const Job& j : *list) {
      if (j.ID.empty() || !validExportName(j.PhotoFilename, kPhotoKind) ||
          !validExportName(j.SignatureFilename, kSignatureKind)) {
        return fail("Pratica con riferimenti non validi: migrazione bloccata");
      }
      if (auto it = ids.find(j.ID); it != ids.end()) {
        // Must come before the name and request checks, or a repeated record would clash with its
        // own entries in the sets.
        if (out[it->second] == j) continue;
        return fail("Conflitto identificativo pratica: nessuna sovrascrittura");
      }
      for (const std::string* name : {&j.PhotoFilename, &j.SignatureFilename}) {
        if (!documents.insert(documentKey(*name)).second) {
          return fail("Conflitto nomi documento: verifica manuale necessaria");
        }
      }
      // Records without a request identifier are not compared, so several may lack one.
      if (!j.RequestID.empty() && !requests.insert(j.RequestID).second) {
        return fail("Acquisizione duplicata con identificativi diversi: migrazione bloccata");
      }
      ids.emplace(j.ID, out.size());
      out.push_back(j);
    }
  }
  return out;
}

Result<std::unique_ptr<platform::FileLock>> waitArchiveLock(const fs::path& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(10);
  for (;;) {
    auto lock = platform::lockFile(path);
    if (lock) return lock;
    // Tested after the attempt, so a zero timeout still tries once. With 25 ms and a busy lock,
    // attempts fall at about 0, 10 and 30 ms, and the last returns the error.
    if (!lock.error().is(platform::errAlreadyOpen) || std::chrono::steady_clock::now() >= deadline) {
      return fail(lock.error());
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(80)) pause *= 2;
  }
}

}  // namespace ov

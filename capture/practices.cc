#include "capture/practices.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "capture/practice_service.h"
#include "archive/shared_archive.h"
#include "practice/decode_budget.h"
#include "practice/documents_folder.h"
#include "capture/image_checks.h"
#include "practice/jpeg.h"
#include "practice/naming.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace ov {

bool validRequestID(std::string_view id) {
  if (id.size() < 32 || id.size() > 40) return false;
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

bool isPassingFault(const Error& e) {
  return e.is(errArchiveUnavailable) || isStorageFault(e) || e.is(errDecodeBusy);
}

namespace {

// The earlier practice of a repeated request: the first record, in list order, with this
// client request identifier. Nothing when there is none; an error when it belongs to
// another applicant.
std::optional<Result<Job>> findRepeat(const std::vector<Job>& jobs, const std::string& requestID,
                                      const std::string& surname, const std::string& name) {
  for (const Job& j : jobs) {
    if (j.RequestID != requestID) continue;
    if (j.Surname == surname && j.Name == name) return Result<Job>(j);
    return Result<Job>(fail("Identificativo acquisizione già associato a un'altra pratica"));
  }
  return std::nullopt;
}

void removeQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Writes a new document: exclusive creation, all bytes, flush, close. A failure after the
// creation removes the file again. errFileExists when the name is taken.
Status writeDocument(platform::FileSystem& files, const fs::path& path, std::string_view bytes) {
  auto f = files.createNew(path, kDocumentFileMode);
  if (!f) return fail(f.error());
  Status s = platform::writeFlushClose(**f, bytes);
  if (!s) removeQuietly(path);
  return s;
}

// The recorded document names (as documentKey) that a pair for this applicant could
// take: those that begin as its photo or signature name does without a number.
std::set<std::string> recordedKeysFor(const std::vector<Job>& jobs, const std::string& name,
                                      const std::string& surname) {
  DocumentNames first = safeFilename(name, surname, 1);
  auto stem = [](const std::string& file) { return documentKey(file.substr(0, file.size() - 4)); };  // no ".jpg"
  return recordedDocumentKeysWithPrefix(jobs, {stem(first.photo), stem(first.signature)});
}

struct WrittenPair {
  DocumentNames names;
  fs::path photo, signature;
};

// Creates both documents under the first number free for both, in the folder and among the
// names the archive records, so that the two files of a practice always carry the same
// number and no two practices name one file.
Result<WrittenPair> writeDocumentPair(platform::FileSystem& files, const fs::path& dir,
                                      const std::set<std::string>& recorded, const std::string& name,
                                      const std::string& surname, std::string_view photo, std::string_view signature) {
  for (int n = 1; n <= kMaxHomonymNumber; ++n) {
    WrittenPair p{safeFilename(name, surname, n), {}, {}};
    if (recorded.contains(documentKey(p.names.photo)) || recorded.contains(documentKey(p.names.signature))) continue;
    p.photo = dir / pathFrom(p.names.photo);
    p.signature = dir / pathFrom(p.names.signature);
    if (auto s = writeDocument(files, p.photo, photo); !s) {
      if (s.error().is(errFileExists)) continue;
      return fail(s.error());
    }
    if (auto s = writeDocument(files, p.signature, signature); !s) {
      removeQuietly(p.photo);
      if (s.error().is(errFileExists)) continue;
      return fail(s.error());
    }
    return p;
  }
  return fail("Troppe pratiche con stesso nome");
}

}  // namespace

Result<Job> PracticeService::makeJob(const NewPractice& request) {
  // Validation and the image work, with mu taken only briefly.
  {
    std::lock_guard l(store.mu);
    if (store.archiveRecovery) return fail("Archivio in recupero: salvataggio bloccato");
  }
  auto surname = cleanName(request.surname);
  if (!surname) return fail(surname.error());
  auto name = cleanName(request.name);
  if (!name) return fail(name.error());
  const std::string& requestID = request.clientRequestID;
  if (!requestID.empty() && !validRequestID(requestID)) return fail("Identificativo acquisizione non valido");

  if (!requestID.empty()) {
    std::lock_guard l(store.mu);
    if (!store.cfg.SharedArchive) {
      if (auto earlier = findRepeat(store.jobs, requestID, *surname, *name)) return *earlier;
    }
  }

  // Each upload must have its document's size, refused from its header before any
  // decode; the decoded images (and their share of the decode budget) are gone before
  // the locks are taken.
  Result<std::string> photo = fail("");
  Result<std::string> signature = fail("");
  {
    auto photoImage = decodeJPEGSized(request.photo, kPhotoWidth, kPhotoHeight,
                                      requiredSizeMessage(kPhotoWidth, kPhotoHeight));
    if (!photoImage) return fail(photoImage.error());
    auto signatureImage = decodeJPEGSized(request.signature, kSignatureWidth, kSignatureHeight,
                                          kSignatureSizeMessage);
    if (!signatureImage) return fail(signatureImage.error());
    photo = encodeJPEG(*photoImage, kPhotoWidth, kPhotoHeight, kPhotoMaxBytes);
    if (!photo) return fail(photo.error());
    if (auto s = checkSignature(*signatureImage); !s) return fail(s.error());
    signature = encodeJPEG(*signatureImage, kSignatureWidth, kSignatureHeight, kSignatureMaxBytes);
    if (!signature) return fail(signature.error());
  }
  if (!request.icaoConfirmed) return fail("Conferma visiva ICAO obbligatoria");

  // Writing: mu and the archive transaction held to the end.
  std::lock_guard l(store.mu);
  auto tx = store.sharedTransactionLocked(true);
  if (!tx) return fail(tx.error());

  // A repeat that arrived while the first request was working, or one made on another PC.
  if (!requestID.empty()) {
    if (auto earlier = findRepeat(store.jobs, requestID, *surname, *name)) return *earlier;
  }

  if (auto s = ensureCaptureExport(store.cfg.ExportDir); !s) {
    return fail(Error::wrap("Cartella destinazione non accessibile: ", s.error()));
  }
  auto pair = writeDocumentPair(files, pathFrom(store.cfg.ExportDir), recordedKeysFor(store.jobs, *name, *surname),
                                *name, *surname, *photo, *signature);
  if (!pair) return fail(filingError(pair.error()));

  Job job;
  job.ID = idNew();
  job.Surname = *surname;
  job.Name = *name;
  job.CreatedAt = rfc3339UTC(store.clock.now());
  job.PhotoFilename = pair->names.photo;
  job.SignatureFilename = pair->names.signature;
  job.PhotoBytes = static_cast<std::int64_t>(photo->size());
  job.SignatureBytes = static_cast<std::int64_t>(signature->size());
  job.Warnings = compressedPhotoWarnings(*photo);
  job.RequestID = requestID;

  store.jobs.push_back(job);
  if (auto s = store.saveJobs(); !s) {
    store.jobs.pop_back();
    // A shared archive may have been written on the share before the failure was seen;
    // its documents stay so that no record can point at a missing file.
    if (!store.cfg.SharedArchive) {
      removeQuietly(pair->photo);
      removeQuietly(pair->signature);
    }
    return fail(filingError(s.error()));
  }
  backupWake_.notify();
  return job;
}

}  // namespace ov

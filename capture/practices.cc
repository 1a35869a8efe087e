#include "capture/practices.h"

#include <algorithm>
#include <chrono>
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
#include "common/ordered_work.h"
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
  return e.is(errArchiveUnavailable) || isStorageFault(e) || e.is(errDecodeBusy) || e.is(errJPEGOutOfMemory);
}

namespace {

// The earlier practice of a repeated request: the first record, in list order, with this
// client request identifier (found by the store's index). Nothing when there is none; an
// error when it belongs to another applicant.
std::optional<Result<size_t>> findRepeatIndex(ArchiveStore::Transaction& held, const std::string& requestID,
                                              const std::string& surname, const std::string& name) {
  auto first = held.requestPosition(requestID);
  if (!first) return std::nullopt;
  const Job& j = held.list()[*first];
  if (j.Surname == surname && j.Name == name) return Result<size_t>(*first);
  return Result<size_t>(fail("Identificativo acquisizione già associato a un'altra pratica"));
}

std::optional<Result<Job>> findRepeat(ArchiveStore::Transaction& held, const std::string& requestID,
                                      const std::string& surname, const std::string& name) {
  auto i = findRepeatIndex(held, requestID, surname, name);
  if (!i) return std::nullopt;
  if (!*i) return Result<Job>(fail(i->error()));
  return Result<Job>(held.list()[**i]);
}

// At most this many creations share one save.
constexpr size_t kMaxBatch = 64;
// How long the first in line waits for the creations it expects to join its save.
constexpr auto kGatherWait = std::chrono::milliseconds(4);

void removeQuietly(platform::FileSystem& files, const fs::path& path) { (void)files.removeFile(path); }

// Writes a new document: exclusive creation, all bytes, flush, close. A failure after the
// creation removes the file again. errFileExists when the name is taken.
Status writeDocument(platform::FileSystem& files, const fs::path& path, std::string_view bytes) {
  auto f = files.createNew(path, kDocumentFileMode);
  if (!f) return fail(f.error());
  Status s = platform::writeFlushClose(**f, bytes);
  if (!s) removeQuietly(files, path);
  return s;
}

struct WrittenPair {
  DocumentNames names;
  fs::path photo, signature;
};

// Creates both documents under the first number free for both, in the folder and among the
// names the archive records (the store's index of them), so that the two files of a
// practice always carry the same number and no two practices name one file.
Result<WrittenPair> writeDocumentPair(platform::FileSystem& files, const fs::path& dir, ArchiveStore::Transaction& held,
                                      const std::string& name, const std::string& surname, std::string_view photo,
                                      std::string_view signature) {
  for (int n = 1; n <= kMaxHomonymNumber; ++n) {
    WrittenPair p{safeFilename(name, surname, n), {}, {}};
    if (held.recordsDocumentKey(documentKey(p.names.photo)) || held.recordsDocumentKey(documentKey(p.names.signature))) {
      continue;
    }
    p.photo = dir / pathFrom(p.names.photo);
    p.signature = dir / pathFrom(p.names.signature);
    if (auto s = writeDocument(files, p.photo, photo); !s) {
      if (s.error().is(errFileExists)) continue;
      return fail(documentFileError("Impossibile salvare i documenti nella cartella: ", s.error()));
    }
    if (auto s = writeDocument(files, p.signature, signature); !s) {
      removeQuietly(files, p.photo);
      if (s.error().is(errFileExists)) continue;
      return fail(documentFileError("Impossibile salvare i documenti nella cartella: ", s.error()));
    }
    return p;
  }
  return fail("Troppe pratiche con stesso nome");
}

}  // namespace

// A creation waiting in line for its save: what phase 1 made of the request, and, once
// done, its result.
struct PracticeService::Creation {
  const std::string& surname;
  const std::string& name;
  const std::string& requestID;
  const std::string& photo;
  const std::string& signature;
  bool done = false;  // guarded by commitMu_
  Result<Job> result = fail("");
};

Result<Job> PracticeService::makeJob(const NewPractice& request) {
  // Validation and the image work, with mu taken only briefly, and not waited for: while
  // a save holds it, the checks that need it are left to the writing phase, which makes
  // them again, so that this creation's image work overlaps that save and it can join the
  // next one.
  if (auto held = store.tryBegin()) {
    if (held->recovery()) return fail("Archivio in recupero: salvataggio bloccato");
  }
  auto surname = cleanName(request.surname);
  if (!surname) return fail(surname.error());
  auto name = cleanName(request.name);
  if (!name) return fail(name.error());
  const std::string& requestID = request.clientRequestID;
  if (!requestID.empty() && !validRequestID(requestID)) return fail("Identificativo acquisizione non valido");

  if (!requestID.empty()) {
    if (auto held = store.tryBegin()) {
      if (!held->settings().SharedArchive) {
        if (auto earlier = findRepeat(*held, requestID, *surname, *name)) return *earlier;
      }
    }
  }

  // From here until it joins the line (or fails) this creation counts as one in its
  // image work: the first in line gives such creations a moment to join its save.
  struct Working {
    PracticeService& service;
    bool counted = true;
    explicit Working(PracticeService& s) : service(s) {
      MutexLock l(service.commitMu_);
      ++service.working_;
    }
    ~Working() {
      if (!counted) return;
      {
        MutexLock l(service.commitMu_);
        --service.working_;
      }
      service.joined_.notify_all();
    }
  } working(*this);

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

  Creation me{*surname, *name, requestID, *photo, *signature};
  UniqueLock line(commitMu_);
  --working_;
  working.counted = false;
  creations_.push_back(&me);
  joined_.notify_all();
  committed_.wait(line, [&]() REQUIRES(commitMu_) { return me.done || creations_.front() == &me; });
  if (me.done) return std::move(me.result);

  // First in line: every creation that has arrived by the time the store is ours joins
  // this save. The clients the last save answered are most likely sending their next ones
  // (as are those that waited behind it, if this is not one of them), and those in their
  // image work are about to join: while fewer wait, or some are still working, they are
  // waited for a little, so that one save serves them all. A lone client never waits.
  const size_t expected = std::min(kMaxBatch, lastBatch_ + behindLastSave_);
  auto gathered = [&]() REQUIRES(commitMu_) {
    return creations_.size() >= kMaxBatch || (creations_.size() >= expected && working_ == 0);
  };
  if (!gathered()) joined_.wait_for(line, kGatherWait, gathered);
  line.unlock();
  std::vector<Creation*> batch;
  {
    ArchiveStore::Transaction archive(store);
    line.lock();
    batch.assign(creations_.begin(), creations_.begin() + std::min(creations_.size(), kMaxBatch));
    lastBatch_ = batch.size();
    line.unlock();
    try {
      commitCreations(archive, batch);
    } catch (const std::exception& e) {
      // The creations behind this one wait for it: each of them gets the failure, none is
      // left waiting.
      for (Creation* c : batch) c->result = fail(cat("Salvataggio non riuscito: ", e.what()));
    }
  }
  line.lock();
  for (Creation* c : batch) {
    c->done = true;
    creations_.pop_front();
  }
  behindLastSave_ = creations_.size();
  line.unlock();
  committed_.notify_all();
  return std::move(me.result);
}

std::size_t PracticeService::creationsWaiting() {
  MutexLock l(commitMu_);
  return creations_.size();
}

void PracticeService::commitCreations(ArchiveStore::Transaction& held, const std::vector<Creation*>& batch) {
  // Writing: the store (held by the caller) and the archive transaction held to the end.
  auto failAll = [&](const Error& e) {
    for (Creation* c : batch) c->result = fail(e);
  };
  if (held.recovery()) return failAll(Error("Archivio in recupero: salvataggio bloccato"));
  auto tx = held.openArchive(true);
  if (!tx) return failAll(tx.error());
  if (auto s = ensureCaptureExport(held.settings().ExportDir); !s) {
    return failAll(Error::wrap("Cartella destinazione non accessibile: ", s.error()));
  }
  const fs::path dir = pathFrom(held.settings().ExportDir);
  const size_t before = held.list().size();
  struct Added {
    Creation* creation;
    WrittenPair pair;
  };
  std::vector<Added> added;
  std::vector<std::pair<Creation*, size_t>> repeatsOfThisSave;  // the index of their record
  for (Creation* c : batch) {
    // A repeat that arrived while the first request was working, one made on another PC,
    // or one of a creation earlier in this very save.
    if (!c->requestID.empty()) {
      auto earlier = findRepeatIndex(held, c->requestID, c->surname, c->name);
      if (earlier && !*earlier) {
        c->result = fail(earlier->error());
        continue;
      }
      if (earlier) {
        if (**earlier >= before) {
          repeatsOfThisSave.emplace_back(c, **earlier);
        } else {
          c->result = held.list()[**earlier];
        }
        continue;
      }
    }
    auto pair = writeDocumentPair(files, dir, held, c->name, c->surname, c->photo, c->signature);
    if (!pair) {
      c->result = fail(filingError(pair.error()));
      continue;
    }
    Job job;
    job.ID = idNew();
    job.Surname = c->surname;
    job.Name = c->name;
    job.CreatedAt = rfc3339UTC(store.clock.now());
    job.PhotoFilename = pair->names.photo;
    job.SignatureFilename = pair->names.signature;
    job.PhotoBytes = static_cast<std::int64_t>(c->photo.size());
    job.SignatureBytes = static_cast<std::int64_t>(c->signature.size());
    job.Warnings = compressedPhotoWarnings(c->photo);
    job.RequestID = c->requestID;
    held.addJob(std::move(job));
    added.push_back({c, std::move(*pair)});
  }
  if (added.empty()) return;

  if (auto s = held.saveJobs(); !s) {
    held.truncateJobs(before);
    // A shared archive may have been written on the share before the failure was seen;
    // its documents stay so that no record can point at a missing file.
    if (!held.settings().SharedArchive) {
      for (const Added& a : added) {
        removeQuietly(files, a.pair.photo);
        removeQuietly(files, a.pair.signature);
      }
    }
    Error e = filingError(s.error());
    for (const Added& a : added) a.creation->result = fail(e);
    for (auto& [c, index] : repeatsOfThisSave) c->result = fail(e);
    return;
  }
  for (size_t i = 0; i < added.size(); ++i) added[i].creation->result = held.list()[before + i];
  for (auto& [c, index] : repeatsOfThisSave) c->result = held.list()[index];
  backupWake_.notify();
}

}  // namespace ov

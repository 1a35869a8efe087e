// POST /api/analyze (the measures of a photo before the operator commits to it) and
// POST /api/editor/save (the PC editor's save of a photo, a signature or both).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "server/handlers.h"
#include "archive/shared_archive.h"
#include "practice/decode_budget.h"
#include "capture/image_checks.h"
#include "capture/practices.h"
#include "practice/documents_folder.h"
#include "practice/jpeg.h"
#include "practice/naming.h"
#include "capture/single_save.h"
#include "server/auth.h"
#include "server/front.h"
#include "server/http_server.h"
#include "server/jobs_routes.h"
#include "server/routes.h"

namespace ov {

using server::jsonError;
using server::jsonOut;

namespace {

// The face count a client reports with a photo to analyse (the request's "faces"): a
// non-negative whole JSON number, else nullopt (missing, null, text, negative, fractional).
std::optional<std::int64_t> reportedFaces(const boost::json::value* field) {
  if (field == nullptr) return std::nullopt;
  if (field->is_int64()) {
    if (field->get_int64() < 0) return std::nullopt;
    return field->get_int64();
  }
  constexpr auto most = std::numeric_limits<std::int64_t>::max();
  // Clamped before the cast, since a value above the signed maximum would turn negative:
  // 18446744073709551615 becomes 9223372036854775807.
  if (field->is_uint64()) return static_cast<std::int64_t>(std::min<std::uint64_t>(field->get_uint64(), most));
  if (field->is_double()) {
    double d = field->get_double();
    // Written as !(d >= 0) so that NaN is refused along with negatives; 2.0 passes as 2, while 2.5
    // differs from its floor and gives nullopt.
    if (!(d >= 0) || d != std::floor(d)) return std::nullopt;
    // Casting a double outside the integer range is undefined, so everything from 9.0e18, just
    // under the limit of about 9.22e18, takes the maximum instead.
    return d >= 9.0e18 ? most : static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

// Reports what analyzePhoto measured, using neither the archive nor the practices. Decoding and
// encoding failures arrive separately, and either one replaces the whole answer with an error.
void server::analyzeRoute(server::Handlers&, server::Request& r, server::Response& w) {
  auto body = server::readJSON(r, server::kImageBodyLimit);
  if (!body) return jsonError(w, 400, body.error().message());
  std::string photo = server::textField(*body, "photo");
  // How many faces the client's own detector found, when it says: none or several become a
  // warning of the answer itself.
  const auto faces = reportedFaces(body->if_contains("faces"));
  // The text is decoded into pixels; the request body is not needed any more.
  body->clear();
  auto a = analyzePhoto(photo, faces);
  // Assigning a fresh string gives up the text's buffer, where clear() would keep its capacity
  // while the reply is built.
  photo = std::string();
  // A busy decoder or a lack of memory can pass, so it is answered 503 and the same photo may be
  // tried again; other errors get 400.
  if (!a) return jsonError(w, a.error().is(errDecodeBusy) || a.error().is(errJPEGOutOfMemory) ? 503 : 400,
                          a.error().message());
  if (a->encodeError) {
    return jsonError(w, a->encodeError->is(errJPEGOutOfMemory) ? 503 : 400, a->encodeError->message());
  }

  JsonWriter j;
  j.beginObject();
  j.key("brightness").number(a->measures.brightness);
  j.key("contrast").number(a->measures.contrast);
  j.key("exportBytes");
  if (a->encodedBytes) {
    j.number(static_cast<std::uint64_t>(*a->encodedBytes));
  } else {
    j.null();
  }
  // Both keys are null whatever the client sent; its own count goes into analyzePhoto alone.
  j.key("face").null();
  j.key("faceCount").null();
  j.key("jpeg").boolean(true);
  j.key("maxBytes").number(static_cast<std::uint64_t>(kPhotoMaxBytes));
  j.key("originalHeight").number(a->height);
  j.key("originalWidth").number(a->width);
  j.key("sharpness").number(a->measures.sharpness);
  j.key("warnings").stringList(a->warnings, true);
  j.endObject();
  jsonOut(w, 200, j);
}

namespace {

// The both-documents save: an ordinary practice creation.
void saveBoth(server::Handlers& app, server::Response& w, const boost::json::object& body) {
  // newPracticeRequest reads the whole body again, so the caller must not have cleared it; the
  // names the route has already cleaned are not passed on.
  auto job = app.practices.makeJob(server::newPracticeRequest(body));
  if (!job) return jsonError(w, isPassingFault(job.error()) ? 503 : 400, job.error().message());
  JsonWriter j;
  j.beginObject().key("files").beginArray().string(job->PhotoFilename).string(job->SignatureFilename).endArray();
  j.key("job");
  writeJob(j, *job);
  j.endObject();
  jsonOut(w, 201, j);
}

// Carries the outcome out of the locked block of the single save. Each branch of that block fills
// it, so the initial status 0 never reaches the client.
struct Reply {
  int status = 0;
  std::string json;
};

// Builds the same body as jsonError but sends nothing, which makes it usable while the locks are
// held.
Reply errorReply(int status, std::string_view message) {
  JsonWriter j;
  j.beginObject().field("error", message).endObject();
  return {status, j.take()};
}

}  // namespace

// Checks run from cheap to costly: names, presence of a document, decoding and encoding, then the
// archive. Two documents branch off to saveBoth; a single one goes on here, and client_request_id
// decides between the save with a receipt and the plain one.
void server::editorSaveRoute(server::Handlers& app, server::Request& r, server::Response& w) {
  ArchiveStore& store = app.store;
  PracticeService& practices = app.practices;
  BackupService& backups = app.backups;
  auto body = server::readJSON(r, server::kImageBodyLimit);
  if (!body) return jsonError(w, 400, body.error().message());
  auto name = cleanName(server::textField(*body, "name"));
  if (!name) return jsonError(w, 400, name.error().message());
  auto surname = cleanName(server::textField(*body, "surname"));
  if (!surname) return jsonError(w, 400, surname.error().message());

  std::string photo = server::textField(*body, "photo");
  std::string signature = server::textField(*body, "signature");
  if (photo.empty() && signature.empty()) return jsonError(w, 400, "Carica almeno un documento");
  if (!photo.empty() && !signature.empty()) return saveBoth(app, w, *body);

  // One document: decoded, checked and encoded before any lock is taken.
  const bool isPhoto = !photo.empty();
  const std::string_view kind = isPhoto ? kPhotoKind : kSignatureKind;
  std::string requestID = server::textField(*body, "client_request_id");
  body->clear();
  std::string encoded;
  {
    // The document's size is required from the header, before anything is decoded.
    auto image = isPhoto ? decodeJPEGSized(photo, kPhotoWidth, kPhotoHeight,
                                           requiredSizeMessage(kPhotoWidth, kPhotoHeight))
                         : decodeJPEGSized(signature, kSignatureWidth, kSignatureHeight, kSignatureSizeMessage);
    photo = std::string();
    signature = std::string();
    if (!image) {
      return jsonError(w, image.error().is(errDecodeBusy) || image.error().is(errJPEGOutOfMemory) ? 503 : 400,
                       image.error().message());
    }
    // The content check applies to signatures alone; a photo passes on its dimensions and on being
    // encoded within its byte limit.
    if (!isPhoto) {
      if (auto s = checkSignature(*image); !s) return jsonError(w, 400, s.error().message());
    }
    auto enc = isPhoto ? encodeJPEG(*image, kPhotoWidth, kPhotoHeight, kPhotoMaxBytes)
                       : encodeJPEG(*image, kSignatureWidth, kSignatureHeight, kSignatureMaxBytes);
    if (!enc) return jsonError(w, enc.error().is(errJPEGOutOfMemory) ? 503 : 400, enc.error().message());
    encoded = std::move(*enc);
  }

  // The write holds the store and, inside it, the archive transaction; both are released before
  // the reply goes out.
  Reply reply;
  {
    ArchiveStore::Transaction held(store);
    auto tx = held.openArchive(true);
    if (!tx) {
      reply = errorReply(503, tx.error().message());
    } else if (held.recovery()) {
      reply = errorReply(409, "Archivio in recupero: salvataggio bloccato");
    } else if (auto s = ensureCaptureExport(held.settings().ExportDir); !s) {
      reply = errorReply(500, cat("Cartella condivisa non disponibile: ", s.error().message()));
    } else if (!requestID.empty()) {
      auto file = practices.saveSingleWithReceipt(held, requestID, *name, *surname, kind, encoded);
      // Storage faults are picked out first, as 503, because the next branch answers 409 to
      // whatever error remains.
      if (!file && isStorageFault(file.error())) {
        reply = errorReply(503, filingError(file.error()).message());
      } else if (!file) {
        reply = errorReply(409, file.error().message());
      } else {
        // Asked for only after a successful save, so a failed one triggers no backup.
        backups.requestDocumentBackup();
        JsonWriter j;
        j.beginObject().field("client_request_id", requestID);
        j.key("files").beginArray().string(*file).endArray();
        j.field("note", "Documento singolo verificato");
        j.key("warnings");
        if (isPhoto) {
          // The warnings are drawn from the encoded bytes, the ones just saved, and not from the
          // uploaded picture; a signature has null here.
          j.stringList(compressedPhotoWarnings(encoded), true);
        } else {
          j.null();
        }
        j.endObject();
        reply = {201, j.take()};
      }
    } else {
      // Without a request ID no receipt is involved. The recorded documents are listed under the
      // same transaction as the write, so the chosen name is judged against the current archive.
      auto file = writeSingleDocument(practices.files, pathFrom(held.settings().ExportDir), recordedDocumentKeys(held.list()), *name,
                                      *surname, kind, encoded);
      if (!file && isStorageFault(file.error())) {
        reply = errorReply(503, filingError(file.error()).message());
      } else if (!file) {
        reply = errorReply(file.error().is(errNoFreeDocumentName) ? 409 : 500, file.error().message());
      } else {
        backups.requestDocumentBackup();
        JsonWriter j;
        j.beginObject().key("files").beginArray().string(*file).endArray();
        j.field("note", "Documento salvato singolarmente; l'archivio pratiche elenca solo le coppie complete");
        j.endObject();
        reply = {201, j.take()};
      }
    }
    // tx holds an error when opening failed, so it is tested first; the archive is let go before
    // held ends at the closing brace.
    if (tx) tx->release();
  }
  jsonOut(w, reply.status, reply.json);
}

}  // namespace ov

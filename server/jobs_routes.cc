// The practice routes: GET and POST /api/jobs, POST /api/open-folder, and the practice
// item routes under /api/jobs/{id}: removal and the photo, signature and ZIP downloads.
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/handlers.h"
#include "practice/atomic.h"
#include "archive/shared_archive.h"
#include "capture/practices.h"
#include "practice/documents_folder.h"
#include "practice/naming.h"
#include "server/api.h"
#include "server/auth.h"
#include "server/front.h"
#include "server/http_server.h"
#include "server/routes.h"

namespace fs = std::filesystem;

namespace ov {

namespace {

// A document of a practice is read whole for a download or a ZIP archive, up to this size;
// like every read of a document it follows no link and takes only a regular file.
constexpr std::uint64_t kDocumentReadLimit = 8 * 1024 * 1024;

struct ZipEntry {
  std::string name;
  std::string bytes;
};

std::uint32_t le(const std::string& b, size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// libzip always writes a DOS date (a date of zero comes out as 30 November 1980); the
// entries of a practice archive carry no time at all, so the time and date fields of every
// local header and central-directory entry are cleared. They are outside every checksum.
void clearEntryTimes(std::string& zip) {
  if (zip.size() < 22) return;
  size_t end = zip.rfind(std::string_view("PK\x05\x06", 4));
  if (end == std::string::npos || end + 22 > zip.size()) return;
  size_t at = le(zip, end + 16, 4);
  std::uint32_t count = le(zip, end + 10, 2);
  for (std::uint32_t i = 0; i < count && at + 46 <= zip.size() && le(zip, at, 4) == 0x02014b50; ++i) {
    std::fill_n(zip.begin() + static_cast<std::ptrdiff_t>(at + 12), 4, '\0');
    size_t local = le(zip, at + 42, 4);
    if (local + 30 <= zip.size() && le(zip, local, 4) == 0x04034b50) {
      std::fill_n(zip.begin() + static_cast<std::ptrdiff_t>(local + 10), 4, '\0');
    }
    at += 46 + le(zip, at + 28, 2) + le(zip, at + 30, 2) + le(zip, at + 32, 2);
  }
}

// A ZIP archive built in memory: every entry compressed with Deflate, without a
// modification time (DOS date and time zero).
Result<std::string> buildZip(const std::vector<ZipEntry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (src == nullptr) {
    zip_error_fini(&err);
    return fail("Archivio ZIP non creato");
  }
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  zip_error_fini(&err);
  if (za == nullptr) {
    zip_source_free(src);
    return fail("Archivio ZIP non creato");
  }
  zip_source_keep(src);  // the buffer outlives zip_close: the archive is read from it
  auto abandon = [&]() -> std::unexpected<Error> {
    zip_discard(za);
    zip_source_free(src);
    return fail("Archivio ZIP non creato");
  };
  for (const ZipEntry& e : entries) {
    zip_source_t* data = zip_source_buffer(za, e.bytes.data(), e.bytes.size(), 0);
    if (data == nullptr) return abandon();
    zip_int64_t index = zip_file_add(za, e.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(data);
      return abandon();
    }
    auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0 || zip_file_set_dostime(za, i, 0, 0, 0) != 0) {
      return abandon();
    }
  }
  if (zip_close(za) != 0) return abandon();

  std::string out;
  zip_stat_t st;
  zip_stat_init(&st);
  bool good = zip_source_stat(src, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0 && zip_source_open(src) == 0;
  if (good) {
    out.resize(static_cast<size_t>(st.size));
    zip_int64_t n = zip_source_read(src, out.data(), st.size);
    good = n >= 0 && static_cast<zip_uint64_t>(n) == st.size;
    zip_source_close(src);
  }
  zip_source_free(src);
  if (!good) return fail("Archivio ZIP non creato");
  clearEntryTimes(out);
  return out;
}

// The stored document names of a practice with their kinds, photo first.
std::pair<const std::string*, std::string_view> documentOf(const Job& job, std::string_view which) {
  if (which == "photo") return {&job.PhotoFilename, kPhotoKind};
  return {&job.SignatureFilename, kSignatureKind};
}

}  // namespace

void server::listJobsRoute(server::Handlers& app, server::Request&, server::Response& w) {
  if (auto s = app.store.refreshShared(); !s) return server::jsonError(w, 503, s.error().message());
  JobListing list = app.practices.listJobs();
  JsonWriter j;
  j.beginObject().key("jobs").beginArray();
  for (const Job& job : list.jobs) writeJob(j, job);
  j.endArray();
  j.key("today").number(static_cast<std::uint64_t>(list.today));
  j.key("total").number(static_cast<std::uint64_t>(list.total));
  j.endObject();
  server::jsonOut(w, 200, j);
}

void server::createJobRoute(server::Handlers& app, server::Request& r, server::Response& w) {
  auto body = server::readJSON(r, server::kImageBodyLimit);
  if (!body) return server::jsonError(w, 400, body.error().message());
  auto job = app.practices.makeJob(server::newPracticeRequest(*body));
  if (!job) return server::jsonError(w, isPassingFault(job.error()) ? 503 : 400, job.error().message());
  JsonWriter j;
  writeJob(j, *job);
  server::jsonOut(w, 201, j);
}

void server::openFolderRoute(server::Handlers& app, server::Request&, server::Response& w) {
  if (auto s = openDocumentFolder(app.store.exportDirectory()); !s) return server::jsonError(w, 503, s.error().message());
  JsonWriter j;
  j.beginObject().key("ok").boolean(true).endObject();
  server::jsonOut(w, 200, j);
}

namespace {

// The practice an item route names: the shared archive reloaded, then the lookup. The
// refusal has been written when nothing is returned.
std::optional<Job> practiceOf(server::Handlers& app, server::Request& r, server::Response& w) {
  if (auto s = app.store.refreshShared(); !s) {
    server::jsonError(w, 503, s.error().message());
    return std::nullopt;
  }
  auto job = app.practices.getJob(std::string(server::pathElements(r.path)[2]));
  if (!job) server::jsonError(w, 404, "Pratica non trovata");
  return job;
}

void sendDocument(server::Handlers& app, server::Response& w, const Job& job, std::string_view which) {
  auto [name, kind] = documentOf(job, which);
  if (!validExportName(*name, kind)) return server::jsonError(w, 409, "Riferimento documento non valido");
  auto bytes = readBoundedLocal(pathFrom(app.store.exportDirectory()) / pathFrom(*name), kDocumentReadLimit);
  if (!bytes) return server::jsonError(w, 404, "File non trovato sul server");
  w.setHeader("Content-Type", "image/jpeg");
  (void)w.send(200, std::move(*bytes));
}

}  // namespace

void server::deletePracticeRoute(server::Handlers& app, Request& r, Response& w) {
  auto job = practiceOf(app, r, w);
  if (!job) return;
  if (auto s = app.practices.deleteJob(job->ID); !s) return jsonError(w, 500, s.error().message());
  JsonWriter j;
  j.beginObject().key("ok").boolean(true).endObject();
  jsonOut(w, 200, j);
}

void server::practicePhotoRoute(server::Handlers& app, Request& r, Response& w) {
  if (auto job = practiceOf(app, r, w)) sendDocument(app, w, *job, "photo");
}

void server::practiceSignatureRoute(server::Handlers& app, Request& r, Response& w) {
  if (auto job = practiceOf(app, r, w)) sendDocument(app, w, *job, "signature");
}

void server::practiceZipRoute(server::Handlers& app, Request& r, Response& w) {
  auto job = practiceOf(app, r, w);
  if (!job) return;
  fs::path dir = pathFrom(app.store.exportDirectory());
  std::vector<ZipEntry> entries;
  for (std::string_view which : {"photo", "signature"}) {
    auto [name, kind] = documentOf(*job, which);
    if (!validExportName(*name, kind)) return jsonError(w, 409, "Riferimento documento non valido");
    auto bytes = readBoundedLocal(dir / pathFrom(*name), kDocumentReadLimit);
    if (!bytes) return jsonError(w, 404, "File mancante sul server");
    entries.push_back({*name, std::move(*bytes)});
  }
  auto zip = buildZip(entries);
  if (!zip) return jsonError(w, 500, zip.error().message());
  w.setHeader("Content-Type", "application/zip");
  w.setHeader("Content-Disposition", cat("attachment; filename=\"pratica-", job->ID, ".zip\""));
  (void)w.send(200, std::move(*zip));
}

void server::practiceOtherRoute(server::Handlers& app, Request& r, Response& w) {
  if (practiceOf(app, r, w)) jsonError(w, 404, "Endpoint non disponibile");
}

}  // namespace ov

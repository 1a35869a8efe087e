// The practice routes: GET and POST /api/jobs (the recent list, or a search of the whole
// archive page by page), POST /api/open-folder, and the practice item routes under
// /api/jobs/{id}: removal and the photo, signature and ZIP downloads.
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
#include "practice/zip_archive.h"
#include "server/api.h"
#include "server/auth.h"
#include "server/front.h"
#include "server/http_server.h"
#include "server/jobs_routes.h"
#include "server/routes.h"

namespace fs = std::filesystem;

namespace ov {

namespace {

// A document of a practice is read whole for a download or a ZIP archive, up to this size;
// like every read of a document it follows no link and takes only a regular file.
constexpr std::uint64_t kDocumentReadLimit = 8 * 1024 * 1024;

// The stored document names of a practice with their kinds, photo first.
std::pair<const std::string*, std::string_view> documentOf(const Job& job, std::string_view which) {
  // The pair points into the given job, so that job must outlive it. A `which` other than "photo"
  // gives the signature, so callers pass just "photo" or "signature".
  if (which == "photo") return {&job.PhotoFilename, kPhotoKind};
  return {&job.SignatureFilename, kSignatureKind};
}

}  // namespace

// Nothing is refused here: a missing text goes on as an empty string, and createJobRoute learns of
// an unacceptable practice from the error of makeJob.
NewPractice server::newPracticeRequest(const boost::json::object& body) {
  NewPractice p;
  p.surname = textField(body, "surname");
  p.name = textField(body, "name");
  p.photo = textField(body, "photo");
  p.signature = textField(body, "signature");
  p.clientRequestID = textField(body, "client_request_id");
  p.icaoConfirmed = boolField(body, "icao_confirmed");
  return p;
}

namespace {

// One query parameter: whether its name is present, and its first value decoded as
// Request::queryParam decodes it (unreadable: a malformed %XX escape).
struct QueryValue {
  bool given = false;
  bool readable = true;
  std::string value;
};

// Walks the '&'-separated pairs and stops at the first whose decoded name equals `key`, so
// "offset=20&offset=40" gives "20". A name that cannot be decoded is skipped, while an undecodable
// value is returned with `readable` false for the caller to refuse.
QueryValue queryValue(const server::Request& r, std::string_view key) {
  std::string_view q = r.rawQuery;
  std::size_t pos = 0;
  std::string k;
  while (pos <= q.size()) {
    std::size_t amp = q.find('&', pos);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view pair = q.substr(pos, amp - pos);
    // Moved on before any `continue`, so an empty or foreign pair cannot stall the loop. On the
    // last pair `amp` is q.size(), which makes `pos` one more than the size and ends the walk; an
    // empty query ends after one round in the same way.
    pos = amp + 1;
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    if (!server::decodeQueryText(pair.substr(0, eq), &k) || k != key) continue;
    QueryValue v;
    v.given = true;
    // A bare name such as "q" counts as given with an empty text. The first '=' alone separates,
    // so "q=a=b" has the value "a=b".
    v.readable = server::decodeQueryText(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), &v.value);
    return v;
  }
  return {};
}

// A count of digits only, at most `most`.
std::optional<std::size_t> countValue(const std::string& text, std::size_t most) {
  // Nine digits make at most 999,999,999, which fits a 32-bit size, so the sum below cannot
  // overflow before it is compared with `most`. Leading zeros count towards the nine.
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (n > most) return std::nullopt;
  return n;
}

}  // namespace

// The offset is judged before the limit, so with both bad the reply speaks of the offset. `given`
// depends on the names alone: "?limit=" keeps the default limit but still asks for a page, not for
// the recent list.
Result<server::PageRequest> server::pageRequest(const Request& r) {
  PageRequest page;
  QueryValue offset = queryValue(r, "offset");
  QueryValue limit = queryValue(r, "limit");
  page.given = offset.given || limit.given;
  // An unreadable value must enter this block even if its decoded text is empty; otherwise a
  // malformed escape would pass for "not given" and quietly yield the default.
  if (offset.given && (!offset.readable || !offset.value.empty())) {
    auto n = offset.readable ? countValue(offset.value, kMaxPageOffset) : std::nullopt;
    if (!n) return fail("Posizione nell\u2019elenco non valida: un numero intero da 0 a 10.000.000");
    page.offset = *n;
  }
  if (limit.given && (!limit.readable || !limit.value.empty())) {
    auto n = limit.readable ? countValue(limit.value, kJobPageLimit) : std::nullopt;
    // Zero is a valid offset but not a valid limit, since a page of no practices could never
    // advance through the list.
    if (!n || *n == 0) return fail("Pratiche per pagina non valide: un numero intero da 1 a 250");
    page.limit = *n;
  }
  return page;
}

Result<std::optional<JobSearch>> server::jobSearchRequest(const Request& r) {
  QueryValue words = queryValue(r, "q");
  QueryValue from = queryValue(r, "from");
  QueryValue to = queryValue(r, "to");
  auto page = pageRequest(r);
  // A page that failed to parse must not end here: "?limit=0" alone falls through to its error at
  // the end instead of being answered with the recent list.
  if (!words.given && !from.given && !to.given && page && !page->given) return std::optional<JobSearch>();
  JobSearch search;
  if (words.given) {
    std::size_t length = 0;
    // `length` is filled by validSearchText, and the limit applies to that count, not to the byte
    // size of the decoded text.
    if (!words.readable || !validSearchText(words.value, &length)) return fail("Testo della ricerca non leggibile");
    if (length > kSearchTextLimit) return fail("Ricerca troppo lunga: al massimo 100 caratteri");
    search.words = std::move(words.value);
  }
  // Pointers to the two values above, so one loop applies the same check to both, each with its
  // own message.
  const std::pair<QueryValue*, const char*> days[] = {
      {&from, "Data iniziale non valida: usare il formato AAAA-MM-GG"},
      {&to, "Data finale non valida: usare il formato AAAA-MM-GG"}};
  for (const auto& [day, message] : days) {
    // An empty day leaves that end of the range open: it is skipped here and stays unset in the
    // search. localDayBounds serves just as the test that the day is real; its bounds are not
    // used.
    if (!day->given || (day->readable && day->value.empty())) continue;
    if (!day->readable || !localDayBounds(day->value)) return fail(message);
  }
  if (from.given && !from.value.empty()) search.from = from.value;
  if (to.given && !to.value.empty()) search.to = to.value;
  // Both are real days in one form, so their texts compare as the days do.
  if (search.from && search.to && *search.from > *search.to) {
    // Equal days pass the comparison and ask for that single day.
    return fail("Intervallo di date non valido: la data iniziale \u00e8 successiva alla data finale");
  }
  // The page error kept from above is reported last, after those of the words and days.
  if (!page) return fail(page.error());
  search.offset = page->offset;
  search.limit = page->limit;
  return std::optional<JobSearch>(std::move(search));
}

// The parameters are judged before the shared archive is reloaded, so a malformed request gets its
// 400 without any archive work. A failed reload answers 503 for both kinds of list.
void server::listJobsRoute(server::Handlers& app, server::Request& r, server::Response& w) {
  auto search = jobSearchRequest(r);
  if (!search) return server::jsonError(w, 400, search.error().message());
  if (auto s = app.store.refreshShared(); !s) return server::jsonError(w, 503, s.error().message());
  // Two layers are opened here: `!search` above was a bad request, while an empty `*search` is a
  // good request without parameters, which goes on to the recent list.
  if (*search) {
    auto page = app.practices.findJobs(**search);
    if (!page) return server::jsonError(w, 400, page.error().message());
    JsonWriter j;
    j.beginObject().key("jobs").beginArray();
    for (const Job& job : page->jobs) writeJob(j, job);
    j.endArray();
    // Limit and offset are taken from the page findJobs returned, not from the query. The recent
    // list below has neither of them, nor `matched`.
    j.key("limit").number(static_cast<std::uint64_t>(page->limit));
    j.key("matched").number(static_cast<std::uint64_t>(page->matched));
    j.key("offset").number(static_cast<std::uint64_t>(page->offset));
    j.key("today").number(static_cast<std::uint64_t>(page->today));
    j.key("total").number(static_cast<std::uint64_t>(page->total));
    j.endObject();
    return server::jsonOut(w, 200, j);
  }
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
  // A fault that isPassingFault recognises answers 503, so the client can tell it from a practice
  // refused for its content, which answers 400.
  if (!job) return server::jsonError(w, isPassingFault(job.error()) ? 503 : 400, job.error().message());
  JsonWriter j;
  writeJob(j, *job);
  server::jsonOut(w, 201, j);
}

// The folder comes from the store's setting and the request is left unnamed: nothing a client
// sends can choose what is opened.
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
  // In /api/jobs/{id} the elements are "api", "jobs" and the id, hence index 2. The path must have
  // at least three elements, which the routing has to ensure before calling here.
  auto job = app.practices.getJob(std::string(server::pathElements(r.path)[2]));
  if (!job) server::jsonError(w, 404, "Pratica non trovata");
  return job;
}

void sendDocument(server::Handlers& app, server::Response& w, const Job& job, std::string_view which) {
  auto [name, kind] = documentOf(job, which);
  // The stored name is checked before it is joined to the folder, so a reference of the wrong form
  // never reaches the file system. It answers 409, apart from the 404 of a well-formed name whose
  // file cannot be read.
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
  // Removal goes by the id of the practice just found, not by the text of the path. An unknown id
  // has already been answered 404, so an error here is a failed removal.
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

// All or nothing: both documents are read and the archive is built before the first header is set,
// so each refusal can still be a plain JSON error and no partial ZIP is sent.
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
    // The bytes are moved, not copied. Two documents at the limit hold 16 MiB here, before
    // buildZip makes its own output.
    entries.push_back({*name, std::move(*bytes)});
  }
  auto zip = buildZip(entries);
  if (!zip) return jsonError(w, 500, zip.error().message());
  w.setHeader("Content-Type", "application/zip");
  // The id makes the file name: practice "12" is saved as "pratica-12.zip".
  w.setHeader("Content-Disposition", cat("attachment; filename=\"pratica-", job->ID, ".zip\""));
  (void)w.send(200, std::move(*zip));
}

// An unknown practice gets the 404 practiceOf has written; an existing one gets a 404 about the
// endpoint. Either way one reply is sent.
void server::practiceOtherRoute(server::Handlers& app, Request& r, Response& w) {
  if (practiceOf(app, r, w)) jsonError(w, 404, "Endpoint non disponibile");
}

}  // namespace ov

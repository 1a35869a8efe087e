// The practice routes through real sockets: creation on both listeners, listing, removal,
// and the photo, signature and ZIP downloads checked with a real ZIP reader.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <atomic>
#include <latch>
#include <set>
#include <thread>

#include "app/app.h"
#include "archive/shared_archive.h"
#include "tests/capture/practice_support.h"
#include "tests/support/hostile_files.h"
#include "tests/support/route_call.h"
#include "tests/support/server_harness.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

using test::curl;
using test::CurlReply;
using test::headerValue;
using test::readFile;
using test::TempDir;
using test::Upload;
using test::writeFile;

// Gives the exact bytes of an error reply, closing newline included, so tests can compare whole
// bodies. The message goes in unescaped: pass only text that JSON would leave as it is, with no
// quotes or backslashes.
std::string errorBody(std::string_view message) { return cat("{\"error\":\"", message, "\"}\n"); }

// A served App with its documents folder in place.
struct Served {
  // Runs after the member initialisers below, so `docs` already holds the folder named in the
  // settings; the tests read and write there directly.
  Served() { fs::create_directories(docs); }
  // Members are built in declaration order: the variable has to be set before `served` starts the
  // app, and `app`, `docs` and the two keys are then read from the running app. Moving one of
  // these lines up would read something not yet built.
  test::ScopedEnv home{"USERPROFILE", "/nonexistent-home"};
  test::ServedApp served;
  App& app = served.app();
  // Taken once. A test that changes ExportDir afterwards leaves this path at the first folder.
  fs::path docs = pathFrom(app.store.settings().ExportDir);
  TempDir tmp;
  std::string admin = app.store.adminKey();
  std::string capture = app.store.captureKey();

  // Sends the practice with curl over a real socket: HTTPS to the tablet listener with the test
  // certificate as its authority, or the desktop listener otherwise. The JSON goes through a file,
  // so its size and quoting never meet the command line.
  CurlReply post(const std::string& json, const std::string& key, bool tablet = false) {
    // One counter for all calls, atomic because IdenticalPostsAtTheSameMoment posts from four
    // threads that share `tmp`: each call needs a body file of its own.
    static std::atomic<int> counter{0};
    fs::path file = tmp / cat("body-", counter++, ".json");
    writeFile(file, json);
    std::vector<std::string> args = {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                     "@" + file.string()};
    // An empty key leaves the header out altogether, which is how the "no key" refusal is reached.
    if (!key.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + key});
    if (tablet) args.insert(args.end(), {"--cacert", served.cert().cert.string()});
    return curl((tablet ? served.tabletURL() : served.desktopURL()) + "/api/jobs", args);
  }
  // A request to the loopback listener's handler, without a socket.
  test::Reply call(const std::string& method, const std::string& path, const std::string& key = "-") {
    // "-" stands for the admin key, the usual one on this listener; an empty string is not the
    // default and sends "Bearer " with nothing after it.
    return test::desktop(app.api, test::Call(method, path).header("Authorization", "Bearer " + (key == "-" ? admin : key)));
  }
  // Reads the practice back from a creation reply. A practice that does not convert is recorded as
  // a failure and comes back as an empty Job, so callers assert status 201 first.
  Job created(const CurlReply& r) {
    auto v = parseJSON(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    auto j = jobFromJSON(*v);
    EXPECT_TRUE(j.has_value()) << r.body;
    return j.value_or(Job{});
  }
};

// Googletest builds a new fixture for each test, so each starts with its own app, folder and keys.
// Served stays a separate struct because the forked child of the save-failure test makes one by
// hand.
class JobsRoutes : public ::testing::Test, public Served {};

TEST_F(JobsRoutes, CreateOnBothListenersAndList) {
  Upload u;
  // The id travels in the JSON, so posting the same text twice repeats one request instead of
  // asking for a second practice.
  u.requestID = "0123456789abcdef0123456789abcdef";
  auto r = post(u.json(), capture, true);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(headerValue(r.headers, "Content-Type"), "application/json; charset=utf-8");
  Job first = created(r);
  // Parsing the reply into a Job and writing it again must give the same bytes: a field lost on
  // either side, or written in another order, shows up here.
  JsonWriter w;
  writeJob(w, first);
  EXPECT_EQ(r.body, w.text() + "\n");
  EXPECT_EQ(first.PhotoFilename, "FOTO MARIO ROSSI.jpg");
  EXPECT_TRUE(fs::exists(docs / first.PhotoFilename));

  // The repeat, from the PC this time, answers the same practice.
  auto again = post(u.json(), admin);
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(again.body, r.body);

  Upload second;
  second.name = "Luigi";
  auto r2 = post(second.json(), admin);
  ASSERT_EQ(r2.status, 201) << r2.body;
  Job luigi = created(r2);

  auto list = call("GET", "/api/jobs");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.header("Cache-Control"), "no-store");
  auto v = parseJSON(list.body);
  ASSERT_TRUE(v && v->is_object());
  const auto& o = v->as_object();
  // Three posts were accepted but one was a repeat, hence two practices.
  EXPECT_EQ(o.at("total").as_int64(), 2);
  EXPECT_EQ(o.at("today").as_int64(), 2);
  ASSERT_EQ(o.at("jobs").as_array().size(), 2u);
  // Compared as a set: this test leaves the order of the list open, and SearchesAndPages checks
  // it.
  std::set<std::string> ids;
  for (const auto& j : o.at("jobs").as_array()) ids.insert(std::string(j.as_object().at("id").as_string()));
  EXPECT_EQ(ids, (std::set<std::string>{first.ID, luigi.ID}));
  // The order of the keys is checked on the text, since lookups in the parsed object would succeed
  // in any order.
  EXPECT_TRUE(list.body.starts_with("{\"jobs\":[")) << list.body;
  EXPECT_NE(list.body.find("],\"today\":2,\"total\":2}"), std::string::npos) << list.body;

  // GET /api/jobs is not served on the LAN listener; the gate wants the capture key.
  auto lan = curl(served.tabletURL() + "/api/jobs",
                  {"--cacert", served.cert().cert.string(), "-H", "Authorization: Bearer " + capture});
  // The key sent is the right one for this listener, so 403 refuses the route itself; the two 401
  // answers below refuse a key. The admin key does not open the tablet listener, and the capture
  // key may create on the desktop one but not list.
  EXPECT_EQ(lan.status, 403);
  auto adminOnTablet = post(second.json(), admin, true);
  EXPECT_EQ(adminOnTablet.status, 401);
  EXPECT_EQ(call("GET", "/api/jobs", capture).status, 401);
}

TEST_F(JobsRoutes, CreateRefusals) {
  Upload u;
  u.icao = false;
  // The requests run while this array is being initialised, in the order of its rows; the loop
  // after it only compares the stored replies.
  struct Case {
    const char* what;
    CurlReply reply;
    int status;
    std::string body;
  } cases[] = {
      {"no key", post(Upload{}.json(), ""), 401, errorBody("Dispositivo non abbinato")},
      {"no ICAO", post(u.json(), capture), 400, errorBody("Conferma visiva ICAO obbligatoria")},
      {"null body", post("null", capture), 400, errorBody("Dati mancanti")},
      {"text/plain",
       curl(served.desktopURL() + "/api/jobs",
            {"-X", "POST", "-H", "Content-Type: text/plain", "-H", "Authorization: Bearer " + capture, "--data",
             Upload{}.json()}),
       400, errorBody("Formato richiesta non valido")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.what;
    EXPECT_EQ(c.reply.body, c.body) << c.what;
  }
  // Another PC made the folder a shared archive: the archive-unavailable family is 503.
  fs::create_directories(docs / kSharedArchiveFolder);
  // The store's own settings still say the archive is local, so the folder's mere presence is
  // enough to stop the save.
  auto r = post(Upload{}.json(), capture);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, errorBody("Archivio non raggiungibile o occupato: attiva l\u2019archivio unico su questa "
                              "postazione prima di salvare"));
  // remove() takes away only an empty directory and throws on a full one, so this also shows that
  // the refused save put nothing in the shared folder.
  fs::remove(docs / kSharedArchiveFolder);
  // No refusal may leave anything behind, neither a practice in the list nor a photo or signature
  // on disk.
  EXPECT_TRUE(app.store.jobList().empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(docs), fs::directory_iterator()), 1);  // the lock file
}

TEST_F(JobsRoutes, IdenticalPostsAtTheSameMoment) {
  Upload u;
  u.requestID = "c0ffee00-1234-4abc-8def-0123456789ab";
  std::string json = u.json();
  constexpr int kClients = 4;
  // Holds each thread until all have started, so that the posts overlap. The count must equal the
  // number of threads, or they would wait forever.
  std::latch start(kClients);
  // Sized before the threads start: each writes only its own element, so no lock is needed and the
  // vector must not grow meanwhile.
  std::vector<CurlReply> replies(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Clients 1 and 3 post from the tablet with the capture key, 0 and 2 from the PC with the
      // admin key, so the same request races across both listeners.
      replies[i] = post(json, i % 2 ? capture : admin, i % 2 == 1);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : replies) {
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.body, replies[0].body);
  }
  EXPECT_EQ(app.store.jobList().size(), 1u);
  EXPECT_TRUE(fs::exists(docs / "FOTO MARIO ROSSI.jpg"));
  // The name a second practice for the same person would have been given, as the numbering in
  // LongAccentedNamesFitOnePathComponent shows.
  EXPECT_FALSE(fs::exists(docs / "FOTO MARIO ROSSI (2).jpg"));
}

// The central directory entries of a ZIP archive: name, method, DOS time and date, extra.
struct ZipDirEntry {
  std::string name;
  int method, time, date, extraLength;
};
// Finds the entries by their signature and reads the fields at fixed offsets from it: method at
// 10, time at 12, date at 14, name length at 28, extra length at 30. The name itself follows the
// 46 fixed bytes.
std::vector<ZipDirEntry> zipDirectory(const std::string& zip) {
  // ZIP numbers are little-endian: bytes 21 00 give 0x21. The casts matter where char is signed,
  // since a byte of 0x80 or more would otherwise turn negative and spoil the result.
  auto u16 = [&](size_t at) { return static_cast<int>(static_cast<unsigned char>(zip[at]) | static_cast<unsigned char>(zip[at + 1]) << 8); };
  std::vector<ZipDirEntry> out;
  // A match with fewer than 46 bytes after it ends the scan, which keeps the fixed fields within
  // the string.
  for (size_t at = zip.find("PK\x01\x02"); at != std::string::npos && at + 46 <= zip.size();
       at = zip.find("PK\x01\x02", at + 4)) {
    int nameLength = u16(at + 28);
    out.push_back({zip.substr(at + 46, nameLength), u16(at + 10), u16(at + 12), u16(at + 14), u16(at + 30)});
  }
  return out;
}

TEST_F(JobsRoutes, DownloadsAndZip) {
  // The checks below run unzip and zipinfo; without this a missing tool would look like a broken
  // archive.
  ASSERT_TRUE(test::haveCommand("unzip"));
  auto created_ = post(Upload{}.json(), capture);
  ASSERT_EQ(created_.status, 201) << created_.body;
  Job job = created(created_);
  // The files on disk are the reference: the single downloads and the unpacked ZIP members must
  // both match them byte for byte.
  std::string photo = readFile(docs / job.PhotoFilename);
  std::string signature = readFile(docs / job.SignatureFilename);

  auto p = call("GET", "/api/jobs/" + job.ID + "/photo");
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(p.header("Cache-Control"), "");
  EXPECT_EQ(p.body, photo);
  // The trailing slash is deliberate: the same route is called without it further down and must be
  // recognised both ways.
  auto s = call("GET", "/api/jobs/" + job.ID + "/signature/");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, signature);

  auto z = call("GET", "/api/jobs/" + job.ID + "/zip");
  ASSERT_EQ(z.status, 200) << z.body;
  EXPECT_EQ(z.header("Content-Type"), "application/zip");
  EXPECT_EQ(z.header("Content-Disposition"), "attachment; filename=\"pratica-" + job.ID + ".zip\"");
  fs::path zipFile = tmp / "p.zip";
  writeFile(zipFile, z.body);
  auto t = test::runProcess({"unzip", "-t", zipFile.string()});
  EXPECT_EQ(t.exitCode, 0) << t.out << t.err;
  // With -T zipinfo prints times as yyyymmdd.hhmmss, so the 1980 date can be searched for as plain
  // digits; the same listing shows the permissions stored for each member.
  auto listing = test::runProcess({"zipinfo", "-T", zipFile.string()}).out;
  EXPECT_NE(listing.find("-rw-r--r--"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("-rw-rw-rw-"), std::string::npos) << listing;
  EXPECT_NE(listing.find("19800101.000000"), std::string::npos) << listing;
  EXPECT_EQ(test::runProcess({"unzip", "-p", zipFile.string(), job.PhotoFilename}).out, photo);
  EXPECT_EQ(test::runProcess({"unzip", "-p", zipFile.string(), job.SignatureFilename}).out, signature);
  auto dir = zipDirectory(z.body);
  ASSERT_EQ(dir.size(), 2u);
  EXPECT_EQ(dir[0].name, job.PhotoFilename);
  EXPECT_EQ(dir[1].name, job.SignatureFilename);
  // No time of their own: 1980-01-01 00:00, in the first local header too.
  EXPECT_EQ(z.body.substr(10, 4), std::string("\0\0\x21\0", 4));
  for (const auto& e : dir) {
    EXPECT_EQ(e.method, 8) << e.name;  // Deflate
    EXPECT_EQ(e.time, 0) << e.name;
    EXPECT_EQ(e.date, 0x21) << e.name;
    EXPECT_EQ(e.extraLength, 0) << e.name;  // no extended time stamps either
  }

  // The signature removed by hand: no partial archive.
  fs::remove(docs / job.SignatureFilename);
  // The photo is still there, yet the whole archive is refused; the ZIP and the single download
  // each have their own message for a missing file.
  z = call("GET", "/api/jobs/" + job.ID + "/zip");
  EXPECT_EQ(z.status, 404);
  EXPECT_EQ(z.body, errorBody("File mancante sul server"));
  s = call("GET", "/api/jobs/" + job.ID + "/signature");
  EXPECT_EQ(s.status, 404);
  EXPECT_EQ(s.body, errorBody("File non trovato sul server"));
  EXPECT_EQ(call("GET", "/api/jobs/" + job.ID + "/photo").status, 200);

  // A stored name edited by hand to leave the folder is never followed.
  writeFile(docs.parent_path() / "x.jpg", "outside");
  {
    ArchiveStore::Transaction held(app.store);
    // The inner block closes the transaction before the requests below run against the store.
    held.jobs()[0].PhotoFilename = "../x.jpg";
  }
  // The file outside the folder really exists, so 409 shows that the name itself was rejected: a
  // mere failure to find the file would give 404.
  for (const char* what : {"photo", "zip"}) {
    auto r = call("GET", "/api/jobs/" + job.ID + "/" + what);
    EXPECT_EQ(r.status, 409) << what;
    EXPECT_EQ(r.body, errorBody("Riferimento documento non valido")) << what;
  }
  {
    ArchiveStore::Transaction held(app.store);
    // Begins like a genuine photo name, so a check of the "FOTO " prefix alone would let it
    // through.
    held.jobs()[0].PhotoFilename = "FOTO ../../x.jpg";
  }
  EXPECT_EQ(call("GET", "/api/jobs/" + job.ID + "/photo").status, 409);
}

TEST_F(JobsRoutes, DownloadsReadOnlyRegularDocumentsWithinTheirBound) {
  auto created_ = post(Upload{}.json(), capture);
  ASSERT_EQ(created_.status, 201) << created_.body;
  Job job = created(created_);
  auto entries = test::makeHostileEntries(docs, tmp / "elsewhere", "FOTO", 9 * 1024 * 1024);
  // The practice is pointed at each entry in turn, as if its stored name had been edited, and both
  // routes that open the photo are tried.
  for (const auto& e : entries) {
    {
      ArchiveStore::Transaction held(app.store);
      held.jobs()[0].PhotoFilename = e.name;
    }
    for (const auto& [what, message] : {std::pair{"photo", "File non trovato sul server"},
                                        std::pair{"zip", "File mancante sul server"}}) {
      // Goes through curl for its time limit: a read that blocked on one of these entries would
      // end as a wrong status after 30 seconds instead of hanging the test.
      auto r = curl(served.desktopURL() + "/api/jobs/" + job.ID + "/" + what,
                    {"--max-time", "30", "-H", "Authorization: Bearer " + admin});
      EXPECT_EQ(r.status, 404) << e.what << " (" << what << ")";
      EXPECT_EQ(r.body, errorBody(message)) << e.what << " (" << what << ")";
    }
  }
  // The process is still serving, and a sound document still downloads.
  {
    ArchiveStore::Transaction held(app.store);
    // Puts the original name back; its file was left in place throughout, so the next download has
    // to succeed.
    held.jobs()[0].PhotoFilename = job.PhotoFilename;
  }
  EXPECT_EQ(call("GET", "/api/jobs/" + job.ID + "/photo").status, 200);
}

TEST_F(JobsRoutes, ItemRoutesAndDelete) {
  auto r = post(Upload{}.json(), capture);
  ASSERT_EQ(r.status, 201) << r.body;
  Job job = created(r);
  // Two kinds of 404: a path or method with no route, even for a practice that exists, and a
  // proper route whose id is unknown.
  struct Case {
    const char* method;
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/api/jobs/" + job.ID, 404, errorBody("Endpoint non disponibile")},
      {"GET", "/api/jobs/" + job.ID, 404, errorBody("Endpoint non disponibile")},
      {"GET", "/api/jobs/" + job.ID + "/other", 404, errorBody("Endpoint non disponibile")},
      {"GET", "/api/jobs/" + job.ID + "/photo/extra", 404, errorBody("Endpoint non disponibile")},
      {"DELETE", "/api/jobs/" + job.ID + "/photo", 404, errorBody("Endpoint non disponibile")},
      {"GET", "/api/jobs/ffffffffffffffff/photo", 404, errorBody("Pratica non trovata")},
  };
  for (const auto& c : cases) {
    auto reply = call(c.method, c.path);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.path;
  }
  // Must come before the real removal: the practice has to exist for the 401 to be about the key.
  EXPECT_EQ(call("DELETE", "/api/jobs/" + job.ID, capture).status, 401);

  auto d = call("DELETE", "/api/jobs/" + job.ID + "/");
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, "{\"ok\":true}\n");
  EXPECT_FALSE(fs::exists(docs / job.PhotoFilename));
  EXPECT_FALSE(fs::exists(docs / job.SignatureFilename));
  // Removing the last practice rewrites the file as an empty list instead of deleting it.
  EXPECT_EQ(readFile(app.store.jobsFile), "[]");
  auto gone = call("GET", "/api/jobs/" + job.ID + "/photo");
  EXPECT_EQ(gone.status, 404);
  // The practice is looked up before its file, so the message differs from the one for a practice
  // whose document is missing.
  EXPECT_EQ(gone.body, errorBody("Pratica non trovata"));

  // A refused removal answers 500 with its message.
  Job a = job, b = job;
  a.ID = "00000000000000aa";
  b.ID = "00000000000000bb";
  b.PhotoFilename = "foto mario rossi.JPG";
  {
    ArchiveStore::Transaction held(app.store);
    held.jobs() = {a, b};
  }
  d = call("DELETE", "/api/jobs/" + a.ID);
  EXPECT_EQ(d.status, 500);
  EXPECT_EQ(d.body, errorBody("Documento associato a più pratiche: eliminazione bloccata"));
}

TEST_F(JobsRoutes, SharedArchiveUnreachableAndOpenFolder) {
  {
    ArchiveStore::Transaction held(app.store);
    held.settings().SharedArchive = true;  // joined, but the shared-archive folder is gone
  }
  std::string unreachable = errorBody("Archivio non raggiungibile o occupato: riconnetti la rete e riprova");
  // The id in the second path belongs to no practice: 503 instead of 404 shows that the archive is
  // checked before the lookup.
  for (const std::string& path : {std::string("/api/jobs"), std::string("/api/jobs/0123456789abcdef/zip")}) {
    auto r = call("GET", path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body, unreachable) << path;
  }
  {
    ArchiveStore::Transaction held(app.store);
    // Back to a local archive, so that the 503 below comes from the folder setting and not from
    // the shared archive.
    held.settings().SharedArchive = false;
    held.settings().ExportDir = "relative/folder";
  }
  auto r = call("POST", "/api/open-folder");
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("\"error\":"), std::string::npos) << r.body;
  EXPECT_EQ(call("POST", "/api/open-folder", capture).status, 401);
}

// `n` counts pieces, not bytes: 70 times the two bytes of an accented letter make 140 bytes.
std::string repeated(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

// Names of 70 accented letters each are valid: their documents get names cut to fit one
// path component, and the homonym rule numbers the cut names; a file the system still
// cannot create is refused in Italian, the folder's path only in the detail.
TEST_F(JobsRoutes, LongAccentedNamesFitOnePathComponent) {
  const std::string a70 = repeated("\xC3\xA0", 70);                         // à × 70
  // The capitals show that names are upper-cased before use. Here 140 + 1 + 96 = 237 bytes, so
  // "FOTO " and ".jpg" bring the file name to 246.
  const std::string part = repeated("\xC3\x80", 70) + " " + repeated("\xC3\x80", 48);  // À × 70, À × 48
  struct Case {
    const char* what;
    std::string name, surname;
    int status;
    std::string photo;  // the photo's file name, or the start of the error
  } cases[] = {
      {"70 + 70 accented letters", a70, a70, 201, "FOTO " + part + ".jpg"},
      {"another surname, the same once cut", a70, repeated("\xC3\xA0", 48) + std::string(22, 'b'), 201,
       "FOTO " + part + " (2).jpg"},
      {"the first again", a70, a70, 201, "FOTO " + part + " (3).jpg"},
  };
  // The rows depend on their order: each adds a homonym of those before it, and the number
  // expected in the name counts them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Upload u;
    u.name = c.name;
    u.surname = c.surname;
    auto r = post(u.json(), capture);
    ASSERT_EQ(r.status, c.status) << r.body;
    Job job = created(r);
    EXPECT_EQ(job.PhotoFilename, c.photo);
    // Dropping the four letters of "FOTO" keeps the space and everything after it, so both
    // documents must carry the same cut name and the same number.
    EXPECT_EQ(job.SignatureFilename, "FIRMA" + c.photo.substr(4));
    // The signature's name is one byte longer than the photo's, so this bounds both. The third row
    // is the longest: 6 + 237 + 4 for " (3)" + 4 = 251.
    EXPECT_LE(job.SignatureFilename.size(), 255u);
    EXPECT_TRUE(fs::is_regular_file(docs / pathFrom(job.PhotoFilename)));
    EXPECT_TRUE(fs::is_regular_file(docs / pathFrom(job.SignatureFilename)));
  }

  // A documents folder so deep that a document's whole path passes the system's limit.
  fs::path deep = docs;
  while (pathText(deep).size() < 3950) deep /= std::string(200, 'c');
  // The folder itself must still be creatable. With at least 3950 bytes of path, a slash and a
  // 246-byte name make 4197 or more, past the 4096 that Linux allows for a path.
  fs::create_directories(deep);
  {
    ArchiveStore::Transaction tx(app.store);
    tx.settings().ExportDir = pathText(deep);
  }
  Upload u;
  u.name = a70;
  u.surname = a70;
  auto r = post(u.json(), capture);
  EXPECT_EQ(r.status, 400) << r.body;
  auto v = parseJSON(r.body);
  ASSERT_TRUE(v && v->is_object()) << r.body;
  std::string error(v->get_object().at("error").get_string());
  const std::string lead = "Impossibile salvare i documenti nella cartella: nome del file troppo lungo (";
  EXPECT_TRUE(error.starts_with(lead)) << error.substr(0, 200);
  EXPECT_EQ(error.substr(0, lead.size()).find('/'), std::string::npos);
}

// A save of the archive that fails, in a forked child under a file-size limit: the request
// runs against a server that the child starts itself. The archive holds enough practices
// to be larger than the limit, the documents are smaller.
TEST(JobsRoutesSaveFailure, LocalRemovesTheDocumentsSharedKeepsThem) {
  for (bool shared : {false, true}) {
    // The file-size limit and the ignored signal apply to a whole process, so they are confined to
    // a child that ends after one case.
    pid_t pid = ::fork();
    if (pid == 0) {
      // Inside a lambda, so that a return destroys the server and the transaction before _exit,
      // which in turn skips the exit handlers and buffered output inherited from the parent. The
      // code names the check that failed, from 10 for the preparation to 14 for the final count.
      int code = [shared] {
        Served s;
        std::vector<Job> archive;
        for (int i = 0; i < 400; ++i) {
          Job j;
          // Pads to 16 characters: for i = 7, "f", fourteen zeros and "7".
          j.ID = cat("f", std::string(15 - std::to_string(i).size(), '0'), i);
          j.Surname = "Archivio";
          j.Name = cat("Pratica ", i);
          j.CreatedAt = "2026-01-01T10:00:00Z";
          j.PhotoFilename = cat("FOTO PRATICA ", i, " ARCHIVIO.jpg");
          j.SignatureFilename = cat("FIRMA PRATICA ", i, " ARCHIVIO.jpg");
          archive.push_back(j);
        }
        fs::path sharedFile = s.docs / kSharedArchiveFolder / "archive.json";
        {
          ArchiveStore::Transaction held(s.app.store);
          if (shared) {
            fs::create_directories(sharedFile.parent_path());
            writeFile(sharedFile, archiveText(archive));
            held.settings().SharedArchive = true;
          } else {
            held.jobs() = archive;
            if (!held.saveJobs()) return 10;
          }
        }
        fs::path archiveFile = shared ? sharedFile : s.app.store.jobsFile;
        std::string before = readFile(archiveFile);
        std::string json = Upload{}.json();
        // By default this signal kills the process that writes past the limit; ignored, the write
        // fails with an error that the server can report.
        std::signal(SIGXFSZ, SIG_IGN);
        // Set only now, because preparing an archive larger than 64 KiB would fail as well. The
        // request's own body file is written under the limit too and has to stay below it.
        rlimit rl{64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        auto r = s.post(json, s.capture);
        if (r.status != 400 || r.body.find("\"error\":") == std::string::npos) return 11;
        // The failed save must leave the old archive whole, not cut off at the limit.
        if (readFile(archiveFile) != before) return 12;
        bool photo = fs::exists(s.docs / "FOTO MARIO ROSSI.jpg");
        bool signature = fs::exists(s.docs / "FIRMA MARIO ROSSI.jpg");
        // Both documents must follow the mode: gone when the archive is local, still there when it
        // is shared.
        if (photo != shared || signature != shared) return 13;
        ArchiveStore::Transaction held(s.app.store);
        // The list in memory must not keep the practice whose save failed: 400, not 401.
        return held.jobs().size() == 400u ? 0 : 14;
      }();
      ::_exit(code);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    // False if a signal ended the child, in which case there is no exit code to read.
    ASSERT_TRUE(WIFEXITED(st)) << "shared " << shared;
    EXPECT_EQ(WEXITSTATUS(st), 0) << "shared " << shared;
  }
}


// The search and the pages of GET /api/jobs, called on the loopback listener's handler.
class JobsSearchRoute : public ::testing::Test {
 protected:
  JobsSearchRoute() {
    // Stops the app's time at noon on 2027-01-15, so that "today" and its ten practices do not
    // depend on the day the tests run.
    app.clock.use(&clock);
    // The six names take turns, so each belongs to 100 of the 600 practices; "luca" is a first
    // name in one pair and part of a surname in another, which makes 200.
    const char* names[][2] = {{"Mario", "Rossi"}, {"Niccolò", "D'Àrienzo"}, {"Anna", "Bianchi"},
                              {"Zoë", "Ünal-Östergård"}, {"Maria Grazia", "De Luca"}, {"Luca", "Neri"}};
    ArchiveStore::Transaction held(app.store);
    // 600 practices over 60 days, ten a day, the newest on 2027-01-15 (today).
    for (int i = 0; i < 600; ++i) {
      Job j;
      j.ID = cat("b", std::string(15 - std::to_string(i).size(), '0'), i);
      j.Name = names[i % 6][0];
      j.Surname = names[i % 6][1];
      // i / 10 picks the day and i % 10 the minute, so a higher i is newer and no two times are
      // equal. i = 599 falls 59 days after 2026-11-17, on 2027-01-15 at 09:09, and 599 % 6 = 5
      // makes the newest practice Luca Neri.
      j.CreatedAt = rfc3339UTC(*parseRFC3339("2026-11-17T09:00:00Z") + std::chrono::hours(24) * (i / 10) +
                               std::chrono::minutes(i % 10));
      j.PhotoFilename = cat("FOTO PRATICA ", i, ".jpg");
      j.SignatureFilename = cat("FIRMA PRATICA ", i, ".jpg");
      held.jobs().push_back(j);
    }
  }

  test::Reply get(const std::string& target) {
    return test::desktop(local.api(), test::Call("GET", target).bearer(app.store.adminKey()));
  }

  test::LocalApp local;
  App& app = local.app();
  ManualClock clock{*parseRFC3339("2027-01-15T12:00:00Z")};
};

TEST_F(JobsSearchRoute, WithoutParametersTheRecentListStands) {
  JobListing list = app.practices.listJobs();
  JsonWriter j;
  j.beginObject().key("jobs").beginArray();
  for (const Job& job : list.jobs) writeJob(j, job);
  j.endArray().key("today").number(std::uint64_t{10}).key("total").number(std::uint64_t{600}).endObject();
  // The recent list stops at 250 practices while the total still says 600.
  ASSERT_EQ(list.jobs.size(), 250u);
  // Unknown names, empty pieces and a name without a value do not turn the request into a search:
  // the body stays the same, without the limit, matched and offset that a search adds.
  for (const char* target : {"/api/jobs", "/api/jobs?", "/api/jobs?x=1&&y", "/api/jobs?query=rossi&page=2"}) {
    auto r = get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, j.text() + "\n") << target;
  }
}

TEST_F(JobsSearchRoute, SearchesAndPages) {
  struct Case {
    std::string query;
    // `matched` counts the hits on all pages, `shown` those on this one:
    // "q=rossi&offset=99&limit=5" matches 100, skips 99 and shows the last.
    std::size_t matched, offset, limit, shown;
    // Follows from newest first and the turn of names: "to=2026-11-17" leaves i = 0 to 9, and 9 %
    // 6 = 3 gives Zoë. Adding "q=anna" leaves i = 2 and 8, hence two hits.
    std::string first;  // the first practice's names, "" for an empty page
  } cases[] = {
      {"q=", 600, 0, 250, 250, "Luca Neri"},
      {"q=rossi", 100, 0, 250, 100, "Mario Rossi"},
      {"q=ROSSI+mario", 100, 0, 250, 100, "Mario Rossi"},
      {"q=mario%20rossi", 100, 0, 250, 100, "Mario Rossi"},
      {"q=niccol%C3%B2", 100, 0, 250, 100, "Niccolò D'Àrienzo"},
      {"q=NICCOLO+d%E2%80%99arienzo", 100, 0, 250, 100, "Niccolò D'Àrienzo"},
      {"q=darienzo", 100, 0, 250, 100, "Niccolò D'Àrienzo"},
      {"q=%C3%9Cnal+zo%C3%AB", 100, 0, 250, 100, "Zoë Ünal-Östergård"},
      {"q=unal+ostergard+zoe", 100, 0, 250, 100, "Zoë Ünal-Östergård"},
      {"q=luca", 200, 0, 250, 200, "Luca Neri"},
      {"q=de+luca", 100, 0, 250, 100, "Maria Grazia De Luca"},
      {"q=grazia+maria", 100, 0, 250, 100, "Maria Grazia De Luca"},
      {"q=nessuno", 0, 0, 250, 0, ""},
      {"from=2027-01-15", 10, 0, 250, 10, "Luca Neri"},
      {"from=2027-01-14&to=2027-01-15", 20, 0, 250, 20, "Luca Neri"},
      {"to=2026-11-17", 10, 0, 250, 10, "Zoë Ünal-Östergård"},
      {"from=2026-11-17&to=2026-11-17&q=anna", 2, 0, 250, 2, "Anna Bianchi"},
      {"from=2026-12-01&to=2026-11-30", 0, 0, 0, 0, ""},  // refused below
      {"offset=590", 600, 590, 250, 10, "Zoë Ünal-Östergård"},
      {"offset=600", 600, 600, 250, 0, ""},
      {"offset=10000000", 600, 10000000, 250, 0, ""},
      {"limit=1", 600, 0, 1, 1, "Luca Neri"},
      {"limit=250&offset=0", 600, 0, 250, 250, "Luca Neri"},
      {"q=rossi&offset=99&limit=5", 100, 99, 5, 1, "Mario Rossi"},
      {"q=rossi&q=bianchi", 100, 0, 250, 100, "Mario Rossi"},  // the first value counts
      {"from=&to=&q=&offset=&limit=", 600, 0, 250, 250, "Luca Neri"},
  };
  for (const auto& c : cases) {
    // This range is refused with 400, so it has no counters to compare;
    // BadParametersAreRefusedInItalian checks its message.
    if (c.query.starts_with("from=2026-12-01")) continue;
    auto r = get("/api/jobs?" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    auto v = r.json();
    const auto& o = v.as_object();
    EXPECT_EQ(o.at("matched").as_int64(), static_cast<std::int64_t>(c.matched)) << c.query;
    EXPECT_EQ(o.at("offset").as_int64(), static_cast<std::int64_t>(c.offset)) << c.query;
    EXPECT_EQ(o.at("limit").as_int64(), static_cast<std::int64_t>(c.limit)) << c.query;
    // The total and today's count cover the whole archive, whatever the search leaves out.
    EXPECT_EQ(o.at("total").as_int64(), 600) << c.query;
    EXPECT_EQ(o.at("today").as_int64(), 10) << c.query;
    const auto& jobs = o.at("jobs").as_array();
    ASSERT_EQ(jobs.size(), c.shown) << c.query;
    if (!jobs.empty()) {
      const auto& first = jobs.at(0).as_object();
      EXPECT_EQ(cat(first.at("name").as_string(), " ", first.at("surname").as_string()), c.first) << c.query;
    }
    for (std::size_t k = 1; k < jobs.size(); ++k) {
      // Comparing the times as text is enough, because they are all written in the same UTC form
      // and width.
      EXPECT_GE(jobs[k - 1].as_object().at("created_at").as_string(), jobs[k].as_object().at("created_at").as_string());
    }
    // The keys in their order, the counters after the page.
    EXPECT_TRUE(r.body.starts_with("{\"jobs\":[")) << r.body.substr(0, 40);
    EXPECT_TRUE(r.body.ends_with(cat("],\"limit\":", c.limit, ",\"matched\":", c.matched, ",\"offset\":", c.offset,
                                     ",\"today\":10,\"total\":600}\n")))
        << c.query;
  }
  // The oldest practice of all, beyond the recent list, is found by name and by day.
  auto oldest = get("/api/jobs?q=mario+rossi&to=2026-11-17").json();
  // Mario Rossi is every sixth practice, so the first day has i = 0 and i = 6, the later one
  // first. The recent list reaches back only to i = 350.
  ASSERT_EQ(oldest.at("jobs").as_array().size(), 2u);
  EXPECT_EQ(oldest.at("jobs").at(0).at("id").as_string(), "b000000000000006");
  EXPECT_EQ(oldest.at("jobs").at(1).at("id").as_string(), "b000000000000000");
}

TEST_F(JobsSearchRoute, BadParametersAreRefusedInItalian) {
  const std::string longest(100, 'a');
  std::string accented;  // 100 characters, 200 bytes
  for (int i = 0; i < 100; ++i) accented += "%C3%A8";
  // Exactly 100 characters must pass, plain or accented; the first two rows below add one more and
  // must be refused. A limit counted in bytes would already refuse the accented text, which has
  // 200.
  EXPECT_EQ(get("/api/jobs?q=" + longest).status, 200);
  EXPECT_EQ(get("/api/jobs?q=" + accented).status, 200);
  const std::string tooLong = "Ricerca troppo lunga: al massimo 100 caratteri";
  const std::string unreadable = "Testo della ricerca non leggibile";
  const std::string from = "Data iniziale non valida: usare il formato AAAA-MM-GG";
  const std::string to = "Data finale non valida: usare il formato AAAA-MM-GG";
  const std::string offset = "Posizione nell\u2019elenco non valida: un numero intero da 0 a 10.000.000";
  const std::string limit = "Pratiche per pagina non valide: un numero intero da 1 a 250";
  // Bad UTF-8 and broken percent escapes share one message. Dates need both the exact shape and a
  // day that exists, as 2025-02-30 shows. The numbers fail just outside their range, 10000001 and
  // 251, whose last good values SearchesAndPages accepts.
  struct Case {
    std::string query, error;
  } cases[] = {
      {"q=" + longest + "a", tooLong},
      {"q=" + accented + "%C3%A8", tooLong},
      {"q=%FFrossi", unreadable},
      {"q=%C0%AF", unreadable},
      {"q=50%", unreadable},
      {"q=%G1", unreadable},
      {"from=2025-02-30", from},
      {"from=2025-3-04", from},
      {"from=04-03-2025", from},
      {"from=2025-03-04T00:00", from},
      {"from=%", from},
      {"to=ieri", to},
      {"to=2025-13-01", to},
      {"from=2026-12-01&to=2026-11-30",
       "Intervallo di date non valido: la data iniziale \u00e8 successiva alla data finale"},
      {"offset=-1", offset},
      {"offset=+1", offset},
      {"offset=1.5", offset},
      {"offset=1e3", offset},
      {"offset=10000001", offset},
      {"offset=99999999999999999999", offset},
      {"offset=%zz", offset},
      {"limit=0", limit},
      {"limit=251", limit},
      {"limit=abc", limit},
      {"limit=%201", limit},
      {"q=rossi&limit=1000&from=2025-02-30", from},  // the first bad value in the order q, from, to, page
  };
  for (const auto& c : cases) {
    auto r = get("/api/jobs?" + c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    // The whole body is compared, so a refusal carries its message and no part of a list.
    EXPECT_EQ(r.body, errorBody(c.error)) << c.query;
  }
}

}  // namespace
}  // namespace ov

// The settings, shared-archive, backup-destination, restore and diagnostics routes: keys,
// places (another loopback address as a remote PC-side client), bodies and the files
// behind each change, called without a socket; the places once more through real sockets
// with curl, and a settings save cut by a file-size limit in a served child process.
#include "server/maintenance.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <latch>
#include <optional>
#include <thread>

#include "app/app.h"
#include "app/selftest.h"
#include "practice/atomic.h"
#include "common/json.h"
#include "tests/backup/backup_support.h"
#include "tests/support/route_call.h"
#include "tests/support/server_harness.h"
#include "tests/support/test_util.h"
#include "update/locations.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

using test::CurlReply;
using test::ScopedEnv;
using test::ServedApp;
using test::writeFile;

// One request, read by the socket and the socketless form of call() alike. The defaults describe
// an administrator's POST without a body from the PC itself, so a test names just the fields that
// differ.
struct Call {
  std::string method = "POST";
  std::string path;
  // nullopt sends neither a body nor a Content-Type header; an empty string would still count as a
  // body and send both.
  std::optional<std::string> body = std::nullopt;
  // The curl form binds its end of the connection to this address; the socketless form hands it
  // over as the peer address.
  std::string from = "127.0.0.1";
  bool admin = true;
};

// Takes the base URL and the key instead of an app, because the save-failure test knows its
// server, which lives in a child process, just by port and key.
CurlReply call(const std::string& base, const std::string& adminKey, const Call& c) {
  std::vector<std::string> args = {"-X", c.method};
  if (c.admin) args.insert(args.end(), {"-H", "Authorization: Bearer " + adminKey});
  if (c.body) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", *c.body});
  if (c.from != "127.0.0.1") args.insert(args.end(), {"--interface", c.from});
  return test::curl(base + c.path, args);
}

CurlReply call(ServedApp& s, const Call& c) { return call(s.desktopURL(), s.app().store.adminKey(), c); }

// The same request without a socket, from the peer address `from`.
test::Reply call(test::LocalApp& s, const Call& c) {
  // The qualified name matters: a plain Call here is the struct above, not the request builder of
  // the test support.
  test::Call r(c.method, c.path);
  if (c.admin) r.bearer(s.app().store.adminKey());
  if (c.body) r.json(*c.body);
  return test::desktop(s.api(), r.from(c.from));
}

// A template because the two forms of call() return different reply types; just the body is used.
template <typename Reply>
std::string errorOf(const Reply& r) {
  auto v = parseJSON(r.body);
  // A body that is no JSON object with an error comes back whole between angle brackets. It then
  // matches no expected message, and the failure output shows what the server really sent.
  if (!v || !v->is_object() || !v->as_object().contains("error")) return "<" + r.body + ">";
  return std::string(v->at("error").as_string());
}

// Builds a one-field object, used as a request body and, with a newline added, as the exact reply
// expected from the backup-destination route.
std::string json(std::string_view key, const std::string& value) {
  JsonWriter j;
  j.beginObject().field(key, value).endObject();
  return j.text();
}

// A folder change the operator has confirmed, the folder to be created if it is missing.
std::string confirmedFolder(const std::string& dir) {
  // The "create" flag is what turns the 409 for a missing folder into its creation;
  // json("export_dir", ...) alone leaves it out.
  JsonWriter j;
  j.beginObject().field("export_dir", dir).key("create").boolean(true).endObject();
  return j.text();
}

// GoogleTest builds a new fixture for each test, so settings, jobs and folders changed by one test
// do not reach the next.
class Maintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read from the settings instead of being chosen here, so docs_ is the folder the routes work
    // on when a test begins. It does not follow later folder changes.
    docs_ = fs::path(s_.app().store.settings().ExportDir);
    fs::create_directories(docs_);
    ArchiveStore::Transaction held(s_.app().store);
    // Writes config.json once, so that the tests comparing its bytes before and after a refused
    // change start from an existing file. The transaction ends with SetUp, before a test sends its
    // first request.
    ASSERT_TRUE(held.saveConfig());
  }
  // For GETs that must succeed. A wrong status is recorded without stopping, since the fatal
  // ASSERT forms need a function returning void; an unreadable body gives a null value, on which a
  // later at() fails.
  boost::json::value get(const std::string& path) {
    auto r = call(s_, {.method = "GET", .path = path});
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = parseJSON(r.body);
    return v ? *v : boost::json::value();
  }
  // The raw bytes, not parsed settings: comparing them also catches a rewrite that changes nothing
  // but the layout.
  std::string configFile() { return test::readFile(s_.app().store.configFile); }

  test::LocalApp s_;
  fs::path docs_;
};

// Compares the complete text of the reply, so the alphabetical key order and the closing newline
// are fixed along with the values. A new settings key has to be added here at its place in that
// order.
TEST_F(Maintenance, SettingsReply) {
  s_.app().pairing.tabletIP = "192.168.1.20";
  ScopedEnv feed("ORVANTA_UPDATE_FEED", std::nullopt);
  auto r = call(s_, {.method = "GET", .path = "/api/config"});
  ASSERT_EQ(r.status, 200);
  JsonWriter want;
  want.beginObject()
      .field("backup_dir", "")
      .key("collaudo")
      .boolean(false)
      .field("export_dir", docs_.string())
      .field("mode", "LAN")
      .field("online_update_feed", "")  // the built-in placeholder is no channel
      .key("shared_archive")
      .boolean(false)
      .field("tablet_url", "https://192.168.1.20:18886/")
      .field("update_dir", (docs_.parent_path() / "ORVANTA_AGGIORNAMENTI").string())
      .field("version", "0.9.13")
      .endObject();
  EXPECT_EQ(r.body, want.text() + "\n");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");

  // The spaces and the newline around the address are dropped. The guards on this one variable are
  // destroyed in reverse order, so the changes are undone from the last to the first.
  ScopedEnv set("ORVANTA_UPDATE_FEED", "  https://127.0.0.1:9/feed.json \n");
  s_.app().pairing.tabletIP.clear();
  auto v = get("/api/config");
  EXPECT_EQ(v.at("online_update_feed").as_string(), "https://127.0.0.1:9/feed.json");
  // Without a tablet address the URL is still composed, with an empty host between the slashes and
  // the port.
  EXPECT_EQ(v.at("tablet_url").as_string(), "https://:18886/");
  // A variable holding just spaces gives an empty feed, like the missing variable above.
  ScopedEnv blank("ORVANTA_UPDATE_FEED", "   ");
  EXPECT_EQ(get("/api/config").at("online_update_feed").as_string(), "");
  // The name .invalid is reserved and never resolves, so the built-in address cannot reach a real
  // server. The settings reply shows it as an empty feed.
  EXPECT_TRUE(builtInUpdateFeedURL().ends_with(".invalid/lan/update.json")) << builtInUpdateFeedURL();

  EXPECT_EQ(call(s_, {.method = "GET", .path = "/api/config", .admin = false}).status, 401);
}

// The updates folder is a sibling of the documents folder. The trailing slash needs care:
// parent_path() of "/a/b/" is "/a/b", which would put the updates inside the documents. The root
// has no parent, so its updates folder lies directly under it.
TEST(UpdatesFolder, BesideTheDocumentsFolder) {
  EXPECT_EQ(updatesDirFor("/srv/ufficio/RINNOVO PATENTE"), fs::path("/srv/ufficio/ORVANTA_AGGIORNAMENTI"));
  EXPECT_EQ(updatesDirFor("/srv/ufficio/RINNOVO PATENTE/"), fs::path("/srv/ufficio/ORVANTA_AGGIORNAMENTI"));
  EXPECT_EQ(updatesDirFor("/RINNOVO"), fs::path("/ORVANTA_AGGIORNAMENTI"));
  EXPECT_EQ(updatesDirFor("/"), fs::path("/ORVANTA_AGGIORNAMENTI"));
}

// Goes from refusals that must leave config.json untouched, through a missing folder awaiting
// confirmation, to a confirmed change that is checked on disk, in memory and after a reload.
TEST_F(Maintenance, ChangingTheDocumentsFolder) {
  const std::string relative = "Inserisci un percorso completo (es. \\\\SERVER\\Condivisione\\RINNOVO PATENTE)";
  // A regular file serves two cases: as the folder itself, and as the parent of a path that can
  // therefore never become a folder.
  writeFile(s_.dir() / "a-file", "x");
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string error;  // prefix for "...: " messages
  };
  // /proc/1 is an existing directory in which even root cannot create a file, so the "not
  // writable" case also holds when the tests run as root. Blank and missing values share one
  // message.
  const Case cases[] = {
      {"empty", json("export_dir", "  "), 400, "Inserisci il percorso della cartella condivisa"},
      {"missing key", "{}", 400, "Inserisci il percorso della cartella condivisa"},
      {"relative", json("export_dir", "Documents"), 400, relative},
      {"a file", json("export_dir", (s_.dir() / "a-file").string()), 400, "Cartella non raggiungibile: "},
      {"under a file", json("export_dir", (s_.dir() / "a-file" / "x").string()), 400, "Cartella non raggiungibile: "},
      {"not writable", json("export_dir", "/proc/1"), 400, "La cartella non è scrivibile: "},
      {"not JSON", "[1]", 400, "Dati JSON non validi: atteso un oggetto"},
  };
  std::string before = configFile();
  for (const auto& c : cases) {
    auto r = call(s_, {.path = "/api/config", .body = c.body});
    EXPECT_EQ(r.status, c.status) << c.what << " " << r.body;
    // A message ending in ": " is followed by a detail that the table does not fix, so just its
    // beginning is compared; the others must match in full.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(errorOf(r).starts_with(c.error)) << c.what << " " << errorOf(r);
    } else {
      EXPECT_EQ(errorOf(r), c.error) << c.what;
    }
    // Checked inside the loop, so that a refusal which still wrote the file is reported under its
    // own case.
    EXPECT_EQ(configFile(), before) << c.what;
  }

  // A folder that does not exist is not created until the operator confirms the path.
  fs::path target = s_.dir() / "nuova" / "RINNOVO PATENTE";
  // Two levels are missing here, "nuova" and the folder inside it.
  auto unconfirmed = call(s_, {.path = "/api/config", .body = json("export_dir", target.string())});
  EXPECT_EQ(unconfirmed.status, 409) << unconfirmed.body;
  EXPECT_EQ(errorOf(unconfirmed), "La cartella indicata non esiste. Controlla il percorso: se è giusto, conferma per crearla.");
  // The "missing" flag sets this 409 apart from other conflicts, such as the locked folder of a
  // shared archive, without reading the message.
  EXPECT_TRUE(parseJSON(unconfirmed.body)->at("missing").as_bool());
  // Looks at the upper of the two missing levels, so a parent left behind by the refused request
  // would show too.
  EXPECT_FALSE(fs::exists(s_.dir() / "nuova"));
  EXPECT_EQ(configFile(), before);

  // Confirmed: a new folder with its parents, the path stored as sent without the spaces
  // around it.
  auto r = call(s_, {.path = "/api/config", .body = confirmedFolder("  " + target.string() + "\t")});
  ASSERT_EQ(r.status, 200) << r.body;
  JsonWriter want;
  // The updates folder follows the new documents folder: for nuova/RINNOVO PATENTE it becomes
  // nuova/ORVANTA_AGGIORNAMENTI.
  want.beginObject()
      .field("export_dir", target.string())
      .key("ok")
      .boolean(true)
      .field("update_dir", (s_.dir() / "nuova" / "ORVANTA_AGGIORNAMENTI").string())
      .endObject();
  EXPECT_EQ(r.body, want.text() + "\n");
  EXPECT_TRUE(fs::is_directory(target));
  // The mask keeps the nine permission bits, so a set-group-ID bit inherited from the directory
  // above does not disturb the comparison.
  EXPECT_EQ(fs::status(s_.dir() / "nuova").permissions() & fs::perms::all, static_cast<fs::perms>(0750));
  EXPECT_TRUE(fs::is_empty(target));  // the probe file is gone
  EXPECT_EQ(s_.app().store.exportDirectory(), target.string());
  // A second app built on the same root reads the saved file, which shows that the change reached
  // the disk and not just the memory of the running app.
  auto reloaded = createAppIn(s_.app().store.root);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->store.settings().ExportDir, target.string());
  // A new folder leaves a wake-up waiting for the backup worker.
  EXPECT_TRUE(s_.app().backupWake.pending());
}

TEST_F(Maintenance, SharedArchiveLocksTheFolderButNotItsLetterCase) {
  auto on = call(s_, {.path = "/api/shared/enable",
                      .body = json("confirm", std::string(server::kSharedArchiveConfirmation))});
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.body, "{\"shared_archive\":true,\"total\":0}\n");

  // The same folder in other letters (this file system tells cases apart, so the other
  // spelling is made to exist as a link, as it would on Windows by itself).
  fs::create_directory_symlink(docs_, docs_.parent_path() / "DOCUMENTI");
  // Differs from the current folder in its letters and in the trailing slash. Neither makes it
  // another folder, and the path is stored exactly as sent, slash included.
  std::string upper = docs_.parent_path().string() + "/DOCUMENTI/";
  auto same = call(s_, {.path = "/api/config", .body = json("export_dir", upper)});
  EXPECT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(s_.app().store.exportDirectory(), upper);
  // Created first, so that the 409 cannot be the one for a missing folder; the message below
  // confirms that it is the lock.
  fs::create_directories(s_.dir() / "altra");
  auto other = call(s_, {.path = "/api/config", .body = json("export_dir", (s_.dir() / "altra").string())});
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(errorOf(other), "Archivio unico attivo: cambio cartella bloccato");
}

// Activation needs the exact confirmation text. The refusals come first and must leave the archive
// off; then a practice without its documents blocks the join, and removing that practice lets it
// through.
TEST_F(Maintenance, SharedArchiveActivation) {
  const std::string confirm(server::kSharedArchiveConfirmation);
  std::string upper = confirm;
  // std::toupper is undefined for negative values, which a plain char can hold for bytes outside
  // ASCII; hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    Call call;
    int status;
    std::string error;
  };
  // The confirmation is compared with its letter case, so the upper-case copy fares no better than
  // a missing one. The body "null" is valid JSON but carries no data, and gets a message of its
  // own.
  const Case cases[] = {
      {"no key", {.path = "/api/shared/enable", .body = json("confirm", confirm), .admin = false}, 401,
       "Dispositivo non abbinato"},
      {"other method", {.method = "GET", .path = "/api/shared/enable"}, 405, "Operazione non disponibile"},
      {"upper case", {.path = "/api/shared/enable", .body = json("confirm", upper)}, 400,
       "Conferma aggiornamento di tutte le postazioni obbligatoria"},
      {"no confirmation", {.path = "/api/shared/enable", .body = "{}"}, 400,
       "Conferma aggiornamento di tutte le postazioni obbligatoria"},
      {"not JSON", {.path = "/api/shared/enable", .body = "null"}, 400, "Dati mancanti"},
  };
  for (const auto& c : cases) {
    auto r = call(s_, c.call);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(errorOf(r), c.error) << c.what;
  }
  EXPECT_FALSE(s_.app().store.sharedEnabled());

  // A refusal of the join itself is a 409 with its text.
  Job j;
  j.ID = "00000000000000aa";
  // Neither file is ever written to the documents folder, and that is what makes the join fail.
  j.PhotoFilename = "FOTO A B.jpg";
  j.SignatureFilename = "FIRMA A B.jpg";
  {
    ArchiveStore::Transaction held(s_.app().store);
    held.jobs().push_back(j);
  }
  auto refused = call(s_, {.path = "/api/shared/enable", .body = json("confirm", confirm)});
  EXPECT_EQ(refused.status, 409);
  EXPECT_TRUE(errorOf(refused).starts_with("Documento storico mancante o non valido: ")) << refused.body;
  {
    ArchiveStore::Transaction held(s_.app().store);
    // The practice has to go before the retry, or its missing files would refuse the join again.
    held.jobs().clear();
  }
  auto done = call(s_, {.path = "/api/shared/enable", .body = json("confirm", confirm), .from = "127.0.0.2"});
  EXPECT_EQ(done.status, 200) << done.body;  // any address of the PC's loopback range
  EXPECT_TRUE(s_.app().store.sharedEnabled());
  EXPECT_TRUE(get("/api/config").at("shared_archive").as_bool());
}

// A refused destination must change neither the file nor the settings in memory. An accepted one
// is stored with its links resolved, and an empty one removes the setting.
TEST_F(Maintenance, BackupDestination) {
  fs::path dest = s_.dir() / "backup-esterno";
  fs::create_directories(dest);
  fs::create_directory_symlink(dest, s_.dir() / "link");
  struct Case {
    const char* what;
    std::string directory;
    int status;
    std::string error;
  };
  // A path that cannot be used is a 400; one that exists but overlaps the documents or the data
  // folder is a 409, because the copies would lie among the originals they protect.
  const Case cases[] = {
      {"relative", "backup", 400, "Inserisci un percorso completo già esistente"},
      {"missing", (s_.dir() / "manca").string(), 400, "Destinazione backup non raggiungibile"},
      {"inside the documents", docs_.string(), 409, "Destinazione backup sovrapposta ai dati originali"},
      {"inside the data folder", s_.app().store.root.string(), 409, "Destinazione backup sovrapposta ai dati originali"},
  };
  std::string before = configFile();
  for (const auto& c : cases) {
    auto r = call(s_, {.path = "/api/backup/destination", .body = json("directory", c.directory)});
    EXPECT_EQ(r.status, c.status) << c.what << r.body;
    EXPECT_EQ(errorOf(r), c.error) << c.what;
    EXPECT_EQ(configFile(), before) << c.what;
    // The second member of the pair is the backup destination held in memory.
    EXPECT_EQ(s_.app().store.sharedSettings().second, "") << c.what;
  }

  // The link is resolved before it is stored.
  auto r = call(s_, {.path = "/api/backup/destination", .body = json("directory", " " + (s_.dir() / "link").string())});
  ASSERT_EQ(r.status, 200) << r.body;
  // Computed with canonical() instead of taken from dest, since the temporary directory may itself
  // lie behind a link.
  std::string resolved = fs::canonical(dest).string();
  EXPECT_EQ(r.body, json("directory", resolved) + "\n");
  EXPECT_EQ(s_.app().store.sharedSettings().second, resolved);
  EXPECT_EQ(get("/api/config").at("backup_dir").as_string(), resolved);

  // Cleared: back to the local backup folder, and still cleared after a restart.
  r = call(s_, {.path = "/api/backup/destination", .body = json("directory", "")});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"directory\":\"\"}\n");
  // An empty destination is left out of config.json altogether, although the settings reply still
  // shows backup_dir as an empty string.
  EXPECT_EQ(configFile().find("backup_dir"), std::string::npos);
  auto restarted = createAppIn(s_.app().store.root);
  ASSERT_TRUE(restarted);
  EXPECT_EQ((*restarted)->store.settings().BackupDir, "");
}

// A restore needs a verified snapshot. Without one it is refused; with one it writes a new folder
// under the data root on every call made here, instead of touching the documents in use.
TEST_F(Maintenance, RestoreCopies) {
  App& app = s_.app();
  // No snapshot yet.
  auto none = call(s_, {.path = "/api/backup/restore-local"});
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(errorOf(none),
            "Ripristino non riuscito: copia di produzione invariata. Serve un backup completo: premi «Esegui backup ora», "
            "attendi «completo e verificato» e riprova.");

  auto names = safeFilename("Mario", "Rossi", 1);
  std::string photo = test::documentJPEG(kPhotoKind, 1), sig = test::documentJPEG(kSignatureKind, 1);
  // The bytes are kept in variables, to be compared with the restored photo at the end. The files
  // get the names the practice records, so the backup can find them.
  writeFile(docs_ / names.photo, photo);
  writeFile(docs_ / names.signature, sig);
  Job j;
  j.ID = idNew();
  j.Surname = "Rossi";
  j.Name = "Mario";
  j.PhotoFilename = names.photo;
  j.SignatureFilename = names.signature;
  {
    ArchiveStore::Transaction held(app.store);
    held.jobs().push_back(j);
    ASSERT_TRUE(held.saveJobs());
  }
  // Runs the backup directly on this thread, so the snapshot is finished before the first restore
  // is asked for.
  ASSERT_TRUE(app.backups.snapshotBackup().verified());

  auto first = call(s_, {.path = "/api/backup/restore-local"});
  auto second = call(s_, {.path = "/api/backup/restore-local"});
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  fs::path a(std::string(parseJSON(first.body)->at("directory").as_string()));
  fs::path b(std::string(parseJSON(second.body)->at("directory").as_string()));
  // The two restores follow each other at once, so their folder names must differ even when both
  // are made within the same second.
  EXPECT_NE(a, b);
  for (const fs::path& p : {a, b}) {
    EXPECT_EQ(p.parent_path(), app.store.root);
    EXPECT_TRUE(p.filename().string().starts_with("Ripristino-"));
    EXPECT_EQ(test::readFile(p / names.photo), photo);
  }

  // During an update installation.
  {
    // Holding workMu stands for an installation in progress. The route must refuse and not wait:
    // the lock is released after the call returns, so a waiting route would hang the test.
    std::unique_lock gate(app.workMu);
    auto busy = call(s_, {.path = "/api/backup/restore-local"});
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(errorOf(busy), "Aggiornamento in corso");
  }
}

TEST_F(Maintenance, RestoreAndDiagnosticsOnlyFromThePCItself) {
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {{"/api/backup/restore-local", "Ripristino disponibile solo sul PC"},
                        {"/api/diagnostics", "Diagnostica disponibile solo sul PC"}};
  for (const auto& c : cases) {
    for (const char* from : {"127.0.0.2", "127.1.2.3"}) {
      auto r = call(s_, {.path = c.path, .from = from});
      EXPECT_EQ(r.status, 403) << c.path << " " << from;
      EXPECT_EQ(errorOf(r), c.error);
    }
    // A caller on the PC without a key is told 401, not 403, so the two refusals stay
    // distinguishable.
    EXPECT_EQ(call(s_, {.path = c.path, .admin = false}).status, 401);
  }
  EXPECT_EQ(call(s_, {.path = "/api/diagnostics"}).status, 200);

  // Through the listeners: the address is the connection's own, and the tablet listener
  // does not offer the routes at all.
  ServedApp served;
  for (const auto& c : cases) {
    auto r = call(served, {.path = c.path, .from = "127.0.0.2"});
    EXPECT_EQ(r.status, 403) << c.path;
    EXPECT_EQ(errorOf(r), c.error);
  }
  EXPECT_EQ(call(served, {.path = "/api/diagnostics"}).status, 200);
  // The -k option skips certificate checking, which is not under test here. The administrator key
  // is valid, so the 403 comes from the listener and not from the key.
  auto tablet = test::curl(served.tabletURL() + "/api/diagnostics",
                           {"-k", "-X", "POST", "-H", "Authorization: Bearer " + served.app().store.adminKey()});
  EXPECT_EQ(tablet.status, 403);
}

TEST_F(Maintenance, DiagnosticsReply) {
  s_.app().pairing.tabletIP = "192.168.1.20";
  // Two threads of the test's own beside it, waiting while the reply is made.
  std::latch done(1);
  std::thread first([&] { done.wait(); }), second([&] { done.wait(); });
  auto r = call(s_, {.path = "/api/diagnostics"});
  // Released and joined before the first ASSERT. A fatal failure returns from the test at once,
  // and destroying a std::thread that is still joinable ends the whole program.
  done.count_down();
  first.join();
  second.join();
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parseJSON(r.body);
  ASSERT_TRUE(v && v->is_object());
  std::vector<std::string> keys;
  // The parsed object keeps the order of the reply's text, so this compares the order of the keys
  // as well as their names.
  for (const auto& kv : v->as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"archive_entries", "archive_integrity", "archive_present",
                                            "document_backup", "folder_ms", "folder_status", "folder_writable",
                                            "heap_mb", "selftest", "tablet_ip_configured", "tasks", "version"}));
  EXPECT_EQ(v->at("folder_status").as_string(), "Cartella scrivibile");
  EXPECT_TRUE(v->at("folder_writable").as_bool());
  EXPECT_TRUE(v->at("tablet_ip_configured").as_bool());
  EXPECT_GE(v->at("tasks").as_int64(), 3);  // at least the test and its two threads
  EXPECT_EQ(v->at("selftest").as_array().size(), 5u);
  // No backup has run in this app yet, hence "pending" and not a failure.
  EXPECT_EQ(v->at("document_backup").at("state").as_string(), "pending");
  EXPECT_EQ(v->at("archive_integrity").at("jobs").as_int64(), 0);
  // The write test behind folder_writable must leave no file behind.
  EXPECT_TRUE(fs::is_empty(docs_));

  // With the shared archive on and its folder gone, the refresh fails first.
  ASSERT_EQ(call(s_, {.path = "/api/shared/enable",
                      .body = json("confirm", std::string(server::kSharedArchiveConfirmation))})
                .status,
            200);
  // Enabling the shared archive created this directory inside the documents folder. Losing it
  // turns the whole reply into a 503 instead of a report with one bad entry.
  fs::remove_all(docs_ / ".Orvanta-Archivio-v1");
  auto gone = call(s_, {.path = "/api/diagnostics"});
  EXPECT_EQ(gone.status, 503);
  EXPECT_TRUE(errorOf(gone).starts_with("Archivio non raggiungibile o occupato: ")) << gone.body;
}

// A settings change whose save fails: the served App runs in a child process whose files
// may not grow past the size of the current config.json.
TEST(MaintenanceSaveFailure, MemoryAndFileStayAsTheyWere) {
  // One pipe brings the server's details to the parent, the other tells the child when to stop.
  int toParent[2], toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  // The server starts after the fork, in the child: fork copies just the calling thread, so one
  // started earlier would have no working threads there. The file-size limit also stays out of the
  // test process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it does not return into the test runner and run the
  // remaining tests a second time. It reports setup failures by exit codes 4 and 5, because gtest
  // assertions made here would not reach the parent.
  if (pid == 0) {
    ::close(toParent[0]);
    ::close(toChild[1]);
    {
      // The inner block lets the destructors run before _exit, which would skip them.
      ServedApp s;
      fs::create_directories(s.app().store.settings().ExportDir);
      {
        ArchiveStore::Transaction held(s.app().store);
        // Must come before the limit, whose value is the size of the file written here.
        if (!held.saveConfig()) ::_exit(4);
      }
      // Three lines in the order the parent reads them: port, administrator key, path of
      // config.json.
      std::string info = std::to_string(s.desktopPort()) + "\n" + s.app().store.adminKey() + "\n" +
                         s.app().store.configFile.string() + "\n";
      ::signal(SIGXFSZ, SIG_IGN);
      // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
      // process. The limit applies to each file on its own and not to pipes or sockets, so a
      // settings file of the present length still fits while a longer one is cut.
      struct rlimit rl {};
      rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(fs::file_size(s.app().store.configFile));
      ::setrlimit(RLIMIT_FSIZE, &rl);
      if (::write(toParent[1], info.data(), info.size()) != static_cast<ssize_t>(info.size())) ::_exit(5);
      // Blocks until the parent sends a byte, while the server answers on its own threads. The
      // child has closed its copy of the writing end, so the read also returns if the parent ends
      // early.
      char c;
      (void)::read(toChild[0], &c, 1);
      std::error_code ec;
      fs::remove_all(s.dir().path(), ec);
    }
    ::_exit(0);
  }
  ::close(toParent[1]);
  ::close(toChild[0]);
  std::string info;
  char buf[512];
  ssize_t n;
  // A single read may bring part of the text, so it goes on until three newlines have arrived.
  // Because the parent closed its copy of the writing end, a child that exits early ends the loop
  // with a 0 instead of blocking it.
  while (std::count(info.begin(), info.end(), '\n') < 3 && (n = ::read(toParent[0], buf, sizeof buf)) > 0) {
    info.append(buf, static_cast<size_t>(n));
  }
  std::istringstream in(info);
  std::string port, key, config;
  std::getline(in, port);
  std::getline(in, key);
  std::getline(in, config);
  ASSERT_FALSE(config.empty()) << info;
  std::string base = "http://127.0.0.1:" + port;
  std::string before = test::readFile(config);
  std::string oldDir = std::string(parseJSON(before)->at("export_dir").as_string());

  test::TempDir target;
  // The new path has to be longer than the old one, or the new config.json would fit within the
  // limit and the save would succeed.
  fs::path longer = target / "una cartella con un nome abbastanza lungo da non entrare";
  auto r = call(base, key, {.path = "/api/config", .body = confirmedFolder(longer.string())});
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(errorOf(r), "Impostazioni non salvate");
  auto now = call(base, key, {.method = "GET", .path = "/api/config"});
  ASSERT_EQ(now.status, 200);
  // The folder is changed in memory as part of the request; after the failed save the server must
  // answer with the old one again.
  EXPECT_EQ(parseJSON(now.body)->at("export_dir").as_string(), oldDir);
  EXPECT_EQ(test::readFile(config), before);

  // The backup destination is put back the same way.
  fs::path dest = target / "backup";
  fs::create_directories(dest);
  // An empty destination is not written to config.json, so adding one makes the file longer and
  // this save fails as well. This route answers with 409, where the folder route gave 500.
  r = call(base, key, {.path = "/api/backup/destination", .body = json("directory", dest.string())});
  EXPECT_EQ(r.status, 409) << r.body;
  now = call(base, key, {.method = "GET", .path = "/api/config"});
  EXPECT_EQ(parseJSON(now.body)->at("backup_dir").as_string(), "");
  EXPECT_EQ(test::readFile(config), before);

  // Any byte will do; it ends the read on which the child is waiting.
  ASSERT_EQ(::write(toChild[1], "x", 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A normal exit with 0 shows that the child reached its end and was not killed by the size limit
  // or stopped at a setup step.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace ov

namespace ov {
namespace {

// The survey before a folder change, the move through its route (start, progress, the
// refusals while it waits), and backups through theirs.
TEST_F(Maintenance, TheFolderSurveyAndTheMoveOfTheDocuments) {
  // Three practices with two files each make six documents. Removing one photo below leaves five,
  // the number the survey must find.
  for (int i = 0; i < 3; ++i) {
    Job j = test::writePracticeDocuments(docs_, cat("Nome", i), cat("Cognome", i), i + 1);
    ArchiveStore::Transaction held(s_.app().store);
    held.jobs().push_back(j);
    ASSERT_TRUE(held.saveJobs());
  }
  fs::remove(docs_ / s_.app().store.jobList()[2].PhotoFilename);  // one practice keeps only its signature
  fs::path target = s_.dir() / "Nuova sede" / "RINNOVO PATENTE";
  auto check = call(s_, {.path = "/api/folder/check", .body = json("export_dir", target.string())});
  ASSERT_EQ(check.status, 200) << check.body;
  auto c = parseJSON(check.body)->as_object();
  // The survey answers 200 for a missing folder and describes it, where saving the same path
  // unconfirmed gives a 409.
  EXPECT_FALSE(c.at("same").as_bool());
  EXPECT_FALSE(c.at("exists").as_bool());
  EXPECT_TRUE(c.at("missing").as_bool());
  EXPECT_EQ(c.at("practices").as_int64(), 3);
  EXPECT_EQ(c.at("documents").as_int64(), 5);
  EXPECT_FALSE(c.at("moving").as_bool());
  EXPECT_FALSE(fs::exists(s_.dir() / "Nuova sede"));  // a survey makes nothing
  auto same = call(s_, {.path = "/api/folder/check", .body = json("export_dir", docs_.string() + "/")});
  EXPECT_TRUE(parseJSON(same.body)->at("same").as_bool());
  // With the same folder, here spelled with a trailing slash, there is nothing to move, so the
  // count is 0 although three practices exist.
  EXPECT_EQ(parseJSON(same.body)->at("practices").as_int64(), 0);
  EXPECT_EQ(call(s_, {.path = "/api/folder/check", .body = json("export_dir", "relativa")}).status, 400);

  // A missing folder is made only once confirmed, for a move as for a save.
  auto unconfirmed = call(s_, {.path = "/api/folder/move", .body = R"({"action":"start","export_dir":")" + target.string() + R"("})"});
  EXPECT_EQ(unconfirmed.status, 409);
  EXPECT_TRUE(parseJSON(unconfirmed.body)->at("missing").as_bool());
  // The body is put together as raw text, which works because the temporary path holds no quotes
  // or backslashes that JSON would need escaped.
  auto started = call(s_, {.path = "/api/folder/move",
                           .body = R"({"action":"start","create":true,"export_dir":")" + target.string() + R"("})"});
  ASSERT_EQ(started.status, 202) << started.body;
  // The 202 just says that the move has begun. Without this wait the next request could still find
  // it running.
  s_.app().folderMove.join();
  auto done = get("/api/folder/move");
  EXPECT_EQ(done.at("state").as_string(), "done") << done;
  // Counts practices, not files, so the one without its photo is included.
  EXPECT_EQ(done.at("message").as_string(), "Spostamento completato: i documenti di 3 pratiche sono nella nuova cartella.");
  EXPECT_EQ(s_.app().store.exportDirectory(), target.string());
  for (const Job& j : s_.app().store.jobList()) {
    // Signatures are checked because all three practices still have one; the third has no photo.
    EXPECT_FALSE(fs::exists(docs_ / j.SignatureFilename));
    EXPECT_TRUE(fs::exists(target / j.SignatureFilename));
  }

  // A journal waiting (a move cut short): another folder change, a new move and the
  // shared archive are refused; "cancel" of a move whose new folder is in use is refused.
  writeFile(s_.app().folderMove.journalPath(),
            R"({"from":")" + docs_.string() + R"(","to":")" + target.string() + R"("})");
  // The journal above names the folder already in use as its destination. That is why cancelling
  // is refused further down while resuming is accepted.
  const std::string waiting =
      "Spostamento dei documenti in corso o interrotto: attendi la fine, oppure riprendilo o annullalo, prima di "
      "cambiare cartella.";
  auto other = call(s_, {.path = "/api/config", .body = json("export_dir", docs_.string())});
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(errorOf(other), waiting);
  auto shared = call(s_, {.path = "/api/shared/enable", .body = json("confirm", std::string(server::kSharedArchiveConfirmation))});
  EXPECT_EQ(shared.status, 409);
  EXPECT_EQ(errorOf(shared), waiting);
  EXPECT_TRUE(parseJSON(call(s_, {.path = "/api/folder/check", .body = json("export_dir", docs_.string())}).body)->at("moving").as_bool());
  // The waiting journal does not replace the result of the move that this run completed.
  EXPECT_EQ(get("/api/folder/move").at("state").as_string(), "done");  // this run's outcome, kept
  auto cancel = call(s_, {.path = "/api/folder/move", .body = R"({"action":"cancel"})"});
  EXPECT_EQ(cancel.status, 409);
  auto resume = call(s_, {.path = "/api/folder/move", .body = R"({"action":"resume"})"});
  EXPECT_EQ(resume.status, 202) << resume.body;
  s_.app().folderMove.join();
  // Finishing a resumed move removes the journal, so the second resume below has nothing to
  // continue and gets a 409.
  EXPECT_FALSE(fs::exists(s_.app().folderMove.journalPath()));
  EXPECT_EQ(call(s_, {.path = "/api/folder/move", .body = R"({"action":"resume"})"}).status, 409);
  EXPECT_EQ(call(s_, {.path = "/api/folder/move", .body = R"({"action":"other"})"}).status, 400);
  // The target is by now the current folder, and a move onto itself is a bad request even though
  // the folder exists.
  EXPECT_EQ(call(s_, {.path = "/api/folder/move", .body = R"({"action":"start","export_dir":")" + target.string() + R"("})"}).status, 400);
}

// Plays the worker's part by setting its fields directly, so that each state of the backup view
// can be looked at without a backup running.
TEST_F(Maintenance, BackupNowItsStatusAndTheRestoreCopysFolder) {
  auto before = get("/api/backup/status");
  EXPECT_EQ(before.at("state").as_string(), "pending");
  EXPECT_FALSE(before.at("running").as_bool());
  EXPECT_EQ(before.at("message").as_string(), "Nessun backup ancora eseguito da questo avvio.");
  auto none = call(s_, {.path = "/api/backup/open-restore", .body = "{}"});
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(errorOf(none), "Nessuna copia di ripristino creata da questo avvio.");

  auto run = call(s_, {.path = "/api/backup/run", .body = "{}"});
  ASSERT_EQ(run.status, 202) << run.body;
  EXPECT_TRUE(parseJSON(run.body)->at("running").as_bool());  // asked, not yet taken by a worker
  EXPECT_EQ(call(s_, {.path = "/api/backup/run", .body = "{}"}).status, 202);  // still only asked
  // A request just sets this flag and the wake-up. Asking again before the run begins changes
  // nothing and is accepted too.
  EXPECT_TRUE(s_.app().backups.runNow.load());
  EXPECT_TRUE(s_.app().backupWake.pending());

  // What the worker leaves, as the view reads it: an incomplete run says what to do, its
  // system text only as detail.
  {
    MutexLock l(s_.app().backups.backupStatusMu);
    // The code in the last field selects the advice shown to the operator, while the system's own
    // text in lastRunError appears as the detail.
    s_.app().backups.backupStatus = {"incomplete", 0, "", "cartella-documenti"};
    s_.app().backups.lastRunError = "open /x: no such file or directory";
  }
  // A run that is asked for already counts as running, as the first reply showed, so the request
  // is withdrawn before the finished state is read.
  s_.app().backups.runNow = false;
  auto failed = get("/api/backup/status");
  EXPECT_EQ(failed.at("state").as_string(), "incomplete");
  EXPECT_EQ(failed.at("message").as_string(),
            "Backup non completato: la cartella documenti non è raggiungibile. Controlla la cartella nelle impostazioni e riprova.");
  EXPECT_EQ(failed.at("detail").as_string(), "open /x: no such file or directory");
  // A run in progress refuses a new request with 409, unlike one merely asked for, which got 202
  // above.
  s_.app().backups.running = true;
  auto busy = call(s_, {.path = "/api/backup/run", .body = "{}"});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(errorOf(busy), "Backup già in corso: attendi che finisca.");
  s_.app().backups.running = false;
}

}  // namespace
}  // namespace ov

// The update routes through real sockets: publication into the office updates folder, the
// check, the progress and the installation from the office folder and from a loopback
// feed, with every refusal in its order. The updater's start and the delayed exit are
// recorded instead of run.
#include <gtest/gtest.h>

#include <shared_mutex>

#include "app/app.h"
#include "common/json.h"
#include "tests/support/server_harness.h"
#include "tests/support/test_util.h"
#include "tests/update/feed_server.h"
#include "tests/update/update_support.h"
#include "update/locations.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

using test::CurlReply;
using test::FeedServer;
using test::ScopedEnv;
using test::ServedApp;
using test::fakePackage;
using test::signedFor;

// This file has a key of its own, generated at the first call. The fixture gives its public half
// to the app, so what the tests sign with it is accepted by the routes.
const release::SigningKey& testKey() {
  static release::SigningKey k = release::SigningKey::generate();
  return k;
}

// Strings come back as they are and other values as JSON text, so a boolean is compared with
// "false" and not with false. If the field is missing, the whole body comes back in angle
// brackets, which makes a failed comparison show what the server sent.
std::string field(const CurlReply& r, const char* key) {
  auto v = parseJSON(r.body);
  if (!v || !v->is_object() || !v->as_object().contains(key)) return "<" + r.body + ">";
  const auto& x = v->at(key);
  if (x.is_string()) return std::string(x.as_string());
  return toJSON(x);
}

class UpdateRoutes : public ::testing::Test {
 protected:
  // The app is already built when its hooks are replaced here. From then on an installation runs
  // through its real steps up to the start of the updater and the exit, which are only noted down.
  UpdateRoutes() {
    App& a = served.app();
    a.updates.releaseKey = testKey().publicKey();
    a.updates.runningExecutable = [this]() -> Result<fs::path> { return running(); };
    // The running program, which the installation copies as its updater.
    fs::create_directories(running().parent_path());
    test::writeFile(running(), runningBytes);
    // The hook is called while a request is being handled, not by the test's own thread, so the
    // records are guarded by mu and a test takes it before reading them.
    a.updates.startDetached = [this](const fs::path& exe, const std::vector<std::string>& args) -> Status {
      std::lock_guard l(mu);
      started.push_back({exe, args});
      return ok();
    };
    // The gate arrives by value and is released when this hook returns, so the app goes on serving
    // after an installation. Whether it was held is noted first, because that is lost afterwards.
    a.api.scheduleRestart = [this](std::chrono::milliseconds d, std::unique_lock<SharedMutex> gate) {
      std::lock_guard l(mu);
      restarts.push_back(d);
      gateHeld.push_back(gate.owns_lock());
    };
  }

  CurlReply call(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-X", method, "-H", "Authorization: Bearer " + served.app().store.adminKey()};
    args.insert(args.end(), extra.begin(), extra.end());
    return test::curl(served.desktopURL() + path, args);
  }
  CurlReply publish(const std::string& filename, const std::string& body, const std::optional<std::string>& manifest,
                    const std::string& type = "application/octet-stream", const std::string& from = "127.0.0.1") {
    test::writeFile(served.dir() / "upload.bin", body);
    std::vector<std::string> extra = {"-H", "Content-Type: " + type, "--data-binary", "@" + (served.dir() / "upload.bin").string()};
    if (manifest) extra.insert(extra.end(), {"-H", "X-Orvanta-Signed-Manifest: " + *manifest});
    if (from != "127.0.0.1") extra.insert(extra.end(), {"--interface", from});
    return call("POST", "/api/update/publish?filename=" + filename, extra);
  }
  fs::path officeFolder() { return served.app().updates.updatesDir(); }
  fs::path running() const { return served.dir() / "data" / "Programma" / "Orvanta"; }
  // This name differs from that of the package copy, Orvanta-aggiorna, by its ending alone. The
  // two files lie in the same folder and have different contents: the running program here, the
  // new one there.
  fs::path updater() const {
    return served.dir() / "data" / "updates" / ("Orvanta-aggiornatore" + std::string(platform::kExecutableSuffix));
  }
  // Waits out the short exclusivity that follows every installation request.
  void installIdle() {
    // Taking the lock for a moment proves that the previous request has let go of it; it is given
    // back at once. A failed assertion leaves only this helper and not the test that called it.
    ASSERT_TRUE(test::eventually([&] {
      if (!served.app().updateMu.try_lock()) return false;
      served.app().updateMu.unlock();
      return true;
    }));
  }

  // Declared before the app, so the variable is set when the app starts and stays set until it is
  // gone. Nothing is expected to listen on port 1, so the online check fails at once unless a test
  // sets a feed of its own.
  ScopedEnv feed{"ORVANTA_UPDATE_FEED", "http://127.0.0.1:1/update.json"};
  ServedApp served;
  const std::string runningBytes = "the running program, version 0.9.13";
  std::mutex mu;
  std::vector<std::pair<fs::path, std::vector<std::string>>> started;
  std::vector<std::chrono::milliseconds> restarts;
  std::vector<bool> gateHeld;
};

TEST_F(UpdateRoutes, PublicationRefusalsInTheirOrder) {
  // The running version is 0.9.13, so 0.9.14 is the next one that can be published. Most cases
  // below take this package, name and header and spoil one of them.
  std::string pkg = fakePackage(120'000);
  auto m = signedFor(testKey(), pkg, "0.9.14");
  std::string header = base64Encode(manifestText(m));
  auto other = release::SigningKey::generate();
  auto foreign = signedFor(other, pkg, "0.9.14");
  const std::string name = m.File;
  // 0.9.2 is older than 0.9.13 by number although its text sorts later. The case with version
  // 0.9.15 passes the test for a newer name and fails because the manifest names 0.9.14.
  struct Case {
    const char* what;
    std::string filename, body;
    std::optional<std::string> manifest;
    std::string type, from;
    int status;
    std::string error;
  } cases[] = {
      {"from another PC address", name, pkg, header, "application/octet-stream", "127.0.0.2", 403,
       "Pubblicazione consentita soltanto dal PC locale"},
      {"this version", packageFileName("0.9.13"), pkg, header, "application/octet-stream", "127.0.0.1", 400,
       "Nome/versione del file non validi: serve una versione più recente del programma"},
      {"an older version", packageFileName("0.9.2"), pkg, header, "application/octet-stream", "127.0.0.1", 400,
       "Nome/versione del file non validi: serve una versione più recente del programma"},
      {"name in another case", "orvanta-vazazovav-lan-0.9.14" + std::string(platform::kPackageSuffix), pkg, header,
       "application/octet-stream", "127.0.0.1", 400,
       "Nome/versione del file non validi: serve una versione più recente del programma"},
      {"content type", name, pkg, header, "application/json", "127.0.0.1", 400, "Formato aggiornamento non valido"},
      {"99,999 bytes", name, fakePackage(99'999), header, "application/octet-stream", "127.0.0.1", 400,
       "Eseguibile non valido o superiore a 64 MB"},
      {"no executable signature", name, std::string(120'000, 'x'), header, "application/octet-stream", "127.0.0.1", 400,
       "Eseguibile non valido o superiore a 64 MB"},
      {"manifest not Base64", name, pkg, std::string("***"), "application/octet-stream", "127.0.0.1", 400,
       "Manifesto firmato non valido"},
      {"manifest over 32,768 bytes", name, pkg, base64Encode(std::string(32'769, ' ')), "application/octet-stream",
       "127.0.0.1", 400, "Manifesto firmato non valido"},
      {"no manifest", name, pkg, std::nullopt, "application/octet-stream", "127.0.0.1", 400,
       "Seleziona il manifesto update.json firmato corrispondente all'eseguibile"},
      {"manifest of another version", packageFileName("0.9.15"), pkg, header, "application/octet-stream", "127.0.0.1",
       400, "Seleziona il manifesto update.json firmato corrispondente all'eseguibile"},
      {"signed by another key", name, pkg, base64Encode(manifestText(foreign)), "application/octet-stream",
       "127.0.0.1", 400, "Firma digitale dell'aggiornamento non valida: installazione bloccata"},
      {"other bytes than signed", name, fakePackage(120'000, 'q'), header, "application/octet-stream", "127.0.0.1",
       400, "Aggiornamento locale danneggiato: SHA-256 non corrisponde"},
  };
  for (const auto& c : cases) {
    auto r = publish(c.filename, c.body, c.manifest, c.type, c.from);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(field(r, "error"), c.error) << c.what;
  }
  // None of the refusals may leave a manifest behind, since the manifest is what makes a package
  // count as published.
  EXPECT_FALSE(fs::exists(officeFolder() / "update.json"));

  // The second round sends the same package again and must get the same answer.
  for (int i = 0; i < 2; ++i) {
    auto r = publish(name, pkg, header);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, cat("{\"bytes\":120000,\"ok\":true,\"path\":\"", pathText(officeFolder()),
                          "\",\"version\":\"0.9.14\"}\n"));
  }
  EXPECT_EQ(test::readFile(officeFolder() / name), pkg);
  EXPECT_EQ(test::readFile(officeFolder() / "update.json"), manifestText(m));

  // During an installation the publication is refused by the update gate.
  served.app().workMu.lock();
  auto busy = publish(name, pkg, header);
  served.app().workMu.unlock();
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(field(busy, "error"), "Aggiornamento in corso: conserva la pratica e riprova");
}

TEST_F(UpdateRoutes, CheckChoosesOnlineFirstAndSaysWhyNot) {
  FeedServer s;
  // This overrides the fixture's feed until the end of the test. The app is already running, so
  // the change works only because the address is read again for a request.
  ScopedEnv onlineFeed("ORVANTA_UPDATE_FEED", s.url("/update.json"));
  // No answer is set for the feed's path yet, so the server replies 404, and the office folder is
  // still empty. With nothing to offer, the version in the reply is that of the running program.
  auto none = call("GET", "/api/update");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(field(none, "available"), "false");
  EXPECT_EQ(field(none, "version"), "0.9.13");
  EXPECT_EQ(field(none, "online_feed"), s.url("/update.json"));
  EXPECT_EQ(field(none, "path"), pathText(officeFolder()));
  // Only the beginning is compared, because the office part that follows ends in the system's own
  // text.
  EXPECT_TRUE(field(none, "reason").starts_with("Online: Server aggiornamenti online: HTTP 404. Server ufficio: "))
      << none.body;
  // What the operator reads: what happened and what to do, without addresses or paths;
  // the system's text is the detail.
  EXPECT_EQ(field(none, "message"),
            "Controllo online non riuscito: il server degli aggiornamenti non risponde. Controlla la connessione a "
            "Internet e riprova più tardi. Nella cartella aggiornamenti dell'ufficio non c'è una nuova versione.");
  EXPECT_EQ(field(none, "detail"), field(none, "reason"));

  std::string pkg = fakePackage(120'000);
  auto office = signedFor(testKey(), pkg, "0.9.14");
  // The package is put in place directly and not through the route, which keeps this test
  // independent of publication.
  ASSERT_TRUE(publishLocalPackage(officeFolder(), pkg, testKey().publicKey(), office));
  struct Case {
    const char* what;
    std::string feed;
    std::string available, source, version, reasonStart;
  } cases[] = {
      {"feed unreachable: the office folder", "", "true", "server ufficio", "0.9.14", ""},
      {"the same version online wins the tie", manifestText(signedFor(testKey(), pkg, "0.9.14", s.url("/p"))), "true",
       "online", "0.9.14", ""},
      {"online older than the office", manifestText(signedFor(testKey(), pkg, "0.9.13", s.url("/p"))), "true",
       "server ufficio", "0.9.14", ""},
      {"a newer, badly signed online release is not trusted",
       manifestText(signedFor(release::SigningKey::generate(), pkg, "0.9.20", s.url("/p"))), "true", "server ufficio",
       "0.9.14", ""},
  };
  for (const auto& c : cases) {
    // An empty feed text stands for a server that answers 503; any other text is served as the
    // manifest.
    if (c.feed.empty()) {
      s.reply("/update.json", 503, "");
    } else {
      s.reply("/update.json", 200, c.feed);
    }
    auto r = call("GET", "/api/update");
    // At equal versions the online source wins, and otherwise the higher one does. The 0.9.20
    // release signed with a foreign key would win by number, but it drops out and the office's
    // 0.9.14 is still offered.
    EXPECT_EQ(field(r, "available"), c.available) << c.what << r.body;
    EXPECT_EQ(field(r, "source"), c.source) << c.what;
    EXPECT_EQ(field(r, "version"), c.version) << c.what;
  }
  // Without the office package: the reasons.
  fs::remove(officeFolder() / "update.json");
  struct Reason {
    const char* what;
    std::string feed;
    std::string reason;
  } reasons[] = {
      {"nothing newer anywhere", manifestText(signedFor(testKey(), pkg, "0.9.13", s.url("/p"))),
       "Online: aggiornato alla versione 0.9.13. Anche nella cartella server non ci sono nuove versioni."},
      {"badly signed", manifestText(signedFor(release::SigningKey::generate(), pkg, "0.9.20", s.url("/p"))),
       "Aggiornamento online NON attendibile: Firma digitale dell'aggiornamento non valida: installazione bloccata"},
      {"a feed of 32,769 bytes", std::string(32'769, ' '), "Online: Indice aggiornamenti online troppo grande. Server ufficio: "},
      {"a feed of 32,768 bytes is read",
       manifestText(signedFor(testKey(), pkg, "0.9.13", s.url("/p"))) + std::string(32'768 - manifestText(signedFor(testKey(), pkg, "0.9.13", s.url("/p"))).size(), ' '),
       "Online: aggiornato alla versione 0.9.13."},
      {"bad version", R"({"version":"abc"})", "Online: Numero di versione online non valido. Server ufficio: "},
  };
  for (const auto& c : reasons) {
    // Two cases sit on either side of the size limit: 32,768 bytes are read and 32,769 refused.
    // The accepted one is a valid manifest filled up with blanks, which JSON allows at the end.
    s.reply("/update.json", 200, c.feed);
    auto r = call("GET", "/api/update");
    EXPECT_EQ(field(r, "available"), "false") << c.what;
    EXPECT_TRUE(field(r, "reason").starts_with(c.reason)) << c.what << ": " << r.body;
  }
}

// A placeholder feed (a host under ".invalid") is no channel: the reply names none, and the
// operator reads that only the office folder was looked at.
TEST_F(UpdateRoutes, APlaceholderFeedIsNoChannel) {
  // The rule looks at the host alone, in any letter case and without the port. The last address is
  // an ordinary one and must be shown unchanged, which guards against hiding a working feed.
  const std::pair<const char*, bool> feeds[] = {
      {"https://aggiornamenti.orvanta.invalid/lan/update.json", true},
      {"https://INVALID/update.json", true},
      {"https://aggiornamenti.example.invalid:8443/x", true},
      {"https://aggiornamenti.example.it/lan/update.json", false},
  };
  for (const auto& [feed, placeholder] : feeds) {
    // The variable is set anew in each round and read by shownUpdateFeed at the call.
    ScopedEnv onlineFeed("ORVANTA_UPDATE_FEED", feed);
    EXPECT_EQ(shownUpdateFeed(), placeholder ? std::string() : std::string(feed)) << feed;
  }
  ScopedEnv onlineFeed("ORVANTA_UPDATE_FEED", "https://aggiornamenti.orvanta.invalid/lan/update.json");
  auto r = call("GET", "/api/update");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(field(r, "online_feed"), "");
  EXPECT_EQ(field(r, "message"),
            "Nessuna nuova versione nella cartella aggiornamenti dell'ufficio. Il canale online non è configurato su "
            "questo PC.");
  EXPECT_EQ(field(r, "message").find("invalid"), std::string::npos);
}

TEST_F(UpdateRoutes, OfficeInstallationStartsTheUpdaterWithTheBytesItHashed) {
  auto progress = call("GET", "/api/update/progress");
  EXPECT_EQ(progress.body, "{\"phase\":\"\",\"received\":0,\"total\":0,\"percent\":null}\n");
  EXPECT_NE(progress.headers.find("Cache-Control: no-store"), std::string::npos);

  // Nothing to install: 400 with the reason, progress failed.
  auto nothing = call("POST", "/api/update/install");
  EXPECT_EQ(nothing.status, 400);
  EXPECT_TRUE(field(nothing, "error").starts_with("Controllo online non riuscito: ")) << nothing.body;
  EXPECT_EQ(field(nothing, "error").find("http"), std::string::npos);
  EXPECT_TRUE(field(nothing, "detail").starts_with("Online: Server aggiornamenti online non raggiungibile: "));
  EXPECT_EQ(field(call("GET", "/api/update/progress"), "phase"), "failed");
  // A second request right after: still exclusive.
  auto again = call("POST", "/api/update/install");
  // Whether the first request still holds its exclusivity depends on timing, so a 409 is not
  // demanded, but if it comes its text must be right.
  if (again.status == 409) {
    EXPECT_EQ(field(again, "error"), "Aggiornamento già in corso");
  }
  // Without this wait the next installation could meet the same exclusivity and get a 409 instead
  // of its 200.
  installIdle();

  std::string pkg = fakePackage(150'000);
  auto m = signedFor(testKey(), pkg, "0.9.14");
  ASSERT_TRUE(publishLocalPackage(officeFolder(), pkg, testKey().publicKey(), m));
  auto r = call("POST", "/api/update/install");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(field(r, "message"), "Installazione 0.9.14 avviata. L\u2019app si riaprirà automaticamente.");
  // The package's bytes go to the data folder; the updater is the running program's copy,
  // started with the package it is to install.
  fs::path copy = served.dir() / "data" / "updates" / ("Orvanta-aggiorna" + std::string(platform::kExecutableSuffix));
  EXPECT_EQ(test::readFile(copy), pkg);
  EXPECT_EQ(test::readFile(updater()), runningBytes);
  // From here the lock is held to the end of the test, also during the progress request below.
  // That works because the progress route calls neither of the hooks that take it.
  std::lock_guard l(mu);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, updater());
  // The order of these arguments is a contract with the updater: the program to replace, the
  // process number, the package, its digest and the version. The app runs inside the test process,
  // hence getpid().
  EXPECT_EQ(started[0].second,
            (std::vector<std::string>{"--apply-update", pathText(running()), std::to_string(::getpid()), pathText(copy),
                                      sha256Hex(pkg), "0.9.14"}));
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0], std::chrono::milliseconds(650));
  // The restart receives the gate still locked, so no saving can begin between the answer and the
  // exit.
  EXPECT_TRUE(gateHeld[0]);
  // The counts stay at zero because an office package is copied and not downloaded.
  EXPECT_EQ(call("GET", "/api/update/progress").body,
            "{\"phase\":\"restarting\",\"received\":0,\"total\":0,\"percent\":null}\n");
}

// The package is replaced in the office folder after it was verified and before it is
// copied: the bytes that would be installed are hashed again, and refused.
TEST_F(UpdateRoutes, APackageReplacedAfterTheCheckIsRefused) {
  std::string pkg = fakePackage(150'000);
  auto m = signedFor(testKey(), pkg, "0.9.14");
  ASSERT_TRUE(publishLocalPackage(officeFolder(), pkg, testKey().publicKey(), m));
  fs::path package = officeFolder() / m.File;
  // The hook serves as the moment for the swap, as the path of the running program is asked for
  // after the check and before the copy. The new bytes have the same length and still look like a
  // program, so only the hash can tell them apart.
  served.app().updates.runningExecutable = [&]() -> Result<fs::path> {
    test::writeFile(package, fakePackage(150'000, 'r'));
    return served.dir() / "data" / "Programma" / "Orvanta";
  };
  auto r = call("POST", "/api/update/install");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(field(r, "error"), "L'aggiornamento è cambiato durante la verifica");
  // The refused bytes must not be left where the updater would take its package from.
  EXPECT_FALSE(fs::exists(served.dir() / "data" / "updates" / ("Orvanta-aggiorna" + std::string(platform::kExecutableSuffix))));
  EXPECT_EQ(field(call("GET", "/api/update/progress"), "phase"), "failed");
  std::lock_guard l(mu);
  EXPECT_TRUE(started.empty());
}

TEST_F(UpdateRoutes, InstallationRefusedWhileWorkCouldBeLost) {
  std::string pkg = fakePackage(150'000);
  ASSERT_TRUE(publishLocalPackage(officeFolder(), pkg, testKey().publicKey(), signedFor(testKey(), pkg, "0.9.14")));
  App& a = served.app();
  // A practice being saved holds the shared side of the gate.
  {
    // A shared hold is enough to block an installation, which needs the gate exclusively. The
    // route must answer at once and not wait, as the lock is released only after the reply has
    // been checked.
    std::shared_lock<SharedMutex> saving(a.workMu);
    auto r = call("POST", "/api/update/install");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(field(r, "error"), "Una pratica è in fase di salvataggio: riprova quando è terminata");
  }
  installIdle();
  TabletHeartbeat hb;
  hb.ID = std::string(32, 'a');
  hb.Client = "web";
  hb.Version = "1";
  hb.Pending = 2;
  ASSERT_TRUE(a.office.beat(a.clock.now(), hb));
  auto tablet = call("POST", "/api/update/install");
  EXPECT_EQ(tablet.status, 409);
  EXPECT_EQ(field(tablet, "error"), "Tablet con documenti in attesa: completa la pratica prima di aggiornare");
  installIdle();
  // A new heartbeat with nothing pending replaces the earlier one and lifts the tablet's refusal.
  // The code issued next is then the only reason left, so its own text can be checked.
  hb.Pending = 0;
  ASSERT_TRUE(a.office.beat(a.clock.now(), hb));
  ASSERT_TRUE(a.codes.issue("Mario", "Rossi", a.clock.now()));
  auto code = call("POST", "/api/update/install");
  EXPECT_EQ(code.status, 409);
  EXPECT_EQ(field(code, "error"), "Ci sono pratiche in attesa di associazione: completale prima di aggiornare");
  std::lock_guard l(mu);
  // Three refusals have gone by, and none of them may have got as far as starting the updater.
  EXPECT_TRUE(started.empty());
}

TEST_F(UpdateRoutes, OnlineInstallationDownloadsVerifiesAndStarts) {
  FeedServer s;
  ScopedEnv onlineFeed("ORVANTA_UPDATE_FEED", s.url("/update.json"));
  std::string pkg = fakePackage(2'000'000);
  auto m = signedFor(testKey(), pkg, "0.9.14", s.url("/pkg"));
  s.reply("/update.json", 200, manifestText(m));
  // The size is the same and the bytes still look like a program, so the download runs to its end
  // and fails on the digest alone. The progress therefore keeps 2,000,000 of 2,000,000 and 100
  // percent beside the failed phase.
  s.reply("/pkg", 200, fakePackage(2'000'000, 'w'));  // not what was signed
  auto bad = call("POST", "/api/update/install");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(field(bad, "error"), "Aggiornamento online non installato: SHA-256 non corrisponde: aggiornamento rifiutato");
  EXPECT_EQ(call("GET", "/api/update/progress").body,
            "{\"phase\":\"failed\",\"received\":2000000,\"total\":2000000,\"percent\":100}\n");
  installIdle();

  // The correct bytes replace the answer for the same path, so the manifest stays valid and the
  // retry differs in the package only.
  s.reply("/pkg", 200, pkg);
  auto r = call("POST", "/api/update/install");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(field(r, "message"), "Aggiornamento 0.9.14 verificato e avviato. Orvanta verrà riaperto.");
  // A downloaded package carries its version in the file name, unlike the copy made from the
  // office folder.
  fs::path download = served.dir() / "data" / "updates" / ("Orvanta-aggiorna-0.9.14" + std::string(platform::kExecutableSuffix));
  EXPECT_EQ(test::readFile(download), pkg);
  EXPECT_EQ(test::readFile(updater()), runningBytes);
  EXPECT_EQ(field(call("GET", "/api/update/progress"), "phase"), "restarting");
  std::lock_guard l(mu);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, updater());
  EXPECT_EQ(started[0].second,
            (std::vector<std::string>{"--apply-update", pathText(running()), std::to_string(::getpid()),
                                      pathText(download), m.SHA256, "0.9.14"}));
  ASSERT_EQ(restarts.size(), 1u);
  // The exit is delayed longer here than after an office installation, which uses 650 ms.
  EXPECT_EQ(restarts[0], std::chrono::milliseconds(1100));
}

// A build without a release key: every update route says so, in the field the panel shows,
// and nothing is offered, published or started, a correctly signed package included.
TEST_F(UpdateRoutes, WithoutAReleaseKeyUpdatesAreOffAndSaySo) {
  const std::string off = "Aggiornamenti disattivati: questa versione non ha una chiave di firma configurata";
  std::string pkg = fakePackage(150'000);
  auto m = signedFor(testKey(), pkg, "0.9.14");
  // A valid package in the office folder and a newer one online give both sources something to
  // offer, so an empty result can come only from the missing key.
  ASSERT_TRUE(publishLocalPackage(officeFolder(), pkg, testKey().publicKey(), m));
  FeedServer s;
  ScopedEnv onlineFeed("ORVANTA_UPDATE_FEED", s.url("/update.json"));
  s.reply("/update.json", 200, manifestText(signedFor(testKey(), pkg, "0.9.15", s.url("/pkg"))));
  // The key is removed last, since the app reads it when a request comes in.
  served.app().updates.releaseKey.clear();

  auto check = call("GET", "/api/update");
  ASSERT_EQ(check.status, 200);
  EXPECT_EQ(field(check, "available"), "false");
  EXPECT_EQ(field(check, "reason"), off);
  EXPECT_EQ(field(check, "version"), "0.9.13");
  // With updates off the check must end before any network access, and the server's count proves
  // it.
  EXPECT_EQ(s.requests("/update.json"), 0) << "the feed was asked";

  auto install = call("POST", "/api/update/install");
  EXPECT_EQ(install.status, 400);
  EXPECT_EQ(field(install, "error"), off);
  EXPECT_EQ(field(call("GET", "/api/update/progress"), "phase"), "failed");

  // 0.9.16 is newer than everything else here and correctly signed, so no other rule could refuse
  // it. The missing file afterwards shows that the package was not stored either.
  auto published = publish(packageFileName("0.9.16"), pkg, base64Encode(manifestText(signedFor(testKey(), pkg, "0.9.16"))));
  EXPECT_EQ(published.status, 400);
  EXPECT_EQ(field(published, "error"), off);
  EXPECT_FALSE(fs::exists(officeFolder() / packageFileName("0.9.16")));
  std::lock_guard l(mu);
  EXPECT_TRUE(started.empty());
}

// What an updater left for this version after a rollback is the progress's message.
TEST_F(UpdateRoutes, TheProgressCarriesWhatHappened) {
  auto& p = served.app().updates.progress;
  // The order matters: set clears an earlier message, as the last step shows, so say has to come
  // after it.
  p.set("failed", 0, 0);
  p.say("Aggiornamento alla versione 0.9.14 non riuscito: la nuova versione non si avvia.");
  EXPECT_EQ(call("GET", "/api/update/progress").body,
            "{\"phase\":\"failed\",\"received\":0,\"total\":0,\"percent\":null,\"message\":\"Aggiornamento alla "
            "versione 0.9.14 non riuscito: la nuova versione non si avvia.\"}\n");
  // A new installation's progress starts without it.
  p.set("checking", 0, 0);
  // An empty message leaves the field out of the reply altogether and does not appear as an empty
  // text.
  EXPECT_EQ(call("GET", "/api/update/progress").body,
            "{\"phase\":\"checking\",\"received\":0,\"total\":0,\"percent\":null}\n");
}

}  // namespace
}  // namespace ov

/*
 * Runs the real executable in a temporary data folder and judges each start from outside: exit
 * code, log lines, standard error, files left behind and replies on ports 18885 and 18886. Starts
 * that end by themselves go through runToEnd, or runProcess where the harness must not prepare the
 * installed copy; serving ones go through start, requests, then stop. The refused starts checked
 * here also exit with 0, so the log and standard error tell success from failure. Both ports are
 * fixed, so two of these tests cannot run at the same time on one machine.
 */
#include <gtest/gtest.h>

#include <regex>

#include "server/http_server.h"
#include "tests/process/process_harness.h"

namespace fs = std::filesystem;

namespace ov::test {
namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(Process, VersionPrintsAfterTheBanner) {
  Orvanta o;
  auto r = o.runToEnd({"--version"});
  EXPECT_EQ(r.exitCode, 0);
  // The comparison is exact: the banner belongs in the log, and standard output carries the number
  // alone.
  EXPECT_EQ(r.out, "0.9.13\n");
  EXPECT_EQ(logMessages(o.log()), std::vector<std::string>{"Orvanta 0.9.13 - avvio"});
  EXPECT_TRUE(std::regex_search(o.log(), std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Orvanta 0\.9\.13 - avvio\n$)")));
  // The mask keeps the nine rwx bits, so the log must be exactly 0600 and its folder exactly 0700;
  // one extra group or world bit fails the test.
  EXPECT_EQ(fs::status(o.logFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(o.root() / "diagnostica").permissions() & fs::perms::all, fs::perms::owner_all);
}

// The count of three includes the flag itself: flag, path and "123" select the update mode, while
// flag and path alone do not.
TEST(Process, ApplyUpdateModeNeedsThreeArguments) {
  Orvanta o;
  auto r = o.runToEnd({"--apply-update", "/tmp/x.exe", "123"});
  EXPECT_EQ(r.exitCode, 0);
  auto lines = logMessages(o.log());
  ASSERT_EQ(lines.size(), 2u) << o.log();
  EXPECT_TRUE(lines[1].starts_with("Aggiornamento: ")) << lines[1];
  // A normal start writes config.json, so its absence shows that this mode ended before the
  // settings were created.
  EXPECT_FALSE(fs::exists(o.root() / "config.json"));

  // With fewer arguments it is a normal start.
  Orvanta n;
  ASSERT_TRUE(n.start({"--apply-update", "/tmp/x.exe"}));
  EXPECT_EQ(n.stop(), 0);
  EXPECT_TRUE(contains(n.log(), "Servizio locale avviato; apertura finestra Edge dedicata"));
}

// A normal start and stop: every line in order, the files of the data folder, the health
// reply with its headers, TLS versions, the certificate for both addresses and the gate.
TEST(Process, NormalStartServesAndStops) {
  Orvanta o;
  ASSERT_TRUE(o.start()) << o.log() << o.stderrText();

  auto health = curl("http://127.0.0.1:18885/api/health");
  // The whole body is compared, so key order and the final newline count too.
  EXPECT_EQ(health.body,
            "{\"app_id\":\"orvanta-original-lan-v080\",\"collaudo\":false,\"desktop_window_ready\":false,\"ok\":true,"
            "\"service\":\"Orvanta\",\"version\":\"0.9.13\"}\n");
  EXPECT_TRUE(health.headers.starts_with("HTTP/1.1 200 OK\r\n")) << health.headers;
  // Content-Length is tied to the body above: 133 characters of JSON plus the newline give 134. A
  // version one character longer, such as 0.10.13, would make it 135, so both expectations change
  // together.
  const char* expected[][2] = {
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"X-Frame-Options", "DENY"},
      {"Permissions-Policy", "geolocation=(), microphone=()"},
      {"Content-Type", "application/json; charset=utf-8"},
      {"Cache-Control", "no-store"},
      {"Content-Length", "134"},
  };
  for (auto& h : expected) EXPECT_EQ(headerValue(health.headers, h[0]), h[1]) << h[0];
  EXPECT_TRUE(contains(headerValue(health.headers, "Content-Security-Policy"), "frame-ancestors 'none'"));
  EXPECT_FALSE(headerValue(health.headers, "Date").empty());

  // Files of the data folder.
  fs::path certs = o.root() / "certs";
  for (const char* f : {"ca-private.key", "ca-per-tablet.crt", "server.crt", "server.key", "ip.txt"}) {
    EXPECT_TRUE(fs::exists(certs / f)) << f;
  }
  EXPECT_EQ(readFile(certs / "ip.txt"), "127.0.0.2");
  EXPECT_TRUE(fs::exists(o.root() / "production-instance.lock"));
  std::string note = readFile(o.root() / "COME_COLLEGARE_TABLET.txt");
  EXPECT_EQ(note, "ORVANTA - Tablet Android\r\n\r\nApri l'app dal PC, scansiona il codice QR sullo stesso Wi-Fi.\r\n"
                  "Per HTTPS sicuro occorre installare il certificato PUBBLICO: " +
                      (certs / "ca-per-tablet.crt").string() +
                      "\r\n\r\nATTENZIONE: installare la CA solo su tablet aziendali controllati, previa verifica. "
                      "NON copiare la chiave privata.\r\n");

  // TLS: 1.1 refused, 1.2 and 1.3 accepted.
  struct TLSCase {
    const char* flag;
    bool ok;
  } tls[] = {{"-tls1_1", false}, {"-tls1_2", true}, {"-tls1_3", true}};
  // The "Q" line makes s_client quit with 0 once the handshake is done, and -verify_return_error
  // turns a certificate failure into a non-zero exit. The exit code therefore covers both the
  // protocol version and the chain.
  for (const auto& c : tls) {
    auto r = runProcess({"openssl", "s_client", "-connect", "127.0.0.1:18886", c.flag, "-CAfile",
                         (certs / "ca-per-tablet.crt").string(), "-verify_return_error"},
                        {}, std::chrono::seconds(20), "Q\n");
    EXPECT_EQ(r.exitCode == 0, c.ok) << c.flag << "\n" << r.out << r.err;
  }

  // The server certificate verifies against the authority for both addresses.
  for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
    auto r = curl(std::string("https://") + host + ":18886/api/health", {"--cacert", (certs / "ca-per-tablet.crt").string()});
    EXPECT_EQ(r.status, 200) << host;
    EXPECT_EQ(r.body, health.body) << host;
  }
  auto localhost = curl("https://localhost:18886/api/health",
                        {"--cacert", (certs / "ca-per-tablet.crt").string(), "--resolve", "localhost:18886:127.0.0.1"});
  EXPECT_EQ(localhost.status, 200);

  // The tablet gate.
  std::string ca = (certs / "ca-per-tablet.crt").string();
  // The same path without a query answered 200 above; adding one is enough to be refused. The next
  // two lines show that the session needs credentials while the start page does not.
  EXPECT_EQ(curl("https://127.0.0.2:18886/api/health?probe=1", {"--cacert", ca}).status, 403);
  EXPECT_EQ(curl("https://127.0.0.2:18886/api/session", {"--cacert", ca}).status, 401);
  EXPECT_EQ(curl("https://127.0.0.2:18886/", {"--cacert", ca}).status, 200);

  EXPECT_EQ(o.stop(), 0);
  // The self-test logs beside the start (its own test counts those lines).
  auto messages = logMessages(o.log());
  std::erase_if(messages, [](const std::string& m) { return m.starts_with("Autodiagnostica: "); });
  // The list is compared whole, so any new log line in a plain start and stop must be added here.
  // The log is read after stop, otherwise the closing line could be absent.
  EXPECT_EQ(messages, (std::vector<std::string>{"Orvanta 0.9.13 - avvio",
                                                             "Servizio locale avviato; apertura finestra Edge dedicata",
                                                             "Finestra terminata; servizio locale arrestato"}))
      << o.log();
}

TEST(Process, SecondInstanceEndsQuietly) {
  Orvanta first;
  ASSERT_TRUE(first.start());
  Orvanta second;
  // Sharing the environment points the second copy at the first one's data folder, and so at its
  // lock and log. The second object's own root() and log() still refer to its unused folder, which
  // is why first.log() is read below.
  second.env() = first.env();
  auto r = second.runToEnd({}, kPatience);
  EXPECT_EQ(r.exitCode, 0);
  auto lines = logMessages(first.log());
  // The first copy's self-test may still be logging beside it.
  std::erase_if(lines, [](const std::string& m) { return m.starts_with("Autodiagnostica: "); });
  // Four lines at least: banner and service line of the first copy, then banner and refusal of the
  // second. The first must still be running, or its closing line would come last.
  ASSERT_GE(lines.size(), 4u) << first.log();
  EXPECT_EQ(lines.back(), "Orvanta già aperto: nessuna seconda istanza");
  EXPECT_EQ(r.err, "");  // no error box
  EXPECT_EQ(curl("http://127.0.0.1:18885/api/health").status, 200);
  EXPECT_EQ(first.stop(), 0);
}

TEST(Process, TakenPorts) {
  struct Case {
    const char* name;
    const char* taken;
    // Each text stops before the system's own reason for the failure, so that wording is not
    // compared.
    const char* detail;
  } cases[] = {
      {"desktop port", "127.0.0.1:18885", "interfaccia 127.0.0.1:18885: listen tcp 127.0.0.1:18885: "},
      {"tablet port", ":18886", "tablet :18886: listen tcp :18886: "},
  };
  for (const auto& c : cases) {
    auto blocker = server::Listener::listen(c.taken);
    ASSERT_TRUE(blocker) << c.name;
    Orvanta o;
    auto r = o.runToEnd({}, kPatience);
    EXPECT_EQ(r.exitCode, 0) << c.name;
    auto lines = logMessages(o.log());
    ASSERT_EQ(lines.size(), 2u) << o.log();
    EXPECT_TRUE(lines[1].starts_with(std::string("ERRORE AVVIO: Orvanta è già aperto oppure una porta è occupata. Chiudi "
                                                 "soltanto la finestra interessata e riprova.: ") +
                                     c.detail))
        << lines[1];
    EXPECT_TRUE(contains(r.err, "Dettaglio: ")) << r.err;
    EXPECT_TRUE(contains(r.err, "Registro: " + o.logFile().string())) << r.err;
    // Nothing else was created, and both the lock and the desktop port are free again.
    EXPECT_FALSE(fs::exists(o.root() / "config.json")) << c.name;
    (*blocker)->close();
    // In the desktop case the test itself held this port, so the blocker has to be closed before
    // this check.
    EXPECT_TRUE(server::Listener::listen("127.0.0.1:18885")) << c.name;
  }
}

TEST(Process, DamagedSettingsAndArchive) {
  struct Case {
    const char* name;
    const char* config;
    // nullptr writes no archive.json. The last case has both keys present, so that the start gets
    // past the settings and fails on the archive.
    const char* archive;
    const char* detail;  // expected start of the detail, or ""
  } cases[] = {
      {"settings without keys", R"({"export_dir":"/x"})", nullptr,
       "Configurazione esistente incompleta: chiavi conservate, ripristino necessario"},
      {"settings not JSON", "{\"admin_key\":", nullptr, "JSON non valido"},
      {"archive damaged without previous", R"({"admin_key":"A","capture_key":"C"})", "[{", "JSON non valido"},
  };
  for (const auto& c : cases) {
    Orvanta o;
    fs::create_directories(o.root());
    writeFile(o.root() / "config.json", c.config);
    if (c.archive) writeFile(o.root() / "archive.json", c.archive);
    auto r = o.runToEnd({}, kPatience);
    EXPECT_EQ(r.exitCode, 0);
    auto lines = logMessages(o.log());
    ASSERT_EQ(lines.size(), 2u) << c.name << "\n" << o.log();
    EXPECT_TRUE(lines[1].starts_with(std::string("ERRORE AVVIO: Configurazione Orvanta non disponibile: ") + c.detail))
        << lines[1];
    // A refused start must leave damaged files byte for byte as they were, so that they can still
    // be recovered by hand.
    EXPECT_EQ(readFile(o.root() / "config.json"), c.config) << c.name;
    if (c.archive) {
      EXPECT_EQ(readFile(o.root() / "archive.json"), c.archive) << c.name;
    }
    EXPECT_FALSE(fs::exists(o.root() / "config.json.previous")) << c.name;
    EXPECT_FALSE(fs::exists(o.root() / "certs")) << c.name;
  }
}

TEST(Process, UnusableDataFolder) {
  // The installed copy whose lock file cannot be opened (a folder under its name).
  {
    Orvanta o;
    std::string exe = o.binary();
    // A folder cannot be opened for writing even by root, so this fails whatever account runs the
    // test. binary() comes first because the executable has to be in place already.
    fs::create_directories(o.root() / "production-instance.lock");
    auto r = runProcess({exe}, o.env(), kPatience);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(contains(r.err, "Impossibile aprire Orvanta in sicurezza\n\nDettaglio: open ")) << r.err;
    EXPECT_TRUE(contains(o.log(), "ERRORE AVVIO: Impossibile aprire Orvanta in sicurezza: open ")) << o.log();
  }
  // A copy started from elsewhere where no data folder can be made: it cannot install.
  {
    Orvanta o;
    writeFile(o.dir() / "Taldor", "a file where the folder should be");
    // The build's executable is run directly: runToEnd would call binary(), which tries to place a
    // copy beneath the blocked "Taldor" path.
    auto r = runProcess({ORVANTA_BINARY}, o.env(), kPatience);
    EXPECT_EQ(r.exitCode, 0);
    // No log file can exist; the lines go to the standard error stream.
    EXPECT_TRUE(contains(r.err, "Orvanta 0.9.13 - avvio")) << r.err;
    EXPECT_TRUE(contains(r.err, "Installazione: Cartella programma non accessibile: mkdir ")) << r.err;
    EXPECT_TRUE(contains(r.err, "Orvanta: Cartella programma non accessibile: mkdir ")) << r.err;
  }
}

TEST(Process, SlowHeaderReadIsCutAtTenSeconds) {
  Orvanta o;
  ASSERT_TRUE(o.start());
  auto begin = std::chrono::steady_clock::now();
  std::string reply;
  // The client would wait a minute: an end well before that is the server's doing.
  std::thread slow([&] { reply = rawExchange(18885, "GET /api/health HTTP/1.1\r\nHost: x\r\n", std::chrono::seconds(60)); });
  // The blank line that ends the headers is never sent, so the slow request stays open while this
  // one must be answered. The check is an EXPECT because an ASSERT would return with the thread
  // unjoined and terminate the test program.
  EXPECT_EQ(curl("http://127.0.0.1:18885/api/health").status, 200);
  slow.join();
  auto took = std::chrono::steady_clock::now() - begin;
  // The reply is read only after the join, since the thread writes it. Empty means that the
  // connection is closed without any status line.
  EXPECT_EQ(reply, "");
  // The bounds leave room around ten seconds: 9 tolerates timer differences, and 40 stays clear of
  // the client's own 60, so a client timeout cannot pass as the server's cut.
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(40));
  EXPECT_EQ(o.stop(), 0);
}

}  // namespace
}  // namespace ov::test

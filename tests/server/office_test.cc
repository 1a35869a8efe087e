// Tablet heartbeats and the office routes; the place tests of the PC-only office and
// practice-code routes; the tablet gate in front of them. Local times are those of
// Europe/Rome.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app.h"
#include "lan/tls.h"
#include "server/auth.h"
#include "server/http_server.h"
#include "lan/office.h"
#include "tests/support/route_call.h"
#include "tests/support/server_harness.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using test::curl;

// The zone of the expected local times, also when the program runs outside ctest; set
// before the first local-time conversion of the process.
const test::ScopedEnv kZone("TZ", "Europe/Rome");

// In UTC this is 08:00; Rome is one hour ahead in January. The tests below give their times as
// offsets from it, so the limits of 90 seconds and 24 hours can be read off directly.
const SysTime kT0 = SysTime(std::chrono::seconds(1'800'000'000));  // 2027-01-15T09:00:00+01:00

// Pads to 32 lower-case digits, the length an identifier must have: hexID(10) is 31 zeros and an
// "a". Because of the padding, sorting the texts also sorts the numbers, which the order checks
// below rely on.
std::string hexID(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

// A report that passes validation unless an argument spoils it. The fourth field stays at its
// default, since beat() receives the time as an argument of its own.
TabletHeartbeat hb(std::string id, std::string client = "web", std::string version = "1.0", std::int64_t pending = 0) {
  return TabletHeartbeat{std::move(id), std::move(client), std::move(version), {}, pending};
}

// Tests each limit from both sides: 31, 32 and 33 digits, a queue of -1, 1000 and 1001, a version
// of 32 and 33 bytes. The identifier ending in "g" has the right length, so it fails for that
// character alone.
TEST(OfficeState, BeatValidation) {
  struct Case {
    const char* name;
    TabletHeartbeat beat;
    bool accepted;
  } cases[] = {
      {"plain report", hb(hexID(1)), true},
      {"android client", hb(hexID(1), "android"), true},
      {"upper-case identifier", hb("0123456789ABCDEF0123456789ABCDEF"), false},
      {"31 digits", hb(hexID(1).substr(1)), false},
      {"33 digits", hb(hexID(1) + "0"), false},
      {"not hexadecimal", hb(std::string(31, '0') + "g"), false},
      {"empty identifier", hb(""), false},
      {"pending 1000", hb(hexID(1), "web", "1", 1000), true},
      {"pending 1001", hb(hexID(1), "web", "1", 1001), false},
      {"pending -1", hb(hexID(1), "web", "1", -1), false},
      {"other client", hb(hexID(1), "ios"), false},
      {"client in upper case", hb(hexID(1), "Web"), false},
      {"empty client", hb(hexID(1), ""), false},
      {"version of 32 bytes", hb(hexID(1), "web", std::string(32, 'v')), true},
      {"version of 33 bytes", hb(hexID(1), "web", std::string(33, 'v')), false},
      {"empty version", hb(hexID(1), "web", ""), true},
  };
  for (const auto& c : cases) {
    // A new state for each case, so the empty snapshot below shows that this very refusal stored
    // nothing.
    OfficeState office;
    auto st = office.beat(kT0, c.beat);
    EXPECT_EQ(st.has_value(), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(st.error().message(), "Dati dispositivo non validi") << c.name;
      EXPECT_TRUE(office.snapshot(kT0).empty()) << c.name;
    }
  }
}

// The table holds 64 tablets. A new one gets in after another has been silent for more than 24
// hours; a tablet already listed needs no free place.
TEST(OfficeState, SixtyFourTabletsWithinADay) {
  OfficeState office;
  // Tablet 0 reports first; the other 63 ten seconds later.
  ASSERT_TRUE(office.beat(kT0, hb(hexID(0))));
  // The ten seconds keep these 63 within the day at the moment tablet 0 drops out of it, so
  // exactly one place becomes free.
  for (int i = 1; i < 64; ++i) ASSERT_TRUE(office.beat(kT0 + 10s, hb(hexID(i)))) << i;

  auto refused = office.beat(kT0 + 20s, hb(hexID(64)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Limite dispositivi raggiunto");
  // Refusing by count alone would shut out known tablets as soon as the table is full.
  EXPECT_TRUE(office.beat(kT0 + 20s, hb(hexID(5), "web", "1", 3))) << "a known tablet still reports";

  // Exactly 24 hours of silence is still "within a day".
  EXPECT_FALSE(office.beat(kT0 + 24h, hb(hexID(64))));
  // One second later tablet 0 has been silent for more than a day and makes room.
  EXPECT_TRUE(office.beat(kT0 + 24h + 1s, hb(hexID(64))));
  auto list = office.snapshot(kT0 + 24h + 1s);
  ASSERT_EQ(list.size(), 64u);
  // Tablet 0 would be first in identifier order, so a list from 1 to 64 shows that it was the one
  // to make room.
  EXPECT_EQ(list.front().ID, hexID(1));
  EXPECT_EQ(list.back().ID, hexID(64));
  // The room is taken again: the next new tablet is refused.
  EXPECT_FALSE(office.beat(kT0 + 24h + 2s, hb(hexID(65))));
}

// The tablets report one second apart, so each step of the table below moves exactly one of them
// across a limit.
TEST(OfficeState, SnapshotOnlineOrderAndExpiry) {
  OfficeState office;
  // Reported in the opposite order of their identifiers.
  ASSERT_TRUE(office.beat(kT0, hb(hexID(3), "android", "2.1", 7)));
  ASSERT_TRUE(office.beat(kT0 + 1s, hb(hexID(2))));
  ASSERT_TRUE(office.beat(kT0 + 2s, hb(hexID(1))));

  // Silence of 90 seconds still counts as online and 24 hours still counts as listed. At 91s
  // tablet 3 has been silent for 91 seconds and is offline, while tablet 2 is at exactly 90. At
  // 24h + 1s tablet 3 is gone and tablet 2, at exactly 24 hours, remains.
  struct Case {
    std::chrono::seconds at;  // after kT0
    std::vector<bool> online;  // by identifier 1, 2, 3
  } cases[] = {
      {0s, {true, true, true}},  // reports dated after now count as online
      {90s, {true, true, true}},
      {91s, {true, true, false}},
      {92s, {true, false, false}},
      {93s, {false, false, false}},
      {24h, {false, false, false}},
      {24h + 1s, {false, false}},
      {24h + 3s, {}},
  };
  for (const auto& c : cases) {
    auto list = office.snapshot(kT0 + c.at);
    // Fatal on purpose: the loop below indexes the expected values by the position in the list.
    ASSERT_EQ(list.size(), c.online.size()) << c.at.count();
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].ID, hexID(static_cast<int>(i) + 1)) << c.at.count();
      EXPECT_EQ(list[i].Online, c.online[i]) << c.at.count() << " " << i;
    }
  }
  // A snapshot drops nothing: the table still holds all three.
  auto again = office.snapshot(kT0 + 2s);
  // Asking for an earlier time after the empty list at 24h + 3s brings the three back, since a
  // snapshot filters by its time and the stored reports stay.
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[2].Client, "android");
  EXPECT_EQ(again[2].Version, "2.1");
  EXPECT_EQ(again[2].Pending, 7);
  EXPECT_EQ(again[2].Seen, kT0);

  JsonWriter j;
  TabletStatus s;
  // Fills the inherited heartbeat part in one assignment. Seen and Online are set after it, so the
  // assignment cannot overwrite them.
  static_cast<TabletHeartbeat&>(s) = hb(hexID(3), "android", "2.1", 7);
  s.Seen = kT0 + 250ms;
  s.Online = true;
  writeTabletStatus(j, s);
  // The fields keep this fixed order, which is not alphabetical, and a quarter of a second is
  // written as .25 without trailing zeros.
  EXPECT_EQ(j.text(), "{\"id\":\"" + hexID(3) +
                          "\",\"client\":\"android\",\"version\":\"2.1\",\"last_seen\":\"2027-01-15T09:00:00.25+01:00\","
                          "\"pending\":7,\"online\":true}");
}

// ---- Through the listeners -------------------------------------------------------------

class OfficeAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    served = std::make_unique<test::ServedApp>();
    // Replaces the clock before a test sends its first request, so the times in the replies are
    // exact and move when a test advances the clock.
    served->app().clock.use(&clock);
  }
  App& app() { return served->app(); }
  std::string admin() { return app().store.adminKey(); }
  std::string capture() { return app().store.captureKey(); }

  // Sends a body through a real socket with curl. An empty key leaves the Authorization header out
  // altogether, and the type can be changed to test what the heartbeat accepts. --data-binary
  // passes the body on without altering it.
  test::CurlReply post(const std::string& path, const std::string& key, const std::string& body,
                       const std::string& type = "application/json") {
    std::vector<std::string> args = {"-X", "POST", "-H", "Content-Type: " + type, "--data-binary", body};
    if (!key.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + key});
    return curl(served->desktopURL() + path, args);
  }
  // A request without a body, to the loopback listener's handler without a socket.
  test::Reply get(const std::string& path, const std::string& key, const std::string& method = "GET") {
    // Goes to the same App as post(), so what was reported through the socket is visible here.
    return test::desktop(app().api, test::Call(method, path).bearer(key));
  }

  // Declared before the server, and therefore destroyed after it: the app uses this clock for as
  // long as it lives.
  ManualClock clock{kT0 + 250ms};
  std::unique_ptr<test::ServedApp> served;
};

// The message goes in without escaping, so it must not contain quotes or backslashes.
std::string errorBody(std::string_view message) { return "{\"error\":\"" + std::string(message) + "\"}\n"; }

// A heartbeat body padded with an unknown key to exactly `size` bytes.
std::string paddedBeat(size_t size) {
  // The opening part is 89 bytes long and the closing quote and brace take 2, so a size of 4096
  // gets 4005 filler characters. A size below 91 would make the unsigned subtraction wrap around.
  std::string s = "{\"id\":\"" + hexID(9) + "\",\"client\":\"web\",\"version\":\"1\",\"pending\":0,\"pad\":\"";
  s += std::string(size - s.size() - 2, 'x');
  return s + "\"}";
}

TEST_F(OfficeAPI, Heartbeats) {
  const std::string okReply = "{\"heartbeat_seconds\":30,\"ok\":true,\"pc_version\":\"0.9.13\"}\n";
  // The queue length is inserted as raw JSON, so a case can send text, a fraction or a boolean. An
  // empty argument leaves the key out, which is not the same as sending null.
  auto body = [](std::string_view pending, const std::string& id = hexID(1)) {
    std::string b = "{\"id\":\"" + id + "\",\"client\":\"android\",\"version\":\"3.0\"";
    if (!pending.empty()) b += ",\"pending\":" + std::string(pending);
    return b + "}";
  };
  // Three messages mark three stages. An unusable body or type gives "Heartbeat non valido", a
  // queue that is not written as a whole number gives "Coda non valida" (2.0 included), and a
  // well-formed report with values out of range gives "Dati dispositivo non validi".
  struct Case {
    const char* name;
    std::string path, key, body, type;
    int status;
    std::string reply;
  } cases[] = {
      {"report", "/api/office/heartbeat", capture(), body("4"), "application/json", 200, okReply},
      {"lan path", "/api/lan/heartbeat", capture(), body("5"), "application/json", 200, okReply},
      {"no key", "/api/lan/heartbeat", "", body("5"), "application/json", 401, errorBody("Dispositivo non abbinato")},
      {"administrator key", "/api/lan/heartbeat", admin(), body("5"), "application/json", 403,
       errorBody("Heartbeat riservato ai tablet")},
      {"text/plain", "/api/lan/heartbeat", capture(), body("5"), "text/plain", 400, errorBody("Heartbeat non valido")},
      {"malformed", "/api/lan/heartbeat", capture(), "{\"id\":", "application/json", 400,
       errorBody("Heartbeat non valido")},
      {"null", "/api/lan/heartbeat", capture(), "null", "application/json", 400, errorBody("Heartbeat non valido")},
      {"4097 bytes", "/api/lan/heartbeat", capture(), paddedBeat(4097), "application/json", 400,
       errorBody("Heartbeat non valido")},
      {"4096 bytes", "/api/lan/heartbeat", capture(), paddedBeat(4096), "application/json", 200, okReply},
      {"pending missing", "/api/lan/heartbeat", capture(), body(""), "application/json", 400,
       errorBody("Coda non valida")},
      {"pending text", "/api/lan/heartbeat", capture(), body("\"3\""), "application/json", 400,
       errorBody("Coda non valida")},
      {"pending fraction", "/api/lan/heartbeat", capture(), body("1.5"), "application/json", 400,
       errorBody("Coda non valida")},
      {"pending 2.0", "/api/lan/heartbeat", capture(), body("2.0"), "application/json", 400,
       errorBody("Coda non valida")},
      {"pending boolean", "/api/lan/heartbeat", capture(), body("true"), "application/json", 400,
       errorBody("Coda non valida")},
      {"pending beyond 64 bits", "/api/lan/heartbeat", capture(), body("99999999999999999999"), "application/json",
       400, errorBody("Coda non valida")},
      {"pending 1001", "/api/lan/heartbeat", capture(), body("1001"), "application/json", 400,
       errorBody("Dati dispositivo non validi")},
      {"pending -1", "/api/lan/heartbeat", capture(), body("-1"), "application/json", 400,
       errorBody("Dati dispositivo non validi")},
      {"upper-case identifier", "/api/lan/heartbeat", capture(), body("1", "0123456789ABCDEF0123456789ABCDEF"),
       "application/json", 400, errorBody("Dati dispositivo non validi")},
      {"pending null", "/api/lan/heartbeat", capture(), body("null", hexID(2)), "application/json", 200, okReply},
      {"compatibility form", "/api/lan/heartbeat", capture(),
       "{\"id\":\"\",\"device\":\"" + hexID(3) + "\",\"client\":\"android\",\"version\":\"9\",\"pending\":\"x\"}",
       "application/json", 200, okReply},
      {"compatibility form with a bad device", "/api/lan/heartbeat", capture(), "{\"device\":\"tablet-1\"}",
       "application/json", 400, errorBody("Dati dispositivo non validi")},
  };
  // The cases share one app and run in order; the check of the stored tablets at the end depends
  // on that.
  for (const auto& c : cases) {
    auto r = post(c.path, c.key, c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }
  // Other methods on the heartbeat paths are not served.
  auto g = get("/api/lan/heartbeat", capture());
  // The heartbeat paths answer another method with 404, whereas the office routes answer it with
  // 405.
  EXPECT_EQ(g.status, 404);
  EXPECT_EQ(g.body, errorBody("Endpoint non disponibile"));

  // What was stored: the later report of tablet 1 replaced the first, the null queue
  // counts as 0, the compatibility form as the old web client with nothing pending.
  auto list = app().office.snapshot(clock.now());
  // Four identifiers were accepted: 1, 2, 3 and 9, the last from the body of 4096 bytes.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].ID, hexID(1));
  // The refused reports of tablet 1 with queues of 1001 and -1 came after the 5 and did not
  // replace it.
  EXPECT_EQ(list[0].Pending, 5);
  EXPECT_EQ(list[1].ID, hexID(2));
  EXPECT_EQ(list[1].Pending, 0);
  EXPECT_EQ(list[2].ID, hexID(3));
  // The report came with an empty id and the identifier under "device". Its own client, version
  // and queue ("android", "9" and "x") were ignored in favour of fixed values, which is why the
  // text in the queue was no error.
  EXPECT_EQ(list[2].Client, "web");
  EXPECT_EQ(list[2].Version, "0.8.8-web");
  EXPECT_EQ(list[2].Pending, 0);
  EXPECT_EQ(list[3].ID, hexID(9));
}

TEST_F(OfficeAPI, StatusReply) {
  // The ASSERT inside returns from this lambda alone; after a failed report the test goes on and
  // the comparison of the reply fails as well.
  auto beat = [&](int id, int pending) {
    auto r = post("/api/lan/heartbeat", capture(),
                  "{\"id\":\"" + hexID(id) + "\",\"client\":\"web\",\"version\":\"1.2\",\"pending\":" +
                      std::to_string(pending) + "}");
    ASSERT_EQ(r.status, 200) << r.body;
  };
  beat(2, 1);  // at kT0 + 0.25 s
  clock.advance(1s);
  beat(1, 0);  // at kT0 + 1.25 s
  // Now 91 seconds after tablet 2 reported and 90 after tablet 1, one on each side of the online
  // limit.
  clock.advance(90s);
  {
    ArchiveStore::Transaction held(app().store);
    // Raises the flag in memory without damaging an archive. The transaction closes with its
    // block, before the status is asked for.
    held.setRecovery(true);
  }
  auto r = get("/api/office/status", admin());
  EXPECT_EQ(r.status, 200);
  // The whole text is compared: the outer keys are alphabetical, while the fields of a tablet keep
  // their own order. Tablet 1 comes first although it reported later.
  EXPECT_EQ(r.body, "{\"archive_recovery_required\":true,"
                    "\"compatibility\":\"non verificata per client nativi senza heartbeat\","
                    "\"pc_version\":\"0.9.13\",\"scope\":\"postazione locale\",\"tablets\":["
                    "{\"id\":\"" + hexID(1) + "\",\"client\":\"web\",\"version\":\"1.2\","
                    "\"last_seen\":\"2027-01-15T09:00:01.25+01:00\",\"pending\":0,\"online\":true},"
                    "{\"id\":\"" + hexID(2) + "\",\"client\":\"web\",\"version\":\"1.2\","
                    "\"last_seen\":\"2027-01-15T09:00:00.25+01:00\",\"pending\":1,\"online\":false}]}\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");

  // More than a day later both tablets have left the list, which is then an empty array and not a
  // missing key.
  clock.advance(25h);
  {
    ArchiveStore::Transaction held(app().store);
    held.setRecovery(false);
  }
  r = get("/api/office/status", admin());
  EXPECT_EQ(r.body, "{\"archive_recovery_required\":false,"
                    "\"compatibility\":\"non verificata per client nativi senza heartbeat\","
                    "\"pc_version\":\"0.9.13\",\"scope\":\"postazione locale\",\"tablets\":[]}\n");
}

// The wrong method gives 405 even without a key, so the method is looked at first. The tablets'
// capture key opens none of these routes and gets the same 401 as no key at all.
TEST_F(OfficeAPI, OfficeRoutesTestMethodBeforeKey) {
  struct Case {
    const char* method;
    const char* path;
    std::string key;
    int status;
    std::string reply;  // "" to skip the body
  } cases[] = {
      {"POST", "/api/office/status", "", 405, errorBody("Metodo non consentito")},
      {"DELETE", "/api/office/folder", "", 405, errorBody("Metodo non consentito")},
      {"PUT", "/api/office/history", capture(), 405, errorBody("Metodo non consentito")},
      {"GET", "/api/office/status", "", 401, errorBody("Dispositivo non abbinato")},
      {"GET", "/api/office/status", capture(), 401, errorBody("Dispositivo non abbinato")},
      {"GET", "/api/office/folder", capture(), 401, errorBody("Dispositivo non abbinato")},
      {"GET", "/api/office/history", "", 401, errorBody("Dispositivo non abbinato")},
      {"GET", "/api/office/status", admin(), 200, ""},
  };
  for (const auto& c : cases) {
    auto r = get(c.path, c.key, c.method);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    // The successful status is checked by its code alone; its text is compared in the test above.
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.method << " " << c.path;
    }
  }
}

TEST_F(OfficeAPI, HeartbeatDuringAnUpdateInstallation) {
  // Holding workMu stands for an installation in progress. The heartbeat must be refused at once
  // and not wait for the lock, which is released after the reply has come.
  std::unique_lock update(app().workMu);
  auto r = post("/api/lan/heartbeat", capture(),
                "{\"id\":\"" + hexID(1) + "\",\"client\":\"web\",\"version\":\"1\",\"pending\":0}");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, errorBody("Aggiornamento in corso: conserva la pratica e riprova"));
  update.unlock();
  // The refused report must not leave the tablet listed as if it had been received.
  EXPECT_TRUE(app().office.snapshot(clock.now()).empty());
}

// The PC-only routes on a listener reached through the machine's LAN address.
TEST_F(OfficeAPI, PCRoutesRefuseOtherAddresses) {
  std::string ip = localIP();
  // On a machine without a network the only address may be a loopback one, which these routes
  // accept, so there would be nothing to test.
  if (server::isLoopback(ip)) GTEST_SKIP() << "no address outside the loopback range";
  server::ServerOptions o;
  App* a = &app();
  // A second server in front of the same App, so the fixture's keys are valid here too. The
  // handler keeps a plain pointer, which holds because this server is closed and joined before the
  // fixture goes away.
  o.handler = [a](server::Request& r, server::Response& w) { a->api.ServeHTTP(r, w); };
  server::HttpServer srv(std::move(o));
  // Port 0 lets the system choose a free port; the address built below reads back which one it
  // was.
  auto l = server::Listener::listen(":0");
  ASSERT_TRUE(l);
  // serve() occupies its thread until the server is closed, so it needs one of its own.
  std::thread t([&] { (void)srv.serve(**l); });
  // An IPv6 address must stand in brackets in a URL, or its colons would be taken for the start of
  // the port.
  std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  std::string base = "http://" + host + ":" + std::to_string((*l)->port());

  // The administrator key is valid in all but the last case, so a 403 can come from the address
  // alone. The two remaining answers show the order of the checks: a wrong method on the office
  // status gives 405 before the place matters, and a missing key on the code status gives 401
  // before it.
  struct Case {
    const char* method;
    const char* path;
    std::string key;
    int status;
    std::string reply;
  } cases[] = {
      {"GET", "/api/office/status", admin(), 403, errorBody("Disponibile solo sul PC")},
      {"GET", "/api/office/history", admin(), 403, errorBody("Disponibile solo sul PC")},
      {"GET", "/api/office/folder", admin(), 403, errorBody("Disponibile solo sul PC")},
      {"POST", "/api/office/status", admin(), 405, errorBody("Metodo non consentito")},
      {"GET", "/api/lan/status", admin(), 403, errorBody("Disponibile solo sul PC")},
      {"GET", "/api/lan/diagnostics", admin(), 403, errorBody("Disponibile solo sul PC")},
      // The practice-code PC routes test the place before the method.
      {"GET", "/api/lan/practice", admin(), 403, errorBody("Disponibile solo sul PC")},
      {"POST", "/api/lan/practice", admin(), 403, errorBody("Disponibile solo sul PC")},
      {"GET", "/api/lan/status", "", 401, errorBody("Dispositivo non abbinato")},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-X", c.method};
    if (!c.key.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + c.key});
    // The checks in this loop are not fatal: leaving the test here would destroy the running
    // thread object and end the program.
    auto r = curl(base + c.path, args);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.path;
  }
  // Closing makes serve() return; joining without it would wait for ever.
  srv.close();
  t.join();
}

// The tablet listener admits the heartbeat and the claim with the capture key and
// refuses every PC route before it runs.
TEST_F(OfficeAPI, TabletGate) {
  // Issued through the PC listener, as the tablet listener refuses this route. The claims below
  // need a real code.
  auto issued = post("/api/lan/practice", admin(), "{\"name\":\"Maria\",\"surname\":\"Rossi\"}");
  ASSERT_EQ(issued.status, 201) << issued.body;
  // The 8 is the length of "code":" with its quotes and colon, and the code itself has six
  // characters.
  std::string code = issued.body.substr(issued.body.find("\"code\":\"") + 8, 6);

  auto tablet = [&](const std::string& method, const std::string& path, const std::string& auth,
                    const std::string& body) {
    // Gives curl the server's own certificate to verify against instead of switching the check
    // off, so an exit code of 0 below also means that the TLS connection was verified.
    std::vector<std::string> args = {"--cacert", served->cert().cert.string(), "-X", method};
    if (!auth.empty()) args.insert(args.end(), {"-H", "Authorization: " + auth});
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    return curl(served->tabletURL() + path, args);
  };
  std::string cap = "Bearer " + capture();
  std::string adm = "Bearer " + admin();
  std::string beat = "{\"id\":\"" + hexID(4) + "\",\"client\":\"android\",\"version\":\"1\",\"pending\":2}";
  const std::string gate = errorBody("Operazione non consentita sulla porta tablet");
  // The order matters for the two claims: the first uses up the code, and the second must be told
  // so. The expiry lies 15 minutes after the issue, at 09:15:00.25. The administrator key gets 401
  // on the heartbeat here, where the PC listener answers 403.
  struct Case {
    const char* name;
    std::string method, path, auth, body;
    int status;
    std::string reply;
  } cases[] = {
      {"heartbeat", "POST", "/api/lan/heartbeat", cap, beat, 200,
       "{\"heartbeat_seconds\":30,\"ok\":true,\"pc_version\":\"0.9.13\"}\n"},
      {"claim", "POST", "/api/lan/claim", cap, "{\"code\":\"" + code + "\"}", 200,
       "{\"name\":\"Maria\",\"surname\":\"Rossi\",\"expires\":\"2027-01-15T09:15:00.25+01:00\"}\n"},
      {"claim again", "POST", "/api/lan/claim", cap, "{\"code\":\"" + code + "\"}", 400,
       errorBody("Codice già utilizzato")},
      {"heartbeat with the administrator key", "POST", "/api/lan/heartbeat", adm, beat, 401,
       errorBody("Tablet non associato")},
      {"claim without a key", "POST", "/api/lan/claim", "", "{\"code\":\"1\"}", 401, errorBody("Tablet non associato")},
      {"loopback heartbeat path", "POST", "/api/office/heartbeat", cap, beat, 403, gate},
      {"issue", "POST", "/api/lan/practice", adm, "{\"name\":\"A\",\"surname\":\"B\"}", 403, gate},
      {"issue read", "GET", "/api/lan/practice", adm, "", 403, gate},
      {"code status", "GET", "/api/lan/status", adm, "", 403, gate},
      {"diagnostics", "GET", "/api/lan/diagnostics", adm, "", 403, gate},
      {"office status", "GET", "/api/office/status", adm, "", 403, gate},
      {"office history", "GET", "/api/office/history", adm, "", 403, gate},
      {"office folder", "GET", "/api/office/folder", adm, "", 403, gate},
  };
  for (const auto& c : cases) {
    auto r = tablet(c.method, c.path, c.auth, c.body);
    EXPECT_EQ(r.exitCode, 0) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.name;
    }
  }
  auto list = app().office.snapshot(clock.now());
  // Tablet 4 is stored once, from the accepted heartbeat. The same report was also sent with the
  // wrong key and on the PC's path, and both were turned away.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Pending, 2);
  // The claimed code no longer counts as open, and the refused attempts to issue another created
  // none.
  EXPECT_EQ(app().codes.count(clock.now()), 0u);
}

}  // namespace
}  // namespace ov

namespace ov {
namespace {

TEST(OfficeFolderRoute, ReportsTheProbeOfTheDocumentsFolder) {
  test::ServedApp served;
  ManualClock clock;
  served.app().clock.use(&clock);
  std::string admin = "Authorization: Bearer " + served.app().store.adminKey();
  // The documents folder has not been created yet. That is a finding to report and not an error,
  // hence the 200.
  auto missing = test::curl(served.desktopURL() + "/api/office/folder", {"-H", admin});
  EXPECT_EQ(missing.status, 200);
  EXPECT_TRUE(missing.body.starts_with("{\"state\":\"unavailable\",\"checked_at\":\"")) << missing.body;
  std::filesystem::create_directories(served.app().store.settings().ExportDir);
  // Within a minute the cached answer stands; after it the folder is probed again.
  EXPECT_EQ(test::curl(served.desktopURL() + "/api/office/folder", {"-H", admin}).body, missing.body);
  clock.advance(std::chrono::seconds(61));
  auto writable = test::curl(served.desktopURL() + "/api/office/folder", {"-H", admin});
  // The new time in checked_at shows that this answer comes from a fresh probe.
  EXPECT_EQ(writable.body, "{\"state\":\"writable\",\"checked_at\":\"" + rfc3339Local(clock.now()) + "\"}\n");
}

}  // namespace
}  // namespace ov

namespace ov {
namespace {

TEST(OfficeHistoryRoute, PracticesOfOneLocalDay) {
  test::ServedApp served;
  App& app = served.app();
  auto job = [](const char* id, const char* created) {
    Job j;
    j.ID = id;
    j.Surname = "Rossi";
    j.Name = "Anna";
    j.CreatedAt = created;
    j.PhotoFilename = "FOTO ANNA ROSSI.jpg";
    j.SignatureFilename = "FIRMA ANNA ROSSI.jpg";
    return j;
  };
  {
    ArchiveStore::Transaction held(app.store);
    // Europe/Rome: 2026-12-17T23:30Z is already the 18th there.
    held.jobs() = {job("00000000000000a1", "2026-12-17T22:59:59Z"), job("00000000000000a2", "2026-12-17T23:30:00Z"),
                job("00000000000000a3", "2026-12-18T12:00:00Z")};
  }
  std::string admin = "Authorization: Bearer " + app.store.adminKey();
  // An unknown parameter is ignored, and of two dates the first counts: the 17th would give one
  // practice instead of two.
  auto r = test::curl(served.desktopURL() + "/api/office/history?x=1&date=2026-12-18&date=2026-12-17", {"-H", admin});
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parseJSON(r.body);
  ASSERT_TRUE(v);
  const auto& o = v->get_object();
  EXPECT_EQ(o.at("scope").as_string(), "postazione locale");
  // In Rome the first practice was created at 23:59:59 on the 17th, the second at 00:30 on the
  // 18th and the third at 13:00 that day. Grouping by the UTC date would have found just one.
  EXPECT_EQ(o.at("total").as_int64(), 2);
  ASSERT_EQ(o.at("jobs").as_array().size(), 2u);
  EXPECT_EQ(std::string(r.body.substr(0, 8)), "{\"jobs\":");
  auto bad = test::curl(served.desktopURL() + "/api/office/history?date=18-12-2026", {"-H", admin});
  // The date must be written with the year first; the day-first form is refused and does not give
  // an empty list.
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("{\"error\":\"")) << bad.body;
}


// The day history page by page: the pages of a day, put together, are its whole history.
TEST(OfficeHistoryRoute, PagesOfOneDay) {
  test::LocalApp local;
  App& app = local.app();
  std::vector<Job> archive;
  for (int i = 0; i < 75; ++i) {
    Job j;
    // One letter, zeros and the number make 16 characters whatever the number's length: 7 becomes
    // "c", 14 zeros and "7".
    j.ID = cat("c", std::string(15 - std::to_string(i).size(), '0'), i);
    j.Surname = "Rossi";
    j.Name = cat("Anna ", i);
    // 60 on 18 December in Rome (some in the same second), 15 on the day before.
    j.CreatedAt = i < 15 ? "2026-12-17T12:00:00Z" : rfc3339UTC(*parseRFC3339("2026-12-18T08:00:00Z") + std::chrono::minutes(i / 2));
    j.PhotoFilename = cat("FOTO ANNA ", i, " ROSSI.jpg");
    j.SignatureFilename = cat("FIRMA ANNA ", i, " ROSSI.jpg");
    archive.push_back(j);
  }
  // The unnamed transaction lasts until the end of this statement, so it is over before the first
  // request.
  ArchiveStore::Transaction(app.store).jobs() = archive;
  auto get = [&](const std::string& query) {
    return test::desktop(local.api(), test::Call("GET", "/api/office/history?" + query).bearer(app.store.adminKey()));
  };
  auto whole = get("date=2026-12-18");
  ASSERT_EQ(whole.status, 200);
  const boost::json::value all = whole.json();
  EXPECT_EQ(all.at("total").as_int64(), 60);
  // Without paging parameters the reply keeps its plain form, without the offset and limit keys.
  EXPECT_FALSE(all.as_object().contains("offset"));
  boost::json::array together;
  // Offsets 0, 25 and 50 give pages of 25, 25 and 10 practices. The total stays 60 on each of
  // them, as it counts the day and not the page.
  for (int offset = 0; offset < 60; offset += 25) {
    auto page = get(cat("date=2026-12-18&offset=", offset, "&limit=25"));
    ASSERT_EQ(page.status, 200) << page.body;
    const boost::json::value v = page.json();
    const auto& o = v.as_object();
    EXPECT_EQ(o.at("total").as_int64(), 60);
    EXPECT_EQ(o.at("offset").as_int64(), offset);
    EXPECT_EQ(o.at("limit").as_int64(), 25);
    EXPECT_EQ(o.at("scope").as_string(), "postazione locale");
    EXPECT_EQ(o.at("jobs").as_array().size(), offset < 50 ? 25u : 10u);
    for (const auto& j : o.at("jobs").as_array()) together.push_back(j);
    EXPECT_TRUE(page.body.ends_with(cat("],\"limit\":25,\"offset\":", offset, ",\"scope\":\"postazione locale\",\"total\":60}\n")));
  }
  // Equality with the unpaged list rules out a practice that is repeated, skipped or moved at the
  // edge of a page.
  EXPECT_EQ(together, all.at("jobs").as_array());
  // 250 is the largest page allowed and exceeds the 60 of the day. The limit alone is enough; the
  // offset then starts at 0.
  EXPECT_EQ(get("date=2026-12-18&limit=250").json().at("jobs"), all.at("jobs"));
  EXPECT_EQ(get("date=2026-12-17&offset=0").json().at("jobs").as_array().size(), 15u);
  // An offset equal to the total lies just past the last practice and gives an empty page, not an
  // error.
  EXPECT_EQ(get("date=2026-12-18&offset=60").json().at("jobs").as_array().size(), 0u);
  // Takes each limit just outside its range. The date is checked first: with a bad date and a bad
  // limit together, the message is about the date. Paging without a date is refused in the same
  // way.
  struct Case {
    std::string query, error;
  } refused[] = {
      {"date=2026-12-18&offset=-1", "Posizione nell\u2019elenco non valida: un numero intero da 0 a 10.000.000"},
      {"date=2026-12-18&limit=251", "Pratiche per pagina non valide: un numero intero da 1 a 250"},
      {"date=2026-12-18&limit=0", "Pratiche per pagina non valide: un numero intero da 1 a 250"},
      {"date=18-12-2026&limit=10", "Data non valida"},
      {"offset=0", "Data non valida"},
      {"date=18-12-2026&limit=abc", "Data non valida"},
  };
  for (const auto& c : refused) {
    auto r = get(c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.error(), c.error) << c.query;
  }
}

}  // namespace
}  // namespace ov

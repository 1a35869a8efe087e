// Practice hand-off codes: the registry over a clock the tests move, the four routes, and
// tablets claiming through real TLS connections (a race for one code, a guessing client).
// Local times are those of Europe/Rome.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <barrier>
#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "app/app.h"
#include "capture/practice_codes.h"
#include "tests/support/route_call.h"
#include "tests/support/server_harness.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using test::curl;

// The zone of the expected local times, also when the program runs outside ctest; set
// before the first local-time conversion of the process.
const test::ScopedEnv kZone("TZ", "Europe/Rome");

const SysTime kT0 = SysTime(std::chrono::seconds(1'800'000'000));  // 2027-01-15T09:00:00+01:00
constexpr std::string_view kMalformed = "Codice non valido: servono 6 cifre";
constexpr std::string_view kUnknown = "Codice sconosciuto o scaduto: chiedi al PC un nuovo codice";
constexpr std::string_view kClaimed = "Codice già utilizzato";
constexpr std::string_view kClaimedHere = "Codice già associato a questo tablet";
constexpr std::string_view kClaimedElsewhere = "Codice già associato a un altro tablet";
constexpr std::string_view kTooMany = "Troppi tentativi: riprova tra un minuto";

std::string errorBody(std::string_view message) { return "{\"error\":\"" + std::string(message) + "\"}\n"; }

// A source that gives the listed values in order, then fails.
RandomSource scripted(std::vector<std::uint32_t> values, std::shared_ptr<int> draws = std::make_shared<int>(0)) {
  return [values = std::move(values), draws]() -> Result<std::uint32_t> {
    if (static_cast<size_t>(*draws) >= values.size()) return fail("sorgente esaurita");
    return values[static_cast<size_t>((*draws)++)];
  };
}

TEST(UniformBelow, RedrawsTheUnevenTop) {
  // 2^32 = 4294 * 10^6 + 967296: values from 4,294,000,000 up are drawn again.
  struct Case {
    std::vector<std::uint32_t> values;
    std::optional<std::uint32_t> result;
    int draws;
  } cases[] = {
      {{5}, 5, 1},
      {{4'293'999'999}, 999'999, 1},
      {{4'294'000'000, 4'294'967'295, 1'000'042}, 42, 3},
      {{4'294'000'000}, std::nullopt, 2},  // the source's failure comes back as the error
  };
  for (const auto& c : cases) {
    auto draws = std::make_shared<int>(0);
    auto r = uniformBelow(scripted(c.values, draws), 1'000'000);
    ASSERT_EQ(r.has_value(), c.result.has_value()) << c.values.front();
    if (c.result) {
      EXPECT_EQ(*r, *c.result);
      EXPECT_EQ(*draws, c.draws);
    } else {
      EXPECT_EQ(r.error().message(), "sorgente esaurita");
    }
  }
  auto real = uniformBelow(cryptoRandom32, 1'000'000);
  ASSERT_TRUE(real);
  EXPECT_LT(*real, 1'000'000u);
}

TEST(PracticeRegistry, LifetimeOfACode) {
  struct Case {
    std::chrono::seconds claimAfter;
    bool accepted;
  } cases[] = {{0s, true}, {899s, true}, {900s, false}, {901s, false}};
  for (const auto& c : cases) {
    practiceRegistry reg;
    auto code = reg.issue("Maria", "Rossi", kT0);
    ASSERT_TRUE(code);
    EXPECT_EQ(reg.count(kT0 + c.claimAfter), c.accepted ? 1u : 0u) << c.claimAfter.count();
    auto e = reg.claim(*code, kT0 + c.claimAfter);
    ASSERT_EQ(e.has_value(), c.accepted) << c.claimAfter.count();
    if (c.accepted) {
      EXPECT_EQ(e->Name, "Maria");
      EXPECT_EQ(e->Surname, "Rossi");
      EXPECT_EQ(e->Expires, kT0 + 900s);
      // A code works once.
      auto again = reg.claim(*code, kT0 + c.claimAfter);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message(), kClaimed);
    } else {
      EXPECT_EQ(e.error().message(), kUnknown);
    }
  }
}

TEST(PracticeRegistry, SixDigitsWithLeadingZeros) {
  practiceRegistry reg;
  reg.source = scripted({42});
  auto code = reg.issue("A", "B", kT0);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, "000042");
  for (const char* wrong : {"42", "0042", "0000042", " 00042", "00042 ", "+00042", "00004\xd9\xa2", ""}) {
    auto e = reg.claim(wrong, kT0);
    ASSERT_FALSE(e) << wrong;
    EXPECT_EQ(e.error().message(), kMalformed);
  }
  EXPECT_TRUE(reg.claim("000042", kT0));
}

TEST(PracticeRegistry, PendingBoundAndDraws) {
  practiceRegistry reg;
  std::vector<std::string> codes;
  for (int i = 0; i < 64; ++i) {
    auto c = reg.issue("A", "B", kT0 + std::chrono::seconds(i));
    ASSERT_TRUE(c) << i;
    codes.push_back(*c);
  }
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), 64u);
  auto full = reg.issue("A", "B", kT0 + 100s);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "Troppe pratiche in attesa");
  // A claimed code makes room.
  ASSERT_TRUE(reg.claim(codes[10], kT0 + 100s));
  EXPECT_TRUE(reg.issue("A", "B", kT0 + 100s));
  EXPECT_FALSE(reg.issue("A", "B", kT0 + 100s));
  // So does an expired one: the first was issued at kT0.
  EXPECT_EQ(reg.count(kT0 + 900s), 63u);
  EXPECT_TRUE(reg.issue("A", "B", kT0 + 900s));

  // Every draw hits the one pending code: 64 draws, then the error.
  practiceRegistry one;
  auto draws = std::make_shared<int>(0);
  one.source = scripted(std::vector<std::uint32_t>(100, 7), draws);
  ASSERT_EQ(one.issue("A", "B", kT0).value_or(""), "000007");
  auto busy = one.issue("C", "D", kT0);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "Generazione codice non riuscita");
  EXPECT_EQ(*draws, 65);
  EXPECT_EQ(one.count(kT0), 1u);

  // The source's failure is the error.
  practiceRegistry broken;
  broken.source = scripted({});
  auto f = broken.issue("A", "B", kT0);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "sorgente esaurita");
}

TEST(PracticeRegistry, TwentyFourAttemptsPerMinute) {
  practiceRegistry reg;
  auto code = reg.issue("Maria", "Rossi", kT0);
  ASSERT_TRUE(code);
  std::string wrong = *code == "123456" ? "654321" : "123456";
  // 24 wrong attempts, one a second from kT0.
  for (int i = 0; i < 24; ++i) {
    auto e = reg.claim(wrong, kT0 + std::chrono::seconds(i));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), kUnknown) << i;
  }
  // The 25th is refused even with the right code, and the code stays pending.
  auto refused = reg.claim(*code, kT0 + 59s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kTooMany);
  EXPECT_EQ(reg.count(kT0 + 59s), 1u);
  // 60 seconds after the first attempt one more is admitted; the refused one did not count.
  auto admitted = reg.claim(*code, kT0 + 60s);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->Name, "Maria");
  auto next = reg.claim(wrong, kT0 + 60s);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), kTooMany);
  EXPECT_EQ(reg.claim(wrong, kT0 + 61s).error().message(), kUnknown);
}

// A refused claim says why: the form, a code never issued or expired, or one claimed
// already, here or by another tablet (when both claims named their tablet).
TEST(PracticeRegistry, ARefusalNamesItsReason) {
  const std::string a(32, 'a'), b(32, 'b');
  practiceRegistry reg;
  reg.source = scripted({111111, 222222, 333333});
  ASSERT_EQ(reg.issue("Maria", "Rossi", kT0).value_or(""), "111111");
  ASSERT_EQ(reg.issue("Ugo", "Neri", kT0).value_or(""), "222222");
  ASSERT_TRUE(reg.claim("111111", kT0, a));
  ASSERT_TRUE(reg.claim("222222", kT0));
  struct Case {
    std::string code, device;
    std::chrono::seconds at;
    std::string_view message;
  } cases[] = {
      {"11111", a, 1s, kMalformed},
      {"1111111", a, 1s, kMalformed},
      {"11111a", "", 1s, kMalformed},
      {"999999", a, 1s, kUnknown},
      {"111111", a, 2s, kClaimedHere},
      {"111111", b, 3s, kClaimedElsewhere},
      {"111111", "", 4s, kClaimed},
      {"222222", a, 5s, kClaimed},  // the first claim named no tablet
      {"111111", b, 900s, kUnknown},  // past the code's lifetime it is forgotten
  };
  for (const auto& c : cases) {
    auto e = reg.claim(c.code, kT0 + c.at, c.device);
    ASSERT_FALSE(e) << c.code << " " << c.device;
    EXPECT_EQ(e.error().message(), c.message) << c.code << " " << c.device << " " << c.at.count();
  }
  // A code drawn again after its claim is a new code: claimed once more, then remembered.
  practiceRegistry again;
  again.source = scripted({444444, 444444});
  ASSERT_TRUE(again.issue("A", "B", kT0));
  ASSERT_TRUE(again.claim("444444", kT0, a));
  ASSERT_TRUE(again.issue("C", "D", kT0 + 1s));
  auto second = again.claim("444444", kT0 + 2s, b);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Name, "C");
  EXPECT_EQ(again.claim("444444", kT0 + 3s, a).error().message(), kClaimedElsewhere);
}

// The remembered claims are bounded: past the bound the oldest is forgotten (its second
// claim is answered as unknown), never the pending codes.
TEST(PracticeRegistry, RememberedClaimsAreBounded) {
  practiceRegistry reg;
  std::vector<std::uint32_t> numbers;
  for (std::uint32_t n = 0; n <= kRememberedClaims; ++n) numbers.push_back(100000 + n);
  reg.source = scripted(numbers);
  // One issue and one claim a few seconds apart keep the attempts within the limit.
  for (std::size_t n = 0; n <= kRememberedClaims; ++n) {
    SysTime at = kT0 + std::chrono::seconds(3 * n);
    auto code = reg.issue("A", "B", at);
    ASSERT_TRUE(code) << n;
    ASSERT_TRUE(reg.claim(*code, at, std::string(32, 'c'))) << n;
  }
  SysTime end = kT0 + std::chrono::seconds(3 * (kRememberedClaims + 1));
  EXPECT_EQ(reg.claim("100000", end).error().message(), kUnknown);
  EXPECT_EQ(reg.claim("100001", end + 3s).error().message(), kClaimed);
}

// ---- Through the listeners -------------------------------------------------------------

class PracticeAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    served = std::make_unique<test::ServedApp>();
    served->app().clock.use(&clock);
  }
  App& app() { return served->app(); }
  std::string admin() { return app().store.adminKey(); }
  std::string capture() { return app().store.captureKey(); }

  test::CurlReply call(const std::string& method, const std::string& path, const std::string& key,
                       const std::string& body = "", const std::string& type = "application/json") {
    std::vector<std::string> args = {"-X", method};
    if (!key.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + key});
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: " + type, "--data-binary", body});
    return curl(served->desktopURL() + path, args);
  }
  // The same request to the loopback listener's handler, without a socket.
  test::Reply direct(const std::string& method, const std::string& path, const std::string& key,
                     const std::string& body = "", const std::string& type = "application/json") {
    test::Call c(method, path);
    c.bearer(key);
    if (!body.empty()) {
      c.header("Content-Type", type);
      c.body = body;
    }
    return test::desktop(app().api, c);
  }

  ManualClock clock{kT0};
  std::unique_ptr<test::ServedApp> served;
};

TEST_F(PracticeAPI, Routes) {
  app().codes.source = scripted({31337, 5, 42});
  const std::string names = R"({"name":"  Maria   Grazia ","surname":"De Luca"})";
  struct Case {
    const char* name;
    std::string method, path, key, body, type;
    int status;
    std::string reply;
  } cases[] = {
      // The claim: method, key, then body.
      {"claim read", "GET", "/api/lan/claim", "", "", "", 405, errorBody("Metodo non consentito")},
      {"claim without a key", "POST", "/api/lan/claim", "", R"({"code":"031337"})", "application/json", 401,
       errorBody("Dispositivo non abbinato")},
      {"claim with the administrator key", "POST", "/api/lan/claim", admin(), R"({"code":"031337"})",
       "application/json", 403, errorBody("Associazione riservata ai tablet")},
      {"claim as text", "POST", "/api/lan/claim", capture(), R"({"code":"031337"})", "text/plain", 400,
       errorBody("Codice non valido")},
      {"claim of nothing", "POST", "/api/lan/claim", capture(), "null", "application/json", 400,
       errorBody("Codice non valido")},
      // The PC routes: key and place, then method.
      {"issue without a key", "GET", "/api/lan/practice", "", "", "", 401, errorBody("Dispositivo non abbinato")},
      {"issue with the capture key", "POST", "/api/lan/practice", capture(), names, "application/json", 401,
       errorBody("Dispositivo non abbinato")},
      {"issue read", "GET", "/api/lan/practice", admin(), "", "", 405, errorBody("Metodo non consentito")},
      {"issue as text", "POST", "/api/lan/practice", admin(), names, "text/plain", 400,
       errorBody("Dati non validi")},
      {"issue without a name", "POST", "/api/lan/practice", admin(), R"({"name":" ","surname":"Rossi"})",
       "application/json", 400, errorBody("Nome e cognome obbligatori")},
      {"issue with a bad surname", "POST", "/api/lan/practice", admin(), R"({"name":"Maria","surname":"R<ssi"})",
       "application/json", 400, errorBody("Nome o cognome non valido")},
      {"status before", "GET", "/api/lan/status", admin(), "", "", 200,
       "{\"pending\":0,\"scope\":\"postazione locale\",\"tablets\":0}\n"},
      {"issue", "POST", "/api/lan/practice", admin(), names, "application/json", 201,
       "{\"code\":\"031337\",\"expires_in\":900}\n"},
      {"issue another", "POST", "/api/lan/practice", admin(), R"({"name":"Ugo","surname":"Neri"})",
       "application/json", 201, "{\"code\":\"000005\",\"expires_in\":900}\n"},
      {"status after", "GET", "/api/lan/status", admin(), "", "", 200,
       "{\"pending\":2,\"scope\":\"postazione locale\",\"tablets\":0}\n"},
      {"status written to", "POST", "/api/lan/status", admin(), "{}", "application/json", 405,
       errorBody("Metodo non consentito")},
      {"claim without zeros", "POST", "/api/lan/claim", capture(), R"({"code":"5"})", "application/json", 400,
       errorBody(kMalformed)},
      {"claim of a number", "POST", "/api/lan/claim", capture(), R"({"code":31337})", "application/json", 400,
       errorBody(kMalformed)},
      {"claim of a code never issued", "POST", "/api/lan/claim", capture(), R"({"code":"999999"})",
       "application/json", 400, errorBody(kUnknown)},
      {"issue a third", "POST", "/api/lan/practice", admin(), R"({"name":"Ugo","surname":"Neri"})",
       "application/json", 201, "{\"code\":\"000042\",\"expires_in\":900}\n"},
      {"claim naming the tablet", "POST", "/api/lan/claim", capture(),
       R"({"code":"000042","device":"0123456789abcdef0123456789abcdef"})", "application/json", 200,
       "{\"name\":\"Ugo\",\"surname\":\"Neri\",\"expires\":\"2027-01-15T09:15:00+01:00\"}\n"},
      {"claim again from the same tablet", "POST", "/api/lan/claim", capture(),
       R"({"code":"000042","device":"0123456789abcdef0123456789abcdef"})", "application/json", 400,
       errorBody(kClaimedHere)},
      {"claim again from another tablet", "POST", "/api/lan/claim", capture(),
       R"({"code":"000042","device":"fedcba9876543210fedcba9876543210"})", "application/json", 400,
       errorBody(kClaimedElsewhere)},
      {"claim again naming no valid tablet", "POST", "/api/lan/claim", capture(),
       R"({"code":"000042","device":"FEDCBA9876543210FEDCBA9876543210"})", "application/json", 400,
       errorBody(kClaimed)},
      {"claim", "POST", "/api/lan/claim", capture(), R"({"code":"031337"})", "application/json", 200,
       "{\"name\":\"Maria Grazia\",\"surname\":\"De Luca\",\"expires\":\"2027-01-15T09:15:00+01:00\"}\n"},
      {"claim again", "POST", "/api/lan/claim", capture(), R"({"code":"031337"})", "application/json", 400,
       errorBody(kClaimed)},
      {"diagnostics written to", "DELETE", "/api/lan/diagnostics", admin(), "", "", 405,
       errorBody("Metodo non consentito")},
      {"diagnostics without a key", "GET", "/api/lan/diagnostics", "", "", "", 401,
       errorBody("Dispositivo non abbinato")},
  };
  for (const auto& c : cases) {
    auto r = direct(c.method, c.path, c.key, c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }

  // Online tablets count in the status; offline ones do not.
  ASSERT_TRUE(app().office.beat(clock.now() - 91s, {std::string(32, 'a'), "web", "1", {}, 0}));
  ASSERT_TRUE(app().office.beat(clock.now() - 90s, {std::string(32, 'b'), "web", "1", {}, 0}));
  auto st = direct("GET", "/api/lan/status", admin());
  EXPECT_EQ(st.body, "{\"pending\":1,\"scope\":\"postazione locale\",\"tablets\":1}\n");

  {
    ArchiveStore::Transaction held(app().store);
    held.setRecovery(true);
  }
  auto d = direct("GET", "/api/lan/diagnostics", admin());
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, "{\"archive_recovery_required\":true,\"connected\":true,\"folder\":\"" +
                        (served->dir() / "documenti").string() + "\",\"version\":\"0.9.13\",\"writer\":\"local\"}\n");
}

TEST_F(PracticeAPI, FullRegistryAndUpdateInstallation) {
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(app().codes.issue("A", "B", clock.now()));
  auto full = call("POST", "/api/lan/practice", admin(), R"({"name":"Ugo","surname":"Neri"})");
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.body, errorBody("Troppe pratiche in attesa"));

  clock.advance(900s);
  std::unique_lock update(app().workMu);
  for (const char* path : {"/api/lan/practice", "/api/lan/claim"}) {
    auto r = call("POST", path, std::string(path) == "/api/lan/claim" ? capture() : admin(),
                  R"({"name":"Ugo","surname":"Neri","code":"000000"})");
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(r.body, errorBody("Aggiornamento in corso: conserva la pratica e riprova")) << path;
  }
  // The status still answers.
  auto st = call("GET", "/api/lan/status", admin());
  EXPECT_EQ(st.body, "{\"pending\":0,\"scope\":\"postazione locale\",\"tablets\":0}\n");
  update.unlock();
  auto issued = call("POST", "/api/lan/practice", admin(), R"({"name":"Ugo","surname":"Neri"})");
  EXPECT_EQ(issued.status, 201);
}

// A tablet on one TLS connection kept open: requests go one after the other.
class TabletConnection {
 public:
  struct Reply {
    int status = 0;  // 0 when the exchange failed
    std::string body;
  };

  TabletConnection(int port, const std::filesystem::path& ca, std::string key)
      : ctx_(boost::asio::ssl::context::tls_client), port_(port), key_(std::move(key)) {
    ctx_.load_verify_file(ca.string());
    connect();
  }

  Reply claim(std::string_view code) {
    namespace http = boost::beast::http;
    if (!stream_) connect();
    http::request<http::string_body> req{http::verb::post, "/api/lan/claim", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    req.set(http::field::authorization, "Bearer " + key_);
    req.set(http::field::content_type, "application/json");
    req.body() = "{\"code\":\"" + std::string(code) + "\"}";
    req.prepare_payload();
    boost::system::error_code ec;
    http::write(*stream_, req, ec);
    if (ec) return {};
    http::response<http::string_body> res;
    http::read(*stream_, buffer_, res, ec);
    if (ec) return {};
    // The server ends a connection after a number of requests; a browser then opens a
    // new one, and so does this tablet.
    if (!res.keep_alive()) stream_.reset();
    return {static_cast<int>(res.result_int()), res.body()};
  }

 private:
  void connect() {
    stream_.emplace(ioc_, ctx_);
    buffer_.clear();
    stream_->set_verify_mode(boost::asio::ssl::verify_peer);
    stream_->lowest_layer().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
    stream_->handshake(boost::asio::ssl::stream_base::client);
  }

  boost::asio::io_context ioc_;
  boost::asio::ssl::context ctx_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream_;
  boost::beast::flat_buffer buffer_;
  int port_;
  std::string key_;
};

TEST_F(PracticeAPI, TwoTabletsClaimOneCodeAtOnce) {
  TabletConnection a(served->tabletPort(), served->cert().cert, capture());
  TabletConnection b(served->tabletPort(), served->cert().cert, capture());
  for (int round = 0; round < 20; ++round) {
    auto code = app().codes.issue("Maria", "Rossi " + std::to_string(round), clock.now());
    ASSERT_TRUE(code);
    std::barrier start(2);
    TabletConnection::Reply ra, rb;
    std::thread ta([&] {
      start.arrive_and_wait();
      ra = a.claim(*code);
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      rb = b.claim(*code);
    });
    ta.join();
    tb.join();
    ASSERT_TRUE((ra.status == 200) != (rb.status == 200)) << round << ": " << ra.status << " " << rb.status;
    const auto& won = ra.status == 200 ? ra : rb;
    const auto& lost = ra.status == 200 ? rb : ra;
    EXPECT_NE(won.body.find("\"surname\":\"Rossi " + std::to_string(round) + "\""), std::string::npos) << won.body;
    EXPECT_EQ(lost.status, 400);
    EXPECT_EQ(lost.body, errorBody(kClaimed));
    // Two attempts a round: a minute later the limit is clear again.
    clock.advance(60s);
  }
}

// A tablet tries codes as fast as it can while the clock moves over five minutes. It is
// given one code; ten other codes are pending where a brute force from 000000 would reach
// them only past the limit.
TEST_F(PracticeAPI, GuessingIsLimitedOverTime) {
  std::vector<std::uint32_t> numbers = {777777};
  for (std::uint32_t n = 200; n < 210; ++n) numbers.push_back(n);
  app().codes.source = scripted(numbers);
  ASSERT_EQ(app().codes.issue("Dato", "Al Tablet", clock.now()).value_or(""), "777777");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(app().codes.issue("Segreto", "Altrui", clock.now()));

  struct Try {
    SysTime before, after;
    int status;
    std::string body;
  };
  std::vector<Try> tries;
  std::atomic<int> made{0};
  std::atomic<bool> done{false};
  TabletConnection tablet(served->tabletPort(), served->cert().cert, capture());

  std::thread guesser([&] {
    int next = 0;  // the next code of the brute force
    bool givenTried = false;
    for (int i = 0; i < 200'000 && !done.load(); ++i) {
      char code[16];
      std::snprintf(code, sizeof code, "%06d", next);
      std::string c = givenTried ? code : "777777";
      Try t;
      t.before = clock.now();
      auto r = tablet.claim(c);
      t.after = clock.now();
      t.status = r.status;
      t.body = r.body;
      if (r.status == 0) break;
      // A refusal for the limit is tried again; any verdict moves on.
      if (r.body != errorBody(kTooMany)) {
        if (givenTried) ++next;
        givenTried = true;
      }
      tries.push_back(std::move(t));
      made.fetch_add(1);
    }
  });
  // The clock moves one second at a time, after at least three tries in that second.
  auto giveUp = std::chrono::steady_clock::now() + 120s;
  bool ranOut = false;
  for (int step = 0; step < 300 && !ranOut; ++step) {
    int seen = made.load();
    while (made.load() < seen + 3) {
      if (std::chrono::steady_clock::now() > giveUp) {
        ranOut = true;
        break;
      }
      std::this_thread::sleep_for(100us);
    }
    clock.advance(1s);
  }
  done.store(true);
  guesser.join();
  ASSERT_FALSE(ranOut) << "the guessing client stalled after " << made.load() << " tries";

  std::vector<const Try*> admitted;
  int refused = 0, given = 0;
  for (const auto& t : tries) {
    ASSERT_NE(t.status, 0);
    EXPECT_EQ(t.body.find("Segreto"), std::string::npos) << t.body;
    if (t.body == errorBody(kTooMany)) {
      EXPECT_EQ(t.status, 400);
      ++refused;
      continue;
    }
    admitted.push_back(&t);
    if (t.status == 200) {
      ++given;
      EXPECT_TRUE(t.body.starts_with("{\"name\":\"Dato\",\"surname\":\"Al Tablet\",")) << t.body;
    } else {
      EXPECT_EQ(t.body, errorBody(kUnknown));
    }
  }
  EXPECT_EQ(given, 1);
  EXPECT_GT(refused, 0);
  // Any 25 admitted tries in a row span at least 60 seconds of the clock. Each try took
  // effect somewhere between the clock readings around it, so this holds exactly.
  for (size_t i = 0; i + 24 < admitted.size(); ++i) {
    EXPECT_GE(admitted[i + 24]->after - admitted[i]->before, 60s) << i;
  }
  // The limit lets tries through again minute after minute (five minutes: at least 4 × 24).
  EXPECT_GE(admitted.size(), 96u);
  EXPECT_LE(admitted.size(), 24u * 6);
  // The codes the tablet was not given are all still pending.
  EXPECT_EQ(app().codes.count(clock.now()), 10u);
}

}  // namespace
}  // namespace ov

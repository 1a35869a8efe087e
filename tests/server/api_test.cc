/*
 * Tests how the server decides who may call which API route: reading the Authorization header, the
 * key's role, the Origin header, the route table, the update lock and the limits on request
 * bodies. One fixture keeps a served program that is reached over real connections, the other a
 * local one whose handlers are called directly, and each is built once for its whole suite. The
 * remaining tests need neither and call the server functions alone, or start a small server of
 * their own. Many tests walk a table of cases and print the case's name or path on failure, so a
 * new rule is usually one more row.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/app.h"
#include "server/api.h"
#include "server/auth.h"
#include "server/front.h"
#include "server/routes.h"
#include "tests/support/route_call.h"
#include "tests/support/server_harness.h"

namespace ov {
namespace {

using test::curl;

// Fixture for tests that need real connections. The program is built before the suite's first test
// and shared by the rest, so whatever a test changes or locks in it stays that way for the next
// one unless the test undoes it.
class Api : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { served = new test::ServedApp(); }
  static void TearDownTestSuite() {
    delete served;
    // Cleared after the delete so that the static pointer does not dangle once the suite is over.
    served = nullptr;
  }
  static test::ServedApp* served;
  // Read from the store at call time rather than kept in a constant, because the keys belong to
  // the program instance and exist only once the suite's set-up has run.
  static std::string admin() { return served->app().store.adminKey(); }
  static std::string capture() { return served->app().store.captureKey(); }
};
// The static member needs this one definition outside the class. It stays null until the suite's
// set-up, so the key helpers must not be used in a static initialiser.
test::ServedApp* Api::served = nullptr;

// The API's decisions, called without a socket.
class ApiDirect : public ::testing::Test {
 protected:
  // Same lifetime as in the other fixture: one instance for the suite, so the direct tests share
  // one store and one pair of keys.
  static void SetUpTestSuite() { local = new test::LocalApp(); }
  static void TearDownTestSuite() {
    delete local;
    local = nullptr;
  }
  static test::LocalApp* local;
  static server::Handlers& api() { return local->api(); }
  static std::string admin() { return local->app().store.adminKey(); }
  static std::string capture() { return local->app().store.captureKey(); }
};
test::LocalApp* ApiDirect::local = nullptr;

// Sends one header per case to the session route through the desktop side. The near misses rely on
// a key of 43 characters: substr(0, 42) drops the last one, and index 42 is that last one. The
// replacement is 'B' when the original is 'A' and 'A' otherwise, so the altered key differs from
// the real one whatever its value.
TEST_F(ApiDirect, KeysAndRoles) {
  struct Case {
    const char* name;
    std::string auth;  // the Authorization header; "-" for none
    int status;
    std::string role;
  } cases[] = {
      {"no header", "-", 401, ""},
      {"empty", "", 401, ""},
      {"Bearer with nothing after it", "Bearer ", 401, ""},
      {"Bearer and a space", "Bearer  ", 401, ""},
      {"bearer administrator key", "Bearer " + admin(), 200, "admin"},
      {"bare administrator key", admin(), 200, "admin"},
      {"bearer capture key", "Bearer " + capture(), 200, "capture"},
      {"bare capture key", capture(), 200, "capture"},
      {"lower-case bearer", "bearer " + capture(), 401, ""},
      {"one character off", "Bearer " + capture().substr(0, 42) + (capture()[42] == 'A' ? "B" : "A"), 401, ""},
      {"first character off", "Bearer " + std::string(capture()[0] == 'A' ? "B" : "A") + capture().substr(1), 401,
       ""},
      {"shorter key", "Bearer " + capture().substr(0, 42), 401, ""},
      {"longer key", "Bearer " + capture() + "A", 401, ""},
  };
  for (const auto& c : cases) {
    test::Call call("GET", "/api/session");
    // The "-" case leaves the header out, while the "empty" case passes an empty value; both must
    // end in the same refusal.
    if (c.auth != "-") call.header("Authorization", c.auth);
    auto r = test::desktop(api(), call);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 200) {
      // The comparison covers the whole body, so the order of the fields and the final newline are
      // part of what is fixed here.
      EXPECT_EQ(r.body, "{\"ok\":true,\"role\":\"" + c.role + "\"}\n") << c.name;
    } else {
      // One text for a missing, malformed and wrong key alike: the reply does not tell the caller
      // which of them it was.
      EXPECT_EQ(r.body, "{\"error\":\"Dispositivo non abbinato\"}\n") << c.name;
    }
  }
}

// The one reading of the Authorization header: "Bearer " exactly, or the whole value.
TEST(PresentedKey, HeaderForms) {
  // Pure parsing, with no key to compare against. Only the seven characters "Bearer " are removed,
  // and once: "Bearer  k3y" leaves " k3y" and "Bearer Bearer k3y" leaves "Bearer k3y". Anything
  // else comes back unchanged with bearer false, so spaces are never trimmed on either side.
  struct Case {
    const char* name;
    std::string header;
    std::string key;
    bool bearer;
  } cases[] = {
      {"empty", "", "", false},
      {"Bearer and a key", "Bearer k3y", "k3y", true},
      {"Bearer with nothing after it", "Bearer ", "", true},
      {"Bearer without its space", "Bearer", "Bearer", false},
      {"Bearer joined to the key", "Bearerk3y", "Bearerk3y", false},
      {"two spaces: the second is the key's", "Bearer  k3y", " k3y", true},
      {"a space before Bearer", " Bearer k3y", " Bearer k3y", false},
      {"a tab instead of the space", "Bearer\tk3y", "Bearer\tk3y", false},
      {"trailing space kept", "Bearer k3y ", "k3y ", true},
      {"lower case", "bearer k3y", "bearer k3y", false},
      {"upper case", "BEARER k3y", "BEARER k3y", false},
      {"another scheme", "Basic dXNlcjpwYXNz", "Basic dXNlcjpwYXNz", false},
      {"a token scheme", "Token k3y", "Token k3y", false},
      {"a bare key", "k3y", "k3y", false},
      {"Bearer twice", "Bearer Bearer k3y", "Bearer k3y", true},
  };
  for (const auto& c : cases) {
    auto k = server::presentedKey(c.header);
    EXPECT_EQ(k.key, c.key) << c.name;
    EXPECT_EQ(k.bearer, c.bearer) << c.name;
  }
}

// The same forms with the real keys on both listeners: the loopback listener takes a bare key
// as well, the tablet gate only the capture key after "Bearer ".
TEST_F(ApiDirect, HeaderFormsOnBothListeners) {
  // Two rows show the difference between the listeners: the bare capture key gives 200 on the
  // desktop and 401 on the tablet, and so does the administrator key even after "Bearer ".
  struct Case {
    const char* name;
    std::string header;  // "-" for none
    int desktop, tablet;
  } cases[] = {
      {"none", "-", 401, 401},
      {"empty", "", 401, 401},
      {"Bearer with nothing after it", "Bearer ", 401, 401},
      {"Bearer capture key", "Bearer " + capture(), 200, 200},
      {"bare capture key", capture(), 200, 401},
      {"Bearer administrator key", "Bearer " + admin(), 200, 401},
      {"bare administrator key", admin(), 200, 401},
      {"two spaces", "Bearer  " + capture(), 401, 401},
      {"trailing space", "Bearer " + capture() + " ", 401, 401},
      {"lower-case bearer", "bearer " + capture(), 401, 401},
      {"upper-case bearer", "BEARER " + capture(), 401, 401},
      {"Bearer without its space", "Bearer" + capture(), 401, 401},
      {"another scheme", "Basic " + capture(), 401, 401},
  };
  for (const auto& c : cases) {
    test::Call call("GET", "/api/session");
    if (c.header != "-") call.header("Authorization", c.header);
    EXPECT_EQ(test::desktop(api(), call).status, c.desktop) << c.name;
    // The same call object goes to both sides, so a difference in status can come only from the
    // listener.
    auto t = test::tablet(api(), call);
    EXPECT_EQ(t.status, c.tablet) << c.name;
    if (c.tablet == 401) {
      // The tablet gate refuses with its own text, unlike the desktop's "Dispositivo non
      // abbinato", which shows that the refusal came from the gate.
      EXPECT_EQ(t.error(), "Tablet non associato") << c.name;
    }
  }
}

// Route handlers called alone, as the dispatcher calls them once a row's checks have passed.
TEST_F(ApiDirect, RouteHandlersCalledAlone) {
  // The first three handlers are given an empty key and still answer 405 or 404, not 401: checking
  // the key is the dispatcher's task, done before a handler runs.
  struct Case {
    const char* name;
    server::RouteHandler handler;
    std::string key;
    int status;
    std::string body;
  } cases[] = {
      {"method not allowed", server::methodNotAllowed, "", 405, "{\"error\":\"Metodo non consentito\"}\n"},
      {"operation unavailable", server::operationUnavailable, "", 405,
       "{\"error\":\"Operazione non disponibile\"}\n"},
      {"no endpoint", server::noEndpoint, "", 404, "{\"error\":\"Endpoint non disponibile\"}\n"},
      {"session as the PC", server::sessionRoute, admin(), 200, "{\"ok\":true,\"role\":\"admin\"}\n"},
      {"session as a tablet", server::sessionRoute, capture(), 200, "{\"ok\":true,\"role\":\"capture\"}\n"},
  };
  for (const auto& c : cases) {
    // The path is a dummy. The handler is passed in directly, so no row is looked up and the path
    // has no part in the result.
    auto r = test::route(c.handler, api(), test::Call("GET", "/api/x").bearer(c.key));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8") << c.name;
    // Alone, a handler adds none of the application handler's security headers.
    EXPECT_EQ(r.header("X-Frame-Options"), "") << c.name;
  }
}

// The differences sit at the first and at the last of 43 characters, so a comparison that skipped
// either end would fail here. The other cases cover a key that is only a prefix of the other, and
// empty values.
TEST(SubtleEqual, ComparesWholeKeys) {
  std::string k(43, 'k');
  std::string firstOff = k, lastOff = k;
  firstOff[0] = 'x';
  lastOff[42] = 'x';
  EXPECT_TRUE(server::subtleEqual(k, k));
  EXPECT_FALSE(server::subtleEqual(k, firstOff));
  EXPECT_FALSE(server::subtleEqual(k, lastOff));
  EXPECT_FALSE(server::subtleEqual(k, k + "k"));
  EXPECT_FALSE(server::subtleEqual("", "a"));
  EXPECT_TRUE(server::subtleEqual("", ""));
  // The explicit length 3 keeps the zero byte inside the string. A comparison that stopped at that
  // byte would see "a" on both sides and call them equal.
  EXPECT_FALSE(server::subtleEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST_F(ApiDirect, OriginTest) {
  test::Call probe("GET", "/");
  // The accepted origin contains the port the call claims to have arrived on, so it is taken from
  // a sample call instead of being written as a number.
  std::string port = std::to_string(probe.localPort);
  struct Case {
    const char* method;
    std::string origin;
    int status;
  } cases[] = {
      {"POST", "http://127.0.0.1:" + port, 404},
      {"POST", "https://127.0.0.1:" + port, 404},
      {"POST", "http://localhost:" + port, 403},
      {"POST", "http://127.0.0.1", 403},
      {"POST", "http://127.0.0.1:" + port + "/", 403},
      {"DELETE", "http://evil.example", 403},
      {"POST", "", 404},
      {"GET", "http://evil.example", 200},
  };
  for (const auto& c : cases) {
    // The GET goes to a real route to show a 200. The other methods go to a path without a route,
    // so that passing the Origin check changes nothing in the store.
    test::Call call(c.method, std::string(c.method) == "GET" ? "/api/session" : "/api/nothing");
    call.bearer(admin());
    if (!c.origin.empty()) call.header("Origin", c.origin);
    auto r = test::desktop(api(), call);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.origin;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "{\"error\":\"Origine non autorizzata\"}\n");
    }
  }
}

// Holds the work mutex the way an update would and checks which requests are turned away with 409
// meanwhile. Reads go on being answered, and a request without a key is left to its route.
TEST_F(Api, WorkRoutesAreRefusedDuringAnUpdateBeforeTheirBody) {
  // Taken exclusively and held by this thread through all the cases. If an assertion ends the test
  // early, the destructor releases it, so later tests of the suite are not left locked out.
  std::unique_lock update(served->app().workMu);
  // Headers only, announcing a large body that never comes: the reply must not wait for it.
  std::string reply = test::rawExchange(served->desktopPort(),
                                        "POST /api/jobs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(served->desktopPort()) +
                                            "\r\nAuthorization: Bearer " +
                                            capture() + "\r\nContent-Type: application/json\r\n"
                                                        "Content-Length: 13000000\r\n\r\n",
                                        std::chrono::seconds(5));
  // If the server waited for the 13,000,000 announced bytes, no 409 could arrive within the five
  // seconds and the reply would lack this prefix.
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 409")) << reply;
  EXPECT_NE(reply.find("{\"error\":\"Aggiornamento in corso: conserva la pratica e riprova\"}"), std::string::npos);
  struct Case {
    const char* method;
    const char* path;
    std::string auth;
    bool refused;
  } cases[] = {
      {"DELETE", "/api/jobs/0123456789abcdef", admin(), true},
      {"DELETE", "/api/jobs/anything", admin(), true},
      {"POST", "/api/config", admin(), true},
      {"POST", "/api/lan/heartbeat", capture(), true},
      {"GET", "/api/jobs", admin(), false},
      {"GET", "/api/session", capture(), false},
      {"POST", "/api/jobs", "", false},  // no key: not admitted here, refused by its route
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-X", c.method};
    if (!c.auth.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + c.auth});
    auto r = curl(served->desktopURL() + c.path, args);
    // Compares two booleans: where no refusal is expected, any status other than 409 is accepted,
    // since these rows do not care how the route itself answers.
    EXPECT_EQ(r.status == 409, c.refused) << c.method << " " << c.path << " " << r.status;
  }
  // Must come before the next request, which is the same kind of POST that was refused above and
  // would get 409 again.
  update.unlock();
  auto after = curl(served->desktopURL() + "/api/config", {"-X", "POST", "-H", "Authorization: Bearer " + admin()});
  EXPECT_NE(after.status, 409);
}

// A practice id is recognised only in its lower-case hexadecimal form at full length: upper case
// or "123" gives "Endpoint non disponibile" even with a valid key. A well-formed path without a
// key stops at 401, before anything is said about the practice.
TEST_F(ApiDirect, PracticeItemPaths) {
  struct Case {
    const char* method;
    const char* path;
    bool key;
    int status;
    const char* error;
  } cases[] = {
      {"GET", "/api/jobs/0123456789ABCDEF/zip", true, 404, "Endpoint non disponibile"},
      {"GET", "/api/jobs/123/zip", true, 404, "Endpoint non disponibile"},
      {"GET", "/api/jobs/0123456789abcdef/zip", false, 401, "Dispositivo non abbinato"},
      {"DELETE", "/api/jobs/0123456789abcdef/", true, 404, "Pratica non trovata"},
      {"POST", "/api/jobs/0123456789abcdef", true, 404, "Pratica non trovata"},
  };
  for (const auto& c : cases) {
    auto r = test::desktop(api(), test::Call(c.method, c.path).bearer(c.key ? admin() : ""));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, std::string("{\"error\":\"") + c.error + "\"}\n") << c.method << " " << c.path;
  }
}

// Every row has its handler and the tablet gate admits exactly the both-listeners rows, each
// by its exact method and path.
TEST(RouteTable, EveryRowHasAHandlerAndTheGateAdmitsTheBothListenerRows) {
  // Holds the method and path pairs met so far. emplace reports false for a pair already present,
  // so a duplicate row, which could hide the other one, fails the test.
  std::set<std::pair<std::string, std::string>> seen;
  std::set<std::pair<std::string, std::string>> both;
  for (const auto& r : server::apiRoutes()) {
    EXPECT_NE(r.handler, nullptr) << r.method << " " << r.path;
    EXPECT_TRUE(seen.emplace(std::string(r.method), std::string(r.path)).second) << r.method << " " << r.path;
    if (r.place == server::Place::bothListeners) {
      both.emplace(std::string(r.method), std::string(r.path));
      // Compares addresses, not contents: the gate must return this very row of the table, so the
      // table has to hand out the same stored rows at each call.
      EXPECT_EQ(server::tabletRoute(r.method, r.path), &r) << r.method << " " << r.path;
    } else {
      EXPECT_EQ(server::tabletRoute(r.method, r.path), nullptr) << r.method << " " << r.path;
    }
    // A 403 of its own wherever a place or a capture-only role refuses.
    bool refuses = r.place == server::Place::pc || r.place == server::Place::pcExact ||
                   r.role == server::Role::captureOnly;
    // Checked in both directions: a row that can refuse by place or role needs a text, and a row
    // that cannot must not carry one. The next check ties the busy text to the rows that handle
    // their own work in the same way.
    EXPECT_EQ(!r.refusal.empty(), refuses) << r.method << " " << r.path;
    EXPECT_EQ(!r.busy.empty(), r.work == server::Work::ownWork) << r.method << " " << r.path;
  }
  // The full list of what a tablet may reach. Opening another route to both listeners fails here
  // until it is added by hand, which makes that a deliberate step.
  EXPECT_EQ(both, (std::set<std::pair<std::string, std::string>>{{"GET", "/api/health"},
                                                                  {"GET", "/api/session"},
                                                                  {"POST", "/api/jobs"},
                                                                  {"POST", "/api/analyze"},
                                                                  {"POST", "/api/lan/heartbeat"},
                                                                  {"POST", "/api/lan/claim"}}));
  // A practice's files stay off the tablet side, and the next line shows that the "*" row of a
  // path does not let other methods through the gate.
  EXPECT_EQ(server::tabletRoute("GET", "/api/jobs/0123456789abcdef/zip"), nullptr);
  EXPECT_EQ(server::tabletRoute("GET", "/api/lan/claim"), nullptr);
}

// Which row answers a request: the exact paths first, a "*" row for the other methods of
// its path, then the practice item patterns and the removals that name no practice.
TEST(RouteTable, Matching) {
  struct Case {
    const char* method;
    const char* path;
    const char* rowMethod;  // nullptr: no row
    const char* rowPath;
    // Checked as well because a fallback row must carry the right class: the removals that match
    // only a wildcard still count as work, while the "*" rows that just refuse a method do not.
    server::Work work;
  } cases[] = {
      {"GET", "/api/config", "GET", "/api/config", server::Work::none},
      {"POST", "/api/config", "POST", "/api/config", server::Work::work},
      {"PUT", "/api/config", nullptr, nullptr, server::Work::none},
      {"GET", "/api/config/", nullptr, nullptr, server::Work::none},
      {"GET", "/api/lan/heartbeat", nullptr, nullptr, server::Work::none},
      {"GET", "/api/lan/claim", "*", "/api/lan/claim", server::Work::none},
      {"POST", "/api/lan/claim", "POST", "/api/lan/claim", server::Work::ownWork},
      {"GET", "/api/shared/enable", "*", "/api/shared/enable", server::Work::none},
      {"POST", "/api/backup/restore-local", "POST", "/api/backup/restore-local", server::Work::ownWork},
      {"DELETE", "/api/jobs/0123456789abcdef", "DELETE", "/api/jobs/{id}", server::Work::work},
      {"DELETE", "/api/jobs/0123456789abcdef/", "DELETE", "/api/jobs/{id}", server::Work::work},
      {"DELETE", "/api/jobs/0123456789abcdef/zip", "DELETE", "/api/jobs/{id}/*", server::Work::work},
      {"DELETE", "/api/jobs/x", "DELETE", "/api/jobs/*", server::Work::work},
      {"DELETE", "/api/jobs", nullptr, nullptr, server::Work::none},
      {"GET", "/api/jobs/0123456789abcdef/photo", "GET", "/api/jobs/{id}/photo", server::Work::none},
      {"GET", "/api/jobs/0123456789abcdef/zip/", "GET", "/api/jobs/{id}/zip", server::Work::none},
      {"GET", "/api/jobs/0123456789abcdef/zip/x", "*", "/api/jobs/{id}/*", server::Work::none},
      {"POST", "/api/jobs/0123456789abcdef", "*", "/api/jobs/{id}/*", server::Work::none},
      {"GET", "/api/jobs/0123456789ABCDEF/zip", nullptr, nullptr, server::Work::none},
      {"GET", "/api/jobs/123/zip", nullptr, nullptr, server::Work::none},
  };
  for (const auto& c : cases) {
    const server::Route* r = server::matchRoute(c.method, c.path);
    if (c.rowMethod == nullptr) {
      EXPECT_EQ(r, nullptr) << c.method << " " << c.path;
      continue;
    }
    // Fatal, unlike the checks after it, because they dereference the row.
    ASSERT_NE(r, nullptr) << c.method << " " << c.path;
    EXPECT_EQ(r->method, c.rowMethod) << c.method << " " << c.path;
    EXPECT_EQ(r->path, c.rowPath) << c.method << " " << c.path;
    EXPECT_EQ(r->work, c.work) << c.method << " " << c.path;
  }
}

// readJSON on a server of its own, with the limit the query gives.
TEST(ReadJSON, ContentTypeByteLimitAndObjectShape) {
  server::ServerOptions o;
  o.handler = [](server::Request& r, server::Response& w) {
    // The limit travels in the query, so one server serves all the cases: "/x?4096" gives 4096,
    // and "/x?-1" gives the negative limit.
    auto body = server::readJSON(r, std::stoll(r.rawQuery));
    if (!body) return server::jsonError(w, 400, body.error().message());
    JsonWriter j;
    // The key count shows that the whole object was parsed, and the name shows what textField
    // returns, which is an empty string when the value is a number.
    j.beginObject().key("keys").number(static_cast<std::int64_t>(body->size()));
    j.field("name", server::textField(*body, "name")).endObject();
    server::jsonOut(w, 200, j);
  };
  server::HttpServer srv(std::move(o));
  // Port 0 lets the system pick a free port, and the real one is read back for the URL. The socket
  // is already listening before the thread starts, so an early connection waits in the queue
  // instead of being refused.
  auto l = server::Listener::listen("127.0.0.1:0");
  std::string url = "http://127.0.0.1:" + std::to_string((*l)->port()) + "/x?";
  std::thread t([&] { (void)srv.serve(**l); });

  // Builds a valid object of exactly the given size. The opening text is 23 bytes and the closing
  // quote and brace are 2, so 4096 takes 4071 'x' characters. The total must be at least 25, or
  // the unsigned subtraction would wrap.
  auto padded = [](size_t total) {
    std::string s = R"({"name":"Rossi","pad":")";
    s += std::string(total - s.size() - 2, 'x');
    return s + "\"}";
  };
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    int limit;
    int status;
    std::string reply;  // exact body, or a prefix of the error when it ends with "*"
  } cases[] = {
      {"exactly the limit", "application/json", padded(4096), 4096, 200, "{\"keys\":2,\"name\":\"Rossi\"}\n"},
      {"one byte over", "application/json", padded(4097), 4096, 400,
       "{\"error\":\"Dati oltre il limite consentito per questa richiesta\"}\n"},
      {"text/plain", "text/plain", R"({"name":"x"})", 4096, 400, "{\"error\":\"Formato richiesta non valido\"}\n"},
      {"upper-case type", "Application/JSON", R"({"name":"x"})", 4096, 400,
       "{\"error\":\"Formato richiesta non valido\"}\n"},
      {"charset parameter", "application/json; charset=utf-8", R"({"name":"x"})", 4096, 200,
       "{\"keys\":1,\"name\":\"x\"}\n"},
      {"null", "application/json", "null", 4096, 400, "{\"error\":\"Dati mancanti\"}\n"},
      {"array", "application/json", "[1]", 4096, 400, "*"},
      {"malformed", "application/json", "{\"name\":", 4096, 400, "*"},
      {"trailing data ignored", "application/json", R"({"name":"a"} trailing {)", 4096, 200,
       "{\"keys\":1,\"name\":\"a\"}\n"},
      {"wrong type reads empty", "application/json", R"({"name":5})", 4096, 200, "{\"keys\":1,\"name\":\"\"}\n"},
      {"negative limit", "application/json", "{}", -1, 400, "*"},
  };
  for (const auto& c : cases) {
    test::TempDir d;
    test::writeFile(d / "b", c.body);
    // The body is sent from a file with --data-binary so that its bytes arrive unchanged; the
    // cases at 4096 and 4097 bytes depend on the exact count.
    auto r = curl(url + std::to_string(c.limit),
                  {"-X", "POST", "-H", "Content-Type: " + c.type, "--data-binary", "@" + (d / "b").string()});
    EXPECT_EQ(r.status, c.status) << c.name;
    // Only a reply of exactly "*" is treated specially: then it is enough that the body begins as
    // an error object, without fixing the parser's wording.
    if (c.reply == "*") {
      EXPECT_TRUE(r.body.starts_with("{\"error\":\"")) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply) << c.name;
    }
  }
  // Closing makes serve return, and only then can join finish. The checks in the loop are
  // non-fatal so that this point is reached: leaving the test with the thread still joinable would
  // end the whole test program.
  srv.close();
  t.join();
}

TEST(PlaceTests, LoopbackForms) {
  struct Case {
    const char* remote;
    bool loopback, exact;
  } cases[] = {{"127.0.0.1", true, true}, {"127.3.4.5", true, false}, {"::1", true, true},
               {"::ffff:127.0.0.1", true, false}, {"192.168.1.5", false, false}, {"", false, false},
               {"localhost", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(server::isLoopback(c.remote), c.loopback) << c.remote;
    EXPECT_EQ(server::isExactLoopback(c.remote), c.exact) << c.remote;
  }
}

}  // namespace
}  // namespace ov

namespace ov {
namespace {

// The server reads a body before its handler runs, within the limit of the route's row in
// routeBodyLimit: a POST route missing from it would have every body refused unread. Every
// POST row has a limit, but the few that take no body.
TEST(RouteBodyLimits, EveryPostRouteThatTakesABodyHasALimit) {
  // The POST rows whose limit must be zero. A new POST route has to get a limit in routeBodyLimit
  // or be listed here, otherwise the loop below fails.
  const std::set<std::string_view> bodiless = {"/api/open-folder", "/api/backup/restore-local", "/api/diagnostics",
                                               "/api/update/install"};
  for (const server::Route& row : server::apiRoutes()) {
    // Rows with an id pattern or a wildcard are skipped because their path is not a literal one
    // that a request would carry.
    if (row.method != "POST" || row.path.find('{') != std::string_view::npos || row.path.ends_with("*")) continue;
    std::uint64_t limit = server::routeBodyLimit(row.method, row.path);
    if (bodiless.contains(row.path)) {
      EXPECT_EQ(limit, 0u) << row.path;
    } else {
      EXPECT_GT(limit, 0u) << row.path << ": no body limit, every body would be refused";
    }
  }
}

}  // namespace
}  // namespace ov

/*
 * Checks the HTTP front of the app: static pages, byte ranges, refusals, the tablet key gate,
 * accepted host names, TLS suites and malformed requests. FrontDirect tests pass a request
 * straight to the handler in process, while Front tests go through the running desktop and tablet
 * listeners with curl, openssl or raw bytes. Each fixture builds one app for its whole suite, so
 * tests in a suite share its state and must leave it as they found it. The table tests use
 * non-fatal expectations tagged with the case, so one failing row is named and the remaining rows
 * still run.
 */
#include <gtest/gtest.h>

#include "app/app.h"
#include "tests/support/route_call.h"
#include "tests/support/server_harness.h"

namespace ov {
namespace {

using test::curl;
using test::headerValue;
using test::readFile;

// Name and value pairs compared as exact strings, so a change in the spacing or order of a policy
// fails the tests. The adjacent literals of the last row join into one policy value, which is why
// the pieces end in a space or break between sources.
const char* kSecurityHeaders[][2] = {
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"X-Frame-Options", "DENY"},
    {"Permissions-Policy", "geolocation=(), microphone=()"},
    {"Content-Security-Policy",
     "default-src 'self'; img-src 'self' blob: data:; media-src 'self' blob:; connect-src 'self'; script-src 'self' "
     "'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; object-src 'none'; base-uri 'none'; frame-ancestors "
     "'none'; form-action 'self'"},
};

class Front : public ::testing::Test {
 protected:
  // Started once for the suite, not per test: the listeners, ports, certificate and keys stay the
  // same from one test to the next.
  static void SetUpTestSuite() { served = new test::ServedApp(); }
  static void TearDownTestSuite() {
    delete served;
    // Cleared after the delete so that no dangling pointer outlives the suite.
    served = nullptr;
  }
  static test::ServedApp* served;
  // Adds the scheme to a key and gives a complete header line, ready to follow curl's -H.
  std::string bearer(const std::string& key) { return "Authorization: Bearer " + key; }
};
test::ServedApp* Front::served = nullptr;

// The application handler called without a socket.
class FrontDirect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { local = new test::LocalApp(); }
  static void TearDownTestSuite() {
    delete local;
    local = nullptr;
  }
  // Builds a GET, adds the given headers in order and returns the handler's reply. With no headers
  // given, the request carries only what test::Call sets itself.
  static test::Reply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    test::Call c("GET", target);
    for (auto& [k, v] : headers) c.header(k, v);
    return test::desktop(local->api(), c);
  }
  static test::LocalApp* local;
};
test::LocalApp* FrontDirect::local = nullptr;

TEST_F(FrontDirect, HealthReplyExact) {
  auto r = get("/api/health");
  EXPECT_EQ(r.status, 200);
  // The whole body is compared, so key order, the absence of spaces and the final newline are part
  // of the contract. The version is in the text too and has to be changed here when the app's
  // changes.
  EXPECT_EQ(r.body,
            "{\"app_id\":\"orvanta-original-lan-v080\",\"collaudo\":false,\"desktop_window_ready\":false,\"ok\":true,"
            "\"service\":\"Orvanta\",\"version\":\"0.9.13\"}\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  for (auto& h : kSecurityHeaders) EXPECT_EQ(r.header(h[0]), h[1]) << h[0];
  // The flag is a global read when the request is answered, so the same app reports the new value
  // on the next call.
  desktopWindowReady = true;
  EXPECT_NE(get("/api/health").body.find("\"desktop_window_ready\":true"), std::string::npos);
  // Put back to false because the exact comparison above expects it, and tests may be repeated or
  // shuffled in one process. EXPECT_NE does not return on failure, so this line is reached either
  // way.
  desktopWindowReady = false;
}

TEST_F(FrontDirect, StaticFilesAndTheirTypes) {
  struct Case {
    const char* path;
    const char* file;
    const char* type;
  } cases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/index.html", "index.html", "text/html; charset=utf-8"},
      {"/sw.js", "sw.js", "text/javascript; charset=utf-8"},
      {"/styles.css", "styles.css", "text/css; charset=utf-8"},
      {"/manifest.webmanifest", "manifest.webmanifest", "application/manifest+json"},
      {"/icons/icon-192.png", "icons/icon-192.png", "image/png"},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    // The expected bytes are read from the source tree, so editing a page needs no change here,
    // but a server that altered the file on its way out would fail.
    EXPECT_EQ(r.body, readFile(std::string(ORVANTA_SOURCE_DIR) + "/web/" + c.file)) << c.path;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.path;
    EXPECT_EQ(r.header("Cache-Control"), "no-cache") << c.path;
    EXPECT_EQ(r.header("Last-Modified"), "") << c.path;
    for (auto& h : kSecurityHeaders) EXPECT_EQ(r.header(h[0]), h[1]) << c.path << " " << h[0];
  }
}

// Paths are matched literally: dot segments, doubled slashes, encoded backslashes, directories and
// a trailing slash give 404 instead of being normalised to an existing file. Below /api/ the 404
// is JSON, while /api without the slash gets the plain text one.
TEST_F(Front, RefusedPaths) {
  struct Case {
    const char* path;
    const char* method;
    int status;
    const char* body;
  } cases[] = {
      {"/icons", "GET", 404, "404 page not found\n"},
      {"/icons/", "GET", 404, "404 page not found\n"},
      {"/a/../index.html", "GET", 404, "404 page not found\n"},
      {"/%5Cindex.html", "GET", 404, "404 page not found\n"},
      {"/icons/%5C..%5Cindex.html", "GET", 404, "404 page not found\n"},
      {"//index.html", "GET", 404, "404 page not found\n"},
      {"/./index.html", "GET", 404, "404 page not found\n"},
      {"/index.html/", "GET", 404, "404 page not found\n"},
      {"/nope.js", "GET", 404, "404 page not found\n"},
      {"/index.html", "HEAD", 405, ""},
      {"/index.html", "POST", 405, "{\"error\":\"Metodo non consentito\"}\n"},
      {"/", "DELETE", 405, "{\"error\":\"Metodo non consentito\"}\n"},
      {"/api/nothing", "GET", 404, "{\"error\":\"Endpoint non disponibile\"}\n"},
      {"/api/", "GET", 404, "{\"error\":\"Endpoint non disponibile\"}\n"},
      {"/api", "GET", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    // Without --path-as-is curl would collapse /a/../index.html to /index.html before sending, and
    // the server would never see the odd path.
    std::vector<std::string> args = {"--path-as-is", "-X", c.method};
    // With -X HEAD curl would still wait for the body announced by the headers; -I makes it stop
    // after them.
    if (std::string(c.method) == "HEAD") args = {"--path-as-is", "-I"};
    auto r = curl(served->desktopURL() + c.path, args);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (std::string(c.method) != "HEAD") {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    }
    EXPECT_EQ(headerValue(r.headers, "X-Frame-Options"), "DENY") << c.path;
    // The first character tells the two kinds of 404 apart: '4' opens the plain text page, '{'
    // opens a JSON error.
    if (c.status == 404 && c.body[0] == '4') {
      EXPECT_EQ(headerValue(r.headers, "Content-Type"), "text/plain; charset=utf-8") << c.path;
    }
  }
  // HEAD gets the JSON error's headers without a body.
  auto head = curl(served->desktopURL() + "/index.html", {"-I"});
  EXPECT_EQ(headerValue(head.headers, "Content-Type"), "application/json; charset=utf-8");
}

TEST_F(FrontDirect, ByteRanges) {
  const std::string index = readFile(std::string(ORVANTA_SOURCE_DIR) + "/web/index.html");
  const std::string size = std::to_string(index.size());
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"bytes=0-3", 206, index.substr(0, 4), "bytes 0-3/" + size},
      {"bytes=5-", 206, index.substr(5), "bytes 5-" + std::to_string(index.size() - 1) + "/" + size},
      {"bytes=-6", 206, index.substr(index.size() - 6), "bytes " + std::to_string(index.size() - 6) + "-" +
                                                             std::to_string(index.size() - 1) + "/" + size},
      {"bytes=0-99999", 206, index, "bytes 0-" + std::to_string(index.size() - 1) + "/" + size},
      {"bytes=99999-", 416, "", "bytes */" + size},
      {"lines=1-2", 416, "", "bytes */" + size},
  };
  for (const auto& c : cases) {
    auto r = get("/index.html", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    // Only partial replies have their body compared; for 416 the status and Content-Range are what
    // is fixed.
    if (c.status == 206) {
      EXPECT_EQ(r.body, c.body) << c.range;
    }
    EXPECT_EQ(r.header("Content-Range"), c.contentRange) << c.range;
  }
}

// The route is judged before the key: a health request with a query gets 403 even without a key,
// and a valid key does not open a PC route or a wrong method. Only then does a missing or wrong
// key give 401. The gate's own refusals lack the security headers, which appear once a request
// gets through to the app.
TEST_F(Front, TabletGate) {
  const std::string capture = served->app().store.captureKey();
  const std::string admin = served->app().store.adminKey();
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string auth;  // full Authorization header value, or empty
    int status;
    std::string body;
    bool securityHeaders;
  } cases[] = {
      {"health without key", "GET", "/api/health", "", 200, "", true},
      {"health with a query", "GET", "/api/health?x=1", "", 403,
       "{\"error\":\"Operazione non consentita sulla porta tablet\"}\n", false},
      {"bare question mark is no query", "GET", "/api/health?", "", 200, "", true},
      {"PC route with the key", "POST", "/api/office/heartbeat", "Bearer " + capture, 403,
       "{\"error\":\"Operazione non consentita sulla porta tablet\"}\n", false},
      {"wrong method", "POST", "/api/session", "Bearer " + capture, 403,
       "{\"error\":\"Operazione non consentita sulla porta tablet\"}\n", false},
      {"no key", "GET", "/api/session", "", 401, "{\"error\":\"Tablet non associato\"}\n", false},
      {"bare capture key", "GET", "/api/session", capture, 401, "{\"error\":\"Tablet non associato\"}\n", false},
      {"administrator key", "GET", "/api/session", "Bearer " + admin, 401, "{\"error\":\"Tablet non associato\"}\n",
       false},
      {"key one character off", "POST", "/api/jobs", "Bearer " + capture.substr(0, 42) + "x", 401,
       "{\"error\":\"Tablet non associato\"}\n", false},
      {"capture key admitted", "GET", "/api/session", "Bearer " + capture, 200,
       "{\"ok\":true,\"role\":\"capture\"}\n", true},
      {"page without key", "GET", "/", "", 200, "", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--cacert", served->cert().cert.string(), "-X", c.method};
    if (!c.auth.empty()) {
      args.push_back("-H");
      args.push_back("Authorization: " + c.auth);
    }
    auto r = curl(served->tabletURL() + c.path, args);
    EXPECT_EQ(r.status, c.status) << c.name;
    // An empty body in the table means it is not compared, as for the page and the health reply.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
    // Checks both directions: the header must be there when the row says true and must not be DENY
    // when it says false.
    EXPECT_EQ(headerValue(r.headers, "X-Frame-Options") == "DENY", c.securityHeaders) << c.name;
  }
  // The loopback listener has no gate: the bare key is accepted there.
  auto r = curl(served->desktopURL() + "/api/session", {"-H", "Authorization: " + capture});
  EXPECT_EQ(r.status, 200);
}

// A page of another site whose name is made to resolve to 127.0.0.1 sends its own name as
// Host, and would pass the origin test; only this PC's loopback names are served.
TEST_F(Front, LoopbackListenerServesOnlyItsOwnHostNames) {
  // The port belongs to the accepted name, so it is taken from the running listener. The value
  // must match as a whole: a bare host, another port, or a valid host and port followed by more
  // text gets 421.
  std::string port = std::to_string(served->desktopPort());
  struct Case {
    std::string host;  // "" sends no Host header at all
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"[::1]:" + port, 200},
      {"127.0.0.1", 421},
      {"localhost", 421},
      {"attacker.example:" + port, 421},
      {"127.0.0.1:" + port + ".attacker.example", 421},
      {"localhost:1", 421},
      {"", 421},
  };
  for (const auto& c : cases) {
    // A public API route, a static page and a route that needs a key, to show that the host test
    // covers them alike.
    for (std::string path : {"/api/health", "/", "/api/session"}) {
      // curl drops its own Host header when given "Host:" with nothing after it, which makes the
      // empty row. The administrator key is sent each time so that /api/session can answer 200 on
      // good hosts, and so that 421 is seen to win over a valid key.
      auto r = curl(served->desktopURL() + path,
                    {"-H", "Host:" + (c.host.empty() ? "" : " " + c.host), "-H", bearer(served->app().store.adminKey())});
      EXPECT_EQ(r.status, c.status) << c.host << " " << path;
      if (c.status == 421) {
        EXPECT_EQ(r.body, "{\"error\":\"Indirizzo della richiesta non valido per questo PC\"}\n") << c.host;
        EXPECT_EQ(headerValue(r.headers, "X-Frame-Options"), "DENY");
      }
    }
  }
  // The tablet listener is reached by the PC's LAN address, whatever it is: no such test.
  auto tablet = curl(served->tabletURL() + "/api/health", {"-k", "-H", "Host: 192.168.1.20:18886"});
  EXPECT_EQ(tablet.status, 200);
}

// TLS 1.2 on the tablet listener: ECDHE with AEAD suites only; TLS 1.3 as it comes.
TEST_F(Front, TabletListenerOffersOnlyForwardSecretAEADSuites) {
  if (!test::haveCommand("openssl")) GTEST_SKIP() << "openssl non disponibile";
  struct Case {
    std::vector<std::string> flags;
    bool ok;
  } cases[] = {
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, true},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}, true},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, true},
      {{"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, false},        // RSA key exchange
      {{"-tls1_2", "-cipher", "AES256-SHA256"}, false},            // RSA key exchange, CBC
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, false},     // CBC
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA384"}, false},  // CBC
      {{"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256"}, false},
      {{"-tls1_3"}, true},
  };
  for (const auto& c : cases) {
    // Each run offers a single TLS 1.2 suite, so the handshake succeeds only if the server accepts
    // that very one. The ECDHE-RSA rows also need the served certificate to have an RSA key.
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(served->tabletPort())};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    // The "Q" line makes s_client close after a completed handshake and exit with 0; a failed
    // handshake gives a nonzero code.
    auto r = test::runProcess(argv, {}, std::chrono::seconds(20), "Q\n");
    std::string flags;
    for (const auto& f : c.flags) flags += f + " ";
    EXPECT_EQ(r.exitCode == 0, c.ok) << flags << "\n" << r.out << r.err;
  }
}

TEST_F(Front, OversizedHeadersAreRefusedAndOthersServed) {
  // A single header of 102400 bytes goes over the limit. Host is x, which the loopback listener
  // would answer with 421, so 431 shows that size is checked first.
  std::string big = "GET /index.html HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n";
  std::string reply = test::rawExchange(served->desktopPort(), big, std::chrono::seconds(5));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 431")) << reply.substr(0, 80);
  // One refused request must not stop the listener from serving the next.
  EXPECT_EQ(curl(served->desktopURL() + "/api/health").status, 200);
}

TEST_F(Front, MalformedRequestsGet400) {
  // A broken percent escape and a request line without an HTTP version, sent raw so the bytes
  // arrive exactly as written. The first has a foreign Host, yet 400 comes before the host test's
  // 421.
  for (std::string req : {std::string("GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"), std::string("NOT HTTP\r\n\r\n")}) {
    std::string reply = test::rawExchange(served->desktopPort(), req, std::chrono::seconds(5));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply.substr(0, 80);
  }
}

}  // namespace
}  // namespace ov

// POST /api/analyze and POST /api/editor/save through real sockets: reply shapes, keys and
// places, every refusal, lone documents with and without receipts, both documents as a
// practice, and large uploads while other requests are served.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app.h"
#include "archive/shared_archive.h"
#include "capture/image_checks.h"
#include "practice/jpeg.h"
#include "practice/naming.h"
#include "server/auth.h"
#include "tests/capture/jpeg_support.h"
#include "tests/capture/practice_support.h"
#include "tests/support/server_harness.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

using test::curl;
using test::CurlReply;
using test::jpegDataURL;
using test::readFile;
using test::TempDir;
using test::writeFile;

// The message goes in unescaped, so this fits messages without quotes, backslashes or control
// characters. The newline at the end is part of the reply body.
std::string errorBody(std::string_view message) { return cat("{\"error\":\"", message, "\"}\n"); }

// ImageMagick's JPEG of the portrait fixture at an exact size.
std::string portraitAt(int w, int h, int quality = 90) {
  TempDir dir;
  auto out = dir / "p.jpg";
  // The "!" makes ImageMagick ignore the aspect ratio; without it the result could miss the
  // requested size by some pixels. The "jpg:" prefix fixes the output format.
  auto r = test::runProcess({"/usr/bin/convert", std::string(ORVANTA_FIXTURES) + "/astronaut.png", "-resize",
                             cat(w, "x", h, "!"), "-quality", std::to_string(quality), "jpg:" + out.string()});
  if (r.exitCode != 0) throw std::runtime_error("convert failed: " + r.err);
  return readFile(out);
}

// A photo on a light, even background with a darker oval: no preflight warning.
Image calmPhoto() {
  Image img = Image::rgb(kPhotoWidth, kPhotoHeight);
  for (int y = 0; y < kPhotoHeight; ++y)
    for (int x = 0; x < kPhotoWidth; ++x) {
      // The oval is centred on (130, 170) with half-axes of 80 and 110. Inside it the grey runs
      // from 90 to 129: at the centre (130 + 170) % 40 is 20, which gives 110. The point (210,
      // 170) lies exactly on the edge and already belongs to the background.
      double dx = (x - 130) / 80.0, dy = (y - 170) / 110.0;
      std::uint8_t v = dx * dx + dy * dy < 1 ? static_cast<std::uint8_t>(90 + (x + y) % 40) : 225;
      std::uint8_t* p = img.at(x, y);
      p[0] = v;
      p[1] = v;
      // Blue is ten lower for a slightly warm tone; the smallest value is 90, so the subtraction
      // cannot wrap.
      p[2] = static_cast<std::uint8_t>(v - 10);
    }
  return img;
}

// Throws when the encoder fails, so a test stops there instead of uploading an empty picture.
std::string encoded(const Image& img) {
  auto j = encodeJPEGQuality(img, 92);
  if (!j) throw std::runtime_error(j.error().message());
  return *j;
}

// The body of a save, by default a valid name with the ICAO confirmation given and no document. A
// missing document is written as null and an empty one as "", two forms the route has to treat
// alike. An unset requestID is still sent, as an empty string.
struct EditorBody {
  std::string name = "Mario";
  std::string surname = "Rossi";
  std::optional<std::string> photo;      // nullopt: null
  std::optional<std::string> signature;  // nullopt: null
  std::string requestID;
  bool icao = true;

  std::string json() const {
    JsonWriter w;
    w.beginObject().field("name", name).field("surname", surname);
    w.key("photo");
    photo ? w.string(*photo) : w.null();
    w.key("signature");
    signature ? w.string(*signature) : w.null();
    w.field("client_request_id", requestID).key("icao_confirmed").boolean(icao).endObject();
    return w.take();
  }
};

// The peak resident size of this process (kB), after a reset of the peak where the
// system allows it.
bool resetPeakMemory() {
  std::ofstream f("/proc/self/clear_refs");
  // On Linux, writing 5 to clear_refs sets the peak resident size (VmHWM) back to the current one.
  // The flush comes before the check because a refused write shows up only once the buffer reaches
  // the kernel.
  f << "5";
  f.flush();
  return f.good();
}
// Reads one number from lines such as "VmRSS:    1234 kB": atol skips the blanks after the colon
// and stops before the unit. Returns -1 when the key is not there, which callers must tell apart
// from a size.
long statusKB(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// A running app with its documents folder, keys and request helpers. The order of the members
// matters: USERPROFILE is set before the app is built, `app` refers into `served`, and `docs` and
// the keys are read from the app's store. The constructor body runs after all of them, so `docs`
// is known when the folder is created.
struct Served {
  Served() { fs::create_directories(docs); }
  test::ScopedEnv home{"USERPROFILE", "/nonexistent-home"};
  test::ServedApp served;
  App& app = served.app();
  fs::path docs = pathFrom(app.store.settings().ExportDir);
  TempDir tmp;
  std::string admin = app.store.adminKey();
  std::string capture = app.store.captureKey();

  // POSTs a JSON body; `key` empty sends no key. Extra curl arguments go before the URL.
  CurlReply post(const std::string& path, const std::string& json, const std::string& key, bool tablet = false,
                 std::vector<std::string> extra = {}, const std::string& type = "application/json") {
    // The counter gives each request its own body file. It is atomic because a test may post from
    // a second thread while the first one goes on.
    static std::atomic<int> counter{0};
    fs::path file = tmp / cat("body-", counter++, ".json");
    writeFile(file, json);
    // The body goes through a file since uploads of several megabytes do not fit on a command
    // line, and --data-binary sends it unchanged, newlines included.
    std::vector<std::string> args = {"-X", "POST", "-H", "Content-Type: " + type, "--data-binary", "@" + file.string()};
    if (!key.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + key});
    if (tablet) args.insert(args.end(), {"--cacert", served.cert().cert.string()});
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = curl((tablet ? served.tabletURL() : served.desktopURL()) + path, args);
    fs::remove(file);
    return r;
  }
  // Wraps the JPEG bytes in the smallest body the route accepts: a single photo field holding a
  // data URL.
  CurlReply analyze(const std::string& jpeg, const std::string& key, bool tablet = false) {
    JsonWriter w;
    w.beginObject().field("photo", jpegDataURL(jpeg)).endObject();
    return post("/api/analyze", w.text(), key, tablet);
  }
  // Saves the way the editor does: on the desktop listener with the administrator key. Tests of
  // other keys or listeners call post directly.
  CurlReply save(const EditorBody& b, std::vector<std::string> extra = {}) {
    return post("/api/editor/save", b.json(), admin, false, std::move(extra));
  }
  // Lists the folder without the archive's lock file, sorted because directory order is
  // unspecified. The order is by bytes, and a space sorts before a dot, so "FOTO MARIO ROSSI
  // (2).jpg" comes before "FOTO MARIO ROSSI.jpg" in the expected lists.
  std::vector<std::string> documents() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(docs)) {
      std::string n = e.path().filename().string();
      if (n != kArchiveLockName) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// GoogleTest builds a new fixture for each test, so each one starts its own server and does not
// see requests made by another.
class AnalyzeRoute : public ::testing::Test, public Served {};
class EditorSave : public ::testing::Test, public Served {};

// On a reply that is no object this records a failure and returns an empty object; a later at() on
// it then throws, which ends the test.
boost::json::object parsedObject(const CurlReply& r) {
  auto v = parseJSON(r.body);
  EXPECT_TRUE(v && v->is_object()) << r.body;
  return v && v->is_object() ? v->get_object() : boost::json::object{};
}

// ---- POST /api/analyze ------------------------------------------------------------------

TEST_F(AnalyzeRoute, MeasuresAndTheFinalSizeOnlyForTheDocumentSize) {
  struct Case {
    const char* what;
    std::string jpeg;
    bool exportSize;
  };
  // One pixel more in either direction is enough to lose the final size. The grey picture shows
  // that the size in pixels decides, not the number of colour channels.
  const Case cases[] = {
      {"260 x 315", portraitAt(260, 315), true},
      {"261 x 315", portraitAt(261, 315), false},
      {"260 x 316", portraitAt(260, 316), false},
      {"a grey 260 x 315", test::convertToJPEG(tmp, test::smoothImage(260, 315), {"-colorspace", "Gray"}), true},
  };
  for (const Case& c : cases) {
    auto r = analyze(c.jpeg, admin);
    ASSERT_EQ(r.status, 200) << c.what << " " << r.body;
    EXPECT_EQ(test::headerValue(r.headers, "Content-Type"), "application/json; charset=utf-8");
    auto o = parsedObject(r);
    // Boost.JSON keeps members in the order they were parsed, so this checks the order of the keys
    // in the reply text as well as their names.
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"brightness", "contrast", "exportBytes", "face", "faceCount", "jpeg",
                                              "maxBytes", "originalHeight", "originalWidth", "sharpness", "warnings"}))
        << c.what;
    auto img = decodeJPEGBytes(c.jpeg);
    ASSERT_TRUE(img);
    // The expected numbers come from measuring the same decoded pixels in the test, so the route
    // may neither alter the picture before measuring nor round the values when writing them.
    ImageMeasures m = measureImage(*img);
    EXPECT_DOUBLE_EQ(o.at("brightness").to_number<double>(), m.brightness) << c.what;
    EXPECT_DOUBLE_EQ(o.at("contrast").to_number<double>(), m.contrast) << c.what;
    EXPECT_DOUBLE_EQ(o.at("sharpness").to_number<double>(), m.sharpness) << c.what;
    EXPECT_TRUE(o.at("face").is_null());
    EXPECT_TRUE(o.at("faceCount").is_null());
    EXPECT_EQ(o.at("jpeg"), true);
    EXPECT_EQ(o.at("maxBytes").to_number<int>(), 35000);
    EXPECT_EQ(o.at("originalWidth").to_number<int>(), img->width);
    EXPECT_EQ(o.at("originalHeight").to_number<int>(), img->height);
    if (c.exportSize) {
      // Encoding again here must give the same size as in the route, which holds as long as both
      // use the same limits and the encoder is deterministic.
      auto enc = encodeJPEG(*img, kPhotoWidth, kPhotoHeight, kPhotoMaxBytes);
      ASSERT_TRUE(enc);
      EXPECT_EQ(o.at("exportBytes").to_number<std::uint64_t>(), enc->size()) << c.what;
      EXPECT_LE(o.at("exportBytes").to_number<std::uint64_t>(), 35000u) << c.what;
    } else {
      EXPECT_TRUE(o.at("exportBytes").is_null()) << c.what;
    }
    Warnings expected = preflight(*img);
    // No warnings are sent as null, not as an empty array, so the two cases need separate checks.
    if (expected.empty()) {
      EXPECT_TRUE(o.at("warnings").is_null()) << c.what;
    } else {
      ASSERT_TRUE(o.at("warnings").is_array()) << c.what;
      std::vector<std::string> got;
      for (const auto& w : o.at("warnings").as_array()) got.emplace_back(w.as_string());
      EXPECT_EQ(got, expected) << c.what;
    }
  }
}

TEST_F(AnalyzeRoute, APhotoThatCannotFitItsLimitIsRefused) {
  // Pixel noise of the document size does not fit 35,000 bytes at any quality.
  std::string noise = test::convertToJPEG(tmp, test::noiseImage(260, 315), {"-quality", "95"});
  auto img = decodeJPEGBytes(noise);
  ASSERT_TRUE(img);
  // The encoder is first shown to fail on this picture. Its error also supplies the exact text
  // expected from the route.
  auto enc = encodeJPEG(*img, kPhotoWidth, kPhotoHeight, kPhotoMaxBytes);
  ASSERT_FALSE(enc);
  auto r = analyze(noise, admin);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorBody(enc.error().message()));
  // One pixel wider, nothing is encoded and the analysis answers.
  auto wider = analyze(test::convertToJPEG(tmp, test::noiseImage(261, 315), {"-quality", "95"}), admin);
  EXPECT_EQ(wider.status, 200) << wider.body;
}

TEST_F(AnalyzeRoute, WarningsAreNullWhenThereAreNone) {
  std::string calm = encoded(calmPhoto());
  auto img = decodeJPEGBytes(calm);
  ASSERT_TRUE(img);
  // Checked on the decoded JPEG rather than the drawn picture, since compression changes the
  // pixels; a warning here would make the expected null wrong.
  ASSERT_TRUE(preflight(*img).empty());
  auto r = analyze(calm, capture);
  ASSERT_EQ(r.status, 200) << r.body;
  // "warnings" is the last key of the answer, so the closing brace can be part of the searched
  // text.
  EXPECT_NE(r.body.find("\"warnings\":null}"), std::string::npos) << r.body;

  std::string dark = encoded(test::uniformImage(kPhotoWidth, kPhotoHeight, 40));
  auto d = analyze(dark, capture);
  ASSERT_EQ(d.status, 200) << d.body;
  // The comma after the message shows that the lighting warning comes first and that at least one
  // more follows it.
  EXPECT_NE(d.body.find("\"warnings\":[\"Illuminazione insufficiente: aumentare la luce\","), std::string::npos)
      << d.body;
}

TEST_F(AnalyzeRoute, TheClientsFaceCountBecomesAWarningOfTheAnswer) {
  // The photo as JSON text, with the "faces" field written verbatim after it (none when empty).
  auto body = [](const std::string& jpeg, const std::string& faces) {
    JsonWriter w;
    w.beginObject().field("photo", jpegDataURL(jpeg)).field("detect_face", "yes").endObject();
    std::string text = w.take();
    // The text ends with the object's closing brace, so inserting one character before the end
    // adds a last member: {...,"detect_face":"yes"} becomes {...,"detect_face":"yes","faces":0}.
    // Writing it verbatim allows forms such as 0.0 or a quoted "0".
    if (!faces.empty()) text.insert(text.size() - 1, ",\"faces\":" + faces);
    return text;
  };
  const std::string calm = encoded(calmPhoto());
  const std::string dark = encoded(test::uniformImage(kPhotoWidth, kPhotoHeight, 40));
  const std::string large = portraitAt(900, 1100);
  auto darkImage = decodeJPEGBytes(dark);
  ASSERT_TRUE(darkImage);
  // The warnings the dark photo earns by itself. They must not be empty, or the cases below could
  // not show that the face warning is added after them.
  const Warnings darkWarnings = preflight(*darkImage);
  ASSERT_FALSE(darkWarnings.empty());
  // The two escapes are the UTF-8 bytes of an accented u. The space after them ends the
  // hexadecimal escape; a hex digit in that place would be read as part of it.
  const std::string none = "Nessun volto rilevato", many = "Pi\xC3\xB9 volti nella foto";
  auto plus = [](Warnings w, const std::string& more) {
    w.push_back(more);
    return w;
  };
  struct Case {
    const char* what;
    const std::string* jpeg;
    std::string faces;  // the field's JSON text; empty: no field
    Warnings expected;
  };
  // Zero asks for one warning, two or more for another, and one for none. Anything that is not a
  // whole, non-negative number counts as not sent. The longest value is 2^64 - 1: wrapped into a
  // signed integer it would become -1 and lose its warning.
  const Case cases[] = {
      {"no count", &calm, "", {}},
      {"null", &calm, "null", {}},
      {"one face", &calm, "1", {}},
      {"no face", &calm, "0", {none}},
      {"no face, written 0.0", &calm, "0.0", {none}},
      {"two faces", &calm, "2", {many}},
      {"seven faces", &calm, "7", {many}},
      {"a count beyond any integer", &calm, "18446744073709551615", {many}},
      {"a count as text is no count", &calm, "\"0\"", {}},
      {"a negative count is no count", &calm, "-1", {}},
      {"a fractional count is no count", &calm, "0.5", {}},
      {"a boolean is no count", &calm, "false", {}},
      {"no face on a dark photo: after the light warnings", &dark, "0", plus(darkWarnings, none)},
      {"two faces on a dark photo", &dark, "2", plus(darkWarnings, many)},
      {"one face on a dark photo", &dark, "1", darkWarnings},
      {"no face on a large photo (the reduced decode)", &large, "0", {none}},
  };
  for (const Case& c : cases) {
    // These go through the tablet listener with the capture key, the way a paired tablet sends
    // them.
    auto r = post("/api/analyze", body(*c.jpeg, c.faces), capture, true);
    ASSERT_EQ(r.status, 200) << c.what << " " << r.body;
    auto o = parsedObject(r);
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"brightness", "contrast", "exportBytes", "face", "faceCount", "jpeg",
                                              "maxBytes", "originalHeight", "originalWidth", "sharpness", "warnings"}))
        << c.what;
    EXPECT_TRUE(o.at("face").is_null()) << c.what;
    // The client's count changes the warnings but is not echoed: faceCount stays null even when a
    // number was sent.
    EXPECT_TRUE(o.at("faceCount").is_null()) << c.what;
    if (c.expected.empty()) {
      EXPECT_TRUE(o.at("warnings").is_null()) << c.what << " " << r.body;
      // Null is the full answer here; the array check below would fail on it.
      continue;
    }
    ASSERT_TRUE(o.at("warnings").is_array()) << c.what << " " << r.body;
    std::vector<std::string> got;
    for (const auto& w : o.at("warnings").as_array()) got.emplace_back(w.as_string());
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST_F(AnalyzeRoute, KeysListenersAndRefusals) {
  std::string photo = portraitAt(260, 315);
  JsonWriter good;
  good.beginObject().field("photo", jpegDataURL(photo)).endObject();
  struct Case {
    const char* what;
    CurlReply reply;
    int status;
    std::string body;  // empty: only the status is checked
  };
  // The requests run while this table is being built, so all replies exist before the first check.
  // The tablet listener turns down the administrator key with its own message, while the desktop
  // listener takes both keys. A body of null is valid JSON but carries no data, which is a
  // different refusal from an object without a photo.
  const Case cases[] = {
      {"administrator key", post("/api/analyze", good.text(), admin), 200, ""},
      {"capture key", post("/api/analyze", good.text(), capture), 200, ""},
      {"tablet listener", post("/api/analyze", good.text(), capture, true), 200, ""},
      {"tablet listener, administrator key", post("/api/analyze", good.text(), admin, true), 401,
       errorBody("Tablet non associato")},
      {"no key", post("/api/analyze", good.text(), ""), 401, errorBody("Dispositivo non abbinato")},
      {"wrong key", post("/api/analyze", good.text(), "abc"), 401, errorBody("Dispositivo non abbinato")},
      {"not JSON", post("/api/analyze", good.text(), admin, false, {}, "text/plain"), 400,
       errorBody("Formato richiesta non valido")},
      {"null", post("/api/analyze", "null", admin), 400, errorBody("Dati mancanti")},
      {"no photo", post("/api/analyze", "{}", admin), 400, ""},
      {"not a data URL", post("/api/analyze", R"({"photo":"hello"})", admin), 400, ""},
      {"a truncated JPEG", analyze(readFile(std::string(ORVANTA_FIXTURES) + "/truncated.jpg"), admin), 400, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.what << " " << c.reply.body;
    if (!c.body.empty()) {
      EXPECT_EQ(c.reply.body, c.body) << c.what;
    }
    // Where the table gives no text, the reply must at least be an object whose sole member is
    // "error".
    if (c.status == 400 && c.body.empty()) {
      // The decoder's own message.
      auto o = parsedObject(c.reply);
      EXPECT_EQ(o.size(), 1u) << c.what;
      EXPECT_TRUE(o.contains("error")) << c.what;
    }
  }
  // Refusals of the decoder carry its message.
  auto r = post("/api/analyze", R"({"photo":"hello"})", admin);
  // The expected text is taken from the decoder itself, so the test follows a change of wording
  // but notices if the route replaces the message.
  EXPECT_EQ(r.body, errorBody(decodeJPEG("hello").error().message()));
  // Nothing was stored.
  EXPECT_TRUE(documents().empty());
}

TEST_F(AnalyzeRoute, LargeUploadsAreAnsweredWhileOtherRequestsAreServed) {
  // A 24-megapixel photo, sent slowly so that it is still in flight while the session
  // route is asked again and again.
  std::string big = portraitAt(6000, 4000, 85);
  // The picture must stay within the upload limit; otherwise the request would be refused and the
  // test would measure nothing.
  ASSERT_LE(big.size(), kMaxUploadBytes);
  bool peakReset = resetPeakMemory();
  // Read after the reset, so that the later peak is compared with the size the process had just
  // before the upload. The server runs inside this process, so its memory is what gets counted.
  long rssBefore = statusKB("VmRSS");

  std::atomic<bool> done{false};
  CurlReply bigReply;
  std::thread t([&] {
    JsonWriter w;
    w.beginObject().field("photo", jpegDataURL(big)).endObject();
    // The rate limit of 2 MB per second stretches the upload, which leaves time for session
    // requests to overlap with it.
    bigReply = post("/api/analyze", w.text(), capture, false, {"--limit-rate", "2M"});
    // Set last, after the reply has been stored, so the loop does not stop while the upload is
    // still being answered.
    done = true;
  });
  int servedMeanwhile = 0, answered = 0;
  while (!done) {
    auto s = curl(served.desktopURL() + "/api/session", {"-H", "Authorization: Bearer " + admin});
    EXPECT_EQ(s.status, 200) << s.body;
    ++answered;
    // The flag is read again after the reply: a session request that ended after the upload did
    // not overlap to its end and is not counted.
    if (!done) ++servedMeanwhile;
  }
  // The join must come before bigReply is read, since the other thread writes it.
  t.join();
  ASSERT_EQ(bigReply.status, 200) << bigReply.body;
  auto o = parsedObject(bigReply);
  EXPECT_EQ(o.at("originalWidth").to_number<int>(), 6000);
  EXPECT_EQ(o.at("originalHeight").to_number<int>(), 4000);
  EXPECT_TRUE(o.at("exportBytes").is_null());
  EXPECT_GT(servedMeanwhile, 0) << answered;

  // One analysis holds the decoded pixels (72 MB here) and a few copies of the upload
  // (a few MB of Base64): a second copy of the pixels would pass 120 MB.
  if (peakReset && rssBefore > 0 && !test::kUnderThreadSanitizer) {
    long peak = statusKB("VmHWM");
    RecordProperty("peak_above_start_kB", std::to_string(peak - rssBefore));
    RecordProperty("sessions_served_meanwhile", std::to_string(servedMeanwhile));
    // 6000 x 4000 pixels of three bytes are 72 MB, so two copies would take 144 MB, above the
    // bound of 120 x 1024 kB. The difference from the start is used because the process already
    // holds other memory.
    EXPECT_LT(peak - rssBefore, 120 * 1024) << "peak " << peak << " kB, before " << rssBefore << " kB";
  }

  // 13 MiB bodies: at the limit the decoder refuses the oversized Base64 text, one byte
  // above it the body is refused before it is read.
  const std::string head = "{\"photo\":\"data:image/jpeg;base64,", tail = "\"}";
  // The filler is the limit less the lengths of head and tail, which makes the whole body, not
  // just the Base64 text, exactly as long as the limit.
  std::string atLimit = head + std::string(server::kImageBodyLimit - head.size() - tail.size(), 'A') + tail;
  ASSERT_EQ(static_cast<std::int64_t>(atLimit.size()), server::kImageBodyLimit);
  auto a = post("/api/analyze", atLimit, capture);
  EXPECT_EQ(a.status, 400);
  // Cuts the data URL out of the body: {"photo":" takes 10 characters in front and "} takes 2 at
  // the end, hence the 12. The decoder then gives the message the route should have passed on.
  EXPECT_EQ(a.body, errorBody(decodeJPEG(atLimit.substr(10, atLimit.size() - 12)).error().message()));
  std::string over = head + std::string(server::kImageBodyLimit - head.size() - tail.size() + 1, 'A') + tail;
  auto b = post("/api/analyze", over, capture);
  EXPECT_EQ(b.status, 400);
  EXPECT_EQ(b.body, errorBody("Dati oltre il limite consentito per questa richiesta"));
  // After both refusals the server must still answer ordinary requests.
  auto s = curl(served.desktopURL() + "/api/session", {"-H", "Authorization: Bearer " + admin});
  EXPECT_EQ(s.status, 200);
}

// ---- POST /api/editor/save --------------------------------------------------------------

TEST_F(EditorSave, OnlyThePCItselfWithTheAdministratorKey) {
  EditorBody b;
  b.photo = jpegDataURL(test::portraitJPEG());
  struct Case {
    const char* what;
    CurlReply reply;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"TLS listener, administrator key", post("/api/editor/save", b.json(), admin, true), 403,
       errorBody("Operazione non consentita sulla porta tablet")},
      {"TLS listener, capture key", post("/api/editor/save", b.json(), capture, true), 403,
       errorBody("Operazione non consentita sulla porta tablet")},
      {"no key", post("/api/editor/save", b.json(), ""), 401, errorBody("Dispositivo non abbinato")},
      {"capture key", post("/api/editor/save", b.json(), capture), 401, errorBody("Dispositivo non abbinato")},
      {"from 127.0.0.2", save(b, {"--interface", "127.0.0.2"}), 403,
       errorBody("Editor PC disponibile solo sulla postazione locale")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.what << " " << c.reply.body;
    EXPECT_EQ(c.reply.body, c.body) << c.what;
  }
  EXPECT_TRUE(documents().empty());

  // During an update installation the save is not admitted.
  {
    // Holds the lock for the whole request. The save has to answer 409 at once; if it waited for
    // the lock instead, curl would wait as well, because the lock is released only after the
    // reply.
    std::unique_lock gate(app.workMu);
    auto r = save(b);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, errorBody("Aggiornamento in corso: conserva la pratica e riprova"));
  }
  EXPECT_TRUE(documents().empty());
}

TEST_F(EditorSave, RefusalsOfTheBody) {
  std::string photo = jpegDataURL(test::portraitJPEG());
  // Starts from a body with a valid name, photo and confirmation and applies one change, so that a
  // refusal can be traced to that change.
  auto with = [&](auto change) {
    EditorBody b;
    b.photo = photo;
    change(b);
    return b.json();
  };
  // Has the right size for a signature but a single light shade, so the refusal is about missing
  // ink and not about dimensions.
  Image blank = test::uniformImage(kSignatureWidth, kSignatureHeight, 250);
  Image wide = test::uniformImage(300, 47, 250);
  struct Case {
    const char* what;
    std::string json;
    std::string message;
  };
  // Some cases fix the order of the checks: with an empty name and an invalid surname, the missing
  // name is reported first. A name of one space counts as missing, and documents that are null,
  // empty or absent from the body all count as not sent.
  const Case cases[] = {
      {"null body", "null", "Dati mancanti"},
      {"no name", with([](EditorBody& b) { b.name = " "; }), "Nome e cognome obbligatori"},
      {"name first", with([](EditorBody& b) {
         b.name = "";
         b.surname = "R$ssi";
       }),
       "Nome e cognome obbligatori"},
      {"bad surname", with([](EditorBody& b) { b.surname = "R$ssi"; }), "Nome o cognome non valido"},
      {"neither document", with([](EditorBody& b) { b.photo.reset(); }), "Carica almeno un documento"},
      {"both empty", with([](EditorBody& b) {
         b.photo = "";
         b.signature = "";
       }),
       "Carica almeno un documento"},
      {"no names, no documents", "{\"name\":\"A\",\"surname\":\"B\"}", "Carica almeno un documento"},
      {"photo not a data URL", with([](EditorBody& b) { b.photo = "data:image/png;base64,AAAA"; }),
       decodeJPEG("data:image/png;base64,AAAA").error().message()},
      {"blank signature", with([&](EditorBody& b) {
         b.photo.reset();
         b.signature = jpegDataURL(encoded(blank));
       }),
       "Firma vuota o incompleta: acquisire nuovamente"},
      {"signature of another size", with([&](EditorBody& b) {
         b.photo.reset();
         b.signature = jpegDataURL(encoded(wide));
       }),
       checkSignature(wide).error().message()},
      {"both, ICAO not confirmed", with([&](EditorBody& b) {
         b.signature = jpegDataURL(test::signatureJPEG());
         b.icao = false;
       }),
       "Conferma visiva ICAO obbligatoria"},
  };
  for (const Case& c : cases) {
    auto r = post("/api/editor/save", c.json, admin);
    EXPECT_EQ(r.status, 400) << c.what << " " << r.body;
    EXPECT_EQ(r.body, errorBody(c.message)) << c.what;
  }
  // The body itself would be accepted; the content type alone causes the refusal.
  auto plain = post("/api/editor/save", with([](EditorBody&) {}), admin, false, {}, "text/plain");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, errorBody("Formato richiesta non valido"));
  EXPECT_TRUE(documents().empty());
}

TEST_F(EditorSave, ALonePhotoTakesTheNextFreeNumber) {
  // A file the app did not write occupies the plain name. It must be neither overwritten nor
  // counted as the app's own, so the save moves on to (2).
  writeFile(docs / "FOTO MARIO ROSSI.jpg", "someone else's");
  EditorBody b;
  b.photo = jpegDataURL(test::portraitJPEG());
  auto r = save(b);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body,
            "{\"files\":[\"FOTO MARIO ROSSI (2).jpg\"],\"note\":\"Documento salvato singolarmente; l'archivio pratiche "
            "elenca solo le coppie complete\"}\n");
  auto img = decodeJPEGBytes(test::portraitJPEG());
  // The stored file is the app's own encoding at the document size, not the uploaded bytes, so the
  // expected content is produced the same way here.
  auto expected = encodeJPEG(*img, kPhotoWidth, kPhotoHeight, kPhotoMaxBytes);
  ASSERT_TRUE(expected);
  EXPECT_EQ(readFile(docs / "FOTO MARIO ROSSI (2).jpg"), *expected);
  EXPECT_EQ(readFile(docs / "FOTO MARIO ROSSI.jpg"), "someone else's");

  // Again: another file, the next number; the practice list stays empty.
  auto again = save(b);
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_NE(again.body.find("FOTO MARIO ROSSI (3).jpg"), std::string::npos);
  auto list = curl(served.desktopURL() + "/api/jobs", {"-H", "Authorization: Bearer " + admin});
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "{\"jobs\":[],\"today\":0,\"total\":0}\n");
  EXPECT_EQ(documents(), (std::vector<std::string>{"FOTO MARIO ROSSI (2).jpg", "FOTO MARIO ROSSI (3).jpg",
                                                   "FOTO MARIO ROSSI.jpg"}));
}

TEST_F(EditorSave, ALoneDocumentNeverTakesANameThePracticesRecord) {
  // A practice whose files vanished with the folder still owns its names.
  {
    // The record is added in a block of its own, so the transaction is closed before the requests
    // below use the store.
    ArchiveStore::Transaction held(app.store);
    Job old;
    old.ID = idNew();
    old.Surname = "Rossi";
    old.Name = "Mario";
    old.PhotoFilename = "FOTO MARIO ROSSI.jpg";
    // Written in lower case while the app would propose "FIRMA MARIO ROSSI.jpg": the names must be
    // compared without regard to case for the signature to move on to (2).
    old.SignatureFilename = "firma mario rossi.jpg";
    held.jobs().push_back(old);
  }
  EditorBody photo;
  photo.photo = jpegDataURL(test::portraitJPEG());
  auto r = save(photo);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_NE(r.body.find("\"FOTO MARIO ROSSI (2).jpg\""), std::string::npos) << r.body;
  EditorBody sig;
  sig.signature = jpegDataURL(test::signatureJPEG());
  // The photo above goes without an identifier and the signature with one, so both ways of saving
  // a lone document are checked against the recorded names.
  sig.requestID = "0123456789abcdef0123456789abcdef";
  auto s = save(sig);
  ASSERT_EQ(s.status, 201) << s.body;
  EXPECT_NE(s.body.find("\"FIRMA MARIO ROSSI (2).jpg\""), std::string::npos) << s.body;
  // The plain names are still free on disk, which shows that the record, not an existing file, led
  // to number (2).
  EXPECT_FALSE(fs::exists(docs / "FOTO MARIO ROSSI.jpg"));
  EXPECT_FALSE(fs::exists(docs / "FIRMA MARIO ROSSI.jpg"));
}

TEST_F(EditorSave, WarningsOfALoneDocumentWithAndWithoutIdentifier) {
  EditorBody sig;
  sig.signature = jpegDataURL(test::signatureJPEG());
  auto plain = save(sig);
  ASSERT_EQ(plain.status, 201) << plain.body;
  // Without an identifier the reply has no "warnings" key at all; with one, the key is present and
  // null when there is nothing to report.
  EXPECT_EQ(plain.body.find("warnings"), std::string::npos) << plain.body;
  EXPECT_EQ(plain.body,
            "{\"files\":[\"FIRMA MARIO ROSSI.jpg\"],\"note\":\"Documento salvato singolarmente; l'archivio pratiche "
            "elenca solo le coppie complete\"}\n");

  // Upper case on purpose: the reply repeats the identifier as it was sent, while the receipt's
  // file name uses lower case.
  sig.requestID = "0123456789ABCDEF0123456789ABCDEF";
  auto receipted = save(sig);
  ASSERT_EQ(receipted.status, 201) << receipted.body;
  EXPECT_EQ(receipted.body, "{\"client_request_id\":\"0123456789ABCDEF0123456789ABCDEF\",\"files\":[\"FIRMA MARIO "
                            "ROSSI (2).jpg\"],\"note\":\"Documento singolo verificato\",\"warnings\":null}\n");
  EXPECT_TRUE(fs::exists(app.store.root / "SingleReceipts" / "0123456789abcdef0123456789abcdef.json"));

  // A photo with an identifier: the warnings of the final JPEG; the repeat answers the same.
  EditorBody photo;
  photo.photo = jpegDataURL(encoded(test::uniformImage(kPhotoWidth, kPhotoHeight, 40)));
  photo.requestID = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  auto first = save(photo);
  ASSERT_EQ(first.status, 201) << first.body;
  // Computed from the file on disk, because the warnings describe the photo after its final
  // compression and not the upload.
  Warnings expected = compressedPhotoWarnings(readFile(docs / "FOTO MARIO ROSSI.jpg"));
  ASSERT_FALSE(expected.empty());
  JsonWriter w;
  w.beginObject().field("client_request_id", photo.requestID);
  w.key("files").beginArray().string("FOTO MARIO ROSSI.jpg").endArray();
  w.field("note", "Documento singolo verificato").key("warnings").stringList(expected, true).endObject();
  EXPECT_EQ(first.body, w.text() + "\n");
  // An unchanged modification time shows that the repeat was answered without writing the file
  // again; equal contents alone would not.
  auto time = fs::last_write_time(docs / "FOTO MARIO ROSSI.jpg");
  auto second = save(photo);
  EXPECT_EQ(second.status, 201);
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(fs::last_write_time(docs / "FOTO MARIO ROSSI.jpg"), time);

  // The same identifier with another photo is refused.
  photo.photo = jpegDataURL(test::portraitJPEG());
  auto other = save(photo);
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, errorBody("Identificativo già associato a un altro documento o destinazione"));
  // An identifier of the wrong form is refused by the receipt save.
  photo.requestID = "not-an-identifier";
  auto bad = save(photo);
  EXPECT_EQ(bad.status, 409);
  EXPECT_EQ(bad.body, errorBody("Identificativo documento non valido"));

  // Two signatures and one photo: the repeat and the two refused saves have left no further file.
  EXPECT_EQ(documents(), (std::vector<std::string>{"FIRMA MARIO ROSSI (2).jpg", "FIRMA MARIO ROSSI.jpg",
                                                   "FOTO MARIO ROSSI.jpg"}));
  EXPECT_TRUE(app.store.jobList().empty());
}

TEST_F(EditorSave, ReceiptsReserveNamesAndRepeatsRestoreRemovedFiles) {
  EditorBody first;
  first.photo = jpegDataURL(test::portraitJPEG());
  first.requestID = "0123456789abcdef0123456789abcdef";
  auto a = save(first);
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_NE(a.body.find("\"files\":[\"FOTO MARIO ROSSI.jpg\"]"), std::string::npos) << a.body;
  // Kept to compare with the file that the repeated request writes after the removal below.
  std::string bytes = readFile(docs / "FOTO MARIO ROSSI.jpg");

  // The same identifier in upper case is the same request.
  EditorBody upper = first;
  upper.requestID = "0123456789ABCDEF0123456789ABCDEF";
  auto u = save(upper);
  ASSERT_EQ(u.status, 201) << u.body;
  EXPECT_NE(u.body.find("\"files\":[\"FOTO MARIO ROSSI.jpg\"]"), std::string::npos) << u.body;

  // Removed by hand: another identifier still finds the plain name reserved ...
  fs::remove(docs / "FOTO MARIO ROSSI.jpg");
  EditorBody second = first;
  second.requestID = "11111111-2222-3333-4444-555555555555";
  auto b = save(second);
  ASSERT_EQ(b.status, 201) << b.body;
  EXPECT_NE(b.body.find("\"files\":[\"FOTO MARIO ROSSI (2).jpg\"]"), std::string::npos) << b.body;
  // ... and the repeat of the first request writes its document again.
  auto again = save(first);
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(again.body, a.body);
  EXPECT_EQ(readFile(docs / "FOTO MARIO ROSSI.jpg"), bytes);
  EXPECT_EQ(documents(), (std::vector<std::string>{"FOTO MARIO ROSSI (2).jpg", "FOTO MARIO ROSSI.jpg"}));

  // Neither save is a practice.
  auto list = curl(served.desktopURL() + "/api/jobs", {"-H", "Authorization: Bearer " + admin});
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body, "{\"jobs\":[],\"today\":0,\"total\":0}\n");
  // Lone documents are kept out of the practice list so completely that its file has not even been
  // created.
  EXPECT_FALSE(fs::exists(app.store.jobsFile));
}

TEST_F(EditorSave, BothDocumentsMakeAPractice) {
  EditorBody b;
  b.photo = jpegDataURL(test::portraitJPEG());
  b.signature = jpegDataURL(test::signatureJPEG());
  b.requestID = "0123456789abcdef0123456789abcdef";
  auto r = save(b);
  ASSERT_EQ(r.status, 201) << r.body;
  auto o = parsedObject(r);
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"files", "job"}));
  // The reply puts the photo before the signature, unlike the sorted folder listing below, where
  // FIRMA comes first.
  EXPECT_EQ(toJSON(o.at("files")), R"(["FOTO MARIO ROSSI.jpg","FIRMA MARIO ROSSI.jpg"])");
  auto job = jobFromJSON(o.at("job"));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->PhotoFilename, "FOTO MARIO ROSSI.jpg");
  EXPECT_EQ(job->RequestID, b.requestID);
  {
    // The jobs are read inside a transaction, and the block closes it before the next request is
    // sent.
    ArchiveStore::Transaction held(app.store);
    ASSERT_EQ(held.jobs().size(), 1u);
    EXPECT_EQ(held.jobs()[0].ID, job->ID);
  }
  // The repeat returns the same practice.
  auto again = save(b);
  ASSERT_EQ(again.status, 201) << again.body;
  // The identifier makes the repeat harmless: the same job comes back in an identical body, and
  // the folder still holds one pair.
  EXPECT_EQ(again.body, r.body);
  EXPECT_EQ(documents(), (std::vector<std::string>{"FIRMA MARIO ROSSI.jpg", "FOTO MARIO ROSSI.jpg"}));
}

// Each condition is set up, checked and undone before the next, since they lead to different
// errors and one left in place would hide those that follow.
TEST_F(EditorSave, ArchiveAndFolderConditions) {
  EditorBody photo;
  photo.photo = jpegDataURL(test::portraitJPEG());
  EditorBody both = photo;
  both.signature = jpegDataURL(test::signatureJPEG());

  // Another PC made this folder a shared archive that this PC has not joined.
  fs::create_directories(docs / std::string(kSharedArchiveFolder));
  for (const EditorBody* b : {&photo, &both}) {
    auto r = save(*b);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_TRUE(r.body.starts_with("{\"error\":\"Archivio non raggiungibile o occupato")) << r.body;
  }
  // Removes an empty directory and throws on a filled one, so this also shows that the refused
  // saves put nothing inside.
  fs::remove(docs / std::string(kSharedArchiveFolder));

  // A documents folder that is gone: the archive transaction cannot be opened.
  {
    ArchiveStore::Transaction held(app.store);
    // Points the setting at a folder that is not created. The store itself can still be opened,
    // which is how the setting is put back afterwards.
    held.settings().ExportDir = (tmp / "manca").string();
  }
  auto gone = save(photo);
  EXPECT_EQ(gone.status, 503) << gone.body;
  EXPECT_TRUE(gone.body.starts_with("{\"error\":\"Archivio non raggiungibile o occupato")) << gone.body;
  {
    ArchiveStore::Transaction held(app.store);
    held.settings().ExportDir = docs.string();
  }

  // Recovery state.
  {
    ArchiveStore::Transaction held(app.store);
    held.setRecovery(true);
  }
  // The message is the same for both kinds of save but the status is not: 409 for a lone document,
  // 400 for a pair.
  auto single = save(photo);
  EXPECT_EQ(single.status, 409);
  EXPECT_EQ(single.body, errorBody("Archivio in recupero: salvataggio bloccato"));
  auto pair = save(both);
  EXPECT_EQ(pair.status, 400);
  EXPECT_EQ(pair.body, errorBody("Archivio in recupero: salvataggio bloccato"));
  {
    ArchiveStore::Transaction held(app.store);
    held.setRecovery(false);
  }
  // Checked before the folder is filled below; none of the refused saves may have left a file.
  EXPECT_TRUE(documents().empty());

  // Every number taken.
  for (int n = 1; n <= 10000; ++n) writeFile(docs / safeFilename("Mario", "Rossi", n).photo, "");
  auto full = save(photo);
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.body, errorBody("Troppi omonimi nella cartella"));
}

}  // namespace
}  // namespace ov

// The embedded text assets go out gzip-compressed to a browser that accepts it, on both
// listeners, and the bytes it decodes are the files themselves; others get them plain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/assets.h"
#include "server/front.h"
#include "tests/support/server_harness.h"

namespace ov {
namespace {

using test::curl;
using test::ServedApp;

// Compares without regard to case by lowercasing both sides, then looks for the line between two
// CRLFs. That makes it a whole-line match: "Content-Encoding: gzip" is not found in
// "Content-Encoding: gzip, br". The status line, with no CRLF before it, cannot match.
bool hasHeader(const std::string& headers, const std::string& line) {
  std::string lower;
  for (char c : headers) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string want;
  for (char c : line) want += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("\r\n" + want + "\r\n") != std::string::npos;
}

TEST(AcceptsGzip, CodingsAndQualities) {
  struct Case {
    const char* header;
    bool gzip;
  };
  // An entry that names gzip outranks the wildcard whatever their order: "gzip;q=0, *" refuses and
  // "*;q=0, gzip" accepts. A quality of zero refuses in any spelling, while 0.001 is already
  // enough to accept.
  const Case cases[] = {
      {"", false},
      {"gzip", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"deflate, gzip, br, zstd", true},
      {"gzip, deflate;q=0.5", true},
      {"br", false},
      {"identity", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0.001", true},
      {"gzip;q=1", true},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},
      {"*;q=0, gzip", true},
      {"  gzip  ;  q=0.8 ", true},
      {"gzipped", false},
  };
  // The quotes around the header make leading and trailing spaces visible in a failure message.
  for (const Case& c : cases) EXPECT_EQ(server::acceptsGzip(c.header), c.gzip) << "'" << c.header << "'";
}

TEST(CompressedAssets, TextFilesCompressedOnBothListenersDecodeToTheFiles) {
  ServedApp served;
  const std::vector<std::string> paths = {"/", "/app.js", "/styles.css", "/ai/vision_bundle.mjs",
                                          "/ai/wasm/vision_wasm_internal.wasm", "/manifest.webmanifest"};
  for (bool tablet : {false, true}) {
    std::vector<std::string> tls;
    // The tablet listener speaks TLS with the harness's own certificate, so curl has to be told to
    // accept it as an authority.
    if (tablet) tls = {"--cacert", served.cert().cert.string()};
    std::string base = tablet ? served.tabletURL() : served.desktopURL();
    for (const std::string& path : paths) {
      // The root path has no asset of its own name; it is served from web/index.html.
      const AssetFile* file = findAsset("web" + (path == "/" ? std::string("/index.html") : path));
      ASSERT_NE(file, nullptr) << path;
      // Stops here because the body is compared with this stored copy below; an empty one would
      // make that comparison meaningless.
      ASSERT_FALSE(file->gzip.empty()) << path << ": kept compressed";
      SCOPED_TRACE(path + (tablet ? " (tablet)" : " (desktop)"));
      // As sent: compressed, smaller, marked.
      auto args = tls;
      args.insert(args.end(), {"-H", "Accept-Encoding: gzip, deflate"});
      // Without --compressed curl leaves the body encoded, so it can be compared byte for byte
      // with the stored gzip copy.
      auto raw = curl(base + path, args);
      EXPECT_EQ(raw.status, 200);
      EXPECT_TRUE(hasHeader(raw.headers, "Content-Encoding: gzip")) << raw.headers;
      EXPECT_TRUE(hasHeader(raw.headers, "Vary: Accept-Encoding")) << raw.headers;
      EXPECT_EQ(raw.body, std::string(file->gzip));
      EXPECT_LT(raw.body.size(), file->data.size());
      // As a browser decodes it: the file itself.
      args = tls;
      // Makes curl send its own Accept-Encoding and undo the coding before it hands over the body.
      args.push_back("--compressed");
      auto decoded = curl(base + path, args);
      EXPECT_EQ(decoded.status, 200);
      // A plain boolean comparison keeps a failure from printing two whole assets.
      EXPECT_TRUE(decoded.body == file->data) << "decoded bytes differ";
      // Without the header, or with gzip refused, or for a range: the plain bytes.
      for (std::vector<std::string> extra : {std::vector<std::string>{},
                                             std::vector<std::string>{"-H", "Accept-Encoding: gzip;q=0, br"},
                                             std::vector<std::string>{"-H", "Accept-Encoding: gzip", "-r", "0-9"}}) {
        args = tls;
        args.insert(args.end(), extra.begin(), extra.end());
        auto plain = curl(base + path, args);
        EXPECT_FALSE(hasHeader(plain.headers, "Content-Encoding: gzip")) << plain.headers;
        // The plain reply needs Vary as well: a cache that stored it without the header could hand
        // it to clients that asked differently.
        EXPECT_TRUE(hasHeader(plain.headers, "Vary: Accept-Encoding")) << plain.headers;
        // Four arguments mark the range case. The range 0-9 includes both ends, so ten bytes come
        // back with status 206.
        if (extra.size() == 4) {
          EXPECT_EQ(plain.status, 206);
          EXPECT_EQ(plain.body, std::string(file->data.substr(0, 10)));
        } else {
          EXPECT_EQ(plain.status, 200);
          EXPECT_TRUE(plain.body == file->data);
        }
      }
    }
  }
}

// These assets have no gzip copy, so the reply does not depend on Accept-Encoding and carries no
// Vary header either.
TEST(CompressedAssets, PicturesAndModelsGoOutAsTheyAre) {
  ServedApp served;
  for (const std::string path : {"/icons/icon-192.png", "/ai/blaze_face_short_range.tflite"}) {
    const AssetFile* file = findAsset("web" + path);
    ASSERT_NE(file, nullptr) << path;
    EXPECT_TRUE(file->gzip.empty()) << path;
    auto r = curl(served.desktopURL() + path, {"-H", "Accept-Encoding: gzip"});
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_FALSE(hasHeader(r.headers, "Content-Encoding: gzip")) << path;
    EXPECT_FALSE(hasHeader(r.headers, "Vary: Accept-Encoding")) << path;
    EXPECT_TRUE(r.body == file->data) << path;
  }
}

}  // namespace
}  // namespace ov

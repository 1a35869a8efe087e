/*
 * Calls the pairing route as a desktop client, before and after the app has a LAN address, and
 * checks the JSON reply field by field. The QR image is then rendered and read back by
 * rsvg-convert and zbarimg, so the test needs both programs.
 */
#include <gtest/gtest.h>

#include "common/text.h"
#include "lan/tls.h"
#include "tests/support/route_call.h"

namespace ov {
namespace {

TEST(PairingRoute, ReplyCarriesALinkThatARealDecoderReads) {
  test::LocalApp local;
  App& app = local.app();
  auto pairing = [&](const std::string& key) {
    return test::desktop(local.api(), test::Call("GET", "/api/pairing").bearer(key));
  };
  std::string admin = app.store.adminKey();

  // No LAN address yet: the link cannot be built.
  auto none = pairing(admin);
  EXPECT_EQ(none.status, 503);
  EXPECT_TRUE(none.body.starts_with("{\"error\":\"")) << none.body;

  app.pairing.tabletIP = "192.168.1.20";
  ASSERT_TRUE(ensureTLS(app.store.root, app.pairing.tabletIP));
  auto r = pairing(admin);
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parseJSON(r.body);
  ASSERT_TRUE(v && v->is_object());
  const auto& o = v->get_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  // The vector comparison also fixes the order: an added, missing or moved field fails.
  EXPECT_EQ(keys, (std::vector<std::string>{"folder", "ip", "port", "qr", "url"}));
  EXPECT_EQ(o.at("folder").as_string(), app.store.settings().ExportDir);
  EXPECT_EQ(o.at("ip").as_string(), "192.168.1.20");
  EXPECT_EQ(o.at("port").as_int64(), 18886);
  std::string url(o.at("url").as_string());
  EXPECT_TRUE(url.starts_with("https://192.168.1.20:18886/#pair=" + app.store.captureKey() + "&pin=")) << url;

  std::string qr(o.at("qr").as_string());
  const std::string prefix = "data:image/svg+xml;base64,";
  // Must stop here on a mismatch, as substr below throws when the string is shorter than the
  // prefix.
  ASSERT_TRUE(qr.starts_with(prefix));
  auto svg = base64Decode(qr.substr(prefix.size()));
  ASSERT_TRUE(svg);
  test::TempDir t;
  test::writeFile(t / "qr.svg", *svg);
  // Zoom 8 makes each QR module several pixels wide for the decoder.
  auto png = test::runProcess({"rsvg-convert", "-z", "8", "-o", (t / "qr.png").string(), (t / "qr.svg").string()});
  ASSERT_EQ(png.exitCode, 0) << png.err;
  auto decoded = test::runProcess({"zbarimg", "--nodbus", "--raw", "-q", (t / "qr.png").string()});
  // With --raw zbarimg prints just the data and a newline; a failed read leaves no match.
  EXPECT_EQ(decoded.out, url + "\n");

  // The capture key is not enough.
  auto tablet = pairing(app.store.captureKey());
  // Refused although the link above carries this very key.
  EXPECT_EQ(tablet.status, 401);
}

}  // namespace
}  // namespace ov

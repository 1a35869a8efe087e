/*
 * Checks the text and time helpers against fixed values, except random tokens, which are checked
 * by length and by two draws differing. The time test switches the process-wide TZ, calling tzset
 * after each change so that local forms follow the new zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/text.h"
#include "common/time.h"

namespace ov {
namespace {

TEST(Base64, KnownVectors) {
  struct Case {
    std::string in, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.in), c.std);
    EXPECT_EQ(base64URLEncode(c.in), c.url);
    EXPECT_EQ(base64Decode(c.std).value(), c.in);
    EXPECT_EQ(base64URLDecode(c.url).value(), c.in);
  }
  // Zh== fails on its leftover bits: h is 33 (100001), whose low four bits must be zero, as in g
  // (100000).
  for (const char* bad : {"Zg=", "Zm9v!", "Zh==", "-_-_", "Z", "Zg==Zg=="}) EXPECT_FALSE(base64Decode(bad)) << bad;
  for (const char* bad : {"+/+/", "Z", "Zg=="}) EXPECT_FALSE(base64URLDecode(bad)) << bad;
}

TEST(RandomToken, Shapes) {
  // The lengths match unpadded Base64 of that many bytes: 256 bits / 6 rounds up to 43, 64 / 6 to
  // 11.
  EXPECT_EQ(randomToken(32).size(), 43u);
  EXPECT_EQ(randomToken(8).size(), 11u);
  EXPECT_NE(randomToken(32), randomToken(32));
}

TEST(Digest, SHA256) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Time, RFC3339Forms) {
  ::setenv("TZ", "Europe/Rome", 1);
  ::tzset();
  using namespace std::chrono;
  SysTime winter = sys_days(year(2026) / 12 / 18) + hours(9) + minutes(44) + seconds(59);
  SysTime summer = sys_days(year(2026) / 7 / 1) + hours(22) + milliseconds(120);
  EXPECT_EQ(rfc3339UTC(winter), "2026-12-18T09:44:59Z");
  // The fraction is cut, not rounded up to the next second.
  EXPECT_EQ(rfc3339UTC(winter + milliseconds(999)), "2026-12-18T09:44:59Z");
  EXPECT_EQ(rfc3339Local(winter), "2026-12-18T10:44:59+01:00");
  // 22:00 UTC at +02:00 is midnight of the next day, and .120 loses its trailing zero.
  EXPECT_EQ(rfc3339Local(summer), "2026-07-02T00:00:00.12+02:00");
  EXPECT_EQ(logTimestamp(winter), "2026/12/18 10:44:59");
  EXPECT_EQ(parseRFC3339("2026-12-18T09:44:59Z").value(), winter);
  EXPECT_EQ(parseRFC3339("2026-12-18T10:44:59+01:00").value(), winter);
  EXPECT_FALSE(parseRFC3339("2026-12-18 09:44:59Z"));
  EXPECT_FALSE(parseRFC3339("2026-13-18T09:44:59Z"));
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // A zero offset is written as Z, not +00:00.
  EXPECT_EQ(rfc3339Local(winter), "2026-12-18T09:44:59Z");
  ::setenv("TZ", "Europe/Rome", 1);
  ::tzset();
}

}  // namespace
}  // namespace ov

// The online side against a real HTTP server on loopback: the redirect rule, the feed's
// size bound, and the streamed, verified download with its refusals.
#include <gtest/gtest.h>

#include "tests/support/test_util.h"
#include "tests/update/feed_server.h"
#include "tests/update/update_support.h"
#include "update/feed.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

using test::FeedServer;
using test::fakePackage;

// Each /rN leads to the one before it, so /r3 needs three hops (/r2, /r1, /final) and still gets
// its 200, while /r4 needs a fourth and is refused.
TEST(UpdateClient, RedirectsUpToThreeEachChecked) {
  FeedServer s;
  s.reply("/final", 200, "ok");
  s.redirect("/r1", s.url("/final"));
  s.redirect("/r2", s.url("/r1"));
  s.redirect("/r3", "/r2");  // relative
  s.redirect("/r4", s.url("/r3"));
  s.redirect("/out", "http://aggiornamenti.example/x");
  s.redirect("/ftp", "ftp://127.0.0.1/x");

  auto three = updateClientGet(s.url("/r3"), true, kFeedTimeLimit, 100);
  ASSERT_TRUE(three) << three.error().message();
  EXPECT_EQ(three->status, 200);
  EXPECT_EQ(three->body, "ok");

  // The HTTPS refusals differ in cause: /out leaves loopback over plain HTTP, /ftp stays on
  // loopback with another scheme, and /r1 fails on its own first address because that call does
  // not allow loopback HTTP.
  struct {
    const char* path;
    bool allow;
    std::string want;
  } refused[] = {{"/r4", true, "Troppi reindirizzamenti"},
                 {"/out", true, "Per gli aggiornamenti è richiesto HTTPS"},
                 {"/ftp", true, "Per gli aggiornamenti è richiesto HTTPS"},
                 {"/r1", false, "Per gli aggiornamenti è richiesto HTTPS"}};
  for (const auto& c : refused) {
    auto r = updateClientGet(s.url(c.path), c.allow, kFeedTimeLimit, 100);
    ASSERT_FALSE(r) << c.path;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.path << ": " << r.error().message();
  }
  EXPECT_EQ(s.requests("/out"), 1);  // the refused target was never asked for
}

// Cutting the body at limit + 1 lets the caller tell a body that is too long from one that fits
// exactly: of 40,000 bytes 32,769 are kept and the call still succeeds, so the caller must compare
// the size itself.
TEST(UpdateClient, BodyKeptToOneByteOverTheLimit) {
  FeedServer s;
  s.reply("/big", 200, std::string(40'000, 'a'));
  auto r = updateClientGet(s.url("/big"), true, kFeedTimeLimit, 32'768);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 32'769u);
}

class Download : public ::testing::Test {
 protected:
  FeedServer s;
  test::TempDir dir;
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> reports;
  ProgressReport report = [this](std::string_view p, std::uint64_t r, std::uint64_t t) {
    reports.emplace_back(std::string(p), r, t);
  };
  fs::path folder() const { return dir / "updates"; }
  std::string name() const { return std::string("Orvanta-aggiorna-1.0.0") + std::string(platform::kExecutableSuffix); }
  Result<fs::path> get(const std::string& path, const std::string& digest) {
    return downloadVerifiedExecutableProgress(s.url(path), digest, folder(), name(), true, report);
  }
  // Only the final file may remain in the folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    // With an error code, a folder that does not exist gives an empty list instead of an
    // exception, since a refusal may come before the folder is made.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(), ec)) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(Download, AGoodPackageArrivesWithItsReports) {
  std::string data = fakePackage(3'000'000);
  s.reply("/p", 200, data);
  std::string upper = sha256Hex(data);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto p = get("/p", upper);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(test::readFile(*p), data);
  EXPECT_EQ(leftovers(), std::vector<std::string>{name()});
  // The start at 0, at least one more report, then verifying and verified. How many come in
  // between is left open, so just the first and the last two are compared.
  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(reports.front(), std::make_tuple(std::string("downloading"), std::uint64_t{0}, std::uint64_t{3'000'000}));
  EXPECT_EQ(reports.back(), std::make_tuple(std::string("verified"), std::uint64_t{3'000'000}, std::uint64_t{3'000'000}));
  EXPECT_EQ(std::get<0>(reports[reports.size() - 2]), "verifying");
}

TEST_F(Download, RefusalTable) {
  std::string data = fakePackage(200'000);
  std::string digest = sha256Hex(data);
  // /short announces 10,000,000 bytes, below the size limit, so the missing bytes are what refuses
  // it. /long announces nothing and shows its size only as it arrives; /announced has no body and
  // must be refused by its header.
  s.reply("/short", 200, data.substr(0, 150'000), 10'000'000);
  s.reply("/long", 200, fakePackage(70'000'000), -1);
  s.reply("/announced", 200, "", 70'000'000);
  s.reply("/small", 200, fakePackage(99'999), -1);
  s.reply("/plain", 200, std::string(200'000, 'x'));
  s.reply("/missing", 404, "no");
  s.reply("/other", 200, fakePackage(200'000, 'y'));
  s.redirect("/away", "http://aggiornamenti.example/p");
  std::string plain(200'000, 'x');
  struct Case {
    const char* path;
    std::string digest;
    std::string want;
  } cases[] = {
      {"/short", digest, "Download incompleto: dimensione diversa da quella dichiarata"},
      {"/long", digest, "Dimensione dell'eseguibile non valida"},
      {"/announced", digest, "Eseguibile più grande del limite di 64 MB"},
      {"/small", sha256Hex(fakePackage(99'999)), "Dimensione dell'eseguibile non valida"},
      {"/plain", sha256Hex(plain), "Il file scaricato non è un programma per questo sistema"},
      {"/missing", digest, "Download: HTTP 404"},
      {"/other", digest, "SHA-256 non corrisponde: aggiornamento rifiutato"},
      {"/away", digest, "Download non riuscito: Get \"http://aggiornamenti.example/p\": Per gli aggiornamenti è richiesto HTTPS"},
      {"/other", "xyz", "SHA-256 atteso non valido"},
  };
  // The digests given for /small and /plain match their bytes, so size or format refuses them and
  // not the hash. The cases share one folder, so a partial file left by one shows up at once.
  for (const auto& c : cases) {
    auto p = get(c.path, c.digest);
    ASSERT_FALSE(p) << c.path;
    EXPECT_EQ(p.error().message(), c.want) << c.path;
    EXPECT_TRUE(leftovers().empty()) << c.path;
  }
  for (std::string bad : {std::string("../x"), std::string("a/b"), std::string("")}) {
    auto p = downloadVerifiedExecutableProgress(s.url("/other"), digest, folder(), bad, true, report);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "Nome del file di aggiornamento non valido");
  }
}

TEST(Progress, PercentOnlyWithATotal) {
  progressState p;
  EXPECT_EQ(p.snapshot().Phase, "");
  p.set("downloading", 50, 200);
  // 50 of 200 is 25 percent. The 999 stands in for a missing percentage, so that its absence fails
  // the comparison.
  EXPECT_EQ(p.snapshot().Percent.value_or(999), 25u);
  p.fail();
  EXPECT_EQ(p.snapshot().Phase, "failed");
  EXPECT_EQ(p.snapshot().Percent.value_or(999), 25u);  // the counts stay visible
  p.set("local", 0, 0);
  EXPECT_FALSE(p.snapshot().Percent);
}

}  // namespace
}  // namespace ov

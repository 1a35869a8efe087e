// The search of the whole archive: the folding of names (case, accents, breaks), which
// practices a search finds, the local-day range, the order of the matches and their pages.
#include "capture/job_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <random>

#include "capture/practice_service.h"
#include "tests/support/services.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

using test::TempDir;

TEST(FoldedText, CaseAccentsAndBreaks) {
  struct Case {
    const char* text;
    bool compact;
    const char* folded;
  } cases[] = {
      {"Mario Rossi", false, "mario rossi"},
      {"  NICCOLÒ   d'Àrienzo ", false, "niccolo d arienzo"},
      {"NICCOLÒ d'Àrienzo", true, "niccolodarienzo"},
      {"O\u2019Brien", false, "o brien"},
      {"Maria-Grazia De Luca", true, "mariagraziadeluca"},
      {"Ææ Øresund Straße", false, "aeae oresund strasse"},
      {"Łukasz Żółć Ńęś", false, "lukasz zolc nes"},
      {"Þórunn Ðuric IJsselmeer œuvre", false, "thorunn duric ijsselmeer oeuvre"},
      {"Ștefan Țurcanu", false, "stefan turcanu"},
      {"Jose\u0301 Mari\u0301a", false, "jose maria"},  // combining accents, as a decomposed text has them
      {"Ç×ç÷ÿ", false, "c c y"},
      {"Anna\u00a0Maria\u2003Neri", false, "anna maria neri"},
      {"Σοφία Παπαδοπούλου", false, "Σοφία Παπαδοπούλου"},  // other scripts stay as they are
      {"Ros\xffsi", false, "ros si"},                      // an invalid byte is a break
      {"Ros\xe2\x82si", false, "ros si"},                  // so is a cut sequence
      {"R2D2 Unità 7", false, "r2d2 unita 7"},
      {"''  --  ", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(foldedText(c.text, c.compact), c.folded) << c.text;
}

TEST(SearchText, ValidityAndLength) {
  struct Case {
    const char* text;
    bool valid;
    std::size_t length;
  } cases[] = {
      {"rossi", true, 5},
      {"Niccolò", true, 7},
      {"\xf0\x9f\x98\x80", true, 1},
      {"", true, 0},
      {"\xc0\xaf", false, 0},              // overlong
      {"\xed\xa0\x80", false, 0},          // a surrogate
      {"\xf4\x90\x80\x80", false, 0},      // beyond U+10FFFF
      {"ab\xe2\x82", false, 0},            // cut
      {"\x80", false, 0},                  // a lone continuation byte
  };
  for (const auto& c : cases) {
    std::size_t length = 99;
    EXPECT_EQ(validSearchText(c.text, &length), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(length, c.length) << c.text;
    }
  }
}

Job person(std::string name, std::string surname) {
  Job j;
  j.Name = std::move(name);
  j.Surname = std::move(surname);
  return j;
}

TEST(NamesMatch, AnyOrderCaseAndAccents) {
  const Job niccolo = person("Niccolò", "D'Àrienzo");
  const Job maria = person("Maria Grazia", "De Luca");
  struct Case {
    const Job& job;
    const char* words;
    bool found;
  } cases[] = {
      {niccolo, "", true},
      {niccolo, "   ", true},
      {niccolo, "niccolo", true},
      {niccolo, "NICCOLÒ", true},
      {niccolo, "arienzo niccolò", true},
      {niccolo, "d'arienzo", true},
      {niccolo, "D’ARIENZO", true},
      {niccolo, "darienzo", true},
      {niccolo, "nicc arie", true},
      {niccolo, "niccolo rossi", false},
      {niccolo, "rossi", false},
      {maria, "grazia maria", true},
      {maria, "de luca maria", true},
      {maria, "deluca", true},
      {maria, "mariagrazia", true},
      {maria, "zia", true},
      {maria, "ziade", false},     // no word runs from the name into the surname
      {maria, "grazialuca", false},
      {maria, "maria lucas", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(namesMatch(c.job, searchWords(c.words)), c.found) << c.job.Name << " / " << c.words;
  }
}

// The local time zone for a scope; tzset makes the C library read it again, also after
// the old value is back.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) : env_("TZ", zone) { ::tzset(); }

 private:
  struct Reread {
    ~Reread() { ::tzset(); }
  } reread_;
  test::ScopedEnv env_;
};

class FindJobs : public ::testing::Test {
 protected:
  FindJobs() {
    auto a = test::openServices(tmp / "data");
    EXPECT_TRUE(a.has_value()) << a.error().message();
    app = std::move(*a);
    app->clock.use(&clock);
  }

  JobPage find(JobSearch s) {
    auto page = app->practices.findJobs(s);
    EXPECT_TRUE(page.has_value()) << page.error().message();
    return page.value_or(JobPage{});
  }

  static std::vector<std::string> ids(const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const Job& j : jobs) out.push_back(j.ID);
    return out;
  }

  TempDir tmp;
  test::ScopedEnv home{"USERPROFILE", pathText(tmp / "home")};
  ManualClock clock{*parseRFC3339("2027-01-15T10:00:00Z")};
  std::unique_ptr<test::Services> app;
};

Job practice(int n, std::string name, std::string surname, std::string createdAt) {
  Job j = person(std::move(name), std::move(surname));
  j.ID = cat("a", std::string(15 - std::to_string(n).size(), '0'), n);
  j.CreatedAt = std::move(createdAt);
  j.PhotoFilename = cat("FOTO PRATICA ", n, ".jpg");
  j.SignatureFilename = cat("FIRMA PRATICA ", n, ".jpg");
  return j;
}

TEST_F(FindJobs, PagesOfOneSearchCoverEveryMatchOnceNewestFirst) {
  ScopedZone zone("Europe/Rome");
  const char* names[][2] = {{"Mario", "Rossi"}, {"Niccolò", "D'Àrienzo"}, {"Anna", "Bianchi"}, {"Anna Maria", "Rossini"}};
  std::vector<Job> archive;
  std::mt19937 random(7);
  for (int i = 0; i < 2000; ++i) {
    // Created over 40 days, in shuffled order, many in the same second.
    auto t = *parseRFC3339("2026-12-07T00:00:00Z") + std::chrono::minutes(random() % (40 * 24 * 60 / 4) * 4);
    archive.push_back(practice(i, names[i % 4][0], names[i % 4][1], rfc3339UTC(t)));
  }
  archive.push_back(practice(2000, "Mario", "Rossi", "not a time"));
  ArchiveStore::Transaction(app->store).jobs() = archive;

  const std::string words[] = {"", "rossi", "ANNA", "darienzo niccolo", "ross mar", "nessuno"};
  for (const std::string& w : words) {
    // What the pages must hold: every match, newest first as text, ties in archive order.
    std::vector<std::size_t> expected;
    for (std::size_t i = 0; i < archive.size(); ++i) {
      if (namesMatch(archive[i], searchWords(w))) expected.push_back(i);
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [&](std::size_t a, std::size_t b) { return archive[a].CreatedAt > archive[b].CreatedAt; });
    for (std::size_t limit : {std::size_t{1}, std::size_t{37}, std::size_t{250}}) {
      std::vector<std::string> seen;
      for (std::size_t offset = 0;; offset += limit) {
        JobPage page = find({.words = w, .offset = offset, .limit = limit});
        EXPECT_EQ(page.matched, expected.size()) << w;
        EXPECT_EQ(page.total, archive.size());
        EXPECT_EQ(page.offset, offset);
        EXPECT_EQ(page.limit, limit);
        EXPECT_LE(page.jobs.size(), limit);
        for (const Job& j : page.jobs) seen.push_back(j.ID);
        if (page.jobs.size() < limit) break;
        if (limit == 1 && offset > 40) break;  // enough single pages
      }
      std::vector<std::string> want;
      for (std::size_t k = 0; k < expected.size() && k < seen.size(); ++k) want.push_back(archive[expected[k]].ID);
      EXPECT_EQ(seen, want) << "'" << w << "' by " << limit;
      if (limit != 1) {
        EXPECT_EQ(seen.size(), expected.size()) << w;
      }
    }
  }
  // The text that is no time sorts as text (a letter after every digit: first) and has no day.
  EXPECT_EQ(find({.words = "rossi mario", .limit = 1}).jobs.at(0).ID, archive.back().ID);
  EXPECT_EQ(find({.from = "2026-12-01"}).matched, 2000u);
  // Past the last match: an empty page that still counts them.
  JobPage past = find({.words = "bianchi", .offset = 1'000'000});
  EXPECT_TRUE(past.jobs.empty());
  EXPECT_EQ(past.matched, 500u);
  // The counters are those of the recent list, and the archive is left as it was.
  auto list = app->practices.listJobs();
  JobPage all = find({});
  EXPECT_EQ(all.today, list.today);
  EXPECT_EQ(all.total, list.total);
  EXPECT_GT(all.today, 0u);
  EXPECT_EQ(app->store.jobList(), archive);
}

TEST_F(FindJobs, LocalDaysEastOfUTCInclusive) {
  ScopedZone zone("Asia/Tokyo");  // UTC+9, no daylight saving
  const Job before = practice(1, "Anna", "Neri", "2027-01-14T14:59:59Z");   // 23:59:59 on the 14th in Tokyo
  const Job early = practice(2, "Anna", "Neri", "2027-01-14T15:00:00Z");    // midnight of the 15th
  const Job late = practice(3, "Luca", "Neri", "2027-01-16T14:59:59Z");     // 23:59:59 on the 16th
  const Job next = practice(4, "Anna", "Neri", "2027-01-16T15:00:00Z");     // midnight of the 17th
  const Job none = practice(5, "Anna", "Neri", "ieri");
  ArchiveStore::Transaction(app->store).jobs() = {before, early, late, next, none};
  struct Case {
    std::optional<std::string> from, to;
    std::string words;
    std::vector<std::string> found;
  } cases[] = {
      {"2027-01-15", "2027-01-16", "", {late.ID, early.ID}},
      {"2027-01-15", "2027-01-15", "", {early.ID}},
      {"2027-01-16", std::nullopt, "", {next.ID, late.ID}},
      {std::nullopt, "2027-01-14", "", {before.ID}},
      {"2027-01-15", "2027-01-16", "anna", {early.ID}},
      {std::nullopt, std::nullopt, "anna", {none.ID, next.ID, early.ID, before.ID}},
      {"2027-01-17", "2027-01-17", "luca", {}},
  };
  for (const auto& c : cases) {
    JobPage page = find({.words = c.words, .from = c.from, .to = c.to});
    EXPECT_EQ(ids(page.jobs), c.found) << c.from.value_or("-") << " " << c.to.value_or("-") << " " << c.words;
    EXPECT_EQ(page.matched, c.found.size());
  }
}

TEST_F(FindJobs, RefusesWhatTheRouteWouldNotSend) {
  struct Case {
    JobSearch search;
    const char* error;
  } cases[] = {
      {{.from = "2025-02-30"}, "Data iniziale non valida"},
      {{.to = "2025-3-04"}, "Data finale non valida"},
      {{.limit = 0}, "Dimensione della pagina non valida"},
      {{.limit = kJobPageLimit + 1}, "Dimensione della pagina non valida"},
  };
  for (const auto& c : cases) {
    auto r = app->practices.findJobs(c.search);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace ov

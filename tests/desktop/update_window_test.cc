// An update on the PC as the office sees it: the installed program with its Chromium window
// under Xvfb installs the next version from the office folder; its window closes, the
// updater swaps, and the new version confirms its start once its own window has been found.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "common/json.h"
#include "practice/settings.h"
#include "tests/desktop/x_display.h"
#include "tests/process/process_harness.h"
#include "tests/update/update_support.h"
#include "update/locations.h"
#include "update/manifest.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

std::string healthField(const char* key) {
  auto r = test::curl("http://127.0.0.1:18885/api/health", {"--max-time", "5"});
  if (r.status != 200) return "";
  auto v = parseJSON(r.body);
  if (!v || !v->is_object() || !v->as_object().contains(key)) return "";
  return toJSON(v->at(key));
}

// Ends, by their ids, the programs running from `exe` (the versions the updater started),
// on every way out of the test.
struct EndProgramsOf {
  fs::path exe;
  ~EndProgramsOf() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto link = fs::read_symlink(e.path() / "exe", ec);
      if (!ec && link.string().rfind(exe.string(), 0) == 0) ::kill(std::stoi(name), SIGTERM);
    }
    test::eventually([&] { return healthField("version").empty(); });
  }
};

TEST(UpdateWindow, TheNewVersionConfirmsOnceItsWindowIsFound) {
  if (!test::haveCommand("chromium")) GTEST_SKIP() << "chromium is not installed";
  test::Xvfb x;
  if (!x.ok()) GTEST_SKIP() << "Xvfb did not start";
  test::Orvanta o(std::map<std::string, std::string>{{"DISPLAY", x.display()},
                                                     {"ORVANTA_HEADLESS", ""},
                                                     {"ORVANTA_BROWSER", "chromium"},
                                                     {"ORVANTA_UPDATE_FEED", "http://127.0.0.1:1/update.json"}});
  fs::path target = installedExecutable(o.root());
  fs::create_directories(target.parent_path());
  fs::copy_file(ORVANTA_TEST_CURRENT_BINARY, target);
  std::string next = test::readFile(ORVANTA_TEST_NEXT_BINARY);
  // A sanitizer build of the program is larger than a package may be: the release build runs this.
  if (next.size() > kPackageLimit) GTEST_SKIP() << "the next version's build is over the package limit";
  auto key = release::SigningKey::fromPEMFile(ORVANTA_TEST_RELEASE_KEY_FILE);
  ASSERT_TRUE(key);
  auto m = test::signedFor(*key, next, "0.9.14");
  ASSERT_TRUE(publishLocalPackage(updatesDirFor(pathText(o.dir() / "Documents" / "RINNOVO PATENTE")), next,
                                  key->publicKey(), m));

  EndProgramsOf cleanup{target};
  auto old = std::make_unique<test::ChildProcess>(std::vector<std::string>{target.string()}, o.env());
  ASSERT_TRUE(test::eventually([&] { return healthField("desktop_window_ready") == "true"; })) << o.log();
  ASSERT_EQ(healthField("version"), "\"0.9.13\"");

  auto cfg = parseJSON(test::readFile(o.root() / "config.json"));
  std::string adminKey(cfg->at("admin_key").as_string());
  auto r = test::curl("http://127.0.0.1:18885/api/update/install",
                      {"-X", "POST", "-H", "Authorization: Bearer " + adminKey, "-H", "Origin: http://127.0.0.1:18885",
                       "-H", "Content-Type: application/json", "--data", "{}"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(old->wait(test::kPatience), 0);
  // The updater's outcome: the confirmation, or its failure line.
  ASSERT_TRUE(test::eventually([&] {
    std::string log = o.log();
    return log.find("Avvio aggiornamento confermato; backup conservato: ") != std::string::npos ||
           log.find("Aggiornamento: ") != std::string::npos;
  })) << o.log();
  std::string log = o.log();
  if (log.find("Avvio aggiornamento confermato; backup conservato: ") == std::string::npos) {
    // On a loaded machine the X server has been seen to give no answer for the ten seconds
    // the new version waits for it: then the new version cannot open its window, and the
    // update must be rolled back, whole.
    ASSERT_NE(log.find("non risponde: la finestra dell'app non può essere aperta"), std::string::npos) << log;
    ASSERT_NE(log.find("Aggiornamento: aggiornamento non avviato correttamente; versione precedente ripristinata"),
              std::string::npos)
        << log;
    EXPECT_EQ(test::readFile(target), test::readFile(ORVANTA_TEST_CURRENT_BINARY));
    RecordProperty("outcome", "rolled back: the X server did not answer the new version");
    return;
  }
  EXPECT_EQ(healthField("version"), "\"0.9.14\"");
  EXPECT_EQ(healthField("desktop_window_ready"), "true");
  EXPECT_EQ(test::readFile(target), next);
}

}  // namespace
}  // namespace ov

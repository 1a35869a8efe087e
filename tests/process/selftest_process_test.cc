// The real program's start-up self-test: five "Autodiagnostica:" lines in the start-up log
// at every start, in their fixed order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/selftest.h"
#include "common/assets.h"
#include "tests/process/process_harness.h"

namespace ov {
namespace {

using test::eventually;
using test::logMessages;
using test::Orvanta;

std::vector<std::string> selfTestLines(const std::string& log) {
  std::vector<std::string> out;
  for (auto& m : logMessages(log)) {
    if (m.starts_with("Autodiagnostica:")) out.push_back(m);
  }
  return out;
}

TEST(ProcessSelfTest, FiveLinesPerStart) {
  Orvanta o;
  const std::vector<std::string> prefixes = {"Autodiagnostica: JPEG foto [ok] 260 × 315, max 35 KB",
                                             "Autodiagnostica: Firma sintetica [ok] ",
                                             "Autodiagnostica: Motore AI offline [",
                                             "Autodiagnostica: QR Android [",
                                             "Autodiagnostica: Archivio [ok] Nessun ripristino in sospeso"};
  for (size_t start = 1; start <= 2; ++start) {
    ASSERT_TRUE(o.start()) << o.log();
    ASSERT_TRUE(eventually([&] { return selfTestLines(o.log()).size() >= 5 * start; }, test::kPatience))
        << o.log();
    EXPECT_EQ(o.stop(), 0);
    auto lines = selfTestLines(o.log());
    ASSERT_EQ(lines.size(), 5 * start) << o.log();
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_TRUE(lines[5 * (start - 1) + i].starts_with(prefixes[i])) << lines[5 * (start - 1) + i];
    }
  }
  // The line counts the AI assets this build carries: every build embeds all seven (face and
  // person models included), so it reads "untested" and never "ok".
  auto lines = selfTestLines(o.log());
  int missing = missingAIAssets(assetFiles());
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(lines[2], missing == 0
                          ? std::string("Autodiagnostica: Motore AI offline [untested] File presenti; integrità e "
                                        "inferenza da verificare separatamente")
                          : "Autodiagnostica: Motore AI offline [warning] Risorse mancanti: " + std::to_string(missing) +
                                "/7; inferenza non collaudata")
      << lines[2];
  // ORVANTA_LAN_IP 127.0.0.2 is no private office address: the pairing line warns.
  EXPECT_EQ(lines[3], "Autodiagnostica: QR Android [warning] Certificato o indirizzo LAN non valido");
}

TEST(ProcessSelfTest, PrivateAddressGivesAValidPairingLine) {
  Orvanta o(std::map<std::string, std::string>{{"ORVANTA_LAN_IP", "192.168.200.7"}});
  ASSERT_TRUE(o.start()) << o.log();
  ASSERT_TRUE(eventually([&] { return selfTestLines(o.log()).size() >= 5; }, test::kPatience)) << o.log();
  EXPECT_EQ(o.stop(), 0);
  auto lines = selfTestLines(o.log());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "Autodiagnostica: QR Android [ok] Contratto QR e certificato locale validi");
}

}  // namespace
}  // namespace ov

// Placeholder until the certificate authority lands.
#include "lan/tls.h"

namespace ov {
std::string localIP() { return "127.0.0.1"; }
Result<TLSFiles> ensureTLS(const std::filesystem::path&, const std::string&) { return fail("non ancora disponibile"); }
void writeSetupInfo(const App&) {}
bool fileExists(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::symlink_status(p, ec);
  return !ec;
}
}  // namespace ov

// The program's own certificate authority and the server certificate for the LAN address.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"

namespace ov {

class App;

struct TLSFiles {
  std::filesystem::path serverCert;  // certs/server.crt
  std::filesystem::path serverKey;   // certs/server.key
  std::filesystem::path caCert;      // certs/ca-per-tablet.crt
};

// The address tablets use to reach this PC; never empty ("127.0.0.1" as last resort).
std::string localIP();
// Makes sure the authority exists and the server certificate matches `lanIP`.
Result<TLSFiles> ensureTLS(const std::filesystem::path& dataDir, const std::string& lanIP);
// Writes the setup note COME_COLLEGARE_TABLET.txt into the data folder; never fails.
void writeSetupInfo(const App& app);
// True when the path can be queried on disk (any kind of entry).
bool fileExists(const std::filesystem::path& path);

}  // namespace ov

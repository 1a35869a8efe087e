// The program's own certificate authority and the server certificate for the LAN address.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/platform.h"

namespace ov {

class Clock;

struct TLSFiles {
  std::filesystem::path serverCert;  // certs/server.crt
  std::filesystem::path serverKey;   // certs/server.key
  std::filesystem::path caCert;      // certs/ca-per-tablet.crt
};

// The address tablets use to reach this PC; never empty ("127.0.0.1" as last resort).
std::string localIP();
// Makes sure the authority exists and the server certificate matches `lanIP`. A new
// authority may sign end certificates only (path length 0), for private, loopback and
// link-local addresses (IPv4 10/8, 172.16/12, 192.168/16, 127/8, 169.254/16; IPv6 ::1,
// fc00::/7, fe80::/10) and the name "localhost"; an authority already in the folder is
// kept as it is, constrained or not, until it is made again.
Result<TLSFiles> ensureTLS(const std::filesystem::path& dataDir, const std::string& lanIP);
// The same, with the clock that dates new certificates.
Result<TLSFiles> ensureTLS(const std::filesystem::path& dataDir, const std::string& lanIP, const Clock& clock);
// Writes the setup note COME_COLLEGARE_TABLET.txt into the data folder; never fails.
void writeSetupInfo(const std::filesystem::path& dataDir, const std::filesystem::path& certDir);
// True when the path can be queried on disk (any kind of entry).
bool fileExists(const std::filesystem::path& path);

// ---- The rules of localIP, one by one --------------------------------------------------

// The value of ORVANTA_LAN_IP when it is a valid IPv4 or IPv6 literal, exactly as written.
std::optional<std::string> lanIPFromEnv(std::string_view value);
// The local address the system chooses for UDP traffic to 192.0.2.1 port 1, as text
// (nothing is sent); nothing when the system has no route.
std::optional<std::string> outgoingProbe();
// What the probe contributes: the local address in dotted-decimal form when it is IPv4
// (IPv4-mapped IPv6 included) and not loopback.
std::optional<std::string> probeChoice(std::string_view localAddress);
// The first IPv4 address, not loopback and not link-local, of an interface that is up and
// not a loopback interface, in dotted-decimal form.
std::optional<std::string> scanChoice(const std::vector<platform::InterfaceAddress>& addresses);
// The rules in order: environment value, probe, interface scan, then "127.0.0.1". The
// probe and the scan run only when the rules before them gave nothing.
std::string chooseLocalIP(std::string_view envValue, const std::function<std::optional<std::string>()>& probe,
                          const std::function<std::vector<platform::InterfaceAddress>()>& scan);

// The setup note's bytes for an authority certificate kept in `certDir`.
std::string setupNoteText(const std::filesystem::path& certDir);

}  // namespace ov

// Where updates come from: the online feed's address, the rules for download addresses,
// and the office updates folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ov {

// The built-in feed address (a build setting: ORVANTA_UPDATE_FEED_URL).
std::string_view builtInUpdateFeedURL();
// ORVANTA_UPDATE_FEED with surrounding white space removed when that is not empty,
// otherwise the built-in feed address.
std::string onlineUpdateFeedURL();

// The feed address as the settings view shows it as the online channel: empty when the
// address is a placeholder that names no real host (a host under ".invalid", as a build
// without a configured feed carries), which the view then calls "non configurato".
std::string shownUpdateFeed();

// True when the address's host is "localhost" (any case) or a loopback IP address: a test
// feed, the only kind that may use plain HTTP (and then only towards the loopback host).
bool isTestLocalFeed(std::string_view address);

// A download address: a URL with a host and no user information or fragment ("Indirizzo
// download non valido"), over HTTPS, or over HTTP when `allowLoopbackHTTP` is set and the
// host is "localhost", "127.0.0.1" or "::1" ("Per gli aggiornamenti è richiesto HTTPS").
Status validDownloadURL(std::string_view address, bool allowLoopbackHTTP);

// The office updates folder for a documents folder: "ORVANTA_AGGIORNAMENTI" in its parent
// folder (at the root itself when the documents folder is a root).
inline constexpr std::string_view kUpdatesFolderName = "ORVANTA_AGGIORNAMENTI";
std::filesystem::path updatesDirFor(const std::string& exportDir);

}  // namespace ov

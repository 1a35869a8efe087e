// Where updates come from: the online feed's address and the office updates folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ov {

// The built-in feed address (a build setting: ORVANTA_UPDATE_FEED_URL).
std::string_view builtInUpdateFeedURL();
// ORVANTA_UPDATE_FEED with surrounding white space removed when that is not empty,
// otherwise the built-in feed address.
std::string onlineUpdateFeedURL();

// The office updates folder for a documents folder: "ORVANTA_AGGIORNAMENTI" in its parent
// folder (at the root itself when the documents folder is a root).
inline constexpr std::string_view kUpdatesFolderName = "ORVANTA_AGGIORNAMENTI";
std::filesystem::path updatesDirFor(const std::string& exportDir);

}  // namespace ov

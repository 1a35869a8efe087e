// The dedicated application window on the office PC.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"

namespace ov {

// Opens the window on `url` and blocks while it is open. A request to end the process
// (SIGINT, SIGTERM) also ends the wait, as a close of the window would.
Status runDesktopWindow(const std::string& url, const std::filesystem::path& dataDir);

}  // namespace ov

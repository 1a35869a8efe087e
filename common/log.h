// The start-up log: one file, avvio.log, for the messages of every subsystem. Each line is
// the local date and time and the message. Until the file is open (or when it cannot be
// opened) lines go to the standard error stream.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ov {

// Opens the log file for appending (created 0600 when missing), replacing the standard
// error stream as destination.
Status openLog(const std::filesystem::path& path);
void closeLog();
// The path of the open log file, or an empty path.
std::filesystem::path logPath();
// Writes one message; a line end is added when the message has none.
void logLine(std::string_view message);

}  // namespace ov

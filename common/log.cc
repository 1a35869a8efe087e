#include "common/log.h"

#include <cstdio>
#include <mutex>

#include "common/time.h"
#include "platform/platform.h"

namespace ov {

namespace {
std::mutex logMu;
platform::File logFile;  // guarded by logMu
std::filesystem::path logFilePath;
}  // namespace

Status openLog(const std::filesystem::path& path) {
  auto f = platform::File::openAppend(path, 0600);
  if (!f) return fail(f.error());
  std::lock_guard l(logMu);
  logFile = std::move(*f);
  logFilePath = path;
  return ok();
}

void closeLog() {
  std::lock_guard l(logMu);
  (void)logFile.close();
  logFilePath.clear();
}

std::filesystem::path logPath() {
  std::lock_guard l(logMu);
  return logFilePath;
}

void logLine(std::string_view message) {
  std::string line = logTimestamp(std::chrono::system_clock::now());
  line += ' ';
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard l(logMu);
  if (logFile.isOpen() && logFile.writeAll(line)) return;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace ov

/*
 * Sends log lines to one file shared by all threads, or to standard error while no file is open.
 * logMu guards the file and its path together.
 */
#include "common/log.h"

#include <cstdio>
#include <mutex>

#include "common/thread_annotations.h"
#include "common/time.h"
#include "platform/platform.h"

namespace ov {

namespace {
Mutex logMu;
platform::File logFile GUARDED_BY(logMu);
std::filesystem::path logFilePath GUARDED_BY(logMu);
}  // namespace

Status openLog(const std::filesystem::path& path) {
  // Opened before anything is replaced, so a failure leaves the current destination in use.
  auto f = platform::File::openAppend(path, 0600);
  if (!f) return fail(f.error());
  MutexLock l(logMu);
  logFile = std::move(*f);
  logFilePath = path;
  return ok();
}

void closeLog() {
  MutexLock l(logMu);
  (void)logFile.close();
  logFilePath.clear();
}

std::filesystem::path logPath() {
  MutexLock l(logMu);
  return logFilePath;
}

void logLine(std::string_view message) {
  std::string line = logTimestamp(std::chrono::system_clock::now());
  line += ' ';
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  MutexLock l(logMu);
  // A failed write falls through to standard error, still under the lock, so lines from different
  // threads do not mix.
  if (logFile.isOpen() && logFile.writeAll(line)) return;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace ov

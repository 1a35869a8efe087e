// POSIX (Linux, glibc) implementation of the process figures.
#include <malloc.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace ov::platform {

std::uint64_t processMemoryInUse() {
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<std::uint64_t>(mi.uordblks) + static_cast<std::uint64_t>(mi.hblkhd);
}

int processThreadCount() {
  int threads = 0;
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, "Threads:", 8) == 0) {
        threads = std::atoi(line + 8);
        break;
      }
    }
    std::fclose(f);
  }
  return threads < 1 ? 1 : threads;
}

}  // namespace ov::platform

// POSIX (Linux, glibc) implementation of the process figures and the open-file limit.
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace ov::platform {

namespace {
// A "Name:   value" field of /proc/self/status as a number (kB for the memory fields),
// or -1 when it is not there.
long long statusField(const char* name) {
  long long value = -1;
  size_t len = std::strlen(name);
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, name, len) == 0 && line[len] == ':') {
        value = std::atoll(line + len + 1);
        break;
      }
    }
    std::fclose(f);
  }
  return value;
}
}  // namespace

std::uint64_t processMemoryInUse() {
  struct mallinfo2 mi = ::mallinfo2();
  std::uint64_t heap = static_cast<std::uint64_t>(mi.uordblks) + static_cast<std::uint64_t>(mi.hblkhd);
  if (heap > 0) return heap;
  // An allocator other than glibc's (a sanitizer's, for one) reports nothing here: the
  // resident anonymous memory of the process is the nearest figure.
  long long anon = statusField("RssAnon");
  return anon > 0 ? static_cast<std::uint64_t>(anon) * 1024 : 0;
}

void releaseFreeMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

int processThreadCount() {
  long long threads = statusField("Threads");
  return threads < 1 ? 1 : static_cast<int>(threads);
}

std::uint64_t raiseOpenFileLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    struct rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : static_cast<std::uint64_t>(rl.rlim_cur);
}

void returnLargeAllocationsAtOnce() {
#if defined(__GLIBC__)
  (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

}  // namespace ov::platform

// Win32 implementation of the process figures: private committed bytes from
// GetProcessMemoryInfo, the thread count from a ToolHelp snapshot of the system's threads;
// and the open-file limit.
#include <windows.h>
#include <malloc.h>
#include <stdio.h>
#include <psapi.h>
#include <tlhelp32.h>

#include "platform/platform.h"

namespace ov::platform {

std::uint64_t processMemoryInUse() {
  PROCESS_MEMORY_COUNTERS_EX pmc{};
  pmc.cb = sizeof pmc;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof pmc)) {
    return 0;
  }
  return static_cast<std::uint64_t>(pmc.PrivateUsage);
}

void releaseFreeMemory() { (void)_heapmin(); }

int processThreadCount() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 1;
  DWORD self = GetCurrentProcessId();
  int count = 0;
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  if (Thread32First(snap, &te)) {
    do {
      if (te.dwSize >= FIELD_OFFSET(THREADENTRY32, th32OwnerProcessID) + sizeof te.th32OwnerProcessID &&
          te.th32OwnerProcessID == self) {
        ++count;
      }
      te.dwSize = sizeof te;
    } while (Thread32Next(snap, &te));
  }
  CloseHandle(snap);
  return count < 1 ? 1 : count;
}

std::uint64_t raiseOpenFileLimit() {
  // 8192 is the C runtime's ceiling for stdio streams; handles themselves have no such limit.
  (void)_setmaxstdio(8192);
  return 16384;
}

void returnLargeAllocationsAtOnce() {}

}  // namespace ov::platform

// The process itself: entry, the normal start, the exclusive instance lock, the two
// listeners, the readiness probe, start-up failures and shutdown.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/thread_annotations.h"
#include "platform/platform.h"

namespace ov {

namespace server {
class Listener;
}

// The program entry: returns the exit status, 0 on every path.
int programEntry(int argc, char** argv);

// The normal start; returns when the process is to end.
void run();

// The data folder with its parents, then the lock file production-instance.lock in it.
Result<std::unique_ptr<platform::FileLock>> acquireProductionInstance(const std::filesystem::path& dataDir);
// The exclusive lock file (errAlreadyOpen, "Orvanta è già aperto", when another opener has it).
Result<std::unique_ptr<platform::FileLock>> lockProductionInstance(const std::filesystem::path& path);

struct OfficeListeners {
  std::unique_ptr<server::Listener> desktop;
  std::unique_ptr<server::Listener> tablet;
};
// Listens on both addresses, desktop first.
Result<OfficeListeners> bindOfficeListeners(const std::string& desktopAddr, const std::string& tabletAddr);

// Connections each listener keeps open at once, below the process's limit of open files:
// an eighth of the limit (at least 32) stays free for files, logs, pipes and outgoing
// connections; of the rest the loopback listener has its own quarter (16 to 256), so that
// a flood of LAN connections never locks the PC's own window out, and the LAN listener
// the remainder (16 to 2048).
struct ListenerCaps {
  std::size_t desktop = 0;
  std::size_t tablet = 0;
};
ListenerCaps listenerCaps(std::uint64_t openFileLimit);

// Probes GET baseURL/api/health until this very version answers.
Status checkReady(const std::string& baseURL);

// Logs the failure and shows the blocking error box.
void reportStartFailure(const std::string& message, const Error& err);

// The delayed exit after an installation has started its updater: a task waits `delay`
// (the reply reaches the browser meanwhile), asks the desktop window to close, waits 500 ms
// more and ends the process with status 0 without the orderly shutdown, which releases the
// executable and the instance lock. `gate`, the update gate's write side, stays held until
// then, so no practice is saved by a process about to end.
void scheduleUpdateRestart(std::chrono::milliseconds delay, std::unique_lock<SharedMutex> gate = {});

}  // namespace ov

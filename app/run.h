// The process itself: entry, the normal start, the exclusive instance lock, the two
// listeners, the readiness probe, start-up failures and shutdown.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/error.h"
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

// Probes GET baseURL/api/health until this very version answers.
Status checkReady(const std::string& baseURL);

// Logs the failure and shows the blocking error box.
void reportStartFailure(const std::string& message, const Error& err);

// The apply step of an update (built with the updates); until then it reports that
// updates cannot be applied by this version.
Status applyUpdate(const std::filesystem::path& target, long pid);

}  // namespace ov

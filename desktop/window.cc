#include "desktop/window.h"

#include "platform/platform.h"

namespace ov {

// Until the window is built the program waits for the request to end.
Status runDesktopWindow(const std::string&, const std::filesystem::path&) {
  while (!platform::waitForTermination(std::chrono::seconds(1))) {
  }
  return ok();
}

}  // namespace ov

#include "update/locations.h"

#include "common/error.h"
#include "platform/platform.h"

#ifndef ORVANTA_UPDATE_FEED_URL
#error "ORVANTA_UPDATE_FEED_URL is set by the build"
#endif

namespace fs = std::filesystem;

namespace ov {

std::string_view builtInUpdateFeedURL() { return ORVANTA_UPDATE_FEED_URL; }

std::string onlineUpdateFeedURL() {
  std::string v = platform::getEnv("ORVANTA_UPDATE_FEED");
  const char* ws = " \t\r\n\v\f";
  auto first = v.find_first_not_of(ws);
  if (first != std::string::npos) {
    auto last = v.find_last_not_of(ws);
    return v.substr(first, last - first + 1);
  }
  return std::string(builtInUpdateFeedURL());
}

fs::path updatesDirFor(const std::string& exportDir) {
  fs::path p = pathFrom(exportDir).lexically_normal();
  // A trailing separator leaves an empty last element: drop it before taking the parent.
  if (!p.empty() && p.filename().empty() && p.has_relative_path()) p = p.parent_path();
  return p.parent_path() / pathFrom(kUpdatesFolderName);
}


}  // namespace ov

/*
 * Answers lookups in the embedded asset table by binary search, which holds only while
 * assetFiles() is sorted by name.
 */
#include "common/assets.h"

#include <algorithm>
#include <string>

namespace ov {

const AssetFile* findAsset(std::string_view name) {
  auto files = assetFiles();
  auto it = std::lower_bound(files.begin(), files.end(), name,
                             [](const AssetFile& f, std::string_view n) { return f.name < n; });
  if (it != files.end() && it->name == name) return &*it;
  return nullptr;
}

bool isAssetFolder(std::string_view name) {
  if (name.empty()) return false;
  auto files = assetFiles();
  std::string prefix(name);
  // With the slash, "web" cannot match "webx/a". Names under "web/" sort together from the lower
  // bound on, so checking one entry settles it.
  prefix += '/';
  auto it = std::lower_bound(files.begin(), files.end(), std::string_view(prefix),
                             [](const AssetFile& f, std::string_view n) { return f.name < n; });
  return it != files.end() && it->name.starts_with(prefix);
}

}  // namespace ov

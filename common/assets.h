// The asset set carried inside the executable: the web client under "web/". Read-only; never
// read from disk at run time.
#pragma once

#include <span>
#include <string_view>

namespace ov {

struct AssetFile {
  std::string_view name;  // "web/index.html"
  std::string_view data;
  // The same bytes gzip-compressed at build time, for the text files where that pays;
  // empty otherwise.
  std::string_view gzip = {};
};

// Every file of the set, sorted by name (generated at build time).
std::span<const AssetFile> assetFiles();
// The file of that exact name, or nullptr.
const AssetFile* findAsset(std::string_view name);
// True when some file of the set lies under `name` + "/".
bool isAssetFolder(std::string_view name);

}  // namespace ov

// Entries that a careless or hostile hand can leave under a document's name: a link to a
// file elsewhere, a link to an endless device, a FIFO that nobody writes, a folder, and a
// regular file far beyond any document's size. Tests of every read of a document use the
// same table.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace ov::test {

struct HostileEntry {
  std::string what;  // for failure messages
  std::string name;  // the entry's name in the folder
};

// Creates each entry under `name(kind)` in `folder`; `outside` is a folder beside it that
// receives the secret file the first link points at. The oversized file is `oversize`
// bytes long.
inline std::vector<HostileEntry> makeHostileEntries(const std::filesystem::path& folder,
                                                    const std::filesystem::path& outside,
                                                    const std::string& prefix, std::size_t oversize) {
  namespace fs = std::filesystem;
  fs::create_directories(outside);
  writeFile(outside / "config.json", "{\"admin_key\":\"secret\"}");
  std::vector<HostileEntry> out = {
      {"link to a file outside", prefix + " LINK OUTSIDE.jpg"},
      {"link to /dev/zero", prefix + " LINK ZERO.jpg"},
      {"FIFO", prefix + " FIFO.jpg"},
      {"folder", prefix + " FOLDER.jpg"},
      {"oversized file", prefix + " HUGE.jpg"},
  };
  fs::create_symlink(outside / "config.json", folder / out[0].name);
  fs::create_symlink("/dev/zero", folder / out[1].name);
  ::mkfifo((folder / out[2].name).c_str(), 0600);
  fs::create_directory(folder / out[3].name);
  writeFile(folder / out[4].name, std::string(oversize, '\xff'));
  return out;
}

}  // namespace ov::test

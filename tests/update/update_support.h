// Helpers of the update tests: signed manifests over packages made on the spot.
#pragma once

#include <string>

#include "common/text.h"
#include "platform/executables.h"
#include "tools/release_signing.h"
#include "update/manifest.h"

namespace ov::test {

// Package bytes of `size` that start with this platform's executable signature.
inline std::string fakePackage(size_t size, char fill = 'x') {
  std::string data(size, fill);
  data.replace(0, platform::kExecutableSignature.size(), platform::kExecutableSignature);
  return data;
}

// A manifest for `data` as version `version`, signed with `key`.
inline OnlineUpdate signedFor(const release::SigningKey& key, const std::string& data, const std::string& version,
                              const std::string& url = "", const std::string& notes = "Correzioni") {
  OnlineUpdate m;
  m.Version = version;
  m.File = packageFileName(version);
  m.SHA256 = sha256Hex(data);
  m.URL = url.empty() ? "https://aggiornamenti.example/" + m.File : url;
  m.Notes = notes;
  release::signManifest(key, m);
  return m;
}

}  // namespace ov::test

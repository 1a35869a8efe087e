/*
 * Opens one data folder's storage services for tests; if the store fails to open, its error
 * returns before any sweep.
 */
#include "tests/support/services.h"

#include "capture/single_save.h"
#include "practice/atomic.h"

namespace ov::test {

Result<std::unique_ptr<Services>> openServices(const std::filesystem::path& root, platform::FileSystem& files) {
  // Services can be neither copied nor moved, so the heap object's ownership is handed over.
  auto s = std::make_unique<Services>(root, files);
  if (auto opened = s->store.open(); !opened) return fail(opened.error());
  (void)cleanupAtomicTemps(root, s->clock.now());
  sweepTemporaryFiles(root, s->store.exportDirectory(), s->clock.now());
  return s;
}

}  // namespace ov::test

// The identity of one build: its version and the release key it trusts. Built as an object
// of its own for each program that links the libraries, so that a build with another
// version or another key is one more link of the same code.
#include "common/program.h"

#ifndef ORVANTA_BUILD_VERSION
#error "ORVANTA_BUILD_VERSION is set by the build"
#endif
#ifndef ORVANTA_BUILD_RELEASE_KEY
#error "ORVANTA_BUILD_RELEASE_KEY is set by the build"
#endif

namespace ov {

const std::string_view kVersion = ORVANTA_BUILD_VERSION;
const std::string_view kReleasePublicKeyText = ORVANTA_BUILD_RELEASE_KEY;

}  // namespace ov

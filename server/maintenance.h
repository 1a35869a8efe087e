// The settings, shared-archive, backup-destination, restore and diagnostics routes.
#pragma once

#include <string_view>

namespace ov::server {

#ifndef ORVANTA_SHARED_ARCHIVE_CONFIRMATION
#error "ORVANTA_SHARED_ARCHIVE_CONFIRMATION is set by the build"
#endif

// What the administration page sends as `confirm` once the operator has stated that every
// PC of the office runs this version; compared byte for byte. A build setting shared with
// the web client.
inline constexpr std::string_view kSharedArchiveConfirmation = ORVANTA_SHARED_ARCHIVE_CONFIRMATION;

}  // namespace ov::server

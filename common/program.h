// What identifies this program to its peers: its version, the release key it trusts, the
// application identifier of the health reply, the two fixed ports, and the process-wide
// flag of the desktop window.
#pragma once

#include <atomic>
#include <string_view>

namespace ov {

// The build's version ("0.9.13") and the Base64 text of the Ed25519 public key whose
// signed manifests it installs (a build setting, ORVANTA_RELEASE_PUBLIC_KEY), both defined
// by the build's identity object (common/build_identity.cc).
extern const std::string_view kVersion;
extern const std::string_view kReleasePublicKeyText;
inline constexpr std::string_view kAppID = "orvanta-original-lan-v080";
inline constexpr int kDesktopPort = 18885;
inline constexpr int kTabletPort = 18886;

// Set once, when the desktop window has been found; read by the health reply.
extern std::atomic<bool> desktopWindowReady;

}  // namespace ov

// What identifies this program to its peers: its version, the application identifier of
// the health reply, the two fixed ports, and the process-wide flag of the desktop window.
#pragma once

#include <atomic>
#include <string_view>

namespace ov {

inline constexpr std::string_view kVersion = "0.9.13";
inline constexpr std::string_view kAppID = "orvanta-original-lan-v080";
inline constexpr int kDesktopPort = 18885;
inline constexpr int kTabletPort = 18886;

// Set once, when the desktop window has been found; read by the health reply.
extern std::atomic<bool> desktopWindowReady;

}  // namespace ov

// The online side of updates: the HTTP client with its redirect rule and time limits, the
// bounded read of the feed, the streamed and verified download of a package, and the
// progress record the administration page follows.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ov {

// The progress of an installation, as GET /api/update/progress reports it.
struct UpdateProgress {
  std::string Phase;                    // "phase": "", "checking", "downloading", "verifying",
                                        // "verified", "local", "restarting", "failed"
  std::uint64_t Received = 0;           // "received"
  std::uint64_t Total = 0;              // "total": announced bytes, 0 when not announced
  std::optional<std::uint64_t> Percent; // "percent": null without a total or without counts
  std::string Message;                  // "message", only when set: what happened, in Italian
                                        // (a package rolled back by the updater)
};

// The one progress record, behind a mutex of its own (an inner lock: taken alone, for a
// copy or an assignment only).
class progressState {
 public:
  // Replaces the whole record (no message); Percent = received × 100 / total (at most 100)
  // when total > 0.
  void set(std::string_view phase, std::uint64_t received, std::uint64_t total);
  // Changes only the phase.
  void phase(std::string_view phase);
  // Changes only the message.
  void say(std::string_view message);
  void fail() { phase("failed"); }
  UpdateProgress snapshot() const;

 private:
  mutable std::mutex mu_;
  UpdateProgress p_;  // guarded by mu_
};

inline constexpr auto kFeedTimeLimit = std::chrono::seconds(8);
inline constexpr auto kDownloadTimeLimit = std::chrono::seconds(120);
inline constexpr int kMaxRedirects = 3;

// The reply of a GET through the update client: status and at most `limit` + 1 bytes of
// the body (the caller sees a body over its limit by its size).
struct FeedReply {
  int status = 0;
  std::string body;
};

// GET with the update client's rules: every redirect target must pass validDownloadURL
// (with `allowLoopbackHTTP`) and at most 3 are followed ("Troppi reindirizzamenti"); TLS
// certificates are verified against the system's store; `timeLimit` bounds the whole
// exchange, redirects and body included. A transport failure gives the client's text.
Result<FeedReply> updateClientGet(const std::string& url, bool allowLoopbackHTTP, std::chrono::milliseconds timeLimit,
                                  std::uint64_t limit);

// The report function of a download: phase, bytes received, bytes announced (0: none).
using ProgressReport = std::function<void(std::string_view, std::uint64_t, std::uint64_t)>;

// Downloads `address` into `folder` (0700) as `name` after checking it: streamed to a
// temporary file ".download-…" and into SHA-256 as it arrives, at most 64 MiB + 1 bytes
// read, reports at most every 100 ms (and on the first and last piece), then the declared
// length, the size bounds (100,000 to 64 MiB), the digest and the executable signature.
// Returns the final path; nothing is left behind on failure.
Result<std::filesystem::path> downloadVerifiedExecutableProgress(const std::string& address,
                                                                 std::string_view expectedSHA256,
                                                                 const std::filesystem::path& folder,
                                                                 const std::string& name, bool allowLoopbackHTTP,
                                                                 const ProgressReport& report);

}  // namespace ov

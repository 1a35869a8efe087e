// Applying an update: the updater process waits until the installed executable is free,
// swaps the new version into place by renames that keep the old one, starts it with a
// fresh nonce and waits for its acknowledgment, rolling back and starting the old version
// again when none comes; and the acknowledgment the new version writes once its window
// has been found.
//
// The updater is the known-good program: the running version copies its own executable
// into "updates" and starts that copy with "--apply-update", the installed executable's
// path, its process id, the verified package, its SHA-256 and its version. A package that
// cannot start (it crashes, is no program of this system, lacks a library) is then
// rolled back by the version that was running, which tells the next start of itself what
// happened (the outcome file). Started with only the first three arguments, as a version
// before this one starts a package, the updater installs its own executable instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/platform.h"

namespace ov {

inline constexpr std::string_view kReadyNonceVariable = "ORVANTA_UPDATE_READY_NONCE";

// The package an updater installs, as the running version verified it.
struct UpdatePackage {
  std::filesystem::path path;  // in the data folder's "updates", nowhere else
  std::string sha256;          // its SHA-256 in hexadecimal, checked again before the swap
  std::string version;         // its version, for the outcome's text
};

// What the updater works with; the defaults are the program's, tests shorten the waits
// and choose the new version's bytes.
struct ApplyOptions {
  std::filesystem::path root;         // the data folder (default: appRoot())
  // The package to install; without one the updater installs `self`, its own executable
  // (the hand-over of a version before this one, which starts the package itself).
  std::optional<UpdatePackage> package;
  std::filesystem::path self;         // the updater's executable (default: the running one)
  bool ignoreCase = platform::fileNamesIgnoreCase();  // how target and package paths compare
  std::chrono::milliseconds replacePoll{500};
  int replaceTries = 120;             // polls before "programma ancora in esecuzione"
  std::chrono::milliseconds acknowledgmentWait{45'000};
  std::chrono::milliseconds acknowledgmentPoll{250};
};
ApplyOptions defaultApplyOptions();

// A nonce of randomToken(32): ^[A-Za-z0-9_-]{43}$.
bool validNonce(std::string_view nonce);

// True when both paths, made absolute and clean, are the same text: letter by letter, or
// without regard to ASCII letter case when `ignoreCase` (file names that ignore it,
// platform::fileNamesIgnoreCase). Links are not followed.
bool samePath(const std::filesystem::path& a, const std::filesystem::path& b, bool ignoreCase);

// The updater of an installation: the running version's copy of itself (data folder /
// "updates" / "Orvanta-aggiornatore" + the platform's executable suffix).
std::filesystem::path updaterPath(const std::filesystem::path& root);
// The arguments the running version starts its updater with: "--apply-update", its own
// executable, its process id, then the package's path, SHA-256 and version.
std::vector<std::string> updaterArguments(const std::filesystem::path& running, std::uint32_t pid,
                                          const UpdatePackage& package);

// The outcome of a failed installation that the updater leaves for the version it put
// back or kept (data folder / "updates" / "esito-aggiornamento.json": the version it is
// for and the Italian text of what happened).
std::filesystem::path outcomePath(const std::filesystem::path& root);
Status writeUpdateOutcome(const std::filesystem::path& root, std::string_view forVersion, std::string_view message);
// The text left for this very version (`ownVersion`), if any; the file is removed in
// every case, so that it is told once.
std::optional<std::string> takeUpdateOutcome(const std::filesystem::path& root, std::string_view ownVersion);

// data folder / "updates" / ("ready-" + nonce).
std::filesystem::path readinessPath(const std::filesystem::path& root, std::string_view nonce);
// Checks the nonce ("identificativo avvio non valido") and creates the folder (0700;
// "impossibile creare la cartella di conferma aggiornamento: %w"); the acknowledgment path.
Result<std::filesystem::path> prepareReadiness(const std::filesystem::path& root, std::string_view nonce);
// Writes exactly the nonce's 43 bytes to its acknowledgment file, atomically.
Status writeStartupAcknowledgment(const std::filesystem::path& root, std::string_view nonce);
// The new version's acknowledgment, once its window has been found: nothing unless
// ORVANTA_UPDATE_READY_NONCE holds a valid nonce; a failure is logged ("Conferma avvio
// aggiornamento fallita: %v").
void acknowledgeStartup(const std::filesystem::path& root);
// True when the file holds exactly the nonce.
bool startupAcknowledged(const std::filesystem::path& path, std::string_view nonce);

// True when the file can be opened for writing (without creating or truncating it).
bool canReplace(const std::filesystem::path& path);
// target → backup, then new copy → target; a failed second rename is undone at once.
Status swapExecutable(const std::filesystem::path& target, const std::filesystem::path& newCopy,
                      const std::filesystem::path& backup, const std::filesystem::path& quarantine);
// Puts the backup back at the target, moving a present target to the quarantine first.
Status restoreExecutable(const std::filesystem::path& target, const std::filesystem::path& backup,
                         const std::filesystem::path& quarantine);
// Starts the target with no arguments and without ORVANTA_UPDATE_READY_NONCE; no wait.
Status restartPrevious(const std::filesystem::path& target);

// The updater's whole work for `target`; see the header comment. The target must be the
// installed executable of `options.root` and the package, when given, a file of its
// "updates" folder whose SHA-256 is still the verified one; otherwise nothing is touched.
// With a package, every failure leaves its outcome (writeUpdateOutcome) for this version,
// written before the version that stays is started again.
Status applyVerifiedUpdate(const std::filesystem::path& target, const ApplyOptions& options);
// The "--apply-update" mode: applyVerifiedUpdate with the program's options. `rest` are
// the arguments after the process id: none (the package is this executable), or the
// package's path, SHA-256 and version; anything else is refused untouched. The process id
// is accepted and not used (the updater waits for the executable file instead).
Status applyUpdate(const std::filesystem::path& target, long pid, const std::vector<std::string>& rest = {});

}  // namespace ov

// Applying an update: the updater process (started by the previous version with
// "--apply-update", the old executable's path and its process id) waits until the
// installed executable is free, swaps its own bytes into place by renames that keep the
// old one, starts the new version with a fresh nonce and waits for its acknowledgment,
// rolling back when none comes; and the acknowledgment the new version writes once its
// window has been found.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ov {

inline constexpr std::string_view kReadyNonceVariable = "ORVANTA_UPDATE_READY_NONCE";

// What the updater works with; the defaults are the program's, tests shorten the waits
// and choose the new version's bytes.
struct ApplyOptions {
  std::filesystem::path root;         // the data folder (default: appRoot())
  std::filesystem::path self;         // the new version's executable (default: the running one)
  std::chrono::milliseconds replacePoll{500};
  int replaceTries = 120;             // polls before "programma ancora in esecuzione"
  std::chrono::milliseconds acknowledgmentWait{45'000};
  std::chrono::milliseconds acknowledgmentPoll{250};
};
ApplyOptions defaultApplyOptions();

// A nonce of randomToken(32): ^[A-Za-z0-9_-]{43}$.
bool validNonce(std::string_view nonce);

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

// The updater's whole work for `target`; see the header comment.
Status applyVerifiedUpdate(const std::filesystem::path& target, const ApplyOptions& options);
// The "--apply-update" mode: applyVerifiedUpdate with the program's options. The process
// id is accepted and not used (the updater waits for the executable file instead).
Status applyUpdate(const std::filesystem::path& target, long pid);

}  // namespace ov

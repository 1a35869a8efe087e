// The records of the backup subsystem that the application object holds or returns: the
// status of the last document backup, the outcome of one run, and the archive-integrity
// counts of the diagnostics reply.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace ov {

// The outcome of the last document backup, replaced whole after each run. An empty State
// means no run has ended yet and is reported as "pending".
struct localBackupStatus {
  std::string State;    // "state": "verified" or "incomplete"
  int Checked = 0;      // "checked": documents copied or confirmed during the run
  std::string SavedAt;  // "saved_at": end of a complete run, UTC; left out when empty
  std::string Reason;   // "reason": the reason code of a failed run; left out when empty

  bool operator==(const localBackupStatus&) const = default;
};

// Writes the status as a JSON object ("pending" while no run has ended).
void writeBackupStatus(JsonWriter& w, const localBackupStatus& s);

// One run of the document backup: the status fields and, after a failed run, its error.
struct BackupOutcome {
  localBackupStatus status;
  std::optional<Error> error;

  bool verified() const { return status.State == "verified"; }
};

// Whether the practices of the archive still have their documents, and sound ones.
struct archiveIntegrity {
  int Jobs = 0;              // "jobs": practices in the archive
  int Checked = 0;           // "checked": documents examined, two per sampled practice
  int Valid = 0;             // "valid"
  int Missing = 0;           // "missing"
  int Invalid = 0;           // "invalid"
  int Duplicated = 0;        // "duplicated": name already counted for another document
  bool Truncated = false;    // "truncated": only the newest 500 practices were examined
  bool Unavailable = false;  // "unavailable": the documents folder could not be read
  // "unreferenced": document files (FOTO or FIRMA names) in the documents folder that no
  // practice of the whole archive names, in any letter case: lone documents of the PC
  // editor, or the pair of a creation interrupted before its record was saved. The
  // inspection only counts them; they are removed only one by one, by name, once the
  // operator has confirmed them (BackupService::removeLeftovers).
  int Unreferenced = 0;

  bool operator==(const archiveIntegrity&) const = default;
};

// A document of the documents folder that no practice names and no single-save receipt
// reserves: a regular file directly in the folder with a photo or signature name.
struct leftoverDocument {
  std::string Name;       // "name": the file name
  std::uintmax_t Bytes = 0;  // "bytes"
  std::string Modified;   // "modified": last change, RFC 3339 UTC

  bool operator==(const leftoverDocument&) const = default;
};

// What a removal did with each name it was given: removed, or kept with the reason.
struct leftoverRemoval {
  std::vector<std::string> Removed;
  std::vector<std::pair<std::string, std::string>> Kept;  // name, Italian reason
};

// Writes the counts as a JSON object with every field.
void writeArchiveIntegrity(JsonWriter& w, const archiveIntegrity& a);

}  // namespace ov

// The documents folder (Settings.ExportDir): the check before documents are written into
// it, the cached writability probe polled by the status screen, and opening it in the
// file manager.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "common/thread_annotations.h"
#include "common/time.h"

namespace ov {

// The reply of the folder status poll.
struct FolderCheck {
  std::string State;  // "writable", "unavailable" or "checking"
  SysTime CheckedAt;  // when the probe ran; the zero time (SysTime{}) for "checking"

  bool operator==(const FolderCheck&) const = default;
};

// {"state":…,"checked_at":…}: the time in local RFC 3339 with its fraction, the zero
// time as 0001-01-01T00:00:00Z.
void writeFolderCheck(JsonWriter& w, const FolderCheck& c);

// The cached probe, one per application. Its lock is taken only without waiting and never
// together with another lock.
class FolderMonitor {
 public:
  // The probe itself: true when a file could be created, written, flushed, closed and
  // deleted in the folder. Replaceable so that tests can hold a probe in progress.
  using Probe = std::function<bool(const std::string& folder)>;
  static bool probeFolder(const std::string& folder);

  explicit FolderMonitor(Probe probe = probeFolder) : probe_(std::move(probe)) {}

  // Probes whether `folder` can take a new file: create an exclusive temporary file,
  // write, flush, close and delete it. A probe of the same folder less than 60 seconds
  // before `now` (and not after it) is answered from the cache; while another probe runs
  // the answer is ("checking", zero time) at once.
  FolderCheck check(const std::string& folder, SysTime now) EXCLUDES(mu_);

 private:
  Probe probe_;
  Mutex mu_;
  std::string dir_ GUARDED_BY(mu_);     // the folder of the last probe
  FolderCheck result_ GUARDED_BY(mu_);  // its result
};

// Makes sure `folder` exists and is a folder before documents are written into it. Only
// the default documents folder (defaultExport, compared cleaned and without regard to
// case) is created when missing; a custom or network folder never is. Errors:
// "Cartella destinazione non configurata", "Destinazione non è una cartella",
// "Cartella destinazione non raggiungibile: <reason>".
Status ensureCaptureExport(const std::string& folder);

// The start-up's part of a calm first start: when `folder` is the default documents folder
// and does not exist yet, it is created (with its parents) and proved writable, as the first
// save of the settings does; any other folder is left alone. The error says what failed.
Status prepareDefaultExport(const std::string& folder);

// An error met while filing documents or the archive, as the operator reads it: a storage
// fault of the PC (no space, I/O error, read-only; common/error.h) becomes its Italian
// text followed by the platform's detail in parentheses, keeping its identities, so that
// the routes answer 503 and a tablet keeps the capture to send again; any other error is
// returned unchanged.
Error filingError(const Error& e);


// True when two folder settings name the same folder once cleaned lexically ("." and
// ".." resolved, doubled and trailing separators gone), letter case ignored.
bool sameFolderSetting(const std::string& a, const std::string& b);

// The folder setting can be opened: not empty, absolute, reachable and a folder.
Status validateDocumentFolder(const std::string& folder);

// Validates, then shows the folder in the system's file manager.
Status openDocumentFolder(const std::string& folder);

}  // namespace ov

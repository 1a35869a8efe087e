/*
 * Checks the folder that documents are written into, creates it when it is the default one, and
 * probes whether it takes new files. Folder settings are compared through one folded, lexically
 * cleaned form, so the disk is not consulted to decide whether two of them match. The start-up
 * path goes from that comparison to creation and then to a real write probe, while the status poll
 * runs the probe through a cache guarded by a mutex. Failures come back as Italian text wrapped
 * around the system's reason.
 */
#include "practice/documents_folder.h"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "practice/atomic.h"
#include "practice/settings.h"
#include "common/text.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace ov {

namespace {

constexpr auto kProbeCache = std::chrono::seconds(60);

bool isZero(SysTime t) { return t.time_since_epoch().count() == 0; }

// Lower case for ASCII and Latin-1 letters, which is what folder names compared here use.
std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c + 32));
    } else if (c == 0xC3 && i + 1 < s.size()) {
      // In UTF-8 these letters are 0xC3 plus one byte, and the lower-case form is 0x20 higher: À
      // (C3 80) becomes à (C3 A0). Both bytes are consumed here, hence the extra step of i.
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      // U+00C0..U+00DE except U+00D7 (the multiplication sign).
      if (d >= 0x80 && d <= 0x9E && d != 0x97) d = static_cast<unsigned char>(d + 0x20);
      out.push_back(static_cast<char>(c));
      out.push_back(static_cast<char>(d));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The lexical form of a path: "." and ".." resolved, doubled and trailing separators gone.
std::string cleanPath(const fs::path& p) {
  fs::path n = p.lexically_normal();
  std::string s = pathText(n);
  // The has_relative_path test keeps a bare root intact, since stripping its separator would
  // change what it names; "/a/b/../c/" becomes "/a/c".
  while (s.size() > 1 && (s.back() == '/' || s.back() == static_cast<char>(fs::path::preferred_separator)) &&
         n.has_relative_path()) {
    s.pop_back();
  }
  return s;
}

// The text of a path may hold a NUL that the system would silently cut at; such a path
// names nothing.
Error invalidPath(std::string_view op, const fs::path& p) { return fileErrorErrno(op, p, EINVAL); }

// Walks up from dir to the first existing ancestor, collecting what is missing deepest first, then
// creates in reverse so that each parent exists before its child. With only /a present, /a/b/c
// collects /a/b/c and /a/b, and creates /a/b first.
Status createFolderChain(const fs::path& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    if (fs::exists(p, ec)) break;
    missing.push_back(p);
    // A root is its own parent, so without this the walk would not end when the root itself is
    // missing.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // False without an error code means the folder already exists, for example because another
    // process has just made it; that counts as success.
    if (!fs::create_directory(*it, ec) && ec) return fail(fileError("mkdir", *it, ec));
    fs::permissions(*it, static_cast<fs::perms>(0750), fs::perm_options::replace, ec);
  }
  return ok();
}

}  // namespace

void writeFolderCheck(JsonWriter& w, const FolderCheck& c) {
  w.beginObject().field("state", c.State);
  w.field("checked_at", isZero(c.CheckedAt) ? std::string("0001-01-01T00:00:00Z") : rfc3339Local(c.CheckedAt));
  w.endObject();
}

bool FolderMonitor::probeFolder(const std::string& folder) {
  if (folder.empty() || folder.find('\0') != std::string::npos) return false;
  fs::path probe = pathFrom(folder) / cat(".orvanta-folder-check-", randomUint32(), ".tmp");
  auto f = platform::File::createNew(probe, 0600);
  if (!f) return false;
  bool good = static_cast<bool>(f->writeAll("Orvanta folder check\n"));
  // The call stands left of && so that flush and close run even after an earlier step failed.
  good = static_cast<bool>(f->sync()) && good;
  good = static_cast<bool>(f->close()) && good;
  // Deleted even when writing failed.
  std::error_code ec;
  good = fs::remove(probe, ec) && !ec && good;
  return good;
}

FolderCheck FolderMonitor::check(const std::string& folder, SysTime now) {
  // The lock is held for the whole probe, so a slow network folder delays one caller and the
  // others return here.
  if (!mu_.try_lock()) return {"checking", SysTime{}};
  MutexLock lock(mu_, std::adopt_lock);
  // A clock set back makes now earlier than CheckedAt and forces a new probe. Failures are cached
  // too: a result from 12:00:00 is reused at 12:00:59 but not at 12:01:00.
  if (folder == dir_ && !isZero(result_.CheckedAt) && now >= result_.CheckedAt &&
      now - result_.CheckedAt < kProbeCache) {
    return result_;
  }
  std::string state = probe_(folder) ? "writable" : "unavailable";
  dir_ = folder;
  result_ = {state, now};
  return result_;
}

Status ensureCaptureExport(const std::string& folder) {
  if (folder.empty()) return fail("Cartella destinazione non configurata");
  fs::path p = pathFrom(folder);
  if (folder.find('\0') != std::string::npos) {
    return fail(Error::wrap("Cartella destinazione non raggiungibile: ", invalidPath("stat", p)));
  }
  std::error_code ec;
  fs::file_status st = fs::status(p, ec);
  if (!ec && fs::exists(st)) {
    if (fs::is_directory(st)) return ok();
    return fail("Destinazione non è una cartella");
  }
  // The type is tested rather than ec, because a missing entry may also set ec; other failures,
  // such as denied access, must not lead to creation.
  if (st.type() == fs::file_type::not_found) {
    bool network = folder.starts_with("\\\\");
    if (!network && foldCase(cleanPath(p)) == foldCase(cleanPath(defaultExport()))) return createFolderChain(p);
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  return fail(Error::wrap("Cartella destinazione non raggiungibile: ", fileError("stat", p, ec)));
}

Status prepareDefaultExport(const std::string& folder) {
  if (folder.empty() || folder.starts_with("\\\\") || !sameFolderSetting(folder, pathText(defaultExport()))) return ok();
  std::error_code ec;
  // An existing folder returns before the probe, so later starts write nothing into it.
  if (fs::is_directory(fs::status(pathFrom(folder), ec))) return ok();
  if (auto s = ensureCaptureExport(folder); !s) return s;
  if (!FolderMonitor::probeFolder(folder)) {
    return fail(cat("Cartella documenti predefinita creata ma non scrivibile: ", folder));
  }
  return ok();
}

bool sameFolderSetting(const std::string& a, const std::string& b) {
  return foldCase(cleanPath(pathFrom(a))) == foldCase(cleanPath(pathFrom(b)));
}

Status validateDocumentFolder(const std::string& folder) {
  bool blank = folder.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
  fs::path p = pathFrom(folder);
  if (blank || !p.is_absolute()) return fail("Cartella documenti non configurata. Verifica le impostazioni.");
  const char* unreachable = "Cartella documenti non raggiungibile. Verifica il percorso e la connessione al server: ";
  if (folder.find('\0') != std::string::npos) return fail(Error::wrap(unreachable, invalidPath("stat", p)));
  std::error_code ec;
  fs::file_status st = fs::status(p, ec);
  if (ec || !fs::exists(st)) {
    // A missing entry may leave ec clear, and the message needs a reason to show.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return fail(Error::wrap(unreachable, fileError("stat", p, ec)));
  }
  if (!fs::is_directory(st)) return fail("Il percorso configurato non è una cartella.");
  return ok();
}

Status openDocumentFolder(const std::string& folder) {
  if (auto st = validateDocumentFolder(folder); !st) return st;
  return platform::openFolder(pathFrom(folder));
}

Error filingError(const Error& e) {
  std::string_view text = storageFaultText(e);
  if (text.empty()) return e;
  return Error::wrap(cat(text, " ("), e, ")");
}

}  // namespace ov

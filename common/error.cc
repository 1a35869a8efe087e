/*
 * Builds errors and recognises them again. fileError turns a system code into a message plus
 * identities, wrap carries the identities and the code outward as context is added, and
 * isStorageFault and storageFaultText read them back through is().
 */
#include "common/error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ov {

const ErrorIdentity errFileNotFound{"fileNotFound"};
const ErrorIdentity errFileExists{"fileExists"};
const ErrorIdentity errDiskFull{"diskFull"};
const ErrorIdentity errDiskIO{"diskIO"};
const ErrorIdentity errDiskReadOnly{"diskReadOnly"};

Error Error::wrap(std::string prefix, const Error& cause, std::string suffix) {
  // Only the text is rebuilt; identities and system code are copied, so is() still finds the cause
  // after several wraps.
  Error e(std::move(prefix) + cause.message_ + suffix);
  e.ids_ = cause.ids_;
  e.sysCode_ = cause.sysCode_;
  return e;
}

Error Error::wrap(std::string prefix, const Error& cause, const ErrorIdentity& id) {
  Error e = wrap(std::move(prefix), cause);
  e.ids_.push_back(&id);
  return e;
}

bool Error::is(const ErrorIdentity& id) const {
  // Compares addresses, so two identities with the same name stay distinct.
  return std::find(ids_.begin(), ids_.end(), &id) != ids_.end();
}

namespace {
std::string lowerFirst(std::string s) {
  // A capital followed by another capital is left alone: "No such file" becomes "no such file",
  // but a word starting "IO" keeps its form.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z'))) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}
}  // namespace

Error fileError(std::string_view op, const std::filesystem::path& path, std::error_code ec) {
  Error e(cat(op, " ", pathText(path), ": ", lowerFirst(ec.message())));
  if (ec == std::errc::no_such_file_or_directory) e.withIdentity(errFileNotFound);
  if (ec == std::errc::file_exists) e.withIdentity(errFileExists);
  // Other categories number their errors in their own way, so their values would be misleading as
  // system error numbers.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) e.withSysCode(ec.value());
  markStorageFault(e, ec);
  return e;
}

Error& markStorageFault(Error& e, std::error_code ec) {
  if (ec == std::errc::no_space_on_device) return e.withIdentity(errDiskFull);
#ifdef EDQUOT
  // std::errc has no member for an exceeded quota, hence the condition built by hand; it is
  // reported as a full disk.
  if (ec == std::error_condition(EDQUOT, std::generic_category())) {
    return e.withIdentity(errDiskFull);
  }
#endif
  if (ec == std::errc::io_error) return e.withIdentity(errDiskIO);
  if (ec == std::errc::read_only_file_system) return e.withIdentity(errDiskReadOnly);
  return e;
}

bool isStorageFault(const Error& e) { return e.is(errDiskFull) || e.is(errDiskIO) || e.is(errDiskReadOnly); }

std::string_view storageFaultText(const Error& e) {
  // An error may carry several identities; the first match in this order decides the text.
  if (e.is(errDiskFull)) return "Spazio su disco esaurito sul PC: liberare spazio e riprovare";
  if (e.is(errDiskIO)) return "Errore del disco del PC: riprovare";
  if (e.is(errDiskReadOnly)) return "Disco del PC in sola lettura: salvataggio impossibile";
  return {};
}

Error fileErrorErrno(std::string_view op, const std::filesystem::path& path, int errnum) {
  // The generic category is what lets the std::errc comparisons in fileError recognise an errno
  // value.
  return fileError(op, path, std::error_code(errnum, std::generic_category()));
}

std::string pathText(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

std::filesystem::path pathFrom(std::string_view utf8) {
  // Going through char8_t makes the path read the bytes as UTF-8 even where the native narrow
  // encoding is another.
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

}  // namespace ov

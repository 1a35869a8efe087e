// Errors of the program: one Italian message for the operator, plus the identities of
// the distinguished errors it is or wraps. Callers recognise a distinguished error by
// identity (Error::is), never by its text.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace ov {

// A distinguished error. Each one is a single object; its address is its identity.
struct ErrorIdentity {
  std::string_view name;
};

// Identities shared by several subsystems.
extern const ErrorIdentity errFileNotFound;  // the file or folder does not exist
extern const ErrorIdentity errFileExists;    // exclusive creation met an existing entry
// Faults of the PC's own storage, set by the platform from the system's error code.
extern const ErrorIdentity errDiskFull;      // no space (or quota) left
extern const ErrorIdentity errDiskIO;        // input/output error of the device
extern const ErrorIdentity errDiskReadOnly;  // the file system is mounted read-only

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, const ErrorIdentity* id = nullptr) : message_(std::move(message)) {
    if (id != nullptr) ids_.push_back(id);
  }
  Error(std::string message, const ErrorIdentity& id) : Error(std::move(message), &id) {}

  // A new error whose message is `prefix` followed by the cause's message and which keeps
  // the cause's identities (the "%w" of a formatted message).
  static Error wrap(std::string prefix, const Error& cause, std::string suffix = {});
  // Like wrap, and adds an identity of its own.
  static Error wrap(std::string prefix, const Error& cause, const ErrorIdentity& id);

  const std::string& message() const { return message_; }
  bool is(const ErrorIdentity& id) const;
  // The operating-system error number carried from the platform, 0 when none.
  int sysCode() const { return sysCode_; }
  Error& withSysCode(int code) {
    sysCode_ = code;
    return *this;
  }
  Error& withIdentity(const ErrorIdentity& id) {
    ids_.push_back(&id);
    return *this;
  }

 private:
  std::string message_;
  std::vector<const ErrorIdentity*> ids_;
  int sysCode_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::string message, const ErrorIdentity& id) {
  return std::unexpected(Error(std::move(message), id));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline Status ok() { return {}; }

// An error of a file operation in the form "op path: reason", carrying errFileNotFound or
// errFileExists where the code says so.
Error fileError(std::string_view op, const std::filesystem::path& path, std::error_code ec);
Error fileErrorErrno(std::string_view op, const std::filesystem::path& path, int errnum);
// Adds errDiskFull, errDiskIO or errDiskReadOnly when `ec` stands for one of them.
Error& markStorageFault(Error& e, std::error_code ec);
// True for an error that is, or wraps, a storage fault of the PC.
bool isStorageFault(const Error& e);
// The operator's text for a storage fault: "Spazio su disco esaurito sul PC: liberare
// spazio e riprovare", "Errore del disco del PC: riprovare" or "Disco del PC in sola
// lettura: salvataggio impossibile"; empty when `e` is none.
std::string_view storageFaultText(const Error& e);

// Concatenates its arguments as text (strings, characters and numbers).
template <class... A>
std::string cat(const A&... parts);

namespace detail {
inline void append(std::string& s, std::string_view v) { s.append(v); }
inline void append(std::string& s, const char* v) { s.append(v); }
inline void append(std::string& s, const std::string& v) { s.append(v); }
inline void append(std::string& s, char c) { s.push_back(c); }
inline void append(std::string& s, const std::filesystem::path& p) {
  auto u = p.u8string();
  s.append(reinterpret_cast<const char*>(u.data()), u.size());
}
template <class N>
  requires std::is_arithmetic_v<N>
inline void append(std::string& s, N n) {
  s.append(std::to_string(n));
}
}  // namespace detail

template <class... A>
std::string cat(const A&... parts) {
  std::string s;
  (detail::append(s, parts), ...);
  return s;
}

// UTF-8 text of a path, and a path from UTF-8 text, on every platform.
std::string pathText(const std::filesystem::path& p);
std::filesystem::path pathFrom(std::string_view utf8);

}  // namespace ov

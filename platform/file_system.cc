// The system's FileSystem: the platform layer's File, rename and folder functions.
#include "platform/file_system.h"

#include "platform/platform.h"

namespace ov::platform {

namespace {

// Forwards the FileSystem interface to the platform layer's functions. A file made by createNew
// travels inside a SystemFile, which owns the File from then on and passes writes, flushes and
// closes to it. Path operations hand back the platform's Status, except removal, which builds its
// own error.
class SystemFile final : public WritableFile {
 public:
  explicit SystemFile(File f) : file_(std::move(f)) {}
  Status write(std::string_view data) override { return file_.writeAll(data); }
  Status flush() override { return file_.sync(); }
  Status close() override { return file_.close(); }

 private:
  File file_;
};

class SystemFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<WritableFile>> createNew(const std::filesystem::path& path, unsigned mode) override {
    auto f = File::createNew(path, mode);
    if (!f) return fail(f.error());
    return std::unique_ptr<WritableFile>(std::make_unique<SystemFile>(std::move(*f)));
  }
  Status renameReplace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    // The qualifier matters: the member hides the namespace function, so an unqualified call would
    // recurse forever.
    return platform::renameReplace(from, to);
  }
  Status moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return platform::moveNoReplace(from, to);
  }
  Status hardLink(const std::filesystem::path& existing, const std::filesystem::path& link) override {
    return platform::hardLink(existing, link);
  }
  Status makeOwnerDirs(const std::filesystem::path& path) override { return platform::makeOwnerDirs(path); }
  Status removeFile(const std::filesystem::path& path) override {
    std::error_code ec;
    if (std::filesystem::remove(path, ec)) return ok();
    // remove returns false with `ec` clear when nothing was there, so that case is turned into an
    // error here.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return fail(fileError("remove", path, ec));
  }
};

}  // namespace

Status writeFlushClose(WritableFile& file, std::string_view bytes) {
  Status s = file.write(bytes);
  // Skipped after a failed write, whereas the close below runs regardless.
  if (s) s = file.flush();
  Status closed = file.close();
  // A close error counts only if nothing failed earlier, so the first error survives.
  if (s && !closed) s = closed;
  return s;
}

FileSystem& systemFileSystem() {
  // Built on the first call, which C++ makes thread-safe; every caller shares this one object.
  static SystemFileSystem fs;
  return fs;
}

}  // namespace ov::platform

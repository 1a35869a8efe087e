// The system's FileSystem: the platform layer's File, rename, folder, identity and read
// functions.
#include "platform/file_system.h"

#include <system_error>

#include "platform/platform.h"

namespace ov::platform {

namespace {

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
    std::filesystem::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(fileError("remove", path, ec));
    return ok();
  }
  Result<FileIdentity> identity(const std::filesystem::path& path) override { return platform::fileIdentity(path); }
  Result<std::string> readRegular(const std::filesystem::path& path, std::uint64_t limit) override {
    return platform::readRegularFile(path, limit);
  }
  Result<std::string> readWhole(const std::filesystem::path& path) override {
    auto f = File::openRead(path);
    if (!f) return fail(f.error());
    std::string out;
    char buf[64 * 1024];
    for (;;) {
      auto n = f->read(buf, sizeof buf);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }
};

}  // namespace

Status writeFlushClose(WritableFile& file, std::string_view bytes) {
  Status s = file.write(bytes);
  if (s) s = file.flush();
  Status closed = file.close();
  if (s && !closed) s = closed;
  return s;
}

FileSystem& systemFileSystem() {
  static SystemFileSystem fs;
  return fs;
}

}  // namespace ov::platform

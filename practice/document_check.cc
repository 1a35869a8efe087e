// Reading a document and proving it sound; the JPEG frame size from the header alone.
#include "practice/document_check.h"

#include <csetjmp>
#include <cstdio>
#include <system_error>

#include <jpeglib.h>

#include "common/text.h"
#include "platform/platform.h"
#include "practice/atomic.h"
#include "practice/jpeg.h"
#include "practice/naming.h"

namespace fs = std::filesystem;

namespace ov {

namespace {

// `pub` must stay the first member: libjpeg keeps a pointer to it, and headerErrorExit casts that
// pointer back to the whole struct to reach `jump`.
struct HeaderErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit never return, and its default ends the process; the jump goes
// back to the setjmp in readHeader instead.
void headerErrorExit(j_common_ptr c) { std::longjmp(reinterpret_cast<HeaderErrorMgr*>(c->err)->jump, 1); }
void headerOutput(j_common_ptr) {}

// Reads the header into `out`; false when libjpeg gave up. Only plain data lives in this
// frame across the libjpeg calls, so the jump back leaks nothing.
bool readHeader(std::string_view bytes, JPEGSize& out) {
  jpeg_decompress_struct cinfo{};
  HeaderErrorMgr err;
  jpeg_std_error(&err.pub);
  err.pub.error_exit = headerErrorExit;
  err.pub.output_message = headerOutput;
  cinfo.err = &err.pub;
  // Volatile because it changes between setjmp and longjmp: an ordinary local would have an
  // indeterminate value after the jump. It tells the error path whether there is a decompressor to
  // destroy, since creating it can fail too.
  volatile bool created = false;
  if (setjmp(err.jump) != 0) {
    if (created) jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  created = true;
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  out.width = static_cast<int>(cinfo.image_width);
  out.height = static_cast<int>(cinfo.image_height);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

Result<JPEGSize> jpegHeaderSize(std::string_view bytes) {
  JPEGSize size;
  // Empty input is refused before libjpeg is involved.
  if (bytes.empty() || !readHeader(bytes, size) || size.width <= 0 || size.height <= 0) {
    return fail("Intestazione JPEG non leggibile");
  }
  return size;
}

std::string objectDigest(std::string_view bytes) { return sha256Hex(bytes); }

Result<FileFacts> lookAt(const fs::path& p) {
  std::error_code ec;
  FileFacts f;
  // Links are not followed: a link is reported with its own type, and its size and time stay at
  // their defaults because only regular files have them filled in.
  auto st = fs::symlink_status(p, ec);
  if (st.type() == fs::file_type::not_found) {
    // A missing name can be reported with `ec` clear, so a not-found code is supplied for the
    // error.
    return fail(fileError("lstat", p, ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  if (ec) return fail(fileError("lstat", p, ec));
  f.type = st.type();
  if (f.type == fs::file_type::regular) {
    f.size = fs::file_size(p, ec);
    if (ec) return fail(fileError("lstat", p, ec));
    f.mtime = fs::last_write_time(p, ec);
    if (ec) return fail(fileError("lstat", p, ec));
  }
  return f;
}

namespace {

struct KindLimits {
  std::string_view kind;
  int width;
  int height;
  std::size_t maxBytes;
};

// A name that is not a valid signature gets the photo limits without being checked as a photo;
// readDocument then validates it against the chosen kind, which is where a name of neither kind is
// refused.
KindLimits limitsFor(std::string_view name) {
  if (validExportName(name, kSignatureKind)) return {kSignatureKind, kSignatureWidth, kSignatureHeight, kSignatureMaxBytes};
  return {kPhotoKind, kPhotoWidth, kPhotoHeight, kPhotoMaxBytes};
}

}  // namespace

Result<DocumentRead> readDocument(const fs::path& folder, std::string_view name) {
  return readDocument(platform::systemFileSystem(), folder, name);
}

Result<DocumentRead> readDocument(platform::FileSystem& files, const fs::path& folder, std::string_view name) {
  KindLimits k = limitsFor(name);
  if (!validExportName(name, k.kind)) return fail("Nome JPEG non valido");
  fs::path p = folder / pathFrom(name);
  auto before = lookAt(p);
  if (!before) return fail(before.error());
  // The size is checked before anything is read, so an empty or oversized file costs only the
  // look.
  if (before->type != fs::file_type::regular || before->size == 0 || before->size > k.maxBytes) {
    return fail("File JPEG non valido");
  }
  // Read through the one bounded, link-refusing read: a name turned into a link or a FIFO
  // between the look above and this open is refused by the open itself.
  auto bytes = readBoundedLocal(files, p, k.maxBytes);
  // These two errors keep their identity for the caller; other read failures, passing the limit
  // among them, become the incomplete-read message below.
  if (!bytes && (bytes.error().is(errFileNotFound) || bytes.error().is(platform::errNotRegularFile))) {
    return fail(bytes.error());
  }
  // A file that grew or shrank between the look and the read differs from `before->size`: 5,000
  // bytes seen and 4,096 read is refused.
  if (!bytes || bytes->empty() || bytes->size() != before->size) return fail("Lettura JPEG incompleta");
  auto size = jpegHeaderSize(*bytes);
  // The dimensions must match the kind exactly, and they come from the header alone, so an image
  // announcing a huge frame is turned away before a full decode allocates memory for it.
  if (!size || size->width != k.width || size->height != k.height) return fail("Dimensioni JPEG non valide");
  return DocumentRead{std::move(*bytes), *before};
}

Status decodeDocument(const DocumentRead& document) {
  if (auto img = decodeJPEGBytes(document.bytes); !img) return fail(img.error());
  return ok();
}

// Compares a fresh look with the one taken before the read. A rewrite of equal length is told by
// its modification time, and a file that has vanished or can't be examined counts as modified.
Status documentUnchanged(const fs::path& folder, std::string_view name, const DocumentRead& document) {
  auto after = lookAt(folder / pathFrom(name));
  if (!after || after->type != fs::file_type::regular || after->size != document.before.size ||
      after->mtime != document.before.mtime) {
    return fail("File modificato durante il backup");
  }
  return ok();
}

Result<std::string> snapshotJPEG(const fs::path& folder, std::string_view name) {
  return snapshotJPEG(platform::systemFileSystem(), folder, name);
}

Result<std::string> snapshotJPEG(platform::FileSystem& files, const fs::path& folder, std::string_view name) {
  auto document = readDocument(files, folder, name);
  if (!document) return fail(document.error());
  if (auto s = decodeDocument(*document); !s) return fail(s.error());
  // This check comes last so that it covers the time spent reading and decoding; done earlier, a
  // change during the decode would go unnoticed.
  if (auto s = documentUnchanged(folder, name, *document); !s) return fail(s.error());
  return std::move(document->bytes);
}

}  // namespace ov

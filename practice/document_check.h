// Reading a document and proving it sound, shared by the single saves, the snapshot backup,
// its restore and the migration into the shared archive: the document's kind from its name,
// the entry's details without following links, the JPEG frame size from the header alone,
// and the content digest that names a document in a backup.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/file_system.h"

namespace ov {

// SHA-256 as 64 lower-case hexadecimal digits.
std::string objectDigest(std::string_view bytes);

// The details of a folder entry, links not followed.
struct FileFacts {
  std::filesystem::file_type type = std::filesystem::file_type::none;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type mtime{};
};
// A missing entry is the platform's file-not-found error.
Result<FileFacts> lookAt(const std::filesystem::path& p);

// Reads one document file of `folder` and proves it sound: a document name, a regular
// file (links are not followed) within the kind's byte limit, read whole, the kind's
// pixel size in its header, a full decode, and unchanged size and time afterwards.
// The read goes through `files` (the storage services'), or the system's.
Result<std::string> snapshotJPEG(const std::filesystem::path& folder, std::string_view name);
Result<std::string> snapshotJPEG(platform::FileSystem& files, const std::filesystem::path& folder,
                                 std::string_view name);

// snapshotJPEG in its three steps, for a caller that may know the bytes sound already
// (the backup, for the content of an object it stored): the read with every check before
// the decode (readDocument), the decode (decodeDocument), and the look afterwards
// (documentUnchanged). The errors are snapshotJPEG's.
struct DocumentRead {
  std::string bytes;
  FileFacts before;  // the entry's details before the read
};
Result<DocumentRead> readDocument(const std::filesystem::path& folder, std::string_view name);
Result<DocumentRead> readDocument(platform::FileSystem& files, const std::filesystem::path& folder,
                                  std::string_view name);
Status decodeDocument(const DocumentRead& document);
Status documentUnchanged(const std::filesystem::path& folder, std::string_view name, const DocumentRead& document);

// The frame size from a JPEG header, nothing decoded.
struct JPEGSize {
  int width = 0;
  int height = 0;
};
Result<JPEGSize> jpegHeaderSize(std::string_view bytes);

}  // namespace ov

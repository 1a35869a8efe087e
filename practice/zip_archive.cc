#include "practice/zip_archive.h"

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace ov {

namespace {

std::uint32_t le(const std::string& b, size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

void putLE16(std::string& b, size_t at, unsigned v) {
  b[at] = static_cast<char>(v & 0xff);
  b[at + 1] = static_cast<char>(v >> 8 & 0xff);
}

// libzip takes the DOS date it is given through the local calendar and back, which a time
// zone without that midnight would move; the time and date fields of every local header
// and central-directory entry are therefore written here as well, once the archive is
// whole, whatever the zone. They are outside every checksum.
void setEntryTimes(std::string& zip) {
  if (zip.size() < 22) return;
  size_t end = zip.rfind(std::string_view("PK\x05\x06", 4));
  if (end == std::string::npos || end + 22 > zip.size()) return;
  size_t at = le(zip, end + 16, 4);
  std::uint32_t count = le(zip, end + 10, 2);
  for (std::uint32_t i = 0; i < count && at + 46 <= zip.size() && le(zip, at, 4) == 0x02014b50; ++i) {
    putLE16(zip, at + 12, kZipEntryDosTime);
    putLE16(zip, at + 14, kZipEntryDosDate);
    size_t local = le(zip, at + 42, 4);
    if (local + 30 <= zip.size() && le(zip, local, 4) == 0x04034b50) {
      putLE16(zip, local + 10, kZipEntryDosTime);
      putLE16(zip, local + 12, kZipEntryDosDate);
    }
    at += 46 + le(zip, at + 28, 2) + le(zip, at + 30, 2) + le(zip, at + 32, 2);
  }
}

}  // namespace

Result<std::string> buildZip(const std::vector<ZipEntry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (src == nullptr) {
    zip_error_fini(&err);
    return fail("Archivio ZIP non creato");
  }
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  zip_error_fini(&err);
  if (za == nullptr) {
    zip_source_free(src);
    return fail("Archivio ZIP non creato");
  }
  zip_source_keep(src);  // the buffer outlives zip_close: the archive is read from it
  auto abandon = [&]() -> std::unexpected<Error> {
    zip_discard(za);
    zip_source_free(src);
    return fail("Archivio ZIP non creato");
  };
  for (const ZipEntry& e : entries) {
    zip_source_t* data = zip_source_buffer(za, e.bytes.data(), e.bytes.size(), 0);
    if (data == nullptr) return abandon();
    zip_int64_t index = zip_file_add(za, e.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(data);
      return abandon();
    }
    auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(za, i, kZipEntryDosTime, kZipEntryDosDate, 0) != 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(kZipEntryMode) << 16) != 0) {
      return abandon();
    }
  }
  if (zip_close(za) != 0) return abandon();

  std::string out;
  zip_stat_t st;
  zip_stat_init(&st);
  bool good = zip_source_stat(src, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0 && zip_source_open(src) == 0;
  if (good) {
    out.resize(static_cast<size_t>(st.size));
    zip_int64_t n = zip_source_read(src, out.data(), st.size);
    good = n >= 0 && static_cast<zip_uint64_t>(n) == st.size;
    zip_source_close(src);
  }
  zip_source_free(src);
  if (!good) return fail("Archivio ZIP non creato");
  setEntryTimes(out);
  return out;
}

}  // namespace ov

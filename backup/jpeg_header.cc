#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "backup/snapshot.h"

namespace ov {

namespace {

struct HeaderErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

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
  if (bytes.empty() || !readHeader(bytes, size) || size.width <= 0 || size.height <= 0) {
    return fail("Intestazione JPEG non leggibile");
  }
  return size;
}

}  // namespace ov

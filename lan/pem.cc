/*
 * Decodes the first PEM block through OpenSSL's reader on a memory BIO and copies its type and
 * payload into strings the caller owns.
 */
#include "lan/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>

namespace ov {

std::optional<PEMBlock> firstPEMBlock(const std::string& text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                &BIO_free);
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int okRead = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  // When no block is found, OpenSSL leaves an entry in its error queue; clearing it keeps it out
  // of later error texts.
  ERR_clear_error();
  std::optional<PEMBlock> out;
  if (okRead == 1) {
    out = PEMBlock{name != nullptr ? std::string(name) : std::string(),
                   std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))};
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

}  // namespace ov

// PEM text: the first block of a file, as the certificate code and the pairing link read it.
#pragma once

#include <optional>
#include <string>

namespace ov {

struct PEMBlock {
  std::string type;  // "CERTIFICATE", "RSA PRIVATE KEY", ...
  std::string der;   // the decoded payload
};

// The first PEM block in `text`, of any type; nothing when there is none.
std::optional<PEMBlock> firstPEMBlock(const std::string& text);

}  // namespace ov

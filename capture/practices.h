// Practice creation: a posted photo and signature become two documents with one number in
// the documents folder and one record in the archive, exactly once (App::makeJob).
#pragma once

#include <string_view>

namespace ov {

// The highest homonym number a document pair may carry.
inline constexpr int kMaxHomonymNumber = 10000;
// Document files are created with these permissions where they apply.
inline constexpr unsigned kDocumentFileMode = 0640;

// A client request identifier: 32 to 40 characters, each a hexadecimal digit of either
// case or a hyphen (a UUID in its text form, or 32 hexadecimal digits).
bool validRequestID(std::string_view id);

}  // namespace ov

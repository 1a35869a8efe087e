// Practice creation: a posted photo and signature become two documents with one number in
// the documents folder and one record in the archive, exactly once (App::makeJob).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "practice/job.h"

namespace ov {

// The highest homonym number a document pair may carry.
inline constexpr int kMaxHomonymNumber = 10000;
// Document files are created with these permissions where they apply.
inline constexpr unsigned kDocumentFileMode = 0640;

// A client request identifier: 32 to 40 characters, each a hexadecimal digit of either
// case or a hyphen (a UUID in its text form, or 32 hexadecimal digits).
bool validRequestID(std::string_view id);

// True for an error of saving or decoding that is the PC's passing state, not the
// request's fault: the archive unavailable (errArchiveUnavailable), a storage fault of the
// PC (isStorageFault), the decode budget spent (errDecodeBusy) or the memory of an image
// decode or encode exhausted (errJPEGOutOfMemory). The routes answer these
// with 503, which a tablet treats as "keep the capture and send it again".
bool isPassingFault(const Error& e);

}  // namespace ov

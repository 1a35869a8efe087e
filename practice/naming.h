// Applicant names, the document file names made from them, practice identifiers, and the
// check that a stored file name is a plain document name before it is joined to a folder.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "practice/job.h"

namespace ov {

// The two document kinds, as they begin a file name.
inline constexpr std::string_view kPhotoKind = "FOTO";
inline constexpr std::string_view kSignatureKind = "FIRMA";

// Normalises one name field (UTF-8): white space trimmed at both ends and every inner run
// of it made one ASCII space. Fails with "Nome e cognome obbligatori" when nothing is left
// or more than 80 characters remain, and with "Nome o cognome non valido" for invalid UTF-8
// or a character outside letters, digits, Latin-1 letters, space, ' ’ - and the full stop.
Result<std::string> cleanName(std::string_view text);

// The file-name form of a cleaned name: upper case, every run of characters other than
// A-Z, 0-9 and U+00C0..U+00DD made one space, trimmed, cut to 70 characters; "CLIENTE"
// when nothing is left.
std::string filePart(std::string_view text);

// A document name fits one path component of every file system the office may use: 255
// bytes on Linux, 255 UTF-16 units on NTFS. A file part holds only ASCII and Latin-1
// letters (one UTF-16 unit, at most two UTF-8 bytes each), so the byte count bounds both.
inline constexpr std::size_t kMaxDocumentNameBytes = 255;
// The room kept for a homonym number, " (n)" up to n = 99999.
inline constexpr std::size_t kDocumentNumberRoom = 8;

// The name part of both documents of a practice, "<NAME> <SURNAME>" of the file parts, cut
// when longer than the name of the longer kind with the largest number and ".jpg" allows
// (255 − 6 − 8 − 4 = 237 bytes), at a character boundary, without a space at its end: the
// same for every number, so that the homonym rule compares the names actually used.
std::string documentNamePart(std::string_view name, std::string_view surname);

struct DocumentNames {
  std::string photo;      // "FOTO <NAME> <SURNAME>[ (n)].jpg"
  std::string signature;  // "FIRMA <NAME> <SURNAME>[ (n)].jpg"
};

// The document names of a practice for homonym number n (1 = no suffix, else " (n)"):
// the kind, one space, documentNamePart, the suffix, ".jpg"; never over
// kMaxDocumentNameBytes.
DocumentNames safeFilename(std::string_view name, std::string_view surname, int n);

// A failure to create, write or move a document file, as the operator reads it: `lead`
// (Italian), the reason in Italian ("nome del file troppo lungo", "accesso negato",
// "cartella non trovata", "un file con lo stesso nome esiste già", else "errore del file
// system"), then the platform's detail, which names the file's path, in parentheses,
// keeping the cause's identities. The reason comes from the identities and the system's
// error code. A storage fault is returned unchanged: filingError
// (practice/documents_folder.h) gives it its own text.
Error documentFileError(std::string_view lead, const Error& cause);

// A new practice identifier: 8 random bytes as 16 lower-case hexadecimal digits.
std::string idNew();

// True when `name` is a bare file name (no "/", "\", ":" or NUL) of the given kind
// ("FOTO" or "FIRMA"): longer than the kind plus 5 bytes, beginning with the kind and one
// space in any letter case, ending in ".jpg" in any letter case.
bool validExportName(std::string_view name, std::string_view kind);

// The key under which a document name is taken, for comparing names without regard to
// case: ASCII and the Latin-1 letters a document name can hold in upper case, every other
// byte as it is.
std::string documentKey(std::string_view name);

// The document names the practices of `jobs` record, as documentKey.
// A new document never takes one of them, even when its file is gone from the folder (a
// folder removed and made again, files moved out by hand): otherwise an old practice and
// a new one would name the same file, and the old one would show the new applicant.
std::set<std::string> recordedDocumentKeys(const std::vector<Job>& jobs);
// The part of recordedDocumentKeys(jobs) that begins with one of `prefixes` (keys
// themselves): all a new pair needs to know of a large archive, found without a key for
// every name.
std::set<std::string> recordedDocumentKeysWithPrefix(const std::vector<Job>& jobs,
                                                     const std::vector<std::string>& prefixes);

}  // namespace ov

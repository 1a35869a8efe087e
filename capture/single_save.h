// Lone documents from the PC editor: a photo or a signature written into the documents
// folder without a practice. Without a client request identifier the document takes the
// first free number; with one, a receipt keyed by the identifier fixes applicant, kind,
// file name, content digest and destination before the document is written, so that a
// repeat of the request confirms, finishes or refuses instead of writing a second file
// (PracticeService::saveSingleWithReceipt, capture/single_save.cc).
//
// Receipt folder: "SingleReceipts" in the data folder, or inside the shared-archive folder
// of the documents folder while the shared archive is on. Receipts are never deleted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time.h"
#include "platform/file_system.h"

namespace ov {

inline constexpr std::string_view kReceiptFolderName = "SingleReceipts";
// A receipt file above this size is unreadable.
inline constexpr std::uint64_t kReceiptMaxBytes = 4096;
// The temporary name of a document being written: prefix, a random 32-bit number, suffix.
inline constexpr std::string_view kTemporaryDocumentPrefix = ".orvanta-document-";
inline constexpr std::string_view kTemporaryDocumentSuffix = ".tmp";
// The "Directory" of a receipt written while the shared archive is on.
inline constexpr std::string_view kSharedReceiptDirectory = "shared";

// One receipt; written as compact JSON with the field names as keys, in this order.
struct singleReceipt {
  std::string Name;       // cleaned given name
  std::string Surname;    // cleaned surname
  std::string Kind;       // "FOTO" or "FIRMA"
  std::string Filename;   // the document's name in the documents folder
  std::string Digest;     // objectDigest of the encoded document
  std::string Directory;  // "shared", or the cleaned path of the documents folder

  bool operator==(const singleReceipt&) const = default;
};

std::string receiptText(const singleReceipt& r);
// Reads a receipt: a JSON object whose known keys, when present, hold texts; a missing key
// reads as an empty text, other keys are ignored.
Result<singleReceipt> parseReceipt(std::string_view text);

// Moves a finished temporary document to its final name, never replacing a file that
// exists there (errFileExists): Windows MoveFileW; POSIX renameat2 with RENAME_NOREPLACE,
// or link and unlink where the file system refuses that flag.
Status publishDocumentNew(platform::FileSystem& files, const std::filesystem::path& temporary,
                          const std::filesystem::path& target);

// The lone document without an identifier: for n = 1 up to 10,000 the name of this kind
// from safeFilename(name, surname, n), unless `recorded` (recordedDocumentKeys of the
// archive, capture/practices.h) holds it, created exclusively in `folder` (0640), written,
// flushed and closed. Returns the file name. Errors: errNoFreeDocumentName ("Troppi
// omonimi nella cartella"); "Impossibile salvare sulla cartella: <detail>" when a file
// cannot be created; "Errore salvataggio file: <detail>" when writing, flushing or closing
// fails (the partial file is removed).
extern const ErrorIdentity errNoFreeDocumentName;
Result<std::string> writeSingleDocument(platform::FileSystem& files, const std::filesystem::path& folder,
                                        const std::set<std::string>& recorded, const std::string& name,
                                        const std::string& surname, std::string_view kind, std::string_view bytes);

// Points of a receipted save at which tests may act (stop the process, put a file in the
// way). Empty by default.
enum class SingleSaveStep {
  receiptWritten,  // the new receipt is on disk, the document not yet
  beforePublish,   // the temporary document is written and about to be moved into place
};
void setSingleSaveHook(std::function<void(SingleSaveStep, const std::filesystem::path& target)> hook);

// The start-up sweep of the program's own temporary files (".orvanta-" names ending in
// ".tmp", last modified a day ago or earlier; cleanupAtomicTemps) that a killed process
// leaves beyond its data folder: the receipt folder of the data folder, and the documents
// folder (documents being written, folder probes) with its shared-archive folder and the
// shared receipts. Missing or unreadable folders are skipped; returns the count removed.
// The age rule keeps the files that another PC sharing the folder is writing right now.
int sweepTemporaryFiles(const std::filesystem::path& dataFolder, const std::string& documentsFolder, SysTime now);

}  // namespace ov

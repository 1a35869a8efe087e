/*
 * Saves one lone document into the documents folder, with or without a receipt, and sweeps up
 * leftover temporary files. With a request identifier, a JSON receipt that fixes the file name and
 * the content digest goes to disk before the document, so a repeat finds it and either confirms
 * the file or writes it under the same name. Without one, the document is created directly under
 * the first free homonym number. Both ways avoid the names already recorded, compared by their
 * document key. A process-wide hook, behind its own mutex, is called between the steps of the
 * receipt path.
 */
#include "capture/single_save.h"

#include <mutex>
#include <set>
#include <system_error>

#include "capture/practice_service.h"
#include "practice/atomic.h"
#include "archive/shared_archive.h"
#include "practice/document_check.h"
#include "practice/naming.h"
#include "capture/practices.h"
#include "common/json.h"
#include "common/text.h"
#include "common/thread_annotations.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace ov {

// Lets a caller of writeSingleDocument tell that the numbers ran out from a failure to write,
// without comparing message texts.
const ErrorIdentity errNoFreeDocumentName{"noFreeDocumentName"};

namespace {

constexpr std::string_view kBadID = "Identificativo documento non valido";
constexpr std::string_view kOtherDocument = "Identificativo già associato a un altro documento o destinazione";
constexpr std::string_view kReceiptNotRegular = "Ricevuta documento non valida";
constexpr std::string_view kReceiptUnreadable = "Ricevuta documento non leggibile";
constexpr std::string_view kTooManyHomonyms = "Troppi documenti omonimi";
constexpr std::string_view kDifferentContent = "Documento già presente con contenuto diverso: nessuna sovrascrittura";
constexpr std::string_view kNotVerified = "Documento scritto ma non verificato: riprovare con lo stesso identificativo";
constexpr std::string_view kUnverifiable =
    "Documento presente ma non verificabile: controllare il file prima di riprovare";

Mutex hookMu;
std::function<void(SingleSaveStep, const fs::path&)> hook GUARDED_BY(hookMu);

void runHook(SingleSaveStep step, const fs::path& target) {
  std::function<void(SingleSaveStep, const fs::path&)> h;
  {
    MutexLock l(hookMu);
    // Copied under the lock and called outside it, so that a slow hook blocks nobody and a hook
    // may itself call setSingleSaveHook without deadlock.
    h = hook;
  }
  if (h) h(step, target);
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The lexical form of a folder path: "." and ".." resolved, no trailing separator.
std::string cleanFolderPath(const std::string& folder) {
  // Purely lexical: links are not followed and the folder need not exist. "/srv/docs/./out/"
  // becomes "/srv/docs/out", so both spellings compare equal in a receipt; a bare root keeps its
  // separator.
  fs::path n = pathFrom(folder).lexically_normal();
  std::string s = pathText(n);
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\') && n.has_relative_path()) s.pop_back();
  return s;
}

void removeQuietly(platform::FileSystem& files, const fs::path& p) { (void)files.removeFile(p); }

// Reads one receipt of at most kReceiptMaxBytes bytes. `tooLarge` tells a file over the
// limit from other read errors.
Result<std::string> readReceiptFile(platform::FileSystem& files, const fs::path& p, bool* tooLarge) {
  *tooLarge = false;
  auto text = readBoundedLocal(files, p, kReceiptMaxBytes);
  if (text) return text;
  if (!text.error().is(errFileNotFound)) {
    // The size is asked only after a failed read. If it cannot be had either, tooLarge stays false
    // and the caller sees the read error itself.
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    if (!ec && size > kReceiptMaxBytes) *tooLarge = true;
  }
  return text;
}

// The names every receipt in `folder` reserves, upper case.
Result<std::set<std::string>> reservedNames(platform::FileSystem& files, const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return fail(fileError("readdir", folder, ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(fileError("readdir", folder, ec));
    std::string file = pathText(it->path().filename());
    if (!file.ends_with(".json")) continue;
    auto st = it->symlink_status(ec);
    // One bad receipt fails the whole scan: the name it reserves is unknown, and skipping it could
    // hand that name to a second document. A link counts as bad, since its own status is taken and
    // not its target's.
    if (ec || st.type() != fs::file_type::regular) return fail(std::string(kReceiptNotRegular));
    bool tooLarge = false;
    auto text = readReceiptFile(files, it->path(), &tooLarge);
    if (!text) return fail(std::string(kReceiptUnreadable));
    auto r = parseReceipt(*text);
    if (!r || !validExportName(r->Filename, r->Kind)) return fail(std::string(kReceiptUnreadable));
    names.insert(documentKey(r->Filename));
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check inside it; without this test a partial set would pass as complete.
  if (ec) return fail(fileError("readdir", folder, ec));
  return names;
}

// The first name of this kind that no receipt reserves and no entry of the documents
// folder (links not followed) holds.
Result<std::string> chooseName(const fs::path& docs, const std::set<std::string>& reserved, const std::string& name,
                               const std::string& surname, std::string_view kind) {
  for (int n = 1; n <= kMaxHomonymNumber; ++n) {
    DocumentNames names = safeFilename(name, surname, n);
    const std::string& candidate = kind == kSignatureKind ? names.signature : names.photo;
    // Only the name of the requested kind is tested, so a photo and a signature of the same person
    // may end up with different numbers.
    if (reserved.contains(documentKey(candidate))) continue;
    std::error_code ec;
    fs::path p = docs / pathFrom(candidate);
    auto st = fs::symlink_status(p, ec);
    // The type is tested before ec because an absent file may set ec as well. A dangling link has
    // a type of its own and so keeps its name taken.
    if (st.type() == fs::file_type::not_found) return candidate;
    if (ec) return fail(fileError("lstat", p, ec));
  }
  return fail(std::string(kTooManyHomonyms));
}

// Writes `bytes` to a new temporary document in `docs` and moves it to `target`; the
// temporary file is gone on every exit.
Status writeAndPublish(platform::FileSystem& files, const fs::path& docs, const fs::path& target,
                       std::string_view bytes) {
  // The temporary file lies in the same folder as the target, so publishing it is a move within
  // one folder and the final name never shows a half-written document.
  fs::path temp = docs / pathFrom(cat(kTemporaryDocumentPrefix, randomUint32(), kTemporaryDocumentSuffix));
  auto f = files.createNew(temp, kDocumentFileMode);
  // Returns without removing anything: if the creation failed, a file under that name is not this
  // call's own.
  if (!f) return fail(f.error());
  Status s = platform::writeFlushClose(**f, bytes);
  if (s) {
    runHook(SingleSaveStep::beforePublish, target);
    s = publishDocumentNew(files, temp, target);
  }
  // After a successful move the temporary name no longer exists, so only a failed write or move
  // leaves something to remove.
  if (!s) removeQuietly(files, temp);
  return s;
}

}  // namespace

// The keys must stay the same as those parseReceipt looks up, or receipts already on disk would
// read back with empty fields.
std::string receiptText(const singleReceipt& r) {
  JsonWriter j;
  j.beginObject()
      .field("Name", r.Name)
      .field("Surname", r.Surname)
      .field("Kind", r.Kind)
      .field("Filename", r.Filename)
      .field("Digest", r.Digest)
      .field("Directory", r.Directory)
      .endObject();
  return j.take();
}

// A missing or null field stays empty and an unknown one is ignored; only a field of another type
// is an error. Success therefore does not mean a complete receipt, and callers check the values.
Result<singleReceipt> parseReceipt(std::string_view text) {
  auto v = parseJSON(text);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail("Ricevuta non valida: atteso un oggetto");
  singleReceipt r;
  const std::pair<std::string_view, std::string*> fields[] = {{"Name", &r.Name},         {"Surname", &r.Surname},
                                                              {"Kind", &r.Kind},         {"Filename", &r.Filename},
                                                              {"Digest", &r.Digest},     {"Directory", &r.Directory}};
  const auto& o = v->get_object();
  for (const auto& [key, out] : fields) {
    const boost::json::value* f = o.if_contains(key);
    if (f == nullptr || f->is_null()) continue;
    if (!f->is_string()) return fail(cat("Ricevuta non valida: ", key, " non è un testo"));
    *out = std::string(f->get_string());
  }
  return r;
}

Status publishDocumentNew(platform::FileSystem& files, const fs::path& temporary, const fs::path& target) {
  return files.moveNoReplace(temporary, target);
}

void setSingleSaveHook(std::function<void(SingleSaveStep, const fs::path&)> h) {
  MutexLock l(hookMu);
  // An empty function switches the hook off. A call that has already copied the old one still runs
  // it.
  hook = std::move(h);
}

Result<std::string> writeSingleDocument(platform::FileSystem& files, const fs::path& folder,
                                        const std::set<std::string>& recorded, const std::string& name,
                                        const std::string& surname, std::string_view kind, std::string_view bytes) {
  for (int n = 1; n <= kMaxHomonymNumber; ++n) {
    DocumentNames names = safeFilename(name, surname, n);
    std::string file = kind == kSignatureKind ? names.signature : names.photo;
    if (recorded.contains(documentKey(file))) continue;
    fs::path p = folder / pathFrom(file);
    // The exclusive creation is both the test and the taking of the name, so two writers cannot
    // get the same one. If number 1 is recorded and number 2 exists on disk, the document becomes
    // number 3.
    auto f = files.createNew(p, kDocumentFileMode);
    if (!f) {
      // Only a taken name moves on to the next number; any other error ends the search at once.
      if (f.error().is(errFileExists)) continue;
      return fail(documentFileError("Impossibile salvare sulla cartella: ", f.error()));
    }
    if (Status s = platform::writeFlushClose(**f, bytes); !s) {
      // A partial file left here would look like a document and hold its number.
      removeQuietly(files, p);
      return fail(documentFileError("Errore salvataggio file: ", s.error()));
    }
    return file;
  }
  return fail("Troppi omonimi nella cartella", errNoFreeDocumentName);
}

Result<std::string> PracticeService::saveSingleWithReceipt(ArchiveStore::Transaction& held, std::string_view requestID,
                                                     const std::string& name, const std::string& surname,
                                                     std::string_view kind, std::string_view bytes) {
  if (!validRequestID(requestID)) return fail(std::string(kBadID));
  // Both letter cases are accepted, so they are folded to give one request one receipt file. The
  // check above leaves only hexadecimal digits and hyphens, so the identifier cannot add a folder
  // to the path.
  std::string id = lowerASCII(requestID);

  fs::path docs = pathFrom(held.settings().ExportDir);
  // With a shared archive the receipts lie under the documents folder, where other PCs using it
  // find them too; otherwise they stay under this store's root.
  fs::path folder = held.settings().SharedArchive ? docs / kSharedArchiveFolder / kReceiptFolderName : store.root / kReceiptFolderName;
  if (auto s = files.makeOwnerDirs(folder); !s) return fail(s.error());

  // Describes the request as it stands now; Filename stays empty until an earlier receipt or
  // chooseName supplies it. The shared form holds a constant instead of the path, so the
  // comparison below does not depend on how a PC reaches the folder.
  singleReceipt receipt{name, surname, std::string(kind), {}, objectDigest(bytes),
                        held.settings().SharedArchive ? std::string(kSharedReceiptDirectory) : cleanFolderPath(held.settings().ExportDir)};
  fs::path receiptPath = folder / pathFrom(id + ".json");

  bool tooLarge = false;
  auto stored = readReceiptFile(files, receiptPath, &tooLarge);
  if (stored) {
    auto r = parseReceipt(*stored);
    // Everything but the file name must agree: the same identifier with other bytes, another
    // person or another destination is refused and nothing is written.
    if (!r || r->Name != receipt.Name || r->Surname != receipt.Surname || r->Kind != receipt.Kind ||
        r->Digest != receipt.Digest || r->Directory != receipt.Directory || !validExportName(r->Filename, r->Kind)) {
      return fail(std::string(kOtherDocument));
    }
    receipt.Filename = r->Filename;
  } else if (tooLarge) {
    return fail(std::string(kOtherDocument));
  } else if (!stored.error().is(errFileNotFound)) {
    // Only a receipt that is certainly absent may lead to a new name; going on after another read
    // error could give one request two files.
    return fail(stored.error());
  } else {
    auto reserved = reservedNames(files, folder);
    if (!reserved) return fail(reserved.error());
    // The names the archive's practices record are taken too, present on disk or not.
    for (const std::string& key : recordedDocumentKeys(held.list())) reserved->insert(key);
    auto chosen = chooseName(docs, *reserved, name, surname, kind);
    if (!chosen) return fail(chosen.error());
    receipt.Filename = std::move(*chosen);
    // Must come before the document. If the program stops after this line, the name stays reserved
    // and a repeat resumes below with the same one; in the other order a repeat would find no
    // receipt and save a second copy.
    if (auto s = atomicWrite(files, receiptPath, receiptText(receipt)); !s) return fail(s.error());
    runHook(SingleSaveStep::receiptWritten, docs / pathFrom(receipt.Filename));
  }

  // The receipt is on disk: confirm the document, or write it under the receipt's name.
  auto present = snapshotJPEG(files, docs, receipt.Filename);
  // Reached by first saves and repeats alike. A matching digest means an earlier attempt got as
  // far as publishing, so the name is returned without writing.
  if (present) {
    if (objectDigest(*present) == receipt.Digest) return receipt.Filename;
    return fail(std::string(kDifferentContent));
  }
  // A file that exists but cannot be read might be the right one, so writing goes on only when it
  // is known to be missing.
  if (!present.error().is(errFileNotFound)) return fail(std::string(kUnverifiable));

  if (auto s = writeAndPublish(files, docs, docs / pathFrom(receipt.Filename), bytes); !s) {
    return fail(documentFileError("Impossibile salvare il documento nella cartella: ", s.error()));
  }
  // Read back from the folder, so success rests on what is stored and not on the write calls. On
  // failure the receipt and any file stay, and a repeat is decided by the check above.
  auto written = snapshotJPEG(files, docs, receipt.Filename);
  if (!written || objectDigest(*written) != receipt.Digest) return fail(std::string(kNotVerified));
  return receipt.Filename;
}

// An empty documents folder limits the sweep to the local receipts. A folder that cannot be swept
// adds nothing to the count and does not stop the others.
int sweepTemporaryFiles(const fs::path& dataFolder, const std::string& documentsFolder, SysTime now) {
  std::vector<fs::path> folders = {dataFolder / kReceiptFolderName};
  if (!documentsFolder.empty()) {
    fs::path docs = pathFrom(documentsFolder);
    folders.insert(folders.end(), {docs, docs / kSharedArchiveFolder, docs / kSharedArchiveFolder / kReceiptFolderName});
  }
  int removed = 0;
  for (const fs::path& f : folders) {
    if (auto n = cleanupAtomicTemps(f, now)) removed += *n;
  }
  return removed;
}

}  // namespace ov

/*
 * Turns applicant names into document file names and compares such names without regard to case.
 * Names are decoded into code points, filtered or upper-cased one character at a time, and encoded
 * again. cleanName refuses bad input, while filePart accepts any bytes and falls back to a fixed
 * word, so building a file name cannot fail on the text. The name part is cut to a byte budget
 * before the kind, number and extension are put around it. The key functions work on the UTF-8
 * bytes directly, and the prefix search relies on a key being as long as its name. No state is
 * kept between calls.
 */
#include "practice/naming.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/ordered_work.h"
#include "common/text.h"

namespace ov {

namespace {

// Decodes UTF-8 strictly (no overlong forms, surrogates or values past U+10FFFF).
bool decodeUTF8(std::string_view s, std::vector<char32_t>* out) {
  out->clear();
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    int extra;
    if (c < 0x80) {
      cp = c;
      extra = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      extra = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      extra = 3;
    } else {
      // Bytes 0x80 to 0xBF cannot start a character, 0xC0 and 0xC1 could only start overlong
      // forms, and 0xF5 upwards would pass U+10FFFF. On a failure out keeps what was decoded so
      // far, so a caller that goes on must clear it.
      return false;
    }
    // The last continuation byte is at i + extra, which must be inside the text: "\xC3" alone has
    // i + 1 = 1 = size and fails here, before the loop could read past the end.
    if (extra > 0 && i + static_cast<size_t>(extra) >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The lead byte alone does not exclude these: 0xE0 and 0xF0 can still begin overlong forms,
    // 0xED surrogates and 0xF4 values past U+10FFFF. The two-byte case needs no test, since leads
    // below 0xC2 were refused.
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    out->push_back(cp);
    i += extra + 1;
  }
  return true;
}

// Does not check its argument, which must be a valid code point. È (U+00C8) becomes 0xC0 | 3 =
// 0xC3, then 0x80 | 8 = 0x88.
void appendUTF8(std::string& s, char32_t c) {
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (c >> 12)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (c >> 18)));
    s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The Unicode White_Space property.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool allowedNameChar(char32_t c) {
  return c == ' ' || c == '\'' || c == '-' || c == '.' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xFF) || c == 0x2019;
}

// Simple (one to one) upper-case mapping, complete for the characters whose upper case
// lies in ASCII or Latin-1; every other character is returned unchanged, which is all a
// file name needs, since those are dropped whatever their case.
char32_t simpleUpper(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 0x20;
  // U+00F7 is the division sign, not a letter; subtracting 0x20 would turn it into the
  // multiplication sign.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c == 0xFF) return 0x178;   // ÿ -> Ÿ
  if (c == 0xB5) return 0x39C;   // micro sign -> Greek capital mu
  if (c == 0x131) return 'I';    // dotless i
  if (c == 0x17F) return 'S';    // long s
  return c;
}

// Expects a character that has been through simpleUpper: a lower-case letter is outside these
// ranges and would count as a gap.
bool keptInFilePart(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDD);
}

}  // namespace

Result<std::string> cleanName(std::string_view text) {
  std::vector<char32_t> cs;
  if (!decodeUTF8(text, &cs)) return fail("Nome o cognome non valido");
  std::vector<char32_t> out;
  bool pendingSpace = false;
  for (char32_t c : cs) {
    // Tested before allowedNameChar, so a tab or a no-break space becomes an ordinary space
    // instead of failing the name.
    if (isWhiteSpace(c)) {
      // The space is only noted here and written before the next visible character, so white space
      // at the end is never written, and at the start out is still empty.
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    out.push_back(c);
  }
  // The limit counts characters, not bytes, after white space has been collapsed.
  if (out.empty() || out.size() > 80) return fail("Nome e cognome obbligatori");
  std::string s;
  for (char32_t c : out) {
    if (!allowedNameChar(c)) return fail("Nome o cognome non valido");
    appendUTF8(s, c);
  }
  return s;
}

std::string filePart(std::string_view text) {
  std::vector<char32_t> cs;
  if (!decodeUTF8(text, &cs)) {
    // Invalid bytes count as characters that are dropped.
    cs.clear();
    // U+FFFD is not kept in a file part, so it acts as a separator. One bad byte makes the whole
    // text go this way, and its well-formed accented letters are then dropped too.
    for (unsigned char c : text) cs.push_back(c < 0x80 ? c : 0xFFFD);
  }
  std::vector<char32_t> out;
  bool gap = false;
  for (char32_t c : cs) {
    c = simpleUpper(c);
    if (keptInFilePart(c)) {
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out.push_back(c);
    } else {
      gap = true;
    }
  }
  if (out.size() > 70) out.resize(70);
  if (out.empty()) return "CLIENTE";
  std::string s;
  for (char32_t c : out) appendUTF8(s, c);
  return s;
}

namespace {
constexpr std::string_view kDocumentExtension = ".jpg";

// `text` cut to at most `bytes` bytes at a UTF-8 character boundary, without the spaces
// the cut leaves at its end.
std::string cutAtCharacter(std::string text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // text[cut] is the first byte to be removed. While it is a continuation byte, the cut would
  // split a character, so it moves back: "AÈ" (41 C3 88) cut to 2 bytes gives "A".
  std::size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}
}  // namespace

std::string documentNamePart(std::string_view name, std::string_view surname) {
  constexpr std::size_t kind = std::max(kPhotoKind.size(), kSignatureKind.size()) + 1;
  // Two file parts of 70 ASCII characters make 141 bytes and are left whole. With 70 two-byte
  // letters each they make 281 and are cut.
  return cutAtCharacter(filePart(name) + " " + filePart(surname),
                        kMaxDocumentNameBytes - kind - kDocumentNumberRoom - kDocumentExtension.size());
}

DocumentNames safeFilename(std::string_view name, std::string_view surname, int n) {
  std::string base = documentNamePart(name, surname);
  std::string suffix = n > 1 ? cat(" (", n, ")") : std::string();
  // A number beyond the room kept for it shortens the name part further.
  std::size_t longest = std::max(kPhotoKind.size(), kSignatureKind.size()) + 1 + base.size() + suffix.size() + kDocumentExtension.size();
  if (longest > kMaxDocumentNameBytes) base = cutAtCharacter(std::move(base), base.size() - (longest - kMaxDocumentNameBytes));
  base += suffix;
  return {cat(kPhotoKind, " ", base, kDocumentExtension), cat(kSignatureKind, " ", base, kDocumentExtension)};
}

Error documentFileError(std::string_view lead, const Error& cause) {
  std::string reason;
  // A system code of 0 gives an ec that tests false, which leads to the general reason without a
  // number. Comparing with std::errc goes through the portable conditions, so the platform's own
  // codes need not be listed.
  std::error_code ec(cause.sysCode(), std::system_category());
  // A storage fault has its own text (filingError, practice/documents_folder.h).
  if (isStorageFault(cause)) return cause;
  if (cause.is(errFileExists)) {
    reason = "un file con lo stesso nome esiste già";
  } else if (cause.is(errFileNotFound) || (ec && (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory))) {
    reason = "cartella non trovata";
  } else if (ec && ec == std::errc::filename_too_long) {
    reason = "nome del file troppo lungo";
  } else if (ec && (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)) {
    reason = "accesso negato";
  } else if (ec) {
    reason = cat("errore del file system (codice ", cause.sysCode(), ")");
  } else {
    reason = "errore del file system";
  }
  return Error::wrap(cat(lead, reason, " ("), cause, ")");
}

std::string idNew() { return hexLower(randomBytes(8)); }

bool validExportName(std::string_view name, std::string_view kind) {
  // The kind, one space and ".jpg" take kind + 5 bytes, so at least one byte must stand between
  // them: "FOTO .jpg" (9 bytes) is refused, "FOTO A.jpg" (10) goes on.
  if (name.size() <= kind.size() + 5) return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  }
  // The upper-case form must begin with the kind and one space.
  std::string prefix = std::string(kind) + " ";
  std::vector<char32_t> cs;
  if (!decodeUTF8(name, &cs)) {
    cs.clear();
    for (unsigned char c : name) cs.push_back(c < 0x80 ? c : 0xFFFD);
  }
  // The length test above counted bytes; decoded characters can be fewer, and the loop below
  // indexes them.
  if (cs.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // Only the name is upper-cased, so kind must be passed in capitals to match.
    if (simpleUpper(cs[i]) != static_cast<unsigned char>(prefix[i])) return false;
  }
  // The last dot decides, so "FOTO A.jpg.exe" has the extension ".exe" and is refused.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot);
  if (ext.size() != 4) return false;
  static constexpr std::string_view jpg = ".jpg";
  for (size_t i = 0; i < 4; ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != jpg[i]) return false;
  }
  return true;
}

// Each step writes as many bytes as it reads, so the key has the length of the name; keyStartsWith
// depends on this.
std::string documentKey(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 0x20));
    } else if (c == 0xC3 && i + 1 < name.size()) {
      unsigned char d = static_cast<unsigned char>(name[i + 1]);
      if (d == 0xBF) {  // ÿ -> Ÿ (U+0178)
        out += "\xC5\xB8";
      } else {
        out.push_back(static_cast<char>(c));
        // After 0xC3, the bytes 0xA0 to 0xBE are U+00E0 to U+00FE, and the capital is 0x20 lower:
        // è (C3 A8) becomes È (C3 88). 0xB7 is the division sign and stays. The ranges must agree
        // with simpleUpper.
        out.push_back(static_cast<char>(d >= 0xA0 && d <= 0xBE && d != 0xB7 ? d - 0x20 : d));
      }
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::set<std::string> recordedDocumentKeys(const std::vector<Job>& jobs) {
  std::set<std::string> keys;
  for (const Job& j : jobs) {
    keys.insert(documentKey(j.PhotoFilename));
    keys.insert(documentKey(j.SignatureFilename));
  }
  return keys;
}

namespace {
// documentKey(name).starts_with(prefix). documentKey turns a plain ASCII byte into its
// capital on its own, so a run of them is compared in place; from the first other byte on
// the whole key is made.
bool keyStartsWith(std::string_view name, std::string_view prefix) {
  size_t n = std::min(name.size(), prefix.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) return documentKey(name).starts_with(prefix);
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 0x20);
    if (c != static_cast<unsigned char>(prefix[i])) return false;
  }
  // Reached when all compared bytes are ASCII and equal. A name shorter than the prefix cannot
  // match, as its key is no longer than itself.
  return name.size() >= prefix.size() || documentKey(name).starts_with(prefix);
}
}  // namespace

std::set<std::string> recordedDocumentKeysWithPrefix(const std::vector<Job>& jobs,
                                                     const std::vector<std::string>& prefixes) {
  // The names of a large archive are looked at on a few threads, each a piece of it.
  std::mutex mu;
  std::set<std::string> keys;  // guarded by mu
  inPieces(jobs.size(), workThreads(4), 8192, [&](size_t from, size_t to) {
    // Matches are gathered per piece without the lock, which is then taken once to merge them.
    // jobs and prefixes are read without it, so they must not change during the call.
    std::vector<std::string> found;
    for (size_t i = from; i < to; ++i) {
      for (const std::string* name : {&jobs[i].PhotoFilename, &jobs[i].SignatureFilename}) {
        for (const std::string& p : prefixes) {
          if (keyStartsWith(*name, p)) {
            found.push_back(documentKey(*name));
            // One matching prefix is enough; going on could only add the same key again.
            break;
          }
        }
      }
    }
    std::lock_guard l(mu);
    keys.insert(found.begin(), found.end());
  });
  return keys;
}

}  // namespace ov

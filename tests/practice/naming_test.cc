#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "practice/naming.h"

namespace ov {
namespace {

constexpr const char* kEmpty = "Nome e cognome obbligatori";
constexpr const char* kInvalid = "Nome o cognome non valido";

TEST(CleanName, SpacesCollapsedLatinLettersAndEightyCharacters) {
  struct Case {
    std::string in;
    std::string out;  // the cleaned name, or the error message
    bool ok;
  } cases[] = {
      {"  Mario   Rossi  ", "Mario Rossi", true},
      {"Anna\tMaria", "Anna Maria", true},
      {"Anna\xC2\xA0Maria", "Anna Maria", true},               // no-break space
      {"Anna\xE2\x80\x83\xE3\x80\x80Maria", "Anna Maria", true},  // em space + ideographic space run
      {"\n\r\x0B\x0C" "Ugo\xC2\x85", "Ugo", true},
      {"D'Angelo", "D'Angelo", true},
      {"D\xE2\x80\x99" "Angelo", "D\xE2\x80\x99" "Angelo", true},  // U+2019
      {"Anna-Maria J. 3", "Anna-Maria J. 3", true},
      {"Niccol\xC3\xB2 Bront\xC3\xAB", "Niccol\xC3\xB2 Bront\xC3\xAB", true},  // ò, ë
      {"\xC3\x80\xC3\xBF\xC3\x97\xC3\xB7", "\xC3\x80\xC3\xBF\xC3\x97\xC3\xB7", true},  // U+00C0..U+00FF range
      {"mario_rossi", kInvalid, false},
      {"\xC5\x81ukasz", kInvalid, false},  // Ł U+0141
      {"Mario\"", kInvalid, false},
      {"Mario\xE2\x80\x98", kInvalid, false},  // U+2018 is not the accepted apostrophe
      {"Mar\xFFio", kInvalid, false},          // invalid UTF-8
      {"Mar\xC3", kInvalid, false},            // truncated sequence
      {"\xC0\xA0", kInvalid, false},           // overlong space
      {"", kEmpty, false},
      {" \t\xC2\xA0 ", kEmpty, false},
      {std::string(80, 'a'), std::string(80, 'a'), true},
      {std::string(81, 'a'), kEmpty, false},
      {"  " + std::string(80, 'b') + "  ", std::string(80, 'b'), true},
      // 80 characters but 160 bytes: characters are counted, not bytes.
      {[] { std::string s; for (int i = 0; i < 80; ++i) s += "\xC3\xA8"; return s; }(),
       [] { std::string s; for (int i = 0; i < 80; ++i) s += "\xC3\xA8"; return s; }(), true},
      {[] { std::string s; for (int i = 0; i < 81; ++i) s += "\xC3\xA8"; return s; }(), kEmpty, false},
  };
  for (const auto& c : cases) {
    auto r = cleanName(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.out) << c.in;
    }
  }
}

TEST(FilePart, UpperCaseLatinLettersCutToSeventyCharacters) {
  std::string seventy = std::string(69, 'A') + " ";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"mario", "MARIO"},
      {"d'angelo", "D ANGELO"},
      {"d\xE2\x80\x99" "angelo", "D ANGELO"},
      {"anna-maria  j.", "ANNA MARIA J"},
      {"M\xC3\xBCller", "M\xC3\x9CLLER"},   // Müller -> MÜLLER
      {"\xC3\x9F", "CLIENTE"},               // ß stays ß, which is dropped
      {"stra\xC3\x9F" "e", "STRA E"},
      {"\xC3\xBF" "ves", "VES"},             // ÿ -> U+0178, dropped
      {"\xC3\xBE" "or", "OR"},               // þ -> Þ (U+00DE), dropped
      {"\xC3\xA0\xC3\xA8\xC3\xAC\xC3\xB2\xC3\xB9", "\xC3\x80\xC3\x88\xC3\x8C\xC3\x92\xC3\x99"},
      {"\xC3\x97x\xC3\xB7", "\xC3\x97X"},  // × lies in the kept range, ÷ does not
      {"'.-", "CLIENTE"},
      {"", "CLIENTE"},
      {"..a..b..", "A B"},
      {"007", "007"},
      // A 75-character name whose 70th character is a space: the cut keeps that space.
      {std::string(69, 'a') + " " + "bcdef", seventy},
      {std::string(75, 'z'), std::string(70, 'Z')},
  };
  for (const auto& c : cases) EXPECT_EQ(filePart(c.in), c.out) << c.in;
}

TEST(SafeFilename, NamesAndNumbers) {
  auto a = safeFilename("mario", "d'angelo", 1);
  EXPECT_EQ(a.photo, "FOTO MARIO D ANGELO.jpg");
  EXPECT_EQ(a.signature, "FIRMA MARIO D ANGELO.jpg");
  auto b = safeFilename("mario", "d'angelo", 2);
  EXPECT_EQ(b.photo, "FOTO MARIO D ANGELO (2).jpg");
  EXPECT_EQ(b.signature, "FIRMA MARIO D ANGELO (2).jpg");
  EXPECT_EQ(safeFilename("\xC3\x9F", "rossi", 10000).photo, "FOTO CLIENTE ROSSI (10000).jpg");
  // The cut name keeps its trailing space, so two spaces separate name and surname.
  auto c = safeFilename(std::string(69, 'a') + " bcdef", "rossi", 1);
  EXPECT_EQ(c.photo, "FOTO " + std::string(69, 'A') + "  ROSSI.jpg");
  for (const auto& n : {a, b, c}) {
    EXPECT_TRUE(validExportName(n.photo, kPhotoKind));
    EXPECT_TRUE(validExportName(n.signature, kSignatureKind));
  }
}

std::string repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// Names too long for one path component are shortened in their name part, at a character
// boundary, the kind, the number and ".jpg" kept, the same part for both documents and
// every number.
TEST(SafeFilename, LongNamesFitOnePathComponent) {
  const std::string A = "\xC3\x80";  // À, two bytes
  struct Case {
    const char* what;
    std::string name, surname;
    std::string part;  // the name part of every number
  } cases[] = {
      {"70 + 70 accented letters", repeat("\xC3\xA0", 70), repeat("\xC3\xA0", 70), repeat(A, 70) + " " + repeat(A, 48)},
      {"the cut falls inside a letter", "b" + repeat("\xC3\xA0", 69), repeat("\xC3\xA0", 70),
       "B" + repeat(A, 69) + " " + repeat(A, 48)},  // 236 bytes: the 237th would split a letter
      {"the cut falls after a space", repeat("\xC3\xA0", 70), repeat("\xC3\xA0", 47) + "a " + repeat("\xC3\xA0", 20),
       repeat(A, 70) + " " + repeat(A, 47) + "A"},
      {"ordinary long names stay whole", std::string(70, 'a'), std::string(70, 'b'),
       std::string(70, 'A') + " " + std::string(70, 'B')},
      {"just within the limit stays whole", repeat("\xC3\xA0", 70), repeat("\xC3\xA0", 48), repeat(A, 70) + " " + repeat(A, 48)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(documentNamePart(c.name, c.surname), c.part);
    for (int n : {1, 2, 99, 10000}) {
      SCOPED_TRACE(n);
      auto names = safeFilename(c.name, c.surname, n);
      std::string suffix = n > 1 ? cat(" (", n, ")") : "";
      EXPECT_EQ(names.photo, "FOTO " + c.part + suffix + ".jpg");
      EXPECT_EQ(names.signature, "FIRMA " + c.part + suffix + ".jpg");
      for (const std::string& file : {names.photo, names.signature}) {
        EXPECT_LE(file.size(), kMaxDocumentNameBytes);
        EXPECT_TRUE(validUTF8(file));
      }
      EXPECT_TRUE(validExportName(names.photo, kPhotoKind));
      EXPECT_TRUE(validExportName(names.signature, kSignatureKind));
    }
  }
  // The longest: the signature with the number 10000 takes the 255 bytes exactly.
  EXPECT_EQ(safeFilename(repeat("\xC3\xA0", 70), repeat("\xC3\xA0", 70), 10000).signature.size(), 255u);
  // A number past the room kept for it shortens the part further, never the limit.
  auto far = safeFilename(repeat("\xC3\xA0", 70), repeat("\xC3\xA0", 70), 1234567);
  EXPECT_LE(far.signature.size(), kMaxDocumentNameBytes);
  EXPECT_TRUE(far.signature.ends_with(" (1234567).jpg"));
  EXPECT_TRUE(validUTF8(far.signature));
}

TEST(DocumentFileError, ItalianReasonFirstThePlatformsDetailAfter) {
  struct Case {
    const char* what;
    Error cause;
    std::string message;
  } cases[] = {
      {"name too long", fileErrorErrno("open", "/d/FOTO X.jpg", ENAMETOOLONG),
       "Impossibile salvare: nome del file troppo lungo (open /d/FOTO X.jpg: file name too long)"},
      {"access denied", fileErrorErrno("open", "/d/FOTO X.jpg", EACCES),
       "Impossibile salvare: accesso negato (open /d/FOTO X.jpg: permission denied)"},
      {"no folder", fileErrorErrno("open", "/d/FOTO X.jpg", ENOENT),
       "Impossibile salvare: cartella non trovata (open /d/FOTO X.jpg: no such file or directory)"},
      {"name taken", fileErrorErrno("rename", "/d/FOTO X.jpg", EEXIST),
       "Impossibile salvare: un file con lo stesso nome esiste gi\xC3\xA0 (rename /d/FOTO X.jpg: file exists)"},
      {"another code", fileErrorErrno("open", "/d/FOTO X.jpg", EMFILE),
       cat("Impossibile salvare: errore del file system (codice ", EMFILE, ") (open /d/FOTO X.jpg: too many open files)")},
      {"no code", Error("write: short"), "Impossibile salvare: errore del file system (write: short)"},
  };
  for (const auto& c : cases) {
    Error e = documentFileError("Impossibile salvare: ", c.cause);
    EXPECT_EQ(e.message(), c.message) << c.what;
    EXPECT_EQ(e.is(errFileExists), c.cause.is(errFileExists)) << c.what;
  }
  // A storage fault keeps its own text, given by filingError.
  Error full = fileErrorErrno("write", "/d/FOTO X.jpg", ENOSPC);
  EXPECT_EQ(documentFileError("Impossibile salvare: ", full).message(), full.message());
  EXPECT_TRUE(documentFileError("Impossibile salvare: ", full).is(errDiskFull));
}

TEST(IdNew, SixteenLowerHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = idNew();
    ASSERT_EQ(id.size(), 16u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ValidExportName, KindSpaceNameAndJpgWithoutSeparators) {
  struct Case {
    std::string name;
    std::string_view kind;
    bool ok;
  } cases[] = {
      {"foto mario rossi.JPG", kPhotoKind, true},
      {"FOTO MARIO ROSSI.jpg", kPhotoKind, true},
      {"FOTO a.jpg", kPhotoKind, true},        // 10 bytes: the shortest accepted
      {"FIRMA a.jpg", kSignatureKind, true},   // 11 bytes
      {"Firma Mario (2).Jpg", kSignatureKind, true},
      {"FOTO.jpg", kPhotoKind, false},         // too short
      {"FOTO .jpg", kPhotoKind, false},        // 9 bytes
      {"FIRMA .jpg", kSignatureKind, false},   // 10 bytes
      {"FOTOXYZ.jpg", kPhotoKind, false},      // no space after the kind
      {"FOTO a\\b.jpg", kPhotoKind, false},
      {"FOTO a/b.jpg", kPhotoKind, false},
      {"FOTO c:b.jpg", kPhotoKind, false},
      {std::string("FOTO a\0b.jpg", 12), kPhotoKind, false},
      {"FOTO a.jpeg", kPhotoKind, false},
      {"FOTO a.jpg.txt", kPhotoKind, false},
      {"FOTO abcdejpg", kPhotoKind, false},    // no full stop
      {"FIRMA a.jpg", kPhotoKind, false},      // wrong kind
      {"FOTO abc.jpg", kSignatureKind, false},
      {" FOTO a.jpg", kPhotoKind, false},
  };
  for (const auto& c : cases) EXPECT_EQ(validExportName(c.name, c.kind), c.ok) << c.name;
}

}  // namespace
}  // namespace ov

namespace ov {
namespace {

// The recorded names a new pair could clash with, found on a large archive (looked at in
// pieces): exactly those of recordedDocumentKeys that begin with a prefix.
TEST(RecordedDocumentKeysWithPrefix, AreThoseOfAllKeysThatBeginWithAPrefix) {
  std::vector<Job> jobs;
  const char* stems[] = {"MARIO ROSSI", "mario rossi (2)", "Mário Rossi", "MARIO ROSSINI", "ANNA BIANCHI", "Niccol\xC3\xB2 Verdi"};
  for (int i = 0; i < 30000; ++i) {
    Job j;
    std::string stem = i % 97 == 0 ? stems[(i / 97) % 6] : "PRATICA " + std::to_string(i) + " ARCHIVIO";
    j.PhotoFilename = "FOTO " + stem + ".jpg";
    j.SignatureFilename = (i % 2 ? "firma " : "FIRMA ") + stem + ".jpg";
    jobs.push_back(j);
  }
  for (const std::vector<std::string>& prefixes :
       {std::vector<std::string>{documentKey("FOTO MARIO ROSSI"), documentKey("FIRMA MARIO ROSSI")},
        std::vector<std::string>{documentKey("FOTO NICCOL\xC3\x92 VERDI")}, std::vector<std::string>{"NESSUNO"}}) {
    std::set<std::string> expected;
    for (const std::string& k : recordedDocumentKeys(jobs)) {
      for (const std::string& p : prefixes) {
        if (k.starts_with(p)) expected.insert(k);
      }
    }
    EXPECT_EQ(recordedDocumentKeysWithPrefix(jobs, prefixes), expected) << prefixes[0];
  }
}

}  // namespace
}  // namespace ov

// The manifest record, its signed text, version numbers, the package checks and publishing
// into an office updates folder.
#include <gtest/gtest.h>

#include "tests/support/test_util.h"
#include "tests/update/update_support.h"
#include "update/locations.h"
#include "update/manifest.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

using test::fakePackage;
using test::signedFor;

// The key is generated at the first call and then shared by the tests of this file, so a manifest
// signed in one place verifies in another. It differs from run to run, so no expected signature
// can be written down as a constant.
const release::SigningKey& testKey() {
  static release::SigningKey k = release::SigningKey::generate();
  return k;
}

// The parts are packed as major * 1,000,000 + minor * 1,000 + patch, so 1.2.3 gives 1,002,003.
// Versions then compare as numbers: 0.9.2 (9,002) comes before 0.9.13 (9,013), which a comparison
// of the texts would get wrong. A fourth part is ignored, and an unreadable part counts as zero
// without disturbing its neighbours.
TEST(VerNum, MajorMinorPatchWithMissingOrUnreadablePartsAsZero) {
  struct {
    const char* text;
    std::int64_t want;
  } cases[] = {{"1.2.3", 1'002'003}, {"1.2", 1'002'000}, {"1.2.3.4", 1'002'003}, {"abc", 0},
               {"1.02.3", 1'002'003}, {"0.9.13", 9'013},  {"0.9.14", 9'014},     {"", 0},
               {"1.x.3", 1'000'003}};
  for (const auto& c : cases) EXPECT_EQ(verNum(c.text), c.want) << c.text;
}

// The signature covers five values, each closed by a line end, and not the JSON text. Spacing or
// escaping in the manifest file therefore cannot affect it, but a change in the order here would
// invalidate the signatures already made. The notes come last and may contain line ends of their
// own.
TEST(SignedMessage, ExactBytesWithTheDigestLowered) {
  EXPECT_EQ(signedMessage("1.0.0", "F", "ABCdef", "https://h/p", "n1\nn2"), "1.0.0\nF\nabcdef\nhttps://h/p\nn1\nn2\n");
}

// The test programs are builds that trust the tests' key (never a release key).
TEST(ReleaseKey, TheBuildSettingDecodesToThirtyTwoBytes) {
  EXPECT_EQ(releasePublicKey().size(), 32u);
  EXPECT_EQ(releasePublicKey(), base64Decode(ORVANTA_TEST_PUBLIC_KEY).value_or(""));
}

// A setting that does not decode becomes the single byte "?". It is not empty, so it is not taken
// for updates being off, and it is too short to be a key, so no signature verifies with it. The 31
// bytes pass through here because the length is left to the signature check.
TEST(ReleaseKey, TheSettingsText) {
  std::string key = testKey().publicKeyBase64();
  struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},                                           // no key: updates off
      {key, testKey().publicKey()},                       // a key
      {"not Base64!", "?"},                               // set, not a key: refused, never "none"
      {base64Encode(std::string(31, 'k')), std::string(31, 'k')},  // decodes, the wrong length
  };
  for (const auto& c : cases) EXPECT_EQ(releasePublicKeyFrom(c.text), c.want) << c.text;
}

TEST(PackageNames, FileNameAndItsVersion) {
  EXPECT_EQ(packageFileName("0.9.14"), cat("Orvanta-Vazazovav-LAN-0.9.14", platform::kPackageSuffix));
  EXPECT_EQ(packageVersion(packageFileName("0.9.14")).value_or(""), "0.9.14");
  EXPECT_EQ(packageVersion(packageFileName("10.2000.3")).value_or(""), "10.2000.3");
  for (std::string bad : {std::string("orvanta-Vazazovav-LAN-0.9.14") + std::string(platform::kPackageSuffix),
                          cat(kPackagePrefix, "0.9", platform::kPackageSuffix),
                          cat(kPackagePrefix, "0.9.1.4", platform::kPackageSuffix),
                          cat(kPackagePrefix, "0.9.a", platform::kPackageSuffix), cat(kPackagePrefix, "0.9.14"),
                          cat(kPackagePrefix, "0.9.14-Other")}) {
    EXPECT_FALSE(packageVersion(bad)) << bad;
  }
}

// This is the baseline for the refusals that follow: the same kind of manifest, unchanged, is
// accepted with loopback HTTP switched off.
TEST(ValidateSigned, AGoodManifestPasses) {
  std::string data = fakePackage(20'000);
  auto m = signedFor(testKey(), data, "1.0.0");
  EXPECT_TRUE(validateSignedOnlineUpdate(testKey().publicKey(), false, m));
}

// Each rule in its order, with the first failing one's text.
TEST(ValidateSigned, RefusalTable) {
  std::string data = fakePackage(20'000);
  // The cases edit copies of this manifest. Some flip the first byte of its notes or the last of
  // its address, so neither may be empty.
  auto good = signedFor(testKey(), data, "1.0.0");
  const std::string sig = "Firma digitale dell'aggiornamento non valida: installazione bloccata";
  struct Case {
    const char* what;
    std::function<void(OnlineUpdate&)> change;
    // When true, the manifest is signed again after the change, so its signature is right and only
    // the rule under test can refuse it. When false, the old signature stays and has to be what
    // gives the change away.
    bool resign;
    std::string want;
  };
  std::vector<Case> cases = {
      {"version with four parts", [](OnlineUpdate& m) { m.Version = "1.0.0.1"; }, true, "Versione online non valida"},
      {"version of four digits", [](OnlineUpdate& m) { m.Version = "1000.0.0"; }, true, "Versione online non valida"},
      {"version with non-ASCII digits", [](OnlineUpdate& m) { m.Version = "1.0.\xd9\xa1"; }, true,
       "Versione online non valida"},
      {"file name in another case",
       [](OnlineUpdate& m) { m.File = cat("orvanta-vazazovav-lan-1.0.0", platform::kPackageSuffix); }, true,
       "Nome del programma online inatteso"},
      {"file of another version", [](OnlineUpdate& m) { m.File = packageFileName("1.0.1"); }, true,
       "Nome del programma online inatteso"},
      {"digest too short", [](OnlineUpdate& m) { m.SHA256.pop_back(); }, true, "SHA-256 aggiornamento online non valido"},
      {"digest not hexadecimal", [](OnlineUpdate& m) { m.SHA256[0] = 'g'; }, true,
       "SHA-256 aggiornamento online non valido"},
      {"notes of 3,001 bytes", [](OnlineUpdate& m) { m.Notes = std::string(3001, 'n'); }, true,
       "Descrizione aggiornamento troppo lunga"},
      {"plain HTTP address", [](OnlineUpdate& m) { m.URL = "http://aggiornamenti.example/x"; }, true,
       "Per gli aggiornamenti è richiesto HTTPS"},
      {"plain HTTP to loopback in the office folder", [](OnlineUpdate& m) { m.URL = "http://127.0.0.1:8080/x"; }, true,
       "Per gli aggiornamenti è richiesto HTTPS"},
      {"address with user", [](OnlineUpdate& m) { m.URL = "https://u:p@h.example/x"; }, true,
       "Indirizzo download non valido"},
      {"address with fragment", [](OnlineUpdate& m) { m.URL = "https://h.example/x#f"; }, true,
       "Indirizzo download non valido"},
      {"signature not Base64", [](OnlineUpdate& m) { m.Signature = "***"; }, false, sig},
      {"signature of 63 bytes", [](OnlineUpdate& m) { m.Signature = base64Encode(std::string(63, 'a')); }, false, sig},
      {"signature unpadded",
       [](OnlineUpdate& m) {
         while (!m.Signature.empty() && m.Signature.back() == '=') m.Signature.pop_back();
       },
       false, sig},
      // The file name follows the version, so both change together.
      {"one byte of version and file",
       [](OnlineUpdate& m) {
         m.Version = "1.0.1";
         m.File = packageFileName("1.0.1");
       },
       false, sig},
      {"one byte of digest", [](OnlineUpdate& m) { m.SHA256[5] = m.SHA256[5] == 'a' ? 'b' : 'a'; }, false, sig},
      {"one byte of address", [](OnlineUpdate& m) { m.URL.back() ^= 1; }, false, sig},
      {"one byte of notes", [](OnlineUpdate& m) { m.Notes[0] ^= 1; }, false, sig},
      {"one byte of signature",
       [](OnlineUpdate& m) {
         // The signature is decoded, one bit of its eleventh byte is flipped and it is encoded
         // again. It stays valid Base64 of the right length, so the verification itself must
         // refuse it and not the checks of its form.
         auto raw = *base64Decode(m.Signature);
         raw[10] ^= 1;
         m.Signature = base64Encode(raw);
       },
       false, sig},
  };
  for (const auto& c : cases) {
    // Each case works on a fresh copy, so no change carries over into the next one.
    OnlineUpdate m = good;
    c.change(m);
    if (c.resign) release::signManifest(testKey(), m);
    auto s = validateSignedOnlineUpdate(testKey().publicKey(), false, m);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().message(), c.want) << c.what;
  }
}

// This is the accepted side of the limit: 3,000 bytes pass, and the refusal table has 3,001 fail.
// The count is in bytes, so accented letters in UTF-8 use up more than one.
TEST(ValidateSigned, ThreeThousandBytesOfNotesPass) {
  std::string data = fakePackage(20'000);
  auto m = signedFor(testKey(), data, "1.0.0", "", std::string(3000, 'n'));
  EXPECT_TRUE(validateSignedOnlineUpdate(testKey().publicKey(), false, m));
}

TEST(ValidateSigned, UpperCaseDigestVerifiesOnlyWhenSignedLowered) {
  std::string data = fakePackage(20'000);
  auto m = signedFor(testKey(), data, "1.0.0");
  std::string upper = m.SHA256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  OnlineUpdate shown = m;
  // The verifier lowers the digest before it rebuilds the signed text, so the capitals shown here
  // lead to the same bytes that were signed.
  shown.SHA256 = upper;  // signed over the lower-case digest
  EXPECT_TRUE(validateSignedOnlineUpdate(testKey().publicKey(), false, shown));

  // Signed over the upper-case text itself: refused.
  OnlineUpdate wrong = shown;
  // The text is put together by hand because signedMessage would lower the digest. The signature
  // is correct for these bytes, but the verifier rebuilds the text with the lower-case digest, and
  // the two no longer match.
  wrong.Signature = base64Encode(testKey().sign(cat(m.Version, "\n", m.File, "\n", upper, "\n", m.URL, "\n", m.Notes, "\n")));
  EXPECT_FALSE(validateSignedOnlineUpdate(testKey().publicKey(), false, wrong));
}

TEST(ValidateSigned, AnotherKeyOrABrokenKeyRefuses) {
  std::string data = fakePackage(20'000);
  auto m = signedFor(testKey(), data, "1.0.0");
  auto other = release::SigningKey::generate();
  const std::string badSignature = "Firma digitale dell'aggiornamento non valida: installazione bloccata";
  // The 31 and 33 byte keys are the right key cut short or extended, so only their length is
  // wrong. They must end in the ordinary signature refusal, and neither may be cut or padded into
  // a usable key.
  struct {
    const char* what;
    std::string key, error;
  } cases[] = {
      {"another key", other.publicKey(), badSignature},
      {"31 bytes", testKey().publicKey().substr(0, 31), badSignature},
      {"33 bytes", testKey().publicKey() + "x", badSignature},
      {"what a setting that does not decode gives", releasePublicKeyFrom("not Base64!"), badSignature},
      // A build without a release key: updates are off, and said so before anything else.
      {"no key", std::string(),
       "Aggiornamenti disattivati: questa versione non ha una chiave di firma configurata"},
  };
  for (const auto& c : cases) {
    auto s = validateSignedOnlineUpdate(c.key, false, m);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().message(), c.error) << c.what;
  }
  // Two things are wrong here: the key is empty and the version is unreadable. With a key the
  // version's text would come back; getting the disabled text instead proves that the key is
  // looked at first.
  OnlineUpdate broken = m;
  broken.Version = "x";
  auto s = validateSignedOnlineUpdate("", false, broken);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), std::string(kUpdatesDisabled));
}

TEST(ValidateSigned, LoopbackHTTPOnlyWhenAllowedAndOnlyToTheLoopbackHost) {
  std::string data = fakePackage(20'000);
  struct {
    const char* url;
    bool allowed;
  } cases[] = {{"http://localhost:9000/p", true},     {"http://127.0.0.1:9000/p", true},
               {"http://[::1]:9000/p", true},         {"http://LOCALHOST/p", true},
               {"http://127.0.0.2/p", false},         {"http://example.com/p", false},
               {"ftp://localhost/p", false},          {"https://example.com/p", true}};
  for (const auto& c : cases) {
    // The manifest is signed for each address in turn, so the signature is right and the address
    // rule alone decides.
    auto m = signedFor(testKey(), data, "1.0.0", c.url);
    EXPECT_EQ(static_cast<bool>(validateSignedOnlineUpdate(testKey().publicKey(), true, m)), c.allowed) << c.url;
  }
}

// This rule is wider than the one for downloads: any tried address in 127.x.x.x counts, and both
// HTTP and HTTPS do. The host is compared as a whole, so localhost.example does not pass for
// localhost.
TEST(Addresses, TestFeedRule) {
  for (const char* yes : {"http://localhost:1/u.json", "https://LocalHost/u", "http://127.0.0.1/u", "http://127.9.8.7/u",
                          "http://[::1]:5/u"}) {
    EXPECT_TRUE(isTestLocalFeed(yes)) << yes;
  }
  for (const char* no : {"https://aggiornamenti.example/u", "http://10.0.0.1/u", "not a url", "http://localhost.example/u"}) {
    EXPECT_FALSE(isTestLocalFeed(no)) << no;
  }
  // These addresses lack a host or a scheme or contain a space. They get the text for an invalid
  // address even where HTTPS is missing as well, so the form is checked before the scheme.
  for (const char* bad : {"https:///x", "", "https://", "//h.example/x", "https://h.example/x y"}) {
    auto s = validDownloadURL(bad, false);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().message(), "Indirizzo download non valido") << bad;
  }
}

TEST(ManifestText, TableOrderTwoSpacesEscapedNoFinalLineEnd) {
  // The values are given by position: version, file, digest, notes, address, signature. A new
  // member in the middle of the struct would shift them without an error, since all are strings.
  OnlineUpdate m{"1.0.0", "F", "ab", "<n> & ok", "https://h/p", "c2ln"};
  EXPECT_EQ(manifestText(m),
            "{\n  \"version\": \"1.0.0\",\n  \"file\": \"F\",\n  \"sha256\": \"ab\",\n  \"notes\": "
            "\"\\u003cn\\u003e \\u0026 ok\",\n  \"url\": \"https://h/p\",\n  \"signature\": \"c2ln\"\n}");
  auto back = parseManifest(manifestText(m) + "");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  // Unknown keys are skipped and absent ones are no parse error, so a parsed manifest may still be
  // incomplete and has to go through validation. A known key of the wrong type, or a text that is
  // not an object, is refused at once.
  auto extra = parseManifest(R"({"version":"1","other":5,"file":"f"})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->File, "f");
  EXPECT_FALSE(parseManifest(R"({"version":1})"));
  EXPECT_FALSE(parseManifest("[1]"));
}

class OfficeFolder : public ::testing::Test {
 protected:
  test::TempDir dir;
  // This gives only the path. Tests that write into the folder themselves must create it first,
  // while publishLocalPackage makes it when needed.
  fs::path folder() const { return dir / "ORVANTA_AGGIORNAMENTI"; }
  std::string key() const { return testKey().publicKey(); }
};

TEST_F(OfficeFolder, ReadLocalManifestChecksAndReturnsWhatItDecoded) {
  std::string data = fakePackage(20'000);
  auto m = signedFor(testKey(), data, "1.0.0", "http://127.0.0.1/x");
  fs::create_directories(folder());
  test::writeFile(folder() / "update.json", manifestText(m));
  OnlineUpdate read;
  auto s = readLocalManifest(folder(), key(), read);
  // The result is filled in before the checks run, so a caller gets the refused manifest along
  // with the error. A filled result therefore says nothing about acceptance; only the returned
  // status does.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Per gli aggiornamenti è richiesto HTTPS");
  EXPECT_EQ(read, m);

  // 32,769 blanks are one byte over the limit. They would not parse either, so the text about the
  // size shows that the length is checked before the content.
  test::writeFile(folder() / "update.json", std::string(32'769, ' '));
  s = readLocalManifest(folder(), key(), read);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "File oltre il limite consentito");
}

TEST_F(OfficeFolder, PackageChecks) {
  std::string data = fakePackage(20'000);
  auto m = signedFor(testKey(), data, "1.0.0");
  EXPECT_TRUE(validateLocalPackage(data, key(), m));
  struct {
    const char* what;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"9,999 bytes", fakePackage(9'999), "Eseguibile non valido per questo sistema"},
      {"no executable signature", std::string(20'000, 'x'), "Eseguibile non valido per questo sistema"},
      {"other bytes", fakePackage(20'000, 'y'), "Aggiornamento locale danneggiato: SHA-256 non corrisponde"},
  };
  for (const auto& c : cases) {
    OnlineUpdate mm = m;
    // The first two cases are signed for their own bytes, so the digest matches and only size or
    // format can refuse them. "other bytes" keeps the manifest of the original data, which leaves
    // the hash as the reason. The case is picked by its text, so renaming it means changing both
    // places.
    if (std::string(c.what) != "other bytes") {
      mm = signedFor(testKey(), c.bytes, "1.0.0");
    }
    auto s = validateLocalPackage(c.bytes, key(), mm);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().message(), c.want) << c.what;
  }
}

TEST_F(OfficeFolder, PublishTwiceKeepsOnePackageOtherBytesRefused) {
  std::string data = fakePackage(20'000);
  auto m = signedFor(testKey(), data, "1.0.1");
  ASSERT_TRUE(publishLocalPackage(folder(), data, key(), m));
  // Publishing the same bytes again must succeed, so that a repeated request does no harm.
  ASSERT_TRUE(publishLocalPackage(folder(), data, key(), m));
  int files = 0;
  for (const auto& e : fs::directory_iterator(folder())) files += e.path().filename() == m.File ? 1 : 0;
  EXPECT_EQ(files, 1);
  EXPECT_EQ(test::readFile(folder() / "update.json"), manifestText(m));

  // The second package is correctly signed for the same version, and still refused: a published
  // version number keeps the bytes it first had, and the file in the folder stays as it was.
  std::string other = fakePackage(20'000, 'z');
  auto s = publishLocalPackage(folder(), other, key(), signedFor(testKey(), other, "1.0.1"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Versione già presente con contenuto diverso");
  EXPECT_EQ(test::readFile(folder() / m.File), data);
}

TEST_F(OfficeFolder, AnOlderVersionAfterANewerOneKeepsItsPackageButNotTheManifest) {
  std::string newer = fakePackage(20'000, 'b');
  std::string older = fakePackage(20'000, 'a');
  auto m2 = signedFor(testKey(), newer, "1.0.2");
  auto m1 = signedFor(testKey(), older, "1.0.1");
  ASSERT_TRUE(publishLocalPackage(folder(), newer, key(), m2));
  // The package is stored before its version is compared with the published one. The call
  // therefore fails, yet the 1.0.1 file is there afterwards, while the manifest goes on naming
  // 1.0.2.
  auto s = publishLocalPackage(folder(), older, key(), m1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Versione 1.0.2 già pubblicata");
  EXPECT_TRUE(fs::exists(folder() / m1.File));
  EXPECT_EQ(test::readFile(folder() / "update.json"), manifestText(m2));

  // An invalid present manifest is replaced.
  test::writeFile(folder() / "update.json", "{");
  // An unreadable manifest gives no version to compare with, so 1.0.1 is no longer held back. Its
  // package already lies in the folder with the same bytes, which is accepted as in a repeated
  // publication.
  EXPECT_TRUE(publishLocalPackage(folder(), older, key(), m1));
  EXPECT_EQ(test::readFile(folder() / "update.json"), manifestText(m1));
}

TEST(UpdatesDir, BesideTheDocumentsFolderOrAtTheRoot) {
  EXPECT_EQ(updatesDirFor("/home/u/Documents/RINNOVO PATENTE"), fs::path("/home/u/Documents/ORVANTA_AGGIORNAMENTI"));
  // A trailing slash needs care: std::filesystem takes the parent of such a path to be the folder
  // itself, which would put the updates inside the documents folder instead of beside it.
  EXPECT_EQ(updatesDirFor("/home/u/Documents/RINNOVO PATENTE/"), fs::path("/home/u/Documents/ORVANTA_AGGIORNAMENTI"));
  EXPECT_EQ(updatesDirFor("/"), fs::path("/ORVANTA_AGGIORNAMENTI"));
}

}  // namespace
}  // namespace ov

namespace ov {
namespace {

// The release tool signs a package's manifest that the program then accepts with the
// key's public half, and refuses a package named for another version.
TEST(ReleaseTool, SignsAManifestTheProgramAccepts) {
  test::TempDir dir;
  auto key = release::SigningKey::fromPEMFile(ORVANTA_TEST_RELEASE_KEY_FILE);
  ASSERT_TRUE(key);
  fs::path folder = dir / "ORVANTA_AGGIORNAMENTI";
  fs::create_directories(folder);
  std::string data = test::fakePackage(20'000);
  fs::path package = folder / packageFileName("1.2.3");
  test::writeFile(package, data);
  // The notes hold an accented letter and characters that the manifest escapes, so the comparison
  // further down covers both the tool's writing and the program's reading.
  test::writeFile(dir / "note.txt", "Novità <importanti> & correzioni");
  auto r = test::runProcess({ORVANTA_SIGN_UPDATE, "--key", ORVANTA_TEST_RELEASE_KEY_FILE, "--package", package.string(),
                             "--version", "1.2.3", "--url", "https://aggiornamenti.example/" + package.filename().string(),
                             "--notes-file", (dir / "note.txt").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  OnlineUpdate m;
  // Nothing in this test writes update.json, so this read also shows that the tool leaves the
  // manifest beside the package.
  ASSERT_TRUE(readLocalManifest(folder, key->publicKey(), m));
  EXPECT_EQ(m.Notes, "Novità <importanti> & correzioni");
  EXPECT_TRUE(validateLocalPackage(data, key->publicKey(), m));
  // The file is still named for 1.2.3. Exit code 1 means a refused request, whereas wrong usage
  // ends with 2.
  auto wrong = test::runProcess({ORVANTA_SIGN_UPDATE, "--key", ORVANTA_TEST_RELEASE_KEY_FILE, "--package",
                                 package.string(), "--version", "1.2.4", "--url", "https://a.example/p"});
  EXPECT_EQ(wrong.exitCode, 1);
}

// The release tool makes a key pair into the folder it is given: the private key 0600, the
// public half printed alone (the build setting) and kept beside it; a second run over
// either file is refused and changes nothing; the new key signs what a build configured
// with the printed public half accepts.
TEST(ReleaseTool, NewKeyMakesAPairAndNeverOverwrites) {
  test::TempDir dir;
  fs::path folder = dir / "chiave-rilascio";
  auto r = test::runProcess({ORVANTA_SIGN_UPDATE, "new-key", "--dir", folder.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // 32 key bytes make 44 Base64 characters (eleven groups of four), and the line end makes 45. The
  // assertion also guards the access to position 44 below.
  ASSERT_EQ(r.out.size(), 45u) << r.out;
  std::string printed = r.out.substr(0, 44);
  EXPECT_EQ(r.out[44], '\n');
  // The line for the build setting goes to the error stream, so that a script can take the
  // standard output as the key and nothing else.
  EXPECT_NE(r.err.find("ORVANTA_RELEASE_PUBLIC_KEY=" + printed), std::string::npos) << r.err;
  fs::path priv = folder / "release-key.pem", pub = folder / "release-key.pub";
  // The mask keeps only the permission bits, and the comparison is exact: one extra bit for group
  // or others fails it.
  EXPECT_EQ(fs::status(priv).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(test::readFile(pub), printed + "\n");
  auto key = release::SigningKey::fromPEMFile(priv);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->publicKeyBase64(), printed);
  EXPECT_EQ(releasePublicKeyFrom(printed), key->publicKey());

  // Signed with the new key, accepted with the printed public half only.
  std::string data = test::fakePackage(20'000);
  fs::path package = dir / packageFileName("1.2.3");
  test::writeFile(package, data);
  auto signedManifest = test::runProcess({ORVANTA_SIGN_UPDATE, "--key", priv.string(), "--package", package.string(),
                                          "--version", "1.2.3", "--url", "https://aggiornamenti.example/p"});
  ASSERT_EQ(signedManifest.exitCode, 0) << signedManifest.err;
  OnlineUpdate m;
  EXPECT_TRUE(readLocalManifest(dir.path(), releasePublicKeyFrom(printed), m));
  // The same file is refused under an unrelated key, so the acceptance just before depends on the
  // printed key.
  EXPECT_FALSE(readLocalManifest(dir.path(), testKey().publicKey(), m));

  // Never over an existing file: neither the pair nor a lone file of either name.
  std::string before = test::readFile(priv);
  // "both" runs again over the finished pair. The other two rounds start from a folder with just
  // one of the files, where writing the missing half would leave two keys that do not belong
  // together; the count of one entry below rules that out.
  for (const char* keep : {"both", "release-key.pem", "release-key.pub"}) {
    SCOPED_TRACE(keep);
    fs::path target = folder;
    if (std::string(keep) != "both") {
      target = dir / (std::string("only-") + keep);
      fs::create_directories(target);
      test::writeFile(target / keep, "kept");
    }
    auto again = test::runProcess({ORVANTA_SIGN_UPDATE, "new-key", "--dir", target.string()});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("esiste già: una chiave non viene mai sovrascritta"), std::string::npos) << again.err;
    // Nothing may be printed on a refusal, or a script would take a key that was never stored.
    EXPECT_TRUE(again.out.empty()) << again.out;
    if (std::string(keep) != "both") {
      EXPECT_EQ(test::readFile(target / keep), "kept");
      EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
    }
  }
  EXPECT_EQ(test::readFile(priv), before);
  auto usage = test::runProcess({ORVANTA_SIGN_UPDATE, "new-key"});
  EXPECT_EQ(usage.exitCode, 2);
}

}  // namespace
}  // namespace ov

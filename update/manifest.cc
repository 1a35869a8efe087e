/*
 * Checks signed update manifests and the packages they describe, and publishes both into a folder.
 * Text enters through parseManifest, which only fills the record; trust comes from
 * validateSignedOnlineUpdate, which tests the fields and then the Ed25519 signature over
 * signedMessage. The local paths build on that: readLocalManifest joins reading, parsing and
 * checking, and validateLocalPackage adds the tests on the package bytes. publishLocalPackage does
 * not validate the manifest or data it is given, so its caller must do so first.
 */
#include "update/manifest.h"

#include <openssl/evp.h>

#include <boost/json.hpp>

#include "common/json.h"
#include "common/program.h"
#include "common/text.h"
#include "platform/executables.h"
#include "practice/atomic.h"
#include "update/locations.h"

namespace fs = std::filesystem;

namespace ov {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!(isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // Changes only ASCII A to Z, so the result does not depend on the locale.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The length test comes first because the key is passed to OpenSSL as a bare pointer with a fixed
// length of 32.
bool verifyEd25519(std::string_view publicKey, std::string_view signature, std::string_view message) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(publicKey.data()), 32);
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest argument is null because Ed25519 does its own hashing and takes the whole message
  // in one call. EVP_DigestVerify can return 0 or a negative number on failure, so only exactly 1
  // counts as good.
  bool good = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // Both free functions accept null, so a failed context allocation needs no separate path.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return good;
}

}  // namespace

std::string packageFileName(std::string_view version) {
  return cat(kPackagePrefix, version, platform::kPackageSuffix);
}

bool validVersionText(std::string_view v) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t digits = 0;
    while (i < v.size() && isDigit(v[i])) {
      ++i;
      ++digits;
    }
    if (digits < 1 || digits > 3) return false;
    ++parts;
    if (i == v.size()) return parts == 3;
    if (v[i] != '.' || parts == 3) return false;
    ++i;
  }
}

std::optional<std::string> packageVersion(std::string_view name) {
  if (!name.starts_with(kPackagePrefix) || !name.ends_with(platform::kPackageSuffix)) return std::nullopt;
  // Prefix and suffix can share a hyphen: with the suffix "-Linux", the name
  // "Orvanta-Vazazovav-LAN-Linux" has 27 characters but passes both tests above, while the two
  // together need 28. Without this line the unsigned length computed below would wrap around.
  if (name.size() < kPackagePrefix.size() + platform::kPackageSuffix.size()) return std::nullopt;
  std::string_view v =
      name.substr(kPackagePrefix.size(), name.size() - kPackagePrefix.size() - platform::kPackageSuffix.size());
  // Three decimal numbers: the number of digits is not bounded here, only by verNum's reading.
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t digits = 0;
    while (i < v.size() && isDigit(v[i])) {
      ++i;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    ++parts;
    if (i == v.size()) break;
    if (v[i] != '.' || parts == 3) return std::nullopt;
    ++i;
  }
  if (parts != 3) return std::nullopt;
  return std::string(v);
}

// The digest is lowered so that its letter case does not affect the signature. The other fields go
// in byte for byte, so changing even a space in the notes invalidates it.
std::string signedMessage(std::string_view version, std::string_view file, std::string_view sha256,
                          std::string_view url, std::string_view notes) {
  return cat(version, '\n', file, '\n', lower(sha256), '\n', url, '\n', notes, '\n');
}

// The one-byte "?" is not empty, so it does not count as updates being off, yet it fails the
// 32-byte test in verifyEd25519, so no manifest passes with it.
std::string releasePublicKeyFrom(std::string_view text) {
  if (text.empty()) return {};
  // A text that is set but does not decode is no key either; it must not read as "none".
  return base64Decode(text).value_or(std::string("?"));
}

std::string releasePublicKey() { return releasePublicKeyFrom(kReleasePublicKeyText); }

// Each part has room for three digits: "1.0.1000" gives 1,001,000, the same as "1.1.0". The order
// is therefore reliable only for texts that pass validVersionText.
std::int64_t verNum(std::string_view version) {
  std::int64_t parts[3] = {0, 0, 0};
  size_t start = 0;
  for (int i = 0; i < 3 && start <= version.size(); ++i) {
    size_t dot = version.find('.', start);
    std::string_view p = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::int64_t n = 0;
    bool decimal = !p.empty() && p.size() <= 9;
    for (char c : p) {
      if (!isDigit(c)) {
        decimal = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    // A bad part does not spoil the others: "1.x.3" gives 1,000,003.
    parts[i] = decimal ? n : 0;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts[0] * 1'000'000 + parts[1] * 1'000 + parts[2];
}

Status validateSignedOnlineUpdate(std::string_view publicKey, bool allowLoopbackHTTP, const OnlineUpdate& m) {
  if (publicKey.empty()) return fail(std::string(kUpdatesDisabled));
  if (!validVersionText(m.Version)) return fail("Versione online non valida");
  // File must equal the name built from the checked version, so a manifest that passes cannot
  // bring in a path of its own. Callers rely on this when they append File to a folder.
  if (m.File != packageFileName(m.Version)) return fail("Nome del programma online inatteso");
  if (!isHexDigest(m.SHA256)) return fail("SHA-256 aggiornamento online non valido");
  if (m.Notes.size() > 3000) return fail("Descrizione aggiornamento troppo lunga");
  if (auto s = validDownloadURL(m.URL, allowLoopbackHTTP); !s) return s;
  auto sig = base64Decode(m.Signature);
  if (!sig || sig->size() != 64 ||
      !verifyEd25519(publicKey, *sig, signedMessage(m.Version, m.File, m.SHA256, m.URL, m.Notes))) {
    return fail("Firma digitale dell'aggiornamento non valida: installazione bloccata");
  }
  return ok();
}

Result<OnlineUpdate> parseManifest(std::string_view text) {
  auto v = parseJSON(text);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail("il manifesto non è un oggetto JSON");
  OnlineUpdate m;
  const auto& o = v->get_object();
  struct {
    const char* key;
    std::string OnlineUpdate::*field;
  } fields[] = {{"version", &OnlineUpdate::Version}, {"file", &OnlineUpdate::File},
                {"sha256", &OnlineUpdate::SHA256},   {"notes", &OnlineUpdate::Notes},
                {"url", &OnlineUpdate::URL},         {"signature", &OnlineUpdate::Signature}};
  // A missing or null field stays empty and is left to the later check: an empty version fails
  // there, while empty notes are accepted.
  for (const auto& f : fields) {
    const auto* value = o.if_contains(f.key);
    if (value == nullptr || value->is_null()) continue;
    if (!value->is_string()) return fail(cat("campo \"", f.key, "\" non testuale"));
    m.*(f.field) = std::string(value->get_string());
  }
  return m;
}

// The signature covers the text of signedMessage, not this JSON, so the layout here does not
// affect whether a manifest verifies.
std::string manifestText(const OnlineUpdate& m) {
  JsonWriter j(2);
  j.beginObject()
      .field("version", m.Version)
      .field("file", m.File)
      .field("sha256", m.SHA256)
      .field("notes", m.Notes)
      .field("url", m.URL)
      .field("signature", m.Signature)
      .endObject();
  return j.take();
}

Status readLocalManifest(const fs::path& folder, std::string_view publicKey, OnlineUpdate& out) {
  auto text = readBoundedLocal(folder / pathFrom(kManifestName), kManifestLimit);
  if (!text) return fail(text.error());
  auto m = parseManifest(*text);
  if (!m) return fail(m.error());
  // The record is handed over before it is checked, so a caller must test the returned status
  // before relying on it.
  out = std::move(*m);
  return validateSignedOnlineUpdate(publicKey, false, out);
}

Status validateLocalPackage(std::string_view data, std::string_view publicKey, const OnlineUpdate& m) {
  if (auto s = validateSignedOnlineUpdate(publicKey, false, m); !s) return s;
  // The size and the leading bytes are tested before the digest, which has to read the whole
  // package.
  if (data.size() < kLocalPackageMinimum || data.size() > kPackageLimit ||
      !data.starts_with(platform::kExecutableSignature)) {
    return fail("Eseguibile non valido per questo sistema");
  }
  if (!sameDigest(sha256Hex(data), m.SHA256)) return fail("Aggiornamento locale danneggiato: SHA-256 non corrisponde");
  return ok();
}

Status publishLocalPackage(const fs::path& folder, std::string_view data, std::string_view publicKey,
                           const OnlineUpdate& m) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fileError("mkdir", folder, ec));
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, ec);

  fs::path package = folder / pathFrom(m.File);
  auto present = readBoundedLocal(package, kPackageLimit);
  if (!present) {
    // Only a missing file leads to a write. Any other read error stops here, so a package that
    // exists but cannot be read is not overwritten.
    if (!present.error().is(errFileNotFound)) return fail(present.error());
    if (auto s = atomicWrite(package, data); !s) return s;
  } else if (sha256Hex(*present) != sha256Hex(data)) {
    return fail("Versione già presente con contenuto diverso");
  }

  OnlineUpdate current;
  // A missing, unreadable or invalid manifest does not block publishing; it is simply replaced. An
  // equal version passes too, so repeating a publication with the same bytes succeeds.
  if (readLocalManifest(folder, publicKey, current) && verNum(current.Version) > verNum(m.Version)) {
    return fail(cat("Versione ", current.Version, " già pubblicata"));
  }
  // Written last, so that update.json does not name a package that is not yet in the folder. If
  // this write fails, a retry finds the same package bytes and gets here again.
  return atomicWrite(folder / pathFrom(kManifestName), manifestText(m));
}

bool sameDigest(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

}  // namespace ov

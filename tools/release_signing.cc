/*
 * Loads or generates Ed25519 keys through OpenSSL, signs with them and writes new key pairs to
 * disk. A SigningKey is the sole owner of one OpenSSL key, held as a void pointer that key() casts
 * back. makeKeyPair generates such a key and stores its two halves through writeNew, while
 * signManifest passes a manifest's fields through sign and keeps the result as Base64.
 */
#include "tools/release_signing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>

#include "common/text.h"
#include "platform/platform.h"
#include "practice/atomic.h"

namespace ov::release {

namespace {
EVP_PKEY* key(void* p) { return static_cast<EVP_PKEY*>(p); }
}  // namespace

Result<SigningKey> SigningKey::fromPEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return fail("memoria esaurita");
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (k == nullptr) return fail("chiave privata non leggibile (PEM)");
  // The PEM reader accepts other key types too; this check is what lets the fixed 32-byte and
  // 64-byte buffers below fit.
  if (EVP_PKEY_get_id(k) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(k);
    return fail("la chiave privata non è una chiave Ed25519");
  }
  return SigningKey(k);
}

Result<SigningKey> SigningKey::fromPEMFile(const std::filesystem::path& path) {
  auto text = readWholeFile(path);
  if (!text) return fail(text.error());
  return fromPEM(*text);
}

SigningKey SigningKey::generate() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (k == nullptr) throw std::runtime_error("Ed25519 key generation failed");
  return SigningKey(k);
}

// The source is left null, which EVP_PKEY_free ignores, so the key is freed only once.
SigningKey::SigningKey(SigningKey&& o) noexcept : pkey_(o.pkey_) { o.pkey_ = nullptr; }
SigningKey& SigningKey::operator=(SigningKey&& o) noexcept {
  // Without this test a self-assignment would free the key and keep a dangling pointer.
  if (this != &o) {
    EVP_PKEY_free(key(pkey_));
    pkey_ = o.pkey_;
    o.pkey_ = nullptr;
  }
  return *this;
}
SigningKey::~SigningKey() { EVP_PKEY_free(key(pkey_)); }

std::string SigningKey::publicKey() const {
  unsigned char raw[32];
  size_t len = sizeof raw;
  // Failure gives an empty string, which makeKeyPair notices by the length of the Base64 text.
  if (EVP_PKEY_get_raw_public_key(key(pkey_), raw, &len) != 1 || len != 32) return {};
  return std::string(reinterpret_cast<char*>(raw), len);
}

std::string SigningKey::publicKeyBase64() const { return base64Encode(publicKey()); }

std::string SigningKey::sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  // Ed25519 takes no separate digest, hence the null type, and signs the whole message in one
  // call. A null context ends the chain before it is used.
  bool good = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key(pkey_)) == 1 &&
              EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!good) throw std::runtime_error("Ed25519 signing failed");
  return std::string(reinterpret_cast<char*>(sig), len);
}

std::string SigningKey::privatePEM() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key(pkey_), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

namespace {

// Writes `data` into a new file (refused when the name is taken), flushed; removed again
// when the write fails.
Status writeNew(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  auto f = platform::File::createNew(path, mode);
  if (!f) return fail(Error::wrap(cat(pathText(path), ": "), f.error()));
  Status w = f->writeAll(data);
  if (w) w = f->sync();
  Status c = f->close();
  if (!w || !c) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return fail(!w ? w.error() : c.error());
  }
  return ok();
}

}  // namespace

Result<std::string> makeKeyPair(const std::filesystem::path& folder) {
  std::filesystem::path priv = folder / pathFrom(kPrivateKeyName), pub = folder / pathFrom(kPublicKeyName);
  for (const auto& p : {priv, pub}) {
    std::error_code ec;
    // Links are not followed, so a dangling link also counts as a taken name. Both names are
    // checked before either file is written.
    auto st = std::filesystem::symlink_status(p, ec);
    if (!ec && st.type() != std::filesystem::file_type::not_found) {
      return fail(cat(pathText(p), " esiste già: una chiave non viene mai sovrascritta"));
    }
  }
  if (auto s = platform::makeOwnerDirs(folder); !s) return fail(s.error());
  SigningKey key = SigningKey::generate();
  std::string publicText = key.publicKeyBase64();
  // 32 bytes take 44 Base64 characters: 11 groups of up to 3 bytes, 4 characters each. An empty
  // public key stops here, before either file exists.
  if (publicText.size() != 44) return fail("chiave pubblica non ottenuta");
  // The private key first: when its file cannot be made, there is no public half to trust.
  if (auto s = writeNew(priv, key.privatePEM(), 0600); !s) return fail(s.error());
  {
    // Exactly owner read and write, whatever the creation mask left of it.
    std::error_code ec;
    std::filesystem::permissions(priv, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    if (ec) return fail(fileError("chmod", priv, ec));
  }
  if (auto s = writeNew(pub, publicText + "\n", 0644); !s) return fail(s.error());
  return publicText;
}

void signManifest(const SigningKey& key, OnlineUpdate& m) {
  // The five signed fields must be final before this call: a later change to one of them no longer
  // matches the signature.
  m.Signature = base64Encode(key.sign(signedMessage(m.Version, m.File, m.SHA256, m.URL, m.Notes)));
}

}  // namespace ov::release

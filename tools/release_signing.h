// Signing of update manifests with the release key: the makers' side, never part of the
// program. Used by the release tool (tools/sign_update.cc) and by the tests, which sign
// with keys of their own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "update/manifest.h"

namespace ov::release {

// An Ed25519 private key read from a PEM file (PKCS#8, as "openssl genpkey -algorithm
// ed25519" writes it).
class SigningKey {
 public:
  static Result<SigningKey> fromPEMFile(const std::filesystem::path& path);
  static Result<SigningKey> fromPEM(std::string_view pem);
  // A fresh key (tests).
  static SigningKey generate();
  SigningKey(SigningKey&& o) noexcept;
  SigningKey& operator=(SigningKey&& o) noexcept;
  SigningKey(const SigningKey&) = delete;
  ~SigningKey();

  // The 32-byte public key, and its 44-character Base64 text (the build setting).
  std::string publicKey() const;
  std::string publicKeyBase64() const;
  // The 64-byte signature of `message`.
  std::string sign(std::string_view message) const;
  // The private key in PEM (tests hand it to the release tool).
  std::string privatePEM() const;

 private:
  explicit SigningKey(void* pkey) : pkey_(pkey) {}
  void* pkey_ = nullptr;
};

// The files of a key pair in its folder.
inline constexpr std::string_view kPrivateKeyName = "release-key.pem";
inline constexpr std::string_view kPublicKeyName = "release-key.pub";

// Makes a new release key pair in `folder` (created 0700 when missing): the private key
// in PEM (PKCS#8), file mode 0600, and its public half's Base64 text with a line end. A
// file of either name already there is never overwritten: nothing is written then. The
// public half's Base64 (the build setting) on success.
Result<std::string> makeKeyPair(const std::filesystem::path& folder);

// Fills Signature: the Base64 of the signature over signedMessage of the other fields.
void signManifest(const SigningKey& key, OnlineUpdate& m);

}  // namespace ov::release

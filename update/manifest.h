// Update packages and their signed manifest (update.json): the record and its exact signed
// text, version numbers, the package checks, and publishing into an office updates folder.
// The program never signs anything: manifests are signed elsewhere with the release key
// (tools/sign_update), whose public half is built in (releasePublicKey).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ov {

// The manifest record; every field is text.
struct OnlineUpdate {
  std::string Version;    // "version": three dot-separated numbers of 1 to 3 digits
  std::string File;       // "file": packageFileName(Version)
  std::string SHA256;     // "sha256": 64 hexadecimal digits, either case
  std::string Notes;      // "notes": at most 3,000 bytes
  std::string URL;        // "url": the package's download address
  std::string Signature;  // "signature": standard Base64 of the 64-byte Ed25519 signature

  bool operator==(const OnlineUpdate&) const = default;
};

inline constexpr std::uint64_t kManifestLimit = 32'768;
inline constexpr std::uint64_t kPackageLimit = 67'108'864;  // 64 MiB
inline constexpr std::uint64_t kLocalPackageMinimum = 10'000;
inline constexpr std::string_view kManifestName = "update.json";
inline constexpr std::string_view kPackagePrefix = "Orvanta-Vazazovav-LAN-";

// The package's file name for a version: "Orvanta-Vazazovav-LAN-" + version + the
// platform's suffix ("-Windows.exe"; "-Linux" on Linux).
std::string packageFileName(std::string_view version);
// The version a package file name carries (three dot-separated decimal numbers between
// the prefix and the suffix, exactly in this case); nullopt for any other name.
std::optional<std::string> packageVersion(std::string_view fileName);
// True for a version text of the manifest form ^\d{1,3}\.\d{1,3}\.\d{1,3}$.
bool validVersionText(std::string_view v);

// The signed text: version, LF, file, LF, the digest in lower case, LF, url, LF, notes, LF.
std::string signedMessage(std::string_view version, std::string_view file, std::string_view sha256,
                          std::string_view url, std::string_view notes);

// What a build without a release key answers to every update check and installation.
inline constexpr std::string_view kUpdatesDisabled =
    "Aggiornamenti disattivati: questa versione non ha una chiave di firma configurata";

// The build's release key, decoded from its Base64 build setting (ORVANTA_RELEASE_PUBLIC_KEY):
// 32 bytes; empty when the build has none (updates are off); whatever else a setting that
// is not a key decodes to ("?" when it does not decode), which every check then refuses.
std::string releasePublicKeyFrom(std::string_view text);
std::string releasePublicKey();

// "1.2.3" as 1,002,003: the first three parts, a missing or non-decimal part counting 0.
std::int64_t verNum(std::string_view version);

// Checks one manifest, in this order: kUpdatesDisabled for an empty key, "Versione online non valida", "Nome del programma
// online inatteso", "SHA-256 aggiornamento online non valido", "Descrizione aggiornamento
// troppo lunga", the address rule (validDownloadURL with allowLoopbackHTTP), then the
// signature ("Firma digitale dell'aggiornamento non valida: installazione bloccata" when it
// does not decode to 64 bytes or does not verify with `publicKey`, which must be 32 bytes).
Status validateSignedOnlineUpdate(std::string_view publicKey, bool allowLoopbackHTTP, const OnlineUpdate& m);

// Decodes a manifest's JSON text (other keys ignored; a field that is not text fails).
Result<OnlineUpdate> parseManifest(std::string_view text);
// The update.json text: the six keys in order, one a line, two-space indent, no final
// line end.
std::string manifestText(const OnlineUpdate& m);

// Reads update.json of `folder` (at most 32,768 bytes), decodes and checks it (no loopback
// HTTP). `out` holds the record as far as it was decoded, also when the check fails.
Status readLocalManifest(const std::filesystem::path& folder, std::string_view publicKey, OnlineUpdate& out);

// Checks a package against its manifest: the manifest (validateSignedOnlineUpdate), then
// 10,000 to 67,108,864 bytes starting with the platform's executable signature ("Eseguibile
// Windows non valido"), then the digest ("Aggiornamento locale danneggiato: SHA-256 non
// corrisponde").
Status validateLocalPackage(std::string_view data, std::string_view publicKey, const OnlineUpdate& m);

// Stores a package the caller has verified, and its manifest, into an office updates
// folder: the package first (kept when present with the same bytes; "Versione già presente
// con contenuto diverso" otherwise), then update.json unless the folder's valid manifest
// is newer ("Versione %s già pubblicata"). The caller serialises publications.
Status publishLocalPackage(const std::filesystem::path& folder, std::string_view data, std::string_view publicKey,
                           const OnlineUpdate& m);

// Lower-case hexadecimal comparison of two digests without regard to case.
bool sameDigest(std::string_view a, std::string_view b);

}  // namespace ov

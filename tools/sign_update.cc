// The release tool: makes the release key pair, and writes the signed update.json of a
// built package.
//
//   sign_update new-key --dir FOLDER
//
// makes a new Ed25519 key pair in FOLDER (created when missing): release-key.pem, the
// private key (mode 0600), and release-key.pub, its public half. Existing files are never
// overwritten. The public half's Base64, the value of the build setting
// ORVANTA_RELEASE_PUBLIC_KEY, goes to standard output alone; what to do next to standard
// error.
//
//   sign_update --key release-key.pem --package Orvanta-Vazazovav-LAN-0.9.14-Windows.exe
//               --version 0.9.14 --url https://…/Orvanta-Vazazovav-LAN-0.9.14-Windows.exe
//               [--notes-file notes.txt] [--out update.json]
//
// The manifest names the package by its own file name and carries its SHA-256; the
// signature is Ed25519 over the signed text, made with the private release key, which
// never leaves the machine it is kept on. The tool checks what it signed with the key's
// public half before writing, and writes update.json to --out (default: beside the
// package).
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "common/text.h"
#include "practice/atomic.h"
#include "tools/release_signing.h"
#include "update/locations.h"
#include "update/manifest.h"

namespace fs = std::filesystem;

namespace {

int newKey(int argc, char** argv) {
  if (argc != 4 || std::string(argv[2]) != "--dir" || std::string(argv[3]).empty()) {
    std::cerr << "uso: sign_update new-key --dir CARTELLA\n";
    return 2;
  }
  fs::path folder = argv[3];
  auto made = ov::release::makeKeyPair(folder);
  if (!made) {
    std::cerr << "sign_update: " << made.error().message() << "\n";
    return 1;
  }
  std::cerr << "Nuova chiave di rilascio in " << folder.string() << ":\n"
            << "  " << ov::release::kPrivateKeyName
            << "  chiave privata (0600): firma i rilasci; tienila fuori linea, mai in un repository o su una "
               "macchina di build\n"
            << "  " << ov::release::kPublicKeyName << "  chiave pubblica\n"
            << "Configura le build che devono fidarsi di questa chiave con\n"
            << "  cmake -S . -B build -DORVANTA_RELEASE_PUBLIC_KEY=" << *made << "\n"
            << "  ORVANTA_RELEASE_PUBLIC_KEY=" << *made << " make windows\n"
            << "Chiave pubblica (ORVANTA_RELEASE_PUBLIC_KEY):\n";
  std::cout << *made << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "new-key") return newKey(argc, argv);
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  if ((argc - 1) % 2 != 0 || !opt.contains("--key") || !opt.contains("--package") || !opt.contains("--version") ||
      !opt.contains("--url")) {
    std::cerr << "uso: sign_update --key CHIAVE.pem --package FILE --version X.Y.Z --url INDIRIZZO "
                 "[--notes-file NOTE.txt] [--out update.json]\n"
                 "     sign_update new-key --dir CARTELLA\n";
    return 2;
  }
  auto key = ov::release::SigningKey::fromPEMFile(opt["--key"]);
  if (!key) {
    std::cerr << "sign_update: " << key.error().message() << "\n";
    return 1;
  }
  fs::path package = opt["--package"];
  auto data = ov::readBoundedLocal(package, ov::kPackageLimit);
  if (!data) {
    std::cerr << "sign_update: " << data.error().message() << "\n";
    return 1;
  }
  ov::OnlineUpdate m;
  m.Version = opt["--version"];
  m.File = package.filename().string();
  m.SHA256 = ov::sha256Hex(*data);
  m.URL = opt["--url"];
  if (opt.contains("--notes-file")) {
    auto notes = ov::readWholeFile(opt["--notes-file"]);
    if (!notes) {
      std::cerr << "sign_update: " << notes.error().message() << "\n";
      return 1;
    }
    m.Notes = *notes;
  }
  ov::release::signManifest(*key, m);
  // The checks an installing program makes, except the file name's platform suffix and the
  // address rule for a loopback test feed, which depend on where the package goes.
  auto checked = ov::validateSignedOnlineUpdate(key->publicKey(), ov::isTestLocalFeed(m.URL), m);
  if (!checked && checked.error().message() != "Nome del programma online inatteso") {
    std::cerr << "sign_update: " << checked.error().message() << "\n";
    return 1;
  }
  if (m.File != ov::cat(ov::kPackagePrefix, m.Version, "-Windows.exe") &&
      m.File != ov::cat(ov::kPackagePrefix, m.Version, "-Linux")) {
    std::cerr << "sign_update: il nome del pacchetto deve essere " << ov::kPackagePrefix << m.Version
              << "-Windows.exe (o -Linux)\n";
    return 1;
  }
  fs::path out = opt.contains("--out") ? fs::path(opt["--out"]) : package.parent_path() / "update.json";
  if (auto s = ov::atomicWrite(out, ov::manifestText(m)); !s) {
    std::cerr << "sign_update: " << s.error().message() << "\n";
    return 1;
  }
  std::cout << "update.json firmato: " << out.string() << " (versione " << m.Version << ", SHA-256 " << m.SHA256
            << ")\n";
  return 0;
}

/*
 * Looks for a newer signed package online and in the office folder, chooses between them, and
 * installs one as far as starting a separate updater process. chooseUpdate combines
 * onlineCandidate and validUpdate. Its result feeds downloadAndInstallOnline, while installUpdate
 * takes no choice and examines the office folder again itself. Both installations end in
 * startUpdater, which receives a local copy of the package with its digest and version. The checks
 * share releaseKey, and progress is written by the constructor and during downloads.
 */
#include "update/service.h"

#include "common/program.h"
#include "common/text.h"
#include "platform/executables.h"
#include "platform/platform.h"
#include "practice/atomic.h"
#include "update/locations.h"

namespace fs = std::filesystem;

namespace ov {

namespace {

// The result tells only whether the start succeeded; the child is not waited for here and its
// later exit is not reported.
Status startProgram(const fs::path& exe, const std::vector<std::string>& args) {
  auto child = platform::startWithEnvironment(exe, args, platform::currentEnvironment());
  if (!child) return fail(child.error());
  return ok();
}

}  // namespace

// The store is kept by reference, so it must outlive the service.
UpdateService::UpdateService(const fs::path& root_, ArchiveStore& store)
    : root(root_),
      releaseKey(releasePublicKey()),
      runningExecutable(platform::executablePath),
      startDetached(startProgram),
      store_(store) {
  if (auto outcome = takeUpdateOutcome(root, kVersion)) {
    progress.set("failed", 0, 0);
    progress.say(*outcome);
  }
}

// The store is asked on each call and the path is not kept here, so two calls can differ if the
// documents folder is changed in between.
fs::path UpdateService::updatesDir() { return updatesDirFor(store_.exportDirectory()); }

fs::path UpdateService::updatesWorkDir() const { return root / "updates"; }

// The name has no version in it, so each office installation replaces the copy left by the one
// before.
fs::path UpdateService::officeUpdaterPath() const {
  return updatesWorkDir() / pathFrom(cat("Orvanta-aggiorna", platform::kExecutableSuffix));
}

fs::path UpdateService::onlineUpdaterName(std::string_view version) const {
  return pathFrom(cat("Orvanta-aggiorna-", version, platform::kExecutableSuffix));
}

// packagePath is set only after every check has passed, whereas manifest may already be filled
// when an error is returned. chooseUpdate relies on the first when it tests for an empty path.
Status UpdateService::validUpdate(fs::path& packagePath, OnlineUpdate& manifest) {
  if (releaseKey.empty()) return fail(std::string(kUpdatesDisabled));
  fs::path folder = updatesDir();
  if (auto s = readLocalManifest(folder, releaseKey, manifest); !s) return s;
  // An equal version is refused as well, so the running version is not offered again.
  if (verNum(manifest.Version) <= verNum(kVersion)) return fail("Nessuna versione successiva pubblicata");
  fs::path package = folder / pathFrom(manifest.File);
  auto data = readBoundedLocal(package, kPackageLimit);
  if (!data) return fail(data.error());
  if (auto s = validateLocalPackage(*data, releaseKey, manifest); !s) return s;
  packagePath = package;
  return ok();
}

Status UpdateService::onlineCandidate(std::string& address, OnlineUpdate& manifest) {
  // Cleared first, because success with an empty address is how the caller learns that the feed
  // has nothing newer.
  address.clear();
  if (releaseKey.empty()) return fail(std::string(kUpdatesDisabled));
  std::string feed = onlineUpdateFeedURL();
  // Plain HTTP is allowed only if the feed itself is local, and the same flag then governs the
  // request and the manifest's download address.
  bool allow = isTestLocalFeed(feed);
  if (auto s = validDownloadURL(feed, allow); !s) return s;
  auto reply = updateClientGet(feed, allow, kFeedTimeLimit, kManifestLimit);
  if (!reply) return fail(Error::wrap("Server aggiornamenti online non raggiungibile: ", reply.error()));
  if (reply->status != 200) return fail(cat("Server aggiornamenti online: HTTP ", reply->status));
  if (reply->body.size() > kManifestLimit) return fail("Indice aggiornamenti online troppo grande");
  auto m = parseManifest(reply->body);
  if (!m) return fail(Error::wrap("Indice online non valido: ", m.error()));
  // Filled before the remaining checks, so that chooseUpdate can tell a newer but rejected version
  // from a feed that gave no usable answer.
  manifest = *m;
  if (!validVersionText(manifest.Version)) return fail("Numero di versione online non valido");
  // Returns before the signature is checked; nothing is offered on this path, as the address stays
  // empty.
  if (verNum(manifest.Version) <= verNum(kVersion)) return ok();
  // Gives a misconfigured key its own message; otherwise it would be reported as a bad signature.
  if (releaseKey.size() != 32) return fail("Chiave pubblica di aggiornamento non valida");
  if (auto s = validateSignedOnlineUpdate(releaseKey, allow, manifest); !s) return s;
  address = manifest.URL;
  return ok();
}

updateChoice UpdateService::chooseUpdate(std::string& reason) {
  reason.clear();
  if (releaseKey.empty()) {
    // Nothing could be verified: neither the feed nor the office folder is asked.
    reason = std::string(kUpdatesDisabled);
    return {};
  }
  std::string address;
  OnlineUpdate online;
  Status onlineStatus = onlineCandidate(address, online);
  fs::path package;
  OnlineUpdate office;
  Status officeStatus = validUpdate(package, office);

  std::int64_t own = verNum(kVersion);
  bool onlineUsable = onlineStatus && !address.empty() && verNum(online.Version) > own;
  bool officeUsable = officeStatus && !package.empty();
  updateChoice c;
  // With 1.2.0 running, 1.3.0 online and 1.3.0 in the office folder, 1,003,000 <= 1,003,000 holds
  // and online wins. With 1.3.1 in the office folder the test fails and the office branch below is
  // taken.
  if (onlineUsable && (!officeUsable || verNum(office.Version) <= verNum(online.Version))) {
    c.chosen = true;
    c.online = true;
    c.version = online.Version;
    c.notes = online.Notes;
    c.location = address;
    c.source = onlineUpdateFeedURL();
    c.manifest = online;
    return c;
  }
  if (officeUsable) {
    c.chosen = true;
    c.version = office.Version;
    c.notes = office.Notes;
    c.location = pathText(package);
    c.source = pathText(updatesDir());
    c.manifest = office;
    return c;
  }
  if (!onlineStatus) {
    // A newer version number alongside a failed status means the manifest was read but then
    // rejected, so the user is told it is not trustworthy instead of seeing a plain connection
    // message.
    if (verNum(online.Version) > own) {
      reason = cat("Aggiornamento online NON attendibile: ", onlineStatus.error().message());
    } else {
      reason = cat("Online: ", onlineStatus.error().message(), ". Server ufficio: ",
                   officeStatus ? std::string() : officeStatus.error().message());
    }
  } else {
    reason = cat("Online: aggiornato alla versione ", kVersion,
                 ". Anche nella cartella server non ci sono nuove versioni.");
  }
  return c;
}

std::expected<std::string, InstallRefusal> UpdateService::installUpdate() {
  // Status 400 goes with an unsuitable package or office folder, 500 with a failure on this
  // machine or in reading the package again.
  auto refuse = [](int status, Error e) { return std::unexpected(InstallRefusal{status, std::move(e)}); };
  fs::path package;
  OnlineUpdate m;
  if (auto s = validUpdate(package, m); !s) return refuse(400, s.error());
  auto self = runningExecutable();
  if (!self) return refuse(500, Error("Percorso programma non accessibile"));
  if (samePath(*self, package, platform::fileNamesIgnoreCase())) {
    return refuse(400, Error("Nuovo file e programma corrente coincidono"));
  }
  // The bytes installed are the bytes hashed here, never a second read of the shared folder.
  auto data = readBoundedLocal(package, kPackageLimit);
  if (!data) return refuse(500, Error::wrap("Impossibile leggere aggiornamento: ", data.error()));
  // validUpdate read the file once already and kept only its path and manifest. The shared file
  // may have been replaced since, so this second read is compared with the signed digest again.
  if (!sameDigest(sha256Hex(*data), m.SHA256)) {
    return refuse(400, Error("L'aggiornamento è cambiato durante la verifica"));
  }
  if (auto s = platform::makeOwnerDirs(updatesWorkDir()); !s) return refuse(500, s.error());
  fs::path copy = officeUpdaterPath();
  if (auto s = atomicWrite(copy, *data); !s) {
    return refuse(500, Error::wrap("Impossibile copiare aggiornamento sul PC: ", s.error()));
  }
  // The digest is taken from the bytes in memory, so it describes what was meant to be written to
  // the local copy.
  if (auto s = startUpdater(*self, UpdatePackage{copy, sha256Hex(*data), m.Version}); !s) {
    return refuse(500, Error::wrap("Avvio aggiornamento non riuscito: ", s.error()));
  }
  // Success means that the updater was started, not that the new version is in place.
  return m.Version;
}

Status UpdateService::downloadAndInstallOnline(const updateChoice& choice) {
  if (!choice.online) return fail("Non è un aggiornamento online");
  bool allow = isTestLocalFeed(onlineUpdateFeedURL());
  // The choice comes from the caller and may be old, so its manifest is verified again with the
  // current key before anything is downloaded.
  if (auto s = validateSignedOnlineUpdate(releaseKey, allow, choice.manifest); !s) return s;
  auto self = runningExecutable();
  if (!self) return fail(self.error());
  // The expected digest comes from the manifest just verified, which ties the downloaded bytes to
  // the signature whatever the server sends.
  auto path = downloadVerifiedExecutableProgress(
      choice.location, choice.manifest.SHA256, updatesWorkDir(), pathText(onlineUpdaterName(choice.version)), allow,
      [this](std::string_view phase, std::uint64_t received, std::uint64_t total) {
        progress.set(phase, received, total);
      });
  if (!path) return fail(path.error());
  if (auto s = startUpdater(*self, UpdatePackage{*path, choice.manifest.SHA256, choice.version}); !s) {
    return fail(Error::wrap("Avvio installazione: ", s.error()));
  }
  return ok();
}

// The updater is this very program, whose start is proven: a package that cannot start
// is then rolled back by a program that can.
Status UpdateService::startUpdater(const fs::path& running, const UpdatePackage& package) {
  if (auto s = platform::makeOwnerDirs(updatesWorkDir()); !s) return s;
  // The limit is 1 GiB, well above kPackageLimit, because this reads the installed program and not
  // a package.
  auto own = readBoundedLocal(running, 1ull << 30);
  if (!own) return fail(Error::wrap("programma di aggiornamento non preparato: ", own.error()));
  fs::path updater = updaterPath(root);
  if (auto s = atomicWrite(updater, *own); !s) return fail(Error::wrap("programma di aggiornamento non preparato: ", s.error()));
  // The copy is written as plain data, so the right to execute it must be set before the start
  // below.
  if (auto s = platform::makeOwnerExecutable(updater); !s) {
    return fail(Error::wrap("programma di aggiornamento non preparato: ", s.error()));
  }
  // The updater is told the path of the running program and this process's ID along with the
  // package.
  return startDetached(updater, updaterArguments(running, platform::processID(), package));
}

}  // namespace ov

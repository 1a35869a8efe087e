/*
 * Replaces the installed program with a new one, starts it, and puts the old one back when the new
 * one does not confirm its start. applyVerifiedUpdate drives this: it waits for the target to
 * become writable, writes the new bytes beside it, swaps by rename and starts the result with a
 * one-time nonce in its environment. The started program answers through acknowledgeStartup, which
 * writes the nonce to a file under "updates" that the updater polls. If the program ends or the
 * wait runs out first, rollback restores the backup and starts it again. What happened to a
 * package is left in an outcome file, which takeUpdateOutcome reads and removes.
 */
#include "update/apply.h"

#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/json.h"
#include "common/log.h"
#include "common/program.h"
#include "common/text.h"
#include "platform/executables.h"
#include "platform/platform.h"
#include "practice/atomic.h"
#include "practice/settings.h"
#include "update/manifest.h"

namespace fs = std::filesystem;

namespace ov {

namespace {

bool sameNameNoCase(std::string_view entry, std::string_view name) {
  auto eq = entry.find('=');
  // An entry is "NAME=value"; without '=' find gives npos and the whole entry is taken as the
  // name.
  std::string_view n = entry.substr(0, eq);
  if (n.size() != name.size()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(n[i])) != std::tolower(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return true;
}

// This process's environment without the nonce variable (in any letter case), plus
// `nonce` when given.
std::vector<std::string> childEnvironment(const std::optional<std::string>& nonce) {
  std::vector<std::string> env;
  for (auto& e : platform::currentEnvironment()) {
    // An inherited nonce must not reach the child: a restarted old version would acknowledge an
    // update that is not its own, and a new one would see two values.
    if (!sameNameNoCase(e, kReadyNonceVariable)) env.push_back(std::move(e));
  }
  if (nonce) env.push_back(cat(kReadyNonceVariable, "=", *nonce));
  return env;
}

// Does the path exist? Only a does-not-exist answer counts as absent.
Result<bool> present(const fs::path& p) {
  std::error_code ec;
  // The link itself is examined, not what it points to, so a dangling link counts as present and
  // its name as taken.
  auto st = fs::symlink_status(p, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return false;
    return fail(fileError("stat", p, ec));
  }
  return st.type() != fs::file_type::not_found;
}

// The new process's end, reported once by a task that waits for it, with how it ended.
struct EndReport {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  Status status;
};

std::string cleanText(const fs::path& p) {
  std::error_code ec;
  // The path is made absolute and normalised as text only: "/opt/x/../app" becomes "/opt/app", but
  // links are not resolved. If no absolute form can be had, the path is normalised as given.
  fs::path a = fs::absolute(p, ec);
  if (ec) a = p;
  return pathText(a.lexically_normal());
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string secondsText(std::chrono::milliseconds d) {
  // Rounds up, so that a short wait is not shown as 0: 1 ms gives 1 second, 1500 ms gives (1500 +
  // 999) / 1000 = 2.
  auto s = (d.count() + 999) / 1000;
  return s == 1 ? std::string("1 secondo") : cat(s, " secondi");
}

constexpr std::string_view kOutcomeName = "esito-aggiornamento.json";
constexpr std::uint64_t kOutcomeLimit = 16'384;

}  // namespace

ApplyOptions defaultApplyOptions() {
  ApplyOptions o;
  o.root = appRoot();
  o.ignoreCase = platform::fileNamesIgnoreCase();
  return o;
}

bool samePath(const fs::path& a, const fs::path& b, bool ignoreCase) {
  std::string x = cleanText(a), y = cleanText(b);
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    // Only A to Z are folded when case is ignored; other bytes, such as those of accented letters
    // in UTF-8, must match exactly.
    if (ignoreCase ? lowerASCII(x[i]) != lowerASCII(y[i]) : x[i] != y[i]) return false;
  }
  return true;
}

fs::path updaterPath(const fs::path& root) {
  return root / "updates" / pathFrom(cat("Orvanta-aggiornatore", platform::kExecutableSuffix));
}

std::vector<std::string> updaterArguments(const fs::path& running, std::uint32_t pid, const UpdatePackage& package) {
  // The last three values stand in the order in which applyUpdate reads them from `rest`: package
  // path, digest, version.
  return {"--apply-update", pathText(running), std::to_string(pid), pathText(package.path), package.sha256,
          package.version};
}

fs::path outcomePath(const fs::path& root) { return root / "updates" / pathFrom(kOutcomeName); }

// `forVersion` is the version meant to read the message, not the one that failed to install:
// takeUpdateOutcome drops the message when it differs from its own version.
Status writeUpdateOutcome(const fs::path& root, std::string_view forVersion, std::string_view message) {
  if (auto s = platform::makeOwnerDirs(root / "updates"); !s) return s;
  JsonWriter j;
  j.beginObject().field("version", forVersion).field("message", message).endObject();
  return atomicWrite(outcomePath(root), j.text());
}

std::optional<std::string> takeUpdateOutcome(const fs::path& root, std::string_view ownVersion) {
  fs::path p = outcomePath(root);
  auto text = readBoundedLocal(p, kOutcomeLimit);
  if (!text) return std::nullopt;
  std::error_code ec;
  // Removed before parsing, so a malformed or foreign outcome is dropped too instead of being met
  // again at each start. A file that could not be read is left in place.
  fs::remove(p, ec);
  auto v = parseJSON(*text);
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = v->as_object();
  auto version = o.if_contains("version");
  auto message = o.if_contains("message");
  if (version == nullptr || message == nullptr || !version->is_string() || !message->is_string()) return std::nullopt;
  // With an outcome written for 0.9.13, a reader that is 0.9.14 gets nothing, and the file is
  // already gone.
  if (version->as_string() != ownVersion || message->as_string().empty()) return std::nullopt;
  return std::string(message->as_string());
}

bool validNonce(std::string_view nonce) {
  // 43 characters is the length of 32 bytes in unpadded Base64url (256 bits at 6 bits each,
  // rounded up). The alphabet has no dot or separator, so a nonce that passes can be put into a
  // file name without leaving the folder.
  if (nonce.size() != 43) return false;
  for (char c : nonce) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

fs::path readinessPath(const fs::path& root, std::string_view nonce) {
  return root / "updates" / pathFrom(cat("ready-", nonce));
}

Result<fs::path> prepareReadiness(const fs::path& root, std::string_view nonce) {
  // The check comes before the nonce is made part of a path.
  if (!validNonce(nonce)) return fail("identificativo avvio non valido");
  fs::path path = readinessPath(root, nonce);
  if (auto s = platform::makeOwnerDirs(path.parent_path()); !s) {
    return fail(Error::wrap("impossibile creare la cartella di conferma aggiornamento: ", s.error()));
  }
  return path;
}

Status writeStartupAcknowledgment(const fs::path& root, std::string_view nonce) {
  auto path = prepareReadiness(root, nonce);
  if (!path) return fail(path.error());
  return atomicWrite(*path, nonce);
}

void acknowledgeStartup(const fs::path& root) {
  std::string nonce = platform::getEnv(std::string(kReadyNonceVariable).c_str());
  // A normal start has no nonce; the empty text fails the length test and nothing is written.
  if (!validNonce(nonce)) return;
  if (auto s = writeStartupAcknowledgment(root, nonce); !s) {
    logLine(cat("Conferma avvio aggiornamento fallita: ", s.error().message()));
  }
}

bool startupAcknowledged(const fs::path& path, std::string_view nonce) {
  auto text = readBoundedLocal(path, 64);
  // The whole content must equal the nonce, so an empty or partial file, or one with a line end
  // added, does not confirm the start.
  return text && *text == nonce;
}

bool canReplace(const fs::path& path) { return platform::canOpenForWriting(path); }

// A second name for `from` at `to` (refused when `to` exists): a hard link, or a copy
// flushed to disk where the file system has no links. `from` stays where it is, whole.
static Status keepCopy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // With a link both names share one file, so the target must not be rewritten in place
  // afterwards. The callers replace it by rename, which moves the name and leaves the old content
  // under the second one.
  fs::create_hard_link(from, to, ec);
  if (!ec) return ok();
  auto data = readBoundedLocal(from, 1ull << 30);
  if (!data) return fail(data.error());
  auto f = platform::File::createNew(to, 0700);
  if (!f) return fail(f.error());
  Status w = f->writeAll(*data);
  if (w) w = f->sync();
  Status c = f->close();
  if (!w || !c) {
    // Only a file created just above is removed here: when `to` already existed, createNew failed
    // and returned earlier.
    fs::remove(to, ec);
    return fail(!w ? w.error() : c.error());
  }
  return platform::makeOwnerExecutable(to);
}

// The target is never missing, not even for an instant: the program it names is kept
// under its second name first, then the other one takes the target's name in one rename
// that replaces it. An updater that ends at any point leaves the old or the new program
// at the target, whole.
Status restoreExecutable(const fs::path& target, const fs::path& backup, const fs::path& quarantine) {
  auto haveBackup = present(backup);
  if (!haveBackup || !*haveBackup) {
    Error cause = haveBackup ? Error(cat("file ", pathText(backup), " assente")) : haveBackup.error();
    return fail(Error::wrap("backup precedente assente: ", cause));
  }
  auto haveTarget = present(target);
  if (!haveTarget) return fail(haveTarget.error());
  // A missing target needs no second name; the backup is then simply renamed into place.
  if (*haveTarget) {
    auto q = present(quarantine);
    // A name whose state cannot be read is treated as taken.
    if (!q || *q) return fail("destinazione quarantena già esistente");
    if (auto s = keepCopy(target, quarantine); !s) return s;
  }
  // On success the backup name is used up by the rename; on failure the backup stays for a manual
  // repair.
  if (auto s = platform::renameReplace(backup, target); !s) {
    return fail(Error::wrap("ripristino non riuscito; backup conservato: ", s.error()));
  }
  return ok();
}

Status swapExecutable(const fs::path& target, const fs::path& newCopy, const fs::path& backup,
                      const fs::path& quarantine) {
  auto b = present(backup);
  // The quarantine name is not used by the swap itself, but restoreExecutable needs it free, so a
  // swap that could not be undone is refused while the target is still untouched.
  auto q = present(quarantine);
  if (!b || *b || !q || *q) return fail("destinazione di recupero già presente o non accessibile");
  if (auto s = keepCopy(target, backup); !s) return s;
  if (auto s = platform::renameReplace(newCopy, target); !s) {
    // The old program is still at the target; only its second name goes.
    std::error_code ec;
    fs::remove(backup, ec);
    return s;
  }
  return ok();
}

Status restartPrevious(const fs::path& target) {
  // No nonce is passed: the old version has nothing to acknowledge and nobody waits for it.
  auto child = platform::startWithEnvironment(target, {}, childEnvironment(std::nullopt));
  if (!child) return fail(child.error());
  return ok();
}

Status applyVerifiedUpdate(const fs::path& target, const ApplyOptions& o) {
  // With a package this updater is the version that stays when the package fails: it
  // leaves the outcome for its own next start, before that start.
  const std::string newVersion = o.package ? o.package->version : std::string();
  // Does nothing without a package. A failed write is only logged, so it does not change the
  // result of the update.
  auto tell = [&](const std::string& message) {
    if (!o.package) return;
    if (auto s = writeUpdateOutcome(o.root, kVersion, message); !s) {
      logLine(cat("Esito aggiornamento non registrato: ", s.error().message()));
    }
  };
  // For failures before the old program's digest is known: the outcome is recorded, but nothing is
  // started again, unlike in `early`.
  auto untouched = [&](Error e) -> Status {
    tell(cat("Aggiornamento alla versione ", newVersion, " non installato: ", e.message(), ". La versione ", kVersion,
             " è rimasta invariata."));
    return fail(std::move(e));
  };

  fs::path self = o.self;
  if (self.empty()) {
    auto own = platform::executablePath();
    if (!own) return untouched(own.error());
    self = *own;
  }
  if (!samePath(target, installedExecutable(o.root), o.ignoreCase)) {
    return untouched(Error("destinazione aggiornamento non autorizzata"));
  }
  // A path such as "updates/" has the right parent but no file name, so both parts are tested.
  if (o.package && (o.package->path.filename().empty() ||
                    !samePath(o.package->path.parent_path(), o.root / "updates", o.ignoreCase))) {
    return untouched(Error("pacchetto di aggiornamento non autorizzato"));
  }
  // The old process still runs its executable: wait until it has ended.
  bool free = canReplace(target);
  // One check comes before the loop and one after each pause: with 3 tries the target is tested up
  // to 4 times over 3 pauses.
  for (int i = 0; !free && i < o.replaceTries; ++i) {
    std::this_thread::sleep_for(o.replacePoll);
    free = canReplace(target);
  }
  if (!free) return untouched(Error("programma ancora in esecuzione"));
  auto old = readBoundedLocal(target, 1ull << 30);
  if (!old) return untouched(old.error());
  // Kept so that `early` can tell whether the target is still this same program before starting
  // it.
  const std::string oldDigest = sha256Hex(*old);
  // The old program can be as large as 1 GiB, so its memory is released before the new one is
  // read.
  old->clear();
  old->shrink_to_fit();

  fs::path newCopy, backup, quarantine, acknowledgment;
  bool swapped = false;
  // A failure before the swap: the old version is started again when it is provably the
  // one that was there.
  auto early = [&](Error e) -> Status {
    std::error_code ec;
    // `newCopy` is empty until its name is chosen, so an earlier failure has nothing to remove.
    if (!newCopy.empty()) fs::remove(newCopy, ec);
    if (swapped) return fail(std::move(e));
    auto again = readBoundedLocal(target, 1ull << 30);
    if (again && sha256Hex(*again) == oldDigest) {
      tell(cat("Aggiornamento alla versione ", newVersion, " non installato: ", e.message(), ". La versione ",
               kVersion, " è rimasta invariata."));
      if (auto s = restartPrevious(target); !s) {
        return fail(Error::wrap(cat(e.message(), "; versione precedente conservata, riapertura non riuscita: "),
                                s.error()));
      }
    } else {
      tell(cat("Aggiornamento alla versione ", newVersion, " non installato: ", e.message(),
               ". Il programma installato non è più quello di prima: non è stato riavviato."));
    }
    return fail(std::move(e));
  };

  Result<std::string> bytes = fail("nessun pacchetto");
  if (o.package) {
    bytes = readBoundedLocal(o.package->path, kPackageLimit);
    if (!bytes) return early(Error::wrap("pacchetto di aggiornamento non leggibile: ", bytes.error()));
    // The digest is taken from the bytes in memory, and those same bytes are written to the new
    // copy below. A change to the package file after this read therefore has no effect.
    if (!sameDigest(sha256Hex(*bytes), o.package->sha256)) {
      return early(Error("il pacchetto di aggiornamento è cambiato dopo la verifica"));
    }
  } else {
    // Without a package, the updater's own executable is the new version and is copied to the
    // target.
    bytes = readBoundedLocal(self, 1ull << 30);
    if (!bytes) return early(bytes.error());
  }
  std::string nonce = randomToken(32);
  auto ack = prepareReadiness(o.root, nonce);
  if (!ack) return early(ack.error());
  acknowledgment = *ack;
  {
    // A trial file under another name shows that the folder can be written before anything is
    // swapped. Otherwise a working new version might be unable to acknowledge and would be rolled
    // back.
    fs::path probe = acknowledgment.parent_path() / pathFrom(cat(".ready-probe-", randomToken(12)));
    auto f = platform::File::createNew(probe, 0600);
    if (!f) return early(Error::wrap("cartella di conferma aggiornamento non scrivibile: ", f.error()));
    auto closed = f->close();
    std::error_code ec;
    fs::remove(probe, ec);
    if (!closed) return early(closed.error());
  }
  // The three names sit beside the target, so the renames stay within one folder. With target
  // "app" and nonce N they are "app.new-N", "app.old-N" and "app.failed-N".
  newCopy = pathFrom(cat(pathText(target), ".new-", nonce));
  backup = pathFrom(cat(pathText(target), ".old-", nonce));
  quarantine = pathFrom(cat(pathText(target), ".failed-", nonce));
  {
    auto f = platform::File::createNew(newCopy, 0700);
    if (!f) return early(f.error());
    Status w = f->writeAll(*bytes);
    // The data is flushed before the swap gives this file the target's name, and the file is
    // closed before either error is reported.
    if (w) w = f->sync();
    Status c = f->close();
    if (!w) return early(w.error());
    if (!c) return early(c.error());
    if (auto s = platform::makeOwnerExecutable(newCopy); !s) return early(s.error());
  }
  bytes->clear();
  bytes->shrink_to_fit();
  if (auto s = swapExecutable(target, newCopy, backup, quarantine); !s) return early(s.error());
  swapped = true;
  // The rename has used up this name, so there is no new copy left to clean up.
  newCopy.clear();
  // Removes the acknowledgment file on every return from here on, whether the update was confirmed
  // or rolled back. The path it refers to is declared earlier and so outlives it.
  struct RemoveAck {
    const fs::path& p;
    ~RemoveAck() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } removeAck{acknowledgment};

  // `why`: what went wrong with the new version, in the operator's words.
  auto rollback = [&](const std::string& why) -> Status {
    logLine(cat("Aggiornamento non confermato: ", why));
    std::string failed = cat("Aggiornamento alla versione ", newVersion, " non riuscito: ", why, ". ");
    if (auto s = restoreExecutable(target, backup, quarantine); !s) {
      tell(cat(failed, "Il ripristino della versione precedente non è riuscito (", s.error().message(),
               "); la sua copia è conservata in ", pathText(backup), "."));
      return s;
    }
    // Recorded before the restart, since the old version looks for the outcome when it starts.
    tell(cat(failed, "È stata ripristinata la versione ", kVersion, "."));
    if (auto s = restartPrevious(target); !s) {
      return fail(Error::wrap("versione precedente ripristinata ma non avviata: ", s.error()));
    }
    return fail("aggiornamento non avviato correttamente; versione precedente ripristinata");
  };

  auto child = platform::startWatched(target, {}, childEnvironment(nonce));
  if (!child) return rollback(cat("la nuova versione non si avvia (", child.error().message(), ")"));
  // Shared because the waiting thread can outlive this function: after a confirmed start the new
  // program goes on running, and the thread still needs the report and its own copy of the process
  // handle.
  auto report = std::make_shared<EndReport>();
  std::thread([proc = *child, report] {
    Status end = proc->wait();
    std::lock_guard l(report->mu);
    report->status = std::move(end);
    report->ended = true;
    report->cv.notify_all();
  }).detach();
  // Reads `status`, so it must be called with the lock held and after `ended` is set.
  auto endedWhy = [&] {
    if (report->status) return std::string("la nuova versione si è chiusa subito dopo l'avvio");
    return cat("la nuova versione si è chiusa all'avvio (", report->status.error().message(), ")");
  };

  auto deadline = std::chrono::steady_clock::now() + o.acknowledgmentWait;
  std::unique_lock l(report->mu);
  for (;;) {
    // An acknowledgment written before the process ended counts: it came first.
    l.unlock();
    // The file is read without the lock, so the waiting thread can report the end meanwhile.
    bool acknowledged = startupAcknowledged(acknowledgment, nonce);
    l.lock();
    if (acknowledged) {
      logLine(cat("Avvio aggiornamento confermato; backup conservato: ", pathText(backup)));
      return ok();
    }
    if (report->ended) {
      std::string why = endedWhy();
      l.unlock();
      return rollback(why);
    }
    // Tested after the acknowledgment, so even a wait of zero looks at the file once.
    if (std::chrono::steady_clock::now() >= deadline) {
      (*child)->kill();
      // Waits for the real end after the kill, with no time limit, because the rollback replaces
      // the file this process was running from.
      report->cv.wait(l, [&] { return report->ended; });
      l.unlock();
      return rollback(cat("la nuova versione non ha confermato l'avvio entro ", secondsText(o.acknowledgmentWait)));
    }
    // Wakes at once when the process ends; otherwise the poll interval sets how soon the
    // acknowledgment file is looked at again.
    report->cv.wait_for(l, o.acknowledgmentPoll, [&] { return report->ended; });
  }
}

// The process number is not used: the wait for the old program depends on its file becoming
// writable. An empty `rest` installs the updater's own executable, and three values name a
// package.
Status applyUpdate(const fs::path& target, long, const std::vector<std::string>& rest) {
  ApplyOptions o = defaultApplyOptions();
  if (!rest.empty()) {
    if (rest.size() != 3) return fail("argomenti dell'aggiornamento non validi");
    o.package = UpdatePackage{pathFrom(rest[0]), rest[1], rest[2]};
  }
  return applyVerifiedUpdate(target, o);
}

}  // namespace ov

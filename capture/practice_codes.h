// Practice hand-off codes: the PC issues a six-digit code for an applicant's names, a
// tablet claims it once within 15 minutes. Codes live in memory only; claims are limited
// over all devices together so that codes cannot be guessed.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "common/thread_annotations.h"
#include "common/time.h"

namespace ov {

inline constexpr std::chrono::seconds kPracticeCodeLifetime{900};
inline constexpr std::size_t kMaxPendingCodes = 64;
inline constexpr int kCodeDraws = 64;
inline constexpr std::size_t kClaimAttemptsPerMinute = 24;
inline constexpr std::chrono::seconds kClaimWindow{60};
// Claimed codes remembered (until their own expiry) so that a second claim can say so.
inline constexpr std::size_t kRememberedClaims = 256;

// The answers to a claim that gives no entry, one for each reason.
inline constexpr std::string_view kCodeMalformed = "Codice non valido: servono 6 cifre";
inline constexpr std::string_view kCodeUnknown = "Codice sconosciuto o scaduto: chiedi al PC un nuovo codice";
inline constexpr std::string_view kCodeClaimed = "Codice già utilizzato";
inline constexpr std::string_view kCodeClaimedHere = "Codice già associato a questo tablet";
inline constexpr std::string_view kCodeClaimedElsewhere = "Codice già associato a un altro tablet";

// The payload of one code.
struct practiceEntry {
  std::string Name;     // already normalised by cleanName
  std::string Surname;  // likewise
  SysTime Expires{};    // issue time plus 15 minutes
};

// Writes the record: name, surname, expires (local time with fraction and offset).
void writePracticeEntry(JsonWriter& j, const practiceEntry& e);

// A 32-bit value from a random source; the cryptographic source unless a test sets another.
using RandomSource = std::function<Result<std::uint32_t>()>;
// The operating system's cryptographic source; its failure is an error, never a throw.
Result<std::uint32_t> cryptoRandom32();
// A number below `bound` (above 0), uniform when the source is: draws at or above the
// largest multiple of `bound` are drawn again.
Result<std::uint32_t> uniformBelow(const RandomSource& source, std::uint32_t bound);

class practiceRegistry {
 public:
  // Issues a code for the names at `now`: "Troppe pratiche in attesa" when 64 are pending,
  // "Generazione codice non riuscita" when 64 draws all hit pending codes, or the error of
  // the random source.
  Result<std::string> issue(std::string name, std::string surname, SysTime now) EXCLUDES(mu_);
  // Claims a code once. At most 24 attempts are admitted in any 60 seconds, over all
  // devices ("Troppi tentativi: riprova tra un minuto"). A refusal names its reason: not
  // six digits (kCodeMalformed), never issued or expired (kCodeUnknown), or already
  // claimed within its lifetime: by the same `device` (kCodeClaimedHere), by another one
  // (kCodeClaimedElsewhere), or when either claim named no device (kCodeClaimed).
  // `device` is the tablet's heartbeat identifier, or empty.
  Result<practiceEntry> claim(std::string_view code, SysTime now, std::string_view device = {}) EXCLUDES(mu_);
  // Pending codes at `now`.
  std::size_t count(SysTime now) EXCLUDES(mu_);

  // Set before the registry is used (tests only).
  RandomSource source = cryptoRandom32;

 private:
  // Drops expired codes and attempts 60 seconds old or older; mu_ is held.
  void prune(SysTime now) REQUIRES(mu_);

  Mutex mu_;
  std::map<std::string, practiceEntry> codes_ GUARDED_BY(mu_);  // code to entry
  std::deque<SysTime> attempts_ GUARDED_BY(mu_);                // admitted claims, oldest first
  struct Claimed {
    std::string device;  // who claimed it, or empty
    SysTime expires{};   // the code's own expiry
  };
  std::map<std::string, Claimed> claimed_ GUARDED_BY(mu_);  // claimed codes still in their lifetime
};

}  // namespace ov

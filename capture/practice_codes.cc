// Practice hand-off codes: issuing, claiming and counting the pending codes.
#include "capture/practice_codes.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "common/text.h"

namespace ov {

namespace {

constexpr std::uint32_t kCodeSpace = 1'000'000;

bool isSixDigits(std::string_view s) {
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void writePracticeEntry(JsonWriter& j, const practiceEntry& e) {
  j.beginObject()
      .field("name", e.Name)
      .field("surname", e.Surname)
      .field("expires", rfc3339Local(e.Expires))
      .endObject();
}

Result<std::uint32_t> cryptoRandom32() {
  try {
    return randomUint32();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<std::uint32_t> uniformBelow(const RandomSource& source, std::uint32_t bound) {
  // 2^32 mod bound values at the top would make the low results more likely.
  const std::uint64_t span = std::uint64_t{1} << 32;
  // For a bound of 1,000,000 the remainder is 967,296, so draws from 4,294,000,000 upwards are
  // repeated. The span needs 64 bits because 2^32 does not fit in 32.
  const std::uint64_t limit = span - span % bound;
  for (;;) {
    auto v = source();
    if (!v) return fail(v.error());
    if (*v < limit) return static_cast<std::uint32_t>(*v % bound);
  }
}

void practiceRegistry::prune(SysTime now) {
  // A code expiring exactly at this moment is already dropped.
  std::erase_if(codes_, [&](const auto& e) { return !(e.second.Expires > now); });
  std::erase_if(attempts_, [&](SysTime t) { return !(now - t < kClaimWindow); });
}

Result<std::string> practiceRegistry::issue(std::string name, std::string surname, SysTime now) {
  MutexLock l(mu_);
  prune(now);
  // Pruning comes first, so expired codes do not take up places.
  if (codes_.size() >= kMaxPendingCodes) return fail("Troppe pratiche in attesa");
  for (int i = 0; i < kCodeDraws; ++i) {
    auto n = uniformBelow(source, kCodeSpace);
    if (!n) return fail(n.error());
    char code[8];
    // Zero padding keeps every code six digits long: 42 becomes 000042.
    std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(*n));
    if (codes_.contains(code)) continue;
    // The names are moved only once a free code is found, so earlier collisions leave them intact
    // for the next draw.
    codes_.emplace(code, practiceEntry{std::move(name), std::move(surname), now + kPracticeCodeLifetime});
    return std::string(code);
  }
  return fail("Generazione codice non riuscita");
}

Result<practiceEntry> practiceRegistry::claim(std::string_view code, SysTime now) {
  MutexLock l(mu_);
  prune(now);
  if (attempts_.size() >= kClaimAttemptsPerMinute) return fail("Troppi tentativi: riprova tra un minuto");
  // Recorded before the code is examined, so malformed, wrong and successful claims all use up the
  // allowance. Refused attempts are not recorded and do not prolong the wait.
  attempts_.push_back(now);
  if (isSixDigits(code)) {
    if (auto it = codes_.find(std::string(code)); it != codes_.end()) {
      // Lookup and removal share one lock, so two tablets sending the same code cannot both
      // receive the entry.
      practiceEntry e = std::move(it->second);
      codes_.erase(it);
      return e;
    }
  }
  return fail("Codice non valido, scaduto o già utilizzato");
}

std::size_t practiceRegistry::count(SysTime now) {
  MutexLock l(mu_);
  prune(now);
  return codes_.size();
}

}  // namespace ov

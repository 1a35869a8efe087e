// Practice hand-off codes: issuing, claiming and counting the pending codes.
#include "capture/practice_codes.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "common/text.h"

namespace ov {

namespace {

// Exclusive upper bound of the draw: codes run from 000000 to 999999, so each fits the six digits
// that claim insists on.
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
  // With bound 1,000,000 the span of 4,294,967,296 leaves a remainder of 967,296, so limit is
  // 4,294,000,000: a draw of 4,294,000,005 is thrown away, one of 4,293,000,005 gives 5. A bound
  // of 0 would divide by zero.
  const std::uint64_t limit = span - span % bound;
  for (;;) {
    auto v = source();
    if (!v) return fail(v.error());
    if (*v < limit) return static_cast<std::uint32_t>(*v % bound);
  }
}

// A code whose expiry equals now is already gone. The public methods call this first, so that the
// limits and lookups after it see live entries only.
void practiceRegistry::prune(SysTime now) {
  std::erase_if(codes_, [&](const auto& e) { return !(e.second.Expires > now); });
  std::erase_if(attempts_, [&](SysTime t) { return !(now - t < kClaimWindow); });
  std::erase_if(claimed_, [&](const auto& e) { return !(e.second.expires > now); });
}

Result<std::string> practiceRegistry::issue(std::string name, std::string surname, SysTime now) {
  MutexLock l(mu_);
  prune(now);
  if (codes_.size() >= kMaxPendingCodes) return fail("Troppe pratiche in attesa");
  for (int i = 0; i < kCodeDraws; ++i) {
    auto n = uniformBelow(source, kCodeSpace);
    if (!n) return fail(n.error());
    char code[8];
    std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(*n));
    // The names are moved only after this check, so a draw that hits a pending code leaves them
    // whole for the next one.
    if (codes_.contains(code)) continue;
    // A number claimed earlier can be drawn again. Its old claim must go, because the emplace in
    // claim would not replace it and a later refusal would judge by the wrong device.
    claimed_.erase(code);
    codes_.emplace(code, practiceEntry{std::move(name), std::move(surname), now + kPracticeCodeLifetime});
    return std::string(code);
  }
  return fail("Generazione codice non riuscita");
}

Result<practiceEntry> practiceRegistry::claim(std::string_view code, SysTime now, std::string_view device) {
  MutexLock l(mu_);
  prune(now);
  if (attempts_.size() >= kClaimAttemptsPerMinute) return fail("Troppi tentativi: riprova tra un minuto");
  // Counted before the code is looked at, so malformed and unknown codes use up the limit too; a
  // refusal by the limit itself is not counted.
  attempts_.push_back(now);
  if (!isSixDigits(code)) return fail(std::string(kCodeMalformed));
  const std::string key(code);
  if (auto it = codes_.find(key); it != codes_.end()) {
    practiceEntry e = std::move(it->second);
    codes_.erase(it);
    // The oldest remembered claim makes room: only the message of a second claim is lost.
    if (claimed_.size() >= kRememberedClaims) {
      claimed_.erase(std::min_element(claimed_.begin(), claimed_.end(),
                                      [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; }));
    }
    claimed_.emplace(key, Claimed{std::string(device), e.Expires});
    return e;
  }
  if (auto it = claimed_.find(key); it != claimed_.end()) {
    if (device.empty() || it->second.device.empty()) return fail(std::string(kCodeClaimed));
    return fail(std::string(it->second.device == device ? kCodeClaimedHere : kCodeClaimedElsewhere));
  }
  return fail(std::string(kCodeUnknown));
}

std::size_t practiceRegistry::count(SysTime now) {
  MutexLock l(mu_);
  prune(now);
  return codes_.size();
}

}  // namespace ov

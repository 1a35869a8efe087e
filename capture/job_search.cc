#include "capture/job_search.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "capture/practice_service.h"

namespace ov {

namespace {

// The folded form of U+00C0 to U+00FF, one character each; the digits stand for two
// letters and '*' for a break (× and ÷).
constexpr std::string_view kLatin1 =
    "aaaaaa1ceeeeiiiidnooooo*ouuuuy23"
    "aaaaaa1ceeeeiiiidnooooo*ouuuuy2y";
// The folded form of U+0100 to U+017F (Latin Extended-A), with the same digits.
constexpr std::string_view kExtendedA =
    "aaaaaa" "cccccccc" "dddd" "eeeeeeeeee" "gggggggg" "hhhh" "iiiiiiiiii" "44" "jj" "kkk"
    "llllllllll" "nnnnnnnnn" "oooooo" "55" "rrrrrr" "ssssssss" "tttttt" "uuuuuuuuuuuu" "ww"
    "yyy" "zzzzzz" "s";
static_assert(kLatin1.size() == 64 && kExtendedA.size() == 128);

std::string_view expand(char c) {
  switch (c) {
    case '1': return "ae";
    case '2': return "th";
    case '3': return "ss";
    case '4': return "ij";
    case '5': return "oe";
    default: return {};
  }
}

// One code point decoded from `s` at `*i` (advanced past it); -1 for an invalid sequence,
// of which one byte is taken.
std::int32_t decodeAt(std::string_view s, std::size_t* i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(*i);
  if (b < 0x80) {
    ++*i;
    return b;
  }
  const std::size_t n = b >= 0xC2 && b <= 0xDF ? 1 : b >= 0xE0 && b <= 0xEF ? 2 : b >= 0xF0 && b <= 0xF4 ? 3 : 0;
  if (n == 0 || s.size() - *i <= n) {
    ++*i;
    return -1;
  }
  std::int32_t c = b & (n == 1 ? 0x1F : n == 2 ? 0x0F : 0x07);
  for (std::size_t k = 1; k <= n; ++k) {
    unsigned char t = byte(*i + k);
    if ((t & 0xC0) != 0x80) {
      ++*i;
      return -1;
    }
    c = (c << 6) | (t & 0x3F);
  }
  constexpr std::int32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  if (c < kLeast[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++*i;
    return -1;
  }
  *i += n + 1;
  return c;
}

// Appends the folded form of `c` to `out`: letters and digits; false for a break; true
// with nothing appended for a combining accent.
bool foldInto(std::int32_t c, std::string_view original, std::string& out) {
  if (c < 0) return false;
  if (c < 0x80) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      return true;
    }
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
      return true;
    }
    return false;
  }
  auto mapped = [&](char m) {
    if (m == '*') return false;
    if (std::string_view two = expand(m); !two.empty()) out.append(two);
    else out.push_back(m);
    return true;
  };
  if (c >= 0xC0 && c <= 0xFF) return mapped(kLatin1[c - 0xC0]);
  if (c >= 0x100 && c <= 0x17F) return mapped(kExtendedA[c - 0x100]);
  if (c == 0x218 || c == 0x219) return mapped('s');  // Ș ș
  if (c == 0x21A || c == 0x21B) return mapped('t');  // Ț ț
  if (c >= 0x300 && c <= 0x36F) return true;          // combining accents
  // Other signs of Latin-1, the apostrophe letters, general punctuation, ideographic space.
  if (c < 0xC0 || c == 0x2BC || c == 0x2BB || (c >= 0x2000 && c <= 0x206F) || c == 0x3000 || c == 0xFEFF) {
    return false;
  }
  out.append(original);
  return true;
}

// Appends the folded form of `text` to `out` (see foldedText).
void appendFolded(std::string_view text, bool compact, std::string& out) {
  const std::size_t origin = out.size();
  bool pendingBreak = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    std::int32_t c = decodeAt(text, &i);
    std::size_t before = out.size();
    if (pendingBreak && out.size() > origin) out.push_back(' ');
    std::size_t mark = out.size();
    if (!foldInto(c, text.substr(start, i - start), out)) {
      out.resize(before);
      pendingBreak = !compact;
      continue;
    }
    if (out.size() == mark) {
      // A combining accent: nothing of its own, and no break before it.
      out.resize(before);
      continue;
    }
    pendingBreak = false;
  }
}

}  // namespace

std::string foldedText(std::string_view text, bool compact) {
  std::string out;
  out.reserve(text.size());
  appendFolded(text, compact, out);
  return out;
}

bool validSearchText(std::string_view text, std::size_t* length) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (decodeAt(text, &i) < 0) return false;
    ++n;
  }
  if (length != nullptr) *length = n;
  return true;
}

std::vector<std::string> searchWords(std::string_view words) {
  std::vector<std::string> out;
  std::string folded = foldedText(words);
  std::size_t pos = 0;
  while (pos < folded.size()) {
    std::size_t end = folded.find(' ', pos);
    if (end == std::string::npos) end = folded.size();
    if (end > pos) out.push_back(folded.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

namespace {

// The names of a practice as the words are looked for in them: name and surname folded,
// then each written without breaks, separated by spaces (which no word holds).
void haystackOf(const Job& job, std::string& out) {
  out.clear();
  appendFolded(job.Name, false, out);
  const std::size_t nameEnd = out.size();
  out.push_back(' ');
  appendFolded(job.Surname, false, out);
  const std::size_t surnameEnd = out.size();
  // The same words without their breaks, copied from the folded text.
  for (auto [from, to] : {std::pair{std::size_t{0}, nameEnd}, std::pair{nameEnd + 1, surnameEnd}}) {
    out.push_back(' ');
    for (std::size_t k = from; k < to; ++k) {
      if (out[k] != ' ') out.push_back(out[k]);
    }
  }
}

bool allFound(const std::string& haystack, const std::vector<std::string>& words) {
  return std::all_of(words.begin(), words.end(),
                     [&](const std::string& w) { return haystack.find(w) != std::string::npos; });
}

}  // namespace

bool namesMatch(const Job& job, const std::vector<std::string>& words) {
  if (words.empty()) return true;
  std::string haystack;
  haystackOf(job, haystack);
  return allFound(haystack, words);
}

Result<JobPage> PracticeService::findJobs(const JobSearch& search) {
  std::optional<std::pair<SysTime, SysTime>> from, to;
  if (search.from) {
    from = localDayBounds(*search.from);
    if (!from) return fail("Data iniziale non valida");
  }
  if (search.to) {
    to = localDayBounds(*search.to);
    if (!to) return fail("Data finale non valida");
  }
  if (search.limit < 1 || search.limit > kJobPageLimit) return fail("Dimensione della pagina non valida");
  const std::vector<std::string> words = searchWords(search.words);
  const auto today = localDayBounds(localDate(store.clock.now()));

  JobPage page;
  page.offset = search.offset;
  page.limit = search.limit;
  // The store's published view: no lock is held while the archive is scanned, so neither a
  // creation nor a save waits behind a search.
  const JobsSnapshot jobs = store.jobsSnapshot();
  page.total = jobs.size();
  if (today) page.today = jobs.createdBetween(today->first, today->second);
  // Newest first by the creation time as text, equal times in the archive's order (as the
  // day history), so that the pages of one search never overlap; the page is taken as the
  // matches go by. The view lists equal times later creation first: each run of them is
  // walked backwards.
  const std::size_t end = search.offset + search.limit;
  std::string haystack;
  for (std::size_t k = 0, runStart = 0, runEnd = 0; k < jobs.size(); ++k) {
    if (k == runEnd) {
      // A new run of equal times: [runStart, runEnd).
      runStart = k;
      runEnd = k + 1;
      const std::string& at = jobs[jobs.newest(k)].CreatedAt;
      while (runEnd < jobs.size() && jobs[jobs.newest(runEnd)].CreatedAt == at) ++runEnd;
    }
    const Job& job = jobs[jobs.newest(runStart + runEnd - 1 - k)];
    if (from || to) {
      auto t = parseRFC3339(job.CreatedAt);
      if (from && (!t || *t < from->first)) continue;
      if (to && (!t || *t >= to->second)) continue;
    }
    if (!words.empty()) {
      haystackOf(job, haystack);
      if (!allFound(haystack, words)) continue;
    }
    if (page.matched >= search.offset && page.matched < end) page.jobs.push_back(job);
    ++page.matched;
  }
  return page;
}

}  // namespace ov

// The search of the whole archive (PracticeService::findJobs, capture/job_search.cc): the
// applicants' names in any order and case with accents folded, a range of local calendar
// days, and one page of the matches, newest first, with the counters of the recent list.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/job_queries.h"
#include "practice/job.h"

namespace ov {

// The most characters (code points) of the names searched for.
inline constexpr std::size_t kSearchTextLimit = 100;
// The most practices of one page: as many as the recent list holds.
inline constexpr std::size_t kJobPageLimit = kListJobsLimit;

// What findJobs looks for. Empty texts and absent dates select every practice.
struct JobSearch {
  std::string words{};             // names or pieces of names, any order (UTF-8)
  std::optional<std::string> from{};  // first local day, YYYY-MM-DD, inclusive
  std::optional<std::string> to{};    // last local day, YYYY-MM-DD, inclusive
  std::size_t offset = 0;           // matches skipped before the page
  std::size_t limit = kJobPageLimit;  // the page's size, 1 to kJobPageLimit
};

// One page of the matches.
struct JobPage {
  std::vector<Job> jobs;    // at most `limit`, newest first (ties in archive order)
  std::size_t matched = 0;  // every practice that matches
  std::size_t total = 0;    // every practice in the archive
  std::size_t today = 0;    // practices created on the current local date
  std::size_t offset = 0;   // as asked
  std::size_t limit = 0;    // as asked
};

// A text as the search compares it: letters in lower case without their accents (à → a,
// Æ → ae, ß → ss, Ł → l, …; combining accents dropped), digits kept, every other
// character a word break; the words joined by one space, or, with `compact`, by nothing.
// Letters of other scripts are kept as they are; an invalid UTF-8 byte is a break.
std::string foldedText(std::string_view text, bool compact = false);

// Whether `text` is valid UTF-8; its length in code points goes to `length`.
bool validSearchText(std::string_view text, std::size_t* length);

// The words of a search, folded (an empty list selects every practice).
std::vector<std::string> searchWords(std::string_view words);

// Whether every word is found in the practice's names: inside a word of the name or the
// surname, or inside either written without its breaks ("dangelo" finds D'Angelo).
bool namesMatch(const Job& job, const std::vector<std::string>& words);

}  // namespace ov

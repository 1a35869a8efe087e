// Reading the practice list (the recent list with its counters, one practice, one local
// calendar day) and removing a practice with its documents: App::listJobs, App::getJob,
// App::dailyHistory and App::deleteJob. The helpers below fix the local-day rules.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/time.h"

namespace ov {

// The most practices listJobs returns.
inline constexpr std::size_t kListJobsLimit = 250;

// The local calendar date of a time as YYYY-MM-DD.
std::string localDate(SysTime t);

// The local day written as YYYY-MM-DD: its start (local midnight) and the same local time
// one calendar day later (23 or 25 hours later across a daylight-saving change). Nothing
// when the text is not exactly a real date in that form.
std::optional<std::pair<SysTime, SysTime>> localDayBounds(std::string_view date);

}  // namespace ov

// What the practice routes share with the PC editor's save of both documents and with the
// office history: the reading of a posted practice, and the search and page parameters of
// the practice lists (server/jobs_routes.cc).
#pragma once

#include <boost/json/object.hpp>

#include <cstddef>
#include <optional>

#include "capture/job_search.h"
#include "capture/practice_service.h"
#include "common/error.h"
#include "server/http_server.h"

namespace ov::server {

// A new practice read from a posted body: surname, name, photo, signature and
// client_request_id as texts (empty when missing or not texts), icao_confirmed as boolField.
NewPractice newPracticeRequest(const boost::json::object& body);

// The highest `offset` a list accepts.
inline constexpr std::size_t kMaxPageOffset = 10'000'000;

// The page of a list asked by the query parameters `offset` (0 to kMaxPageOffset, default
// 0) and `limit` (1 to kJobPageLimit, default kJobPageLimit); `given` when either is
// present. The first value of each counts, as Request::queryParam reads it; an empty value
// counts as not given. Fails with the Italian text of the first bad value.
struct PageRequest {
  bool given = false;
  std::size_t offset = 0;
  std::size_t limit = kJobPageLimit;
};
Result<PageRequest> pageRequest(const Request& r);

// The search of GET /api/jobs: the page above with `q` (names, at most kSearchTextLimit
// characters) and `from` / `to` (local days, YYYY-MM-DD, inclusive, `from` not after
// `to`). Nothing when none of the five parameters is present (the recent list is asked).
Result<std::optional<JobSearch>> jobSearchRequest(const Request& r);

}  // namespace ov::server

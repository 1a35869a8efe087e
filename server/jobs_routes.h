// What the practice routes share with the PC editor's save of both documents: the reading
// of a posted practice (server/jobs_routes.cc).
#pragma once

#include <boost/json/object.hpp>

#include "capture/practice_service.h"

namespace ov::server {

// A new practice read from a posted body: surname, name, photo, signature and
// client_request_id as texts (empty when missing or not texts), icao_confirmed as boolField.
NewPractice newPracticeRequest(const boost::json::object& body);

}  // namespace ov::server

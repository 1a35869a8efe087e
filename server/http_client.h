// A small HTTP client for the program's own requests (the readiness probe).
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"

namespace ov::server {

struct ClientReply {
  int status = 0;
  std::string body;
};

// GET with a total time limit.
Result<ClientReply> httpGet(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace ov::server

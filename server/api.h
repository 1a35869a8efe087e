// The API route table: every route under /api/ with its role, place and work admission,
// held as one table so it can be read side by side with the documentation of the API.
#pragma once

#include <span>
#include <string_view>

namespace ov {
class App;
}

namespace ov::server {

class Request;
class Response;

enum class Role { none, any, admin, captureOnly };
// Where a route answers: on both listeners (admitted by the tablet gate), on the loopback
// listener from any address that reaches it, only from the PC (loopback range) or only from
// exactly 127.0.0.1 / ::1.
enum class Place { bothListeners, loopbackListener, pc, pcExact };
enum class Work { none, work, ownWork };
// Who answers the route: the dispatcher's own table, or one of its sub-handlers.
enum class Owner { front, table, maintenance, practiceCodes, office };

using RouteHandler = void (App::*)(Response&, Request&);

struct Route {
  std::string_view method;
  std::string_view path;  // "/api/jobs/{id}..." rows describe the practice item routes
  Role role;
  Place place;
  Work work;
  Owner owner;
  RouteHandler handler;  // for Owner::table; nullptr while the route is not built
};

std::span<const Route> apiRoutes();

// The route of this exact method and path, or nullptr.
const Route* findRoute(std::string_view method, std::string_view path);

// True when the request needs the work admission before its route runs.
bool isWorkRoute(std::string_view method, std::string_view path);

}  // namespace ov::server

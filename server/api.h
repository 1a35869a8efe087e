// The API router: every route under /api/ as one row (method, path, role, place, work
// admission, handler), matched in table order and dispatched by one routine that applies
// the row's checks always in the same order. The tablet gate admits exactly the rows that
// serve both listeners.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ov::server {
class Handlers;
}

namespace ov::server {

class Request;
class Response;

// Who may call a route: no key, either key, the administrator key, or only the capture key
// (the administrator key, which passes every capture check, is refused explicitly).
enum class Role { none, any, admin, captureOnly };
// Where a route answers: on both listeners (admitted by the tablet gate), on the loopback
// listener from any address that reaches it, only from the PC (loopback range) or only from
// exactly 127.0.0.1 / ::1.
enum class Place { bothListeners, loopbackListener, pc, pcExact };
// The update gate: none; `work`, tried before the key test whenever the request carries a
// key; `ownWork`, tried after the key and place tests.
enum class Work { none, work, ownWork };

// Every route handler (server/routes.h): the services, the request, its reply.
using RouteHandler = void (*)(server::Handlers&, Request&, Response&);

struct Route {
  // The exact method, or "*" for any method that no earlier row of the path serves.
  std::string_view method;
  // An exact path; a path ending in "*", which matches every path that begins with what
  // precedes the "*"; or a path with "{id}" elements, matched element by element with the
  // leading and trailing "/" of the request's path dropped, where "{id}" stands for a
  // practice identifier and a last element "*" for any further elements (or none).
  std::string_view path;
  Role role;
  Place place;
  Work work;
  RouteHandler handler;
  // The 403 text of a PC-only place or of a capture-only role.
  std::string_view refusal = {};
  // The 409 text of an `ownWork` route while an update is being installed.
  std::string_view busy = {};
};

// The 409 text of the work admission.
inline constexpr std::string_view kUpdateRunning = "Aggiornamento in corso: conserva la pratica e riprova";

// Every row, in the order they are matched.
std::span<const Route> apiRoutes();

// The first row that serves this method and path, or nullptr.
const Route* matchRoute(std::string_view method, std::string_view path);

// The row the tablet gate admits for this exact method and path (a both-listeners row), or
// nullptr.
const Route* tabletRoute(std::string_view method, std::string_view path);

// A practice identifier: exactly 16 lower-case hexadecimal digits.
bool isPracticeID(std::string_view s);

// The elements of a path with its leading and trailing "/" removed.
std::vector<std::string_view> pathElements(std::string_view path);

// The most body a request to this method and path may bring: the limit its route's
// handler reads the body within, 0 for a request whose body no handler reads. The server
// reads a body within it before the request reaches a worker.
std::uint64_t routeBodyLimit(std::string_view method, std::string_view path);

// The body this request may bring (ServerOptions::bodyLimit of both listeners): its route's
// limit, or 0 when the request will be refused before its body (route, Host on loopback,
// origin, key, place, an update being installed), so that such a body is never read.
std::uint64_t requestBodyLimit(const Handlers& h, const Request& r, bool tabletListener);

}  // namespace ov::server

/*
 * Reads JSON bodies and settles what the router asks about a request: which key it carries,
 * whether its origin matches its host and whether its peer is this PC. authorized() only decides
 * and sends nothing, so it also serves trial checks. authenticated() and originValid() write the
 * refusal themselves, and after a false the caller should just return.
 */
#include "server/auth.h"

#include <boost/asio/ip/address.hpp>
#include <boost/json/stream_parser.hpp>

#include "server/handlers.h"
#include "server/front.h"

namespace ov::server {

Result<boost::json::object> readJSON(Request& r, std::int64_t limit) {
  if (!r.header("Content-Type").starts_with("application/json")) return fail("Formato richiesta non valido");
  // A negative limit becomes 0, since the plain conversion would wrap to a huge one.
  auto body = r.readBody(limit < 0 ? 0 : static_cast<std::uint64_t>(limit));
  if (!body) {
    if (body.error().is(errBodyTooLarge)) return fail("Dati oltre il limite consentito per questa richiesta");
    return fail(body.error());
  }
  // One JSON value is decoded; whatever follows it is not examined.
  boost::json::stream_parser p;
  boost::system::error_code ec;
  p.write_some(body->data(), body->size(), ec);
  // A body cut short, or a bare number that could still go on, is not done yet; finish() completes
  // it or reports the error.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return fail(cat("Dati JSON non validi: ", ec.message()));
  boost::json::value v = p.release();
  if (v.is_null()) return fail("Dati mancanti");
  if (!v.is_object()) return fail("Dati JSON non validi: atteso un oggetto");
  return std::move(v.get_object());
}

std::string textField(const boost::json::object& body, std::string_view key) {
  auto* v = body.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

bool boolField(const boost::json::object& body, std::string_view key) {
  auto* v = body.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

PresentedKey presentedKey(std::string_view authorization) {
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization.starts_with(kBearer)) return {std::string(authorization.substr(kBearer.size())), true};
  return {std::string(authorization), false};
}

bool isLoopback(std::string_view remote) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(remote), ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback();
  }
  return a.is_loopback();
}

bool isExactLoopback(std::string_view remote) { return remote == "127.0.0.1" || remote == "::1"; }

}  // namespace ov::server

namespace ov {

// An empty key is refused before any comparison, so a missing header cannot match a stored key.
// The administrator key passes in both modes.
bool server::Handlers::authorized(const server::Request& r, bool adminOnly) const {
  std::string key = server::presentedKey(r.header("Authorization")).key;
  if (key.empty()) return false;
  if (server::subtleEqual(key, store.adminKey())) return true;
  if (adminOnly) return false;
  return server::subtleEqual(key, store.captureKey());
}

bool server::Handlers::authenticated(const server::Request& r, server::Response& w, bool adminOnly) const {
  if (authorized(r, adminOnly)) return true;
  server::jsonError(w, 401, "Dispositivo non abbinato");
  return false;
}

bool server::Handlers::originValid(const server::Request& r, server::Response& w) const {
  std::string origin = r.header("Origin");
  if (origin.empty()) return true;
  std::string host = r.header("Host");
  if (origin == "http://" + host || origin == "https://" + host) return true;
  server::jsonError(w, 403, "Origine non autorizzata");
  return false;
}

}  // namespace ov

// GET /api/pairing: the pairing link for tablets and its QR code.
#include "server/handlers.h"
#include "lan/pairing.h"
#include "server/front.h"
#include "server/routes.h"

namespace ov {

void server::pairingRoute(server::Handlers& app, server::Request&, server::Response& w) {
  auto body = app.pairing.pairingReply(app.store.exportDirectory());
  if (!body) return server::jsonError(w, 503, body.error().message());
  server::jsonOut(w, 200, *body);
}

}  // namespace ov

// GET /api/pairing: the pairing link for tablets and its QR code.
#include "server/handlers.h"
#include "lan/pairing.h"
#include "server/front.h"

namespace ov {

void server::Handlers::handlePairing(server::Response& w, server::Request&) {
  auto body = pairing.pairingReply(store.exportDirectory());
  if (!body) return server::jsonError(w, 503, body.error().message());
  server::jsonOut(w, 200, *body);
}

}  // namespace ov

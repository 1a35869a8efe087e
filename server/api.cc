#include "app/app.h"
#include "server/front.h"

namespace ov {

// The API dispatcher. Routes join here as their handlers are built; every path that no
// route serves answers 404.
void App::handleAPI(server::Response& w, server::Request& r) {
  (void)r;
  server::jsonError(w, 404, "Endpoint non disponibile");
}

}  // namespace ov

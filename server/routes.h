// The route handlers that are not methods of Handlers, one per row of the route table
// (server/api.cc). A handler runs once its row's key, place and work checks have passed.
#pragma once

#include "server/api.h"

namespace ov::server {

// Refusals written as rows: 405 "Metodo non consentito", 405 "Operazione non disponibile",
// 404 "Endpoint non disponibile".
void methodNotAllowed(server::Handlers& app, Response& w, Request& r);
void operationUnavailable(server::Handlers& app, Response& w, Request& r);
void noEndpoint(server::Handlers& app, Response& w, Request& r);

// GET /api/health (front.cc).
void healthRoute(server::Handlers& app, Response& w, Request& r);

// The practice item routes under /api/jobs/{id} (jobs_routes.cc). Each reloads the shared
// archive (503 with its text) and looks the practice up (404 "Pratica non trovata") first;
// `practiceOtherRoute` then answers 404 "Endpoint non disponibile".
void deletePracticeRoute(server::Handlers& app, Response& w, Request& r);
void practicePhotoRoute(server::Handlers& app, Response& w, Request& r);
void practiceSignatureRoute(server::Handlers& app, Response& w, Request& r);
void practiceZipRoute(server::Handlers& app, Response& w, Request& r);
void practiceOtherRoute(server::Handlers& app, Response& w, Request& r);

// POST /api/shared/enable and POST /api/backup/destination (maintenance.cc).
void sharedEnableRoute(server::Handlers& app, Response& w, Request& r);
void backupDestinationRoute(server::Handlers& app, Response& w, Request& r);

// The documents folder's leftovers (leftovers_routes.cc): GET /api/maintenance/leftovers
// and POST /api/maintenance/leftovers/remove with the names the operator confirmed.
void leftoversRoute(server::Handlers& app, Response& w, Request& r);
void removeLeftoversRoute(server::Handlers& app, Response& w, Request& r);

// Tablet heartbeats and the office routes (office.cc).
void heartbeatRoute(server::Handlers& app, Response& w, Request& r);
void officeStatusRoute(server::Handlers& app, Response& w, Request& r);
void officeFolderRoute(server::Handlers& app, Response& w, Request& r);
void officeHistoryRoute(server::Handlers& app, Response& w, Request& r);

// Practice hand-off codes (practice_codes.cc).
void claimCodeRoute(server::Handlers& app, Response& w, Request& r);
void issueCodeRoute(server::Handlers& app, Response& w, Request& r);
void codesStatusRoute(server::Handlers& app, Response& w, Request& r);
void codesDiagnosticsRoute(server::Handlers& app, Response& w, Request& r);

// The update routes (update_routes.cc): GET /api/update, POST /api/update/install (which
// takes the update gate itself), GET /api/update/progress, POST /api/update/publish.
void updateCheckRoute(server::Handlers& app, Response& w, Request& r);
void updateInstallRoute(server::Handlers& app, Response& w, Request& r);
void updateProgressRoute(server::Handlers& app, Response& w, Request& r);
void updatePublishRoute(server::Handlers& app, Response& w, Request& r);

}  // namespace ov::server

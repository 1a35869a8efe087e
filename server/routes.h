// The route handlers that are not methods of App, one per row of the route table
// (server/api.cc). A handler runs once its row's key, place and work checks have passed.
#pragma once

#include "server/api.h"

namespace ov::server {

// Refusals written as rows: 405 "Metodo non consentito", 405 "Operazione non disponibile",
// 404 "Endpoint non disponibile".
void methodNotAllowed(App& app, Response& w, Request& r);
void operationUnavailable(App& app, Response& w, Request& r);
void noEndpoint(App& app, Response& w, Request& r);

// GET /api/health (front.cc).
void healthRoute(App& app, Response& w, Request& r);

// The practice item routes under /api/jobs/{id} (jobs_routes.cc). Each reloads the shared
// archive (503 with its text) and looks the practice up (404 "Pratica non trovata") first;
// `practiceOtherRoute` then answers 404 "Endpoint non disponibile".
void deletePracticeRoute(App& app, Response& w, Request& r);
void practicePhotoRoute(App& app, Response& w, Request& r);
void practiceSignatureRoute(App& app, Response& w, Request& r);
void practiceZipRoute(App& app, Response& w, Request& r);
void practiceOtherRoute(App& app, Response& w, Request& r);

// POST /api/shared/enable and POST /api/backup/destination (maintenance.cc).
void sharedEnableRoute(App& app, Response& w, Request& r);
void backupDestinationRoute(App& app, Response& w, Request& r);

// Tablet heartbeats and the office routes (office.cc).
void heartbeatRoute(App& app, Response& w, Request& r);
void officeStatusRoute(App& app, Response& w, Request& r);
void officeFolderRoute(App& app, Response& w, Request& r);
void officeHistoryRoute(App& app, Response& w, Request& r);

// Practice hand-off codes (practice_codes.cc).
void claimCodeRoute(App& app, Response& w, Request& r);
void issueCodeRoute(App& app, Response& w, Request& r);
void codesStatusRoute(App& app, Response& w, Request& r);
void codesDiagnosticsRoute(App& app, Response& w, Request& r);

}  // namespace ov::server

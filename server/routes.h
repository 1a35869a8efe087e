// The route handlers, one per row of the route table (server/api.cc), all of one shape: the
// services, then the request and its reply in the server's order. A handler runs once its
// row's key, place and work checks have passed; a test may call one directly with a request
// built by Request::make and a reply without a connection.
#pragma once

#include "server/api.h"

namespace ov::server {

// Refusals written as rows: 405 "Metodo non consentito", 405 "Operazione non disponibile",
// 404 "Endpoint non disponibile".
void methodNotAllowed(Handlers& app, Request& r, Response& w);
void operationUnavailable(Handlers& app, Request& r, Response& w);
void noEndpoint(Handlers& app, Request& r, Response& w);

// GET /api/health (front.cc).
void healthRoute(Handlers& app, Request& r, Response& w);

// GET /api/session: the caller's role (api.cc).
void sessionRoute(Handlers& app, Request& r, Response& w);

// GET /api/pairing: the pairing link for tablets and its QR code (pairing_route.cc).
void pairingRoute(Handlers& app, Request& r, Response& w);

// The practice routes (jobs_routes.cc): GET and POST /api/jobs, POST /api/open-folder.
void listJobsRoute(Handlers& app, Request& r, Response& w);
void createJobRoute(Handlers& app, Request& r, Response& w);
void openFolderRoute(Handlers& app, Request& r, Response& w);

// The practice item routes under /api/jobs/{id} (jobs_routes.cc). Each reloads the shared
// archive (503 with its text) and looks the practice up (404 "Pratica non trovata") first;
// `practiceOtherRoute` then answers 404 "Endpoint non disponibile".
void deletePracticeRoute(Handlers& app, Request& r, Response& w);
void practicePhotoRoute(Handlers& app, Request& r, Response& w);
void practiceSignatureRoute(Handlers& app, Request& r, Response& w);
void practiceZipRoute(Handlers& app, Request& r, Response& w);
void practiceOtherRoute(Handlers& app, Request& r, Response& w);

// Photo analysis and the PC editor's save (editor_routes.cc).
void analyzeRoute(Handlers& app, Request& r, Response& w);
void editorSaveRoute(Handlers& app, Request& r, Response& w);

// Settings (GET and POST /api/config), POST /api/shared/enable, POST
// /api/backup/destination, the restore copy and diagnostics (maintenance.cc).
void configRoute(Handlers& app, Request& r, Response& w);
void sharedEnableRoute(Handlers& app, Request& r, Response& w);
void backupDestinationRoute(Handlers& app, Request& r, Response& w);
void restoreLocalRoute(Handlers& app, Request& r, Response& w);
void diagnosticsRoute(Handlers& app, Request& r, Response& w);
// The documents folder's survey before a change, and the move of its documents.
void folderCheckRoute(Handlers& app, Request& r, Response& w);
void folderMoveRoute(Handlers& app, Request& r, Response& w);
// "Esegui backup ora", the backup's progress and last run, the restore copy's folder.
void backupRunRoute(Handlers& app, Request& r, Response& w);
void backupStatusRoute(Handlers& app, Request& r, Response& w);
void openRestoreRoute(Handlers& app, Request& r, Response& w);

// The documents folder's leftovers (leftovers_routes.cc): GET /api/maintenance/leftovers
// and POST /api/maintenance/leftovers/remove with the names the operator confirmed.
void leftoversRoute(server::Handlers& app, Request& r, Response& w);
void removeLeftoversRoute(server::Handlers& app, Request& r, Response& w);

// Tablet heartbeats and the office routes (office.cc).
void heartbeatRoute(Handlers& app, Request& r, Response& w);
void officeStatusRoute(Handlers& app, Request& r, Response& w);
void officeFolderRoute(Handlers& app, Request& r, Response& w);
void officeHistoryRoute(Handlers& app, Request& r, Response& w);

// Practice hand-off codes (practice_codes.cc).
void claimCodeRoute(Handlers& app, Request& r, Response& w);
void issueCodeRoute(Handlers& app, Request& r, Response& w);
void codesStatusRoute(Handlers& app, Request& r, Response& w);
void codesDiagnosticsRoute(Handlers& app, Request& r, Response& w);

// The update routes (update_routes.cc): GET /api/update, POST /api/update/install (which
// takes the update gate itself), GET /api/update/progress, POST /api/update/publish.
void updateCheckRoute(Handlers& app, Request& r, Response& w);
void updateInstallRoute(Handlers& app, Request& r, Response& w);
void updateProgressRoute(Handlers& app, Request& r, Response& w);
void updatePublishRoute(Handlers& app, Request& r, Response& w);

}  // namespace ov::server

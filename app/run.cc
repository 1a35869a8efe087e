/*
 * Carries the process from its entry to its exit. programEntry opens the log and sets the failure
 * handling, then applies an update, prints the version or calls run. There the order carries the
 * safety: the instance lock comes before the ports, and the ports before the archive, so a second
 * instance stops before it opens any data. Once the App exists, run starts the self-test, the
 * backup worker and the two servers, proves the service over HTTP, and stays until the window or a
 * termination request ends it. These threads borrow the App by reference, so each is joined before
 * run destroys it.
 */
#include "app/run.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <thread>

#include "app/app.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "desktop/install.h"
#include "desktop/window.h"
#include "lan/tls.h"
#include "server/http_client.h"
#include "server/api.h"
#include "server/front.h"
#include "server/http_server.h"
#include "update/apply.h"

namespace fs = std::filesystem;

namespace ov {

namespace {
constexpr auto kShutdownGrace = std::chrono::seconds(15);
constexpr auto kHeaderReadLimit = std::chrono::seconds(10);
constexpr std::size_t kConnectionsPerTablet = 32;

fs::path startupLogPath() { return appRoot() / "diagnostica" / "avvio.log"; }

// Ends the process after an unexpected failure of the main flow: log, box, status 0.
[[noreturn]] void panicGuard() {
  // This text remains when the process is terminated with no exception in flight, for example by
  // the destruction of a thread still joinable.
  std::string what = "errore interno";
  if (auto e = std::current_exception()) {
    try {
      // The stored exception has no readable type; throwing it again lets the handlers below sort
      // it.
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
      what = "eccezione sconosciuta";
    }
  }
  logLine(cat("PANIC avvio: ", what, "\n", platform::stackTrace()));
  platform::errorBox("Orvanta - Errore", cat("Orvanta si è interrotto. Invia il registro di diagnostica:\n",
                                             pathText(startupLogPath())));
  // _Exit runs no destructors and no exit handlers, so the log has to be closed by hand first.
  closeLog();
  std::_Exit(0);
}
}  // namespace

Result<std::unique_ptr<platform::FileLock>> lockProductionInstance(const fs::path& path) {
  return platform::lockFile(path);
}

Result<std::unique_ptr<platform::FileLock>> acquireProductionInstance(const fs::path& dataDir) {
  if (auto s = platform::makeOwnerDirs(dataDir); !s) return fail(s.error());
  return lockProductionInstance(dataDir / "production-instance.lock");
}

Result<OfficeListeners> bindOfficeListeners(const std::string& desktopAddr, const std::string& tabletAddr) {
  OfficeListeners out;
  auto d = server::Listener::listen(desktopAddr);
  if (!d) return fail(Error::wrap(cat("interfaccia ", desktopAddr, ": "), d.error()));
  auto t = server::Listener::listen(tabletAddr);
  // Both listeners or neither: the desktop one is already open here and is closed, so that a
  // failed start does not keep its port.
  if (!t) {
    (*d)->close();
    return fail(Error::wrap(cat("tablet ", tabletAddr, ": "), t.error()));
  }
  out.desktop = std::move(*d);
  out.tablet = std::move(*t);
  return out;
}

// With a limit of 1024, the reserve is 128 and the budget 896: the desktop gets 224 and the
// tablets 672. With 4096, the reserve is 512 and the budget 3584: a quarter would be 896, so the
// desktop stops at 256, and the 3328 left over stop at 2048.
ListenerCaps listenerCaps(std::uint64_t openFileLimit) {
  std::uint64_t reserve = std::max<std::uint64_t>(32, openFileLimit / 8);
  // The values are unsigned: without the comparison, a limit below the reserve would wrap round to
  // a huge budget.
  std::uint64_t budget = openFileLimit > reserve ? openFileLimit - reserve : 0;
  ListenerCaps caps;
  caps.desktop = static_cast<std::size_t>(std::clamp<std::uint64_t>(budget / 4, 16, 256));
  caps.tablet = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(budget > caps.desktop ? budget - caps.desktop : 0, 16, 2048));
  return caps;
}

// Makes up to 30 attempts with 120 ms between them, so the pauses alone take at most 3.48 s. The
// error returned is that of the last attempt.
Status checkReady(const std::string& baseURL) {
  Error last("nessun tentativo");
  for (int attempt = 0; attempt < 30; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(120));
    auto reply = server::httpGet(baseURL + "/api/health", std::chrono::milliseconds(350));
    if (!reply) {
      last = reply.error();
      continue;
    }
    std::string appID, version;
    if (auto v = parseJSON(reply->body); v && v->is_object()) {
      const auto& o = v->get_object();
      if (auto* a = o.if_contains("app_id"); a && a->is_string()) appID = std::string(a->get_string());
      if (auto* b = o.if_contains("version"); b && b->is_string()) version = std::string(b->get_string());
    }
    // Status 200 is not enough: another program, or another version of this one, could be
    // answering on the port.
    if (reply->status == 200 && appID == kAppID && version == kVersion) return ok();
    last = Error(cat("Risposta inattesa dal servizio locale (stato HTTP ", reply->status, ")"));
  }
  return fail(Error::wrap("il servizio Windows non si e' avviato: ", last));
}

void reportStartFailure(const std::string& message, const Error& err) {
  logLine(cat("ERRORE AVVIO: ", message, ": ", err.message()));
  platform::errorBox("Orvanta - Errore", cat(message, "\n\nDettaglio: ", err.message(), "\n\nRegistro: ",
                                             pathText(startupLogPath())));
}

// release() detaches the mutex without unlocking it, so the end of this function leaves it locked.
// With the default, empty gate it returns null, which is harmless because the task never
// dereferences the pointer.
void scheduleUpdateRestart(std::chrono::milliseconds delay, std::unique_lock<SharedMutex> gate) {
  // The gate is never given back: the process ends holding it.
  SharedMutex* held = gate.release();
  std::thread([delay, held] {
    (void)held;
    std::this_thread::sleep_for(delay);
    closeDesktopWindowForUpdate();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    logLine("Riavvio per aggiornamento: processo terminato");
    closeLog();
    std::_Exit(0);
  }).detach();
}

void App::shutdownServers() {
  // One deadline, fixed before either task starts and shared by both, so the two servers together
  // take 15 seconds of grace and not 15 each.
  auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  std::vector<std::thread> tasks;
  for (auto* s : {desktopServer.get(), tabletServer.get()}) {
    if (s == nullptr) continue;
    tasks.emplace_back([s, deadline] {
      // A server that does not finish in time is logged and then closed without further waiting.
      if (auto st = s->shutdown(deadline); !st) {
        logLine(cat("Arresto servizio: ", st.error().message()));
        s->close();
      }
    });
  }
  for (auto& t : tasks) t.join();
}

void run() {
  fs::path root = appRoot();
  // Every connection holds a descriptor: with the limit raised as far as it goes, each
  // listener is capped below it, the loopback listener with its own share.
  ListenerCaps caps = listenerCaps(platform::raiseOpenFileLimit());
  // Request bodies and decoded images go back to the system once freed.
  platform::returnLargeAllocationsAtOnce();

  auto lock = acquireProductionInstance(root);
  if (!lock) {
    // A second launch is an ordinary event and is only logged; any other lock failure also shows
    // the error box.
    if (lock.error().is(platform::errAlreadyOpen)) {
      logLine("Orvanta già aperto: nessuna seconda istanza");
    } else {
      reportStartFailure("Impossibile aprire Orvanta in sicurezza", lock.error());
    }
    return;
  }

  auto listeners = bindOfficeListeners(cat("127.0.0.1:", kDesktopPort), cat(":", kTabletPort));
  if (!listeners) {
    reportStartFailure(
        "Orvanta è già aperto oppure una porta è occupata. Chiudi soltanto la finestra interessata e riprova.",
        listeners.error());
    return;
  }

  auto created = createAppIn(root);
  if (!created) {
    reportStartFailure("Configurazione Orvanta non disponibile", created.error());
    return;
  }
  // `created` owns the App until run returns. What is declared after it is destroyed before it,
  // which lets the guards below join their threads while the App still exists.
  App& app = **created;

  // Set before any thread that reads the pairing is started: the self-test and the diagnostics
  // read it later without a lock.
  app.pairing.tabletIP = localIP();
  auto tls = ensureTLS(app.store.root, app.pairing.tabletIP);
  if (!tls) {
    reportStartFailure("Impossibile preparare la connessione sicura per i tablet", tls.error());
    return;
  }
  writeSetupInfo(app.store.root, app.pairing.certDir);

  // The self-test runs once beside the rest of the start; every way out of here waits
  // for it, so that it never outlives the App.
  struct JoinOnExit {
    // Destroying a std::thread that is still joinable terminates the process, hence the join in
    // the destructor.
    std::thread task;
    ~JoinOnExit() {
      if (task.joinable()) task.join();
    }
  } selfTest{std::thread([&app] { app.startupChecks(); })};

  // The backup worker runs until its stop signal closes; every way out of here stops it.
  WakeSignal backupStop;
  std::thread backupTask([&app, &backupStop] { app.backups.runBackupWorker(backupStop); });
  // Declared after the signal and the thread it refers to, so it is destroyed first. The normal
  // end calls it explicitly and the destructor calls it again; joinable() keeps the second call
  // from joining twice.
  struct StopBackup {
    WakeSignal& stop;
    std::thread& task;
    void operator()() {
      stop.close();
      if (task.joinable()) task.join();
    }
    ~StopBackup() { (*this)(); }
  } stopBackup{backupStop, backupTask};

  auto requestError = [](const std::string& what) { logLine(cat("Richiesta interrotta: ", what)); };
  server::ServerOptions desktopOpts;
  // A request that loopbackHostValid turns down never reaches the handlers.
  desktopOpts.handler = [&app](server::Request& r, server::Response& w) {
    if (server::loopbackHostValid(r, w)) app.api.ServeHTTP(r, w);
  };
  desktopOpts.headerTimeout = kHeaderReadLimit;
  desktopOpts.bodyLimit = [&app](const server::Request& r) { return server::requestBodyLimit(app.api, r, false); };
  desktopOpts.maxConnections = caps.desktop;
  desktopOpts.onRequestError = requestError;
  server::ServerOptions tabletOpts;
  tabletOpts.handler = [&app](server::Request& r, server::Response& w) { app.api.serveTablet(r, w); };
  tabletOpts.headerTimeout = kHeaderReadLimit;
  tabletOpts.bodyLimit = [&app](const server::Request& r) { return server::requestBodyLimit(app.api, r, true); };
  tabletOpts.maxConnections = caps.tablet;
  // Tablets are few: one address holds a bounded share of the listener.
  tabletOpts.maxConnectionsPerPeer = kConnectionsPerTablet;
  tabletOpts.certFile = pathText(tls->serverCert);
  tabletOpts.keyFile = pathText(tls->serverKey);
  tabletOpts.onRequestError = requestError;
  app.desktopServer = std::make_unique<server::HttpServer>(std::move(desktopOpts));
  app.tabletServer = std::make_unique<server::HttpServer>(std::move(tabletOpts));

  auto serveTask = [](server::HttpServer* s, server::Listener* l, const char* label) {
    return std::thread([s, l, label] {
      auto st = s->serve(*l);
      // errServerClosed is the expected result of a shutdown or close, so it is not logged.
      if (!st && !st.error().is(server::errServerClosed)) logLine(cat(label, " ", st.error().message()));
    });
  };
  // These two threads have no guard object: every return from here on must first stop the servers
  // and then call joinServers.
  std::thread desktopTask = serveTask(app.desktopServer.get(), listeners->desktop.get(), "Server Windows:");
  std::thread tabletTask = serveTask(app.tabletServer.get(), listeners->tablet.get(), "Server tablet:");
  auto joinServers = [&] {
    desktopTask.join();
    tabletTask.join();
  };

  if (auto ready = checkReady(cat("http://127.0.0.1:", kDesktopPort)); !ready) {
    reportStartFailure("Servizio locale non raggiungibile", ready.error());
    app.desktopServer->close();
    app.tabletServer->close();
    joinServers();
    return;
  }

  // The admin key sits after the '#': a browser keeps the fragment to itself and does not send it
  // with the request.
  std::string url = cat("http://127.0.0.1:", kDesktopPort, "/?ovwin=", randomToken(8), "#admin=", app.store.adminKey());
  logLine("Servizio locale avviato; apertura finestra Edge dedicata");
  if (!platform::getEnv("ORVANTA_HEADLESS").empty()) {
    // Service without a window (automated tests, machines without a display): it runs
    // until it is asked to end. With no window to find, a started update is confirmed
    // once the service answers.
    acknowledgeStartup(app.store.root);
    while (!platform::waitForTermination(std::chrono::seconds(1))) {
    }
  } else if (auto w = runDesktopWindow(url, app.store.root, [&app] { acknowledgeStartup(app.store.root); }); !w) {
    // No return here: a window that failed to start goes through the same orderly stop as one that
    // was closed.
    reportStartFailure("La finestra dell'app non si è avviata correttamente", w.error());
  }

  // The worker is stopped first, while the servers still run. The servers must be shut down before
  // joinServers, which would otherwise wait on threads still serving. The instance lock goes last,
  // so the next start that obtains it finds the ports already given up.
  stopBackup();
  app.shutdownServers();
  logLine("Finestra terminata; servizio locale arrestato");
  joinServers();
  listeners->tablet->close();
  listeners->desktop->close();
  (*lock)->release();
}

int programEntry(int argc, char** argv) {
  fs::path root = appRoot();
  // If the folder cannot be made, the start goes on without opening the log.
  if (platform::makeOwnerDirs(root / "diagnostica")) (void)openLog(root / "diagnostica" / "avvio.log");
  std::set_terminate(panicGuard);
  platform::installTerminationHandler();

  logLine(cat("Orvanta ", kVersion, " - avvio"));

  std::string mode = argc > 1 ? argv[1] : "";
  // For example, `--apply-update <path> 1234 a b` gives pid 1234 and the remaining arguments a and
  // b; with exactly four arguments the rest is empty. This mode returns before run, so it never
  // takes the instance lock. With fewer arguments the program starts normally.
  if (mode == "--apply-update" && argc >= 4) {
    char* end = nullptr;
    long pid = std::strtol(argv[3], &end, 10);
    std::vector<std::string> rest(argv + 4, argv + argc);
    if (auto s = applyUpdate(pathFrom(argv[2]), pid, rest); !s) logLine(cat("Aggiornamento: ", s.error().message()));
    closeLog();
    return 0;
  }
  if (mode == "--version") {
    platform::attachParentConsole();
    std::cout << kVersion << std::endl;
    closeLog();
    return 0;
  }

  // When autoInstallWindows returns true, this process ends without starting the service.
  if (!autoInstallWindows()) run();
  closeLog();
  return 0;
}

}  // namespace ov

#include "desktop/window.h"

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/program.h"
#include "common/log.h"
#include "common/text.h"
#include "common/thread_annotations.h"

namespace fs = std::filesystem;

namespace ov {

namespace {

// The timeout message in runDesktopWindow spells out these 30 seconds, so the two must change
// together.
constexpr auto kFindDeadline = std::chrono::seconds(30);
constexpr auto kFindPause = std::chrono::milliseconds(250);
constexpr auto kClosePoll = std::chrono::milliseconds(400);
// "Three seconds or more" of absence, as the rule's strict comparison says it.
constexpr auto kAbsenceLimit = std::chrono::nanoseconds(2'999'999'999);

Mutex currentMu;
trackedDesktopWindow currentDesktopWindow GUARDED_BY(currentMu);

void setCurrentDesktopWindow(trackedDesktopWindow w) {
  MutexLock l(currentMu);
  currentDesktopWindow = w;
}

// The launcher's end, handed from its waiter to the window search; room for one result.
struct LauncherEnd {
  Mutex mu;
  std::optional<Status> result GUARDED_BY(mu);
};

// Counts UTF-16 units without converting: a byte that starts a character counts one, and the first
// byte of a four-byte sequence counts one more for the surrogate pair. "è" (C3 A8) gives 1, an
// emoji (F0 9F 98 80) gives 2.
size_t utf16Length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
    if ((c & 0xF8) == 0xF0) ++n;
  }
  return n;
}

}  // namespace

std::string launchMarker(std::string_view url) {
  size_t at = url.find("ovwin=");
  if (at == std::string_view::npos) return {};
  std::string_view rest = url.substr(at + 6);
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('&'));
  return std::string(rest);
}

// The prefix already ends with " · ", so in a title made of prefix and marker alone the same
// separator satisfies both the start and the end check. An empty marker is refused first, since
// the suffix would otherwise shrink to the bare separator and match without identifying a launch.
bool isAppWindow(const platform::TopLevelWindow& w, std::string_view marker) {
  if (marker.empty() || !w.visible) return false;
  size_t len = utf16Length(w.title);
  if (len == 0 || len > 512) return false;
  std::string_view title = w.title;
  if (!title.starts_with(kWindowTitlePrefix)) return false;
  std::string suffix = cat(" · ", marker);
  if (!title.ends_with(suffix)) return false;
  if (!platform::isAppBrowserClass(w.windowClass)) return false;
  return w.pid != 0;
}

trackedDesktopWindow pickAppWindow(const std::vector<platform::TopLevelWindow>& windows, std::string_view marker) {
  for (const auto& w : windows) {
    if (isAppWindow(w, marker)) return {w.handle, w.pid};
  }
  return {};
}

std::optional<fs::path> firstExistingFile(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates) {
    // With an error code a candidate that cannot be examined is passed over instead of throwing,
    // and the next one still gets its turn.
    std::error_code ec;
    auto st = fs::status(c, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) return c;
  }
  return std::nullopt;
}

std::vector<std::string> desktopBrowserArgs(const fs::path& profileDir, const std::string& url,
                                            const std::vector<std::string>& platformExtra) {
  std::vector<std::string> args = {
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-mode",
      "--disable-features=msEdgeStartupBoost",
      "--user-data-dir=" + pathText(profileDir),
      "--app=" + url,
      "--window-size=1280,850",
      // The office speaks Italian whatever the PC's language: the browser's own texts, date
      // fields and file pickers, and the languages the page is offered.
      "--lang=it",
      "--accept-lang=it-IT,it",
  };
  args.insert(args.end(), platformExtra.begin(), platformExtra.end());
  return args;
}

std::string launchPage(std::string_view url) {
  // The address as a script string: JSON's escapes, with "<" escaped too so that the text
  // can never close the script element.
  std::string js = "\"";
  static const char* hex = "0123456789abcdef";
  for (char ch : url) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      js.push_back('\\');
      js.push_back(ch);
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      js += "\\u00";
      js.push_back(hex[c >> 4]);
      js.push_back(hex[c & 15]);
    } else {
      js.push_back(ch);
    }
  }
  js.push_back('"');
  // Dark from the first paint, as the dashboard opens by default: the window never flashes
  // white while the program's page loads.
  return cat("<!doctype html>\n<html lang=\"it\"><head><meta charset=\"utf-8\"><title>Orvanta</title>",
             "<meta name=\"color-scheme\" content=\"dark\">",
             "<style>html,body{margin:0;background:#111d2d}</style></head>\n",
             "<body><script>location.replace(", js, ");</script></body></html>\n");
}

std::string fileURL(const fs::path& path, bool windowsForm) {
  std::string text = pathText(path);
  std::string out = "file://";
  if (windowsForm) {
    for (auto& c : text) {
      if (c == '\\') c = '/';
    }
    if (text.starts_with("//")) {
      text = text.substr(2);  // \\server\share: the server is the URL's host
    } else {
      out.push_back('/');
    }
  }
  static const char* hex = "0123456789ABCDEF";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The colon stays literal only at index 1 of a Windows path, where it follows the drive
    // letter; elsewhere it becomes %3A.
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || c == '/' || (windowsForm && c == ':' && i == 1);
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The pause comes before the first look, and one sighting restarts the count. With a 400 ms poll
// and exact timing, an absence first seen at 0 is still too short at 2800 ms and is accepted at
// 3200 ms.
bool waitForAbsence(const std::function<bool()>& present, const Clock& clock, std::chrono::milliseconds poll,
                    const std::function<bool(std::chrono::milliseconds)>& pause) {
  std::optional<std::chrono::steady_clock::time_point> absentSince;
  for (;;) {
    if (pause(poll)) return false;
    if (present()) {
      absentSince.reset();
      continue;
    }
    auto now = clock.steadyNow();
    if (!absentSince) {
      absentSince = now;
    } else if (now - *absentSince > kAbsenceLimit) {
      return true;
    }
  }
}

// The system can give the handle of a closed window to a new one, so an existing handle is not
// enough: the owner process and the window class must still match too.
bool trackedDesktopWindow::present() const {
  if (hwnd == 0) return false;
  auto w = platform::describeWindow(hwnd);
  return w && w->pid == pid && platform::isAppBrowserClass(w->windowClass);
}

trackedDesktopWindow findAppWindow(const std::string& marker) {
  if (marker.empty()) return {};
  trackedDesktopWindow found;
  // The callback returns true to go on and false to stop at the first match. A listing error
  // matters only when nothing was found, so it is logged just in that case.
  auto listed = platform::forEachTopLevelWindow([&](const platform::TopLevelWindow& w) {
    if (!isAppWindow(w, marker)) return true;
    found = {w.handle, w.pid};
    return false;
  });
  if (!listed && found.empty()) logLine(cat("Controllo finestra: EnumWindows=", listed.error().message()));
  return found;
}

// `interrupted` is written only when the process is asked to end and is never cleared here, so the
// caller must set it to false beforehand.
Status waitForWindowClose(std::uintptr_t hwnd, std::uint32_t pid, bool* interrupted) {
  trackedDesktopWindow w{hwnd, pid};
  bool closed = waitForAbsence([&] { return w.present(); }, SystemClock::instance(), kClosePoll,
                               [](std::chrono::milliseconds d) { return platform::waitForTermination(d); });
  if (closed) {
    logLine("Finestra chiusa dall'utente; arresto regolare del servizio LAN");
  } else if (interrupted != nullptr) {
    *interrupted = true;
  }
  return ok();
}

namespace {
// Looks again just before asking, so that a handle meanwhile passed to another process's window
// receives no close request.
void closeIfPresent(const trackedDesktopWindow& w) {
  if (w.present()) platform::requestWindowClose(w.hwnd);
}
}  // namespace

void closeDesktopWindowForUpdate() {
  // The detached thread works on its own copy of the record, so it needs no lock and is unaffected
  // when runDesktopWindow clears the record meanwhile.
  trackedDesktopWindow w = currentDesktopWindowRecord();
  if (w.empty()) return;
  // At once: a window system that does not answer holds only this request, never the
  // update that ends the process right after.
  std::thread([w] { closeIfPresent(w); }).detach();
}

void windowsMessage(const std::string& caption, const std::string& text) { platform::errorBox(caption, text); }

trackedDesktopWindow currentDesktopWindowRecord() {
  MutexLock l(currentMu);
  return currentDesktopWindow;
}

Status runDesktopWindow(const std::string& url, const fs::path& dataDir, const std::function<void()>& onFound) {
  struct ResetOnExit {
    ~ResetOnExit() { setCurrentDesktopWindow({}); }
  } resetOnExit;

  auto browser = firstExistingFile(platform::appBrowserCandidates());
  if (!browser) return fail("Browser della finestra non trovato: reinstalla il browser del sistema e riavvia Orvanta");
  std::string marker = launchMarker(url);
  if (marker.empty()) return fail("Identificativo della finestra mancante");
  // Without a screen no window can ever appear: say so now rather than after the search.
  if (auto screen = platform::windowSystemAvailable(); !screen) {
    // A screen that gave no answer because the process is ending is no start-up failure.
    if (platform::terminationRequested()) {
      logLine("Richiesta di arresto durante l'apertura della finestra");
      return ok();
    }
    return fail(screen.error());
  }

  fs::path profile = dataDir / "DesktopProfile";
  if (auto made = platform::makeOwnerDirs(profile); !made) {
    return fail(Error::wrap("impossibile creare profilo grafico: ", made.error()));
  }
  // The key never goes on the browser's command line: the browser opens an owner-only page
  // that sends it on, and the page is gone once the window has been found.
  fs::path launchDir = dataDir / "DesktopLaunch";
  if (auto made = platform::makeOwnerDirs(launchDir); !made) {
    return fail(Error::wrap("impossibile preparare la pagina di avvio: ", made.error()));
  }
  {
    std::error_code ec;
    fs::permissions(launchDir, fs::perms::owner_all, fs::perm_options::replace, ec);
    // Pages of earlier runs that ended without their clean-up.
    for (auto it = fs::directory_iterator(launchDir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
  fs::path page = launchDir / cat("avvio-", randomToken(12), ".html");
  struct RemoveOnExit {
    fs::path p;
    void operator()() {
      std::error_code ec;
      fs::remove(p, ec);
    }
    ~RemoveOnExit() { (*this)(); }
  } removePage{page};
  {
    auto f = platform::File::createNew(page, 0600);
    Status s = f ? f->writeAll(launchPage(url)) : fail(f.error());
    if (f) {
      Status closed = f->close();
      if (s) s = closed;
    }
    if (!s) return fail(Error::wrap("impossibile preparare la pagina di avvio: ", s.error()));
  }
  std::string pageURL = fileURL(fs::absolute(page), fs::path::preferred_separator == '\\');
  auto launcher =
      platform::startProcess(*browser, desktopBrowserArgs(profile, pageURL, platform::appBrowserExtraArgs()));
  if (!launcher) return fail(Error::wrap("impossibile avviare la finestra del browser: ", launcher.error()));
  logLine(cat("Avvio finestra del browser (launcher PID ", (*launcher)->pid(), ", sessione ", marker, ")"));

  // The launcher may run as long as the window or hand over to a running browser and end
  // at once; its waiter outlives this call in the first case.
  auto ended = std::make_shared<LauncherEnd>();
  std::thread([proc = *launcher, ended] {
    Status s = proc->wait();
    MutexLock l(ended->mu);
    ended->result = std::move(s);
  }).detach();

  auto deadline = std::chrono::steady_clock::now() + kFindDeadline;
  bool launcherEndSeen = false;
  trackedDesktopWindow found;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(
          "la finestra non è stata trovata entro 30 secondi; il servizio locale si era avviato correttamente. "
          "Verifica le finestre del browser aperte e il registro avvio.log");
    }
    found = findAppWindow(marker);
    if (!found.empty()) break;
    if (!launcherEndSeen) {
      MutexLock l(ended->mu);
      if (ended->result) {
        launcherEndSeen = true;
        logLine(cat("Processo di avvio del browser terminato (possibile handoff): ",
                    *ended->result ? std::string("<nil>") : ended->result->error().message()));
      }
    }
    if (platform::waitForTermination(kFindPause)) {
      logLine("Richiesta di arresto durante l'apertura della finestra");
      if (auto late = findAppWindow(marker); !late.empty()) platform::requestWindowClose(late.hwnd);
      return ok();
    }
  }

  // The window shows the service's own page now: the launch page has done its work.
  removePage();
  setCurrentDesktopWindow(found);
  desktopWindowReady.store(true);
  logLine("Finestra Orvanta rilevata; servizio LAN attivo");
  if (onFound) onFound();

  bool interrupted = false;
  Status closed = waitForWindowClose(found.hwnd, found.pid, &interrupted);
  if (interrupted) {
    logLine("Richiesta di arresto del programma; chiusura della finestra");
    closeIfPresent(found);
  }
  return closed;
}

}  // namespace ov

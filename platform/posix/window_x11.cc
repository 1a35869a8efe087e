// The desktop window on X11: the app browser (Edge for Linux or Chromium) started as a
// process of its own, its top-level windows found through Xlib on one connection, kept by
// one thread, that a stalled X server can hold without holding the program.
#include "platform/platform.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib's Status macro would hide the program's own Status type.
#undef Status
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

extern char** environ;

namespace ov::platform {

namespace {

// Windows come and go while they are inspected: a request about a window that has just
// been destroyed answers BadWindow, which must not end the process (Xlib's default).
int ignoreXError(Display*, XErrorEvent*) { return 0; }
int ignoreXIOError(Display*) { return 0; }
void markIOFailure(Display*, void* flag) { *static_cast<bool*>(flag) = true; }

void initXlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(ignoreXError);
    XSetIOErrorHandler(ignoreXIOError);
  });
}

// The connection as the X thread holds it. A lost connection (the X server went away)
// leaves the Display unusable, and closing one to a server that may have gone can itself
// fail: a connection no longer wanted is set aside rather than closed.
class XSession {
 public:
  Display* get() const { return ioFailed_ ? nullptr : dpy_; }
  bool lost() const { return ioFailed_; }
  const std::string& name() const { return name_; }

  // Makes sure of a connection to `display`: opened when there is none, after a loss, or
  // when the display asked for has changed. True when it was opened now (or tried: get()
  // is nullptr when it cannot be opened).
  bool to(const std::string& display) {
    if (dpy_ != nullptr && (ioFailed_ || name_ != display)) {
      setAside_.push_back(dpy_);
      dpy_ = nullptr;
    }
    if (dpy_ != nullptr) return false;
    ioFailed_ = false;
    dpy_ = XOpenDisplay(display.c_str());
    name_ = display;
    if (dpy_ != nullptr) XSetIOErrorExitHandler(dpy_, markIOFailure, &ioFailed_);
    return true;
  }

 private:
  Display* dpy_ = nullptr;
  std::string name_;
  bool ioFailed_ = false;
  std::vector<Display*> setAside_;
};

// Every request to the X server goes through one thread that keeps one connection for
// the life of the process. A server that stops answering (stopped, swapped out, hung)
// holds that thread and never its callers: a caller waits for its answer only within its
// limit, and once the process has been asked to end, for a moment at most, or not at all
// when the server is already known not to answer. A request given up on is dropped if it
// has not started yet, or runs to its end whenever the server answers again.
class XThread {
 public:
  // Never destroyed: at exit its thread may still be waiting on a stalled server.
  static XThread& instance() {
    static XThread* t = new XThread();
    return *t;
  }

  // The answer of `ask` on the connection to `display`; nullopt when none came in time.
  template <class T>
  std::optional<T> ask(const std::string& display, std::function<T(XSession&)> fn,
                       std::optional<std::chrono::milliseconds> limit) {
    auto out = std::make_shared<std::optional<T>>();
    auto job = std::make_shared<Job>();
    job->display = display;
    job->fn = [fn = std::move(fn), out](XSession& x) { *out = fn(x); };
    if (!await(job, limit)) return std::nullopt;
    return std::move(*out);
  }

 private:
  struct Job {
    std::string display;
    std::function<void(XSession&)> fn;
    bool done = false;       // guarded by mu_
    bool abandoned = false;  // guarded by mu_
  };

  // How long a request may still take once the process has been asked to end.
  static constexpr auto kAfterEndRequest = std::chrono::seconds(1);
  // Termination arrives as a flag, not as a notification: how often it is looked at.
  static constexpr auto kLook = std::chrono::milliseconds(20);

  XThread() {
    initXlib();
    std::thread([this] { loop(); }).detach();
  }

  bool await(const std::shared_ptr<Job>& job, std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock l(mu_);
    queue_.push_back(job);
    cv_.notify_all();
    auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> until;
    if (limit) until = now + *limit;
    std::optional<std::chrono::steady_clock::time_point> endGrace;
    while (!job->done) {
      now = std::chrono::steady_clock::now();
      if (terminationRequested()) {
        if (stalled_) break;
        if (!endGrace) endGrace = now + kAfterEndRequest;
        if (now >= *endGrace) break;
      }
      if (until && now >= *until) break;
      cv_.wait_for(l, kLook);
    }
    if (job->done) return true;
    job->abandoned = true;
    stalled_ = true;
    return false;
  }

  void loop() {
    XSession session;
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
        if (job->abandoned) continue;
      }
      bool fresh = session.to(job->display);
      job->fn(session);
      // A connection kept from before may have been lost meanwhile (the server restarted
      // on the same display): the question is asked once more on a new one.
      if (session.lost() && !fresh) {
        session.to(job->display);
        job->fn(session);
      }
      {
        std::lock_guard l(mu_);
        job->done = true;
        stalled_ = false;
      }
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;  // guarded by mu_
  bool stalled_ = false;                     // guarded by mu_: a request was given up on
};

// How long listing the windows or opening the display may take before the caller is told
// that the server does not answer.
constexpr auto kAnswerLimit = std::chrono::milliseconds(10'000);
// A close request is sent and flushed in a moment, or not at all.
constexpr auto kCloseLimit = std::chrono::milliseconds(2'000);

// The number of UTF-16 units of a UTF-8 text (the unit Windows counts titles in).
size_t utf16Length(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;   // a lead byte or ASCII: one code point
    if ((c & 0xF8) == 0xF0) ++n;   // four-byte sequences need a surrogate pair
  }
  return n;
}

std::optional<std::string> utf8Property(Display* dpy, Window w, Atom prop, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, prop, 0, 4096, False, type, &actual, &format, &count, &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<std::string> out;
  if (data != nullptr && actual == type && format == 8) out = std::string(reinterpret_cast<char*>(data), count);
  if (data != nullptr) XFree(data);
  return out;
}

std::string windowTitle(Display* dpy, Window w) {
  Atom netName = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  if (auto t = utf8Property(dpy, w, netName, utf8)) return *t;
  XTextProperty tp{};
  if (XGetWMName(dpy, w, &tp) == 0 || tp.value == nullptr) return {};
  std::string out;
  char** list = nullptr;
  int n = 0;
  if (Xutf8TextPropertyToTextList(dpy, &tp, &list, &n) >= Success && list != nullptr && n > 0 && list[0] != nullptr) {
    out = list[0];
  }
  if (list != nullptr) XFreeStringList(list);
  XFree(tp.value);
  return out;
}

std::uint32_t windowPID(Display* dpy, Window w) {
  Atom prop = XInternAtom(dpy, "_NET_WM_PID", False);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::uint32_t pid = 0;
  if (XGetWindowProperty(dpy, w, prop, 0, 1, False, XA_CARDINAL, &actual, &format, &count, &after, &data) == Success &&
      data != nullptr && actual == XA_CARDINAL && format == 32 && count == 1) {
    pid = static_cast<std::uint32_t>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data != nullptr) XFree(data);
  return pid;
}

std::string windowClassName(Display* dpy, Window w) {
  XClassHint hint{};
  if (XGetClassHint(dpy, w, &hint) == 0) return {};
  std::string out = hint.res_class != nullptr ? hint.res_class : "";
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return out;
}

bool hasWMState(Display* dpy, Window w) {
  Atom wmState = XInternAtom(dpy, "WM_STATE", False);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = XGetWindowProperty(dpy, w, wmState, 0, 0, False, AnyPropertyType, &actual, &format, &count, &after,
                                  &data) == Success &&
               actual != None;
  if (data != nullptr) XFree(data);
  return found;
}

// The client window under a child of the root: itself without a window manager, the
// window carrying WM_STATE inside the frame a reparenting manager made.
Window clientWindow(Display* dpy, Window w, int depth = 0) {
  if (hasWMState(dpy, w)) return w;
  if (depth >= 3) return None;
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  Window found = None;
  if (XQueryTree(dpy, w, &root, &parent, &kids, &n) != 0) {
    for (unsigned i = 0; i < n && found == None; ++i) found = clientWindow(dpy, kids[i], depth + 1);
  }
  if (kids != nullptr) XFree(kids);
  return found;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::vector<std::filesystem::path> onPath(const std::string& name) {
  std::vector<std::filesystem::path> out;
  std::string path = getEnv("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty()) out.push_back(std::filesystem::path(dir) / name);
    start = end + 1;
  }
  return out;
}

class PosixStartedProcess final : public StartedProcess {
 public:
  explicit PosixStartedProcess(pid_t pid) : pid_(pid) {}
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }
  Status wait() override {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) return fail(cat("attesa del processo: ", std::strerror(errno)));
    if (WIFEXITED(status)) {
      if (WEXITSTATUS(status) == 0) return ok();
      return fail(cat("codice di uscita ", WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) return fail(cat("terminato dal segnale ", WTERMSIG(status)));
    return fail(cat("stato di uscita ", status));
  }

 private:
  pid_t pid_;
};

}  // namespace

Status windowSystemAvailable() {
  std::string display = getEnv("DISPLAY");
  if (display.empty()) {
    return fail("Nessuno schermo grafico disponibile (variabile DISPLAY non impostata): la finestra dell'app non può essere aperta");
  }
  auto opened = XThread::instance().ask<bool>(display, [](XSession& x) { return x.get() != nullptr; }, kAnswerLimit);
  if (!opened) {
    return fail(cat("Schermo grafico ", display, " non risponde: la finestra dell'app non può essere aperta"));
  }
  if (!*opened) {
    return fail(cat("Schermo grafico ", display, " non raggiungibile: la finestra dell'app non può essere aperta"));
  }
  return ok();
}

namespace {

Result<std::vector<TopLevelWindow>> listTopLevelWindows(XSession& x) {
  Display* dpy = x.get();
  if (dpy == nullptr) return fail(cat("schermo grafico ", x.name(), " non raggiungibile"));
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &kids, &n) == 0) {
    return fail("elenco delle finestre non disponibile");
  }
  std::vector<Window> children(kids, kids + n);
  if (kids != nullptr) XFree(kids);
  std::vector<TopLevelWindow> out;
  // XQueryTree lists bottom to top; the topmost comes first.
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    if (x.lost()) return fail("connessione allo schermo grafico persa");
    Window client = clientWindow(dpy, *it);
    if (client == None) client = *it;
    XWindowAttributes attr{};
    if (XGetWindowAttributes(dpy, client, &attr) == 0) continue;  // gone meanwhile
    TopLevelWindow w;
    w.handle = static_cast<std::uintptr_t>(client);
    w.visible = attr.map_state == IsViewable;
    w.title = windowTitle(dpy, client);
    if (utf16Length(w.title) > 512) w.title.clear();
    w.windowClass = windowClassName(dpy, client);
    w.pid = windowPID(dpy, client);
    out.push_back(std::move(w));
  }
  if (x.lost()) return fail("connessione allo schermo grafico persa");
  return out;
}

}  // namespace

Status forEachTopLevelWindow(const std::function<bool(const TopLevelWindow&)>& visit) {
  std::string display = getEnv("DISPLAY");
  auto listed = XThread::instance().ask<Result<std::vector<TopLevelWindow>>>(display, listTopLevelWindows, kAnswerLimit);
  if (!listed) return fail(cat("schermo grafico ", display, " non risponde"));
  if (!*listed) return fail(listed->error());
  for (const auto& w : **listed) {
    if (!visit(w)) break;
  }
  return ok();
}

std::optional<TopLevelWindow> describeWindow(std::uintptr_t handle) {
  if (handle == 0) return std::nullopt;
  // No limit: a server that does not answer has not closed the window. Only a request to
  // end the process cuts the wait short.
  auto described = XThread::instance().ask<std::optional<TopLevelWindow>>(
      getEnv("DISPLAY"),
      [handle](XSession& x) -> std::optional<TopLevelWindow> {
        Display* dpy = x.get();
        if (dpy == nullptr) return std::nullopt;
        Window w = static_cast<Window>(handle);
        XWindowAttributes attr{};
        if (XGetWindowAttributes(dpy, w, &attr) == 0) return std::nullopt;
        TopLevelWindow out;
        out.handle = handle;
        out.pid = windowPID(dpy, w);
        out.windowClass = windowClassName(dpy, w);
        if (x.lost()) return std::nullopt;
        return out;
      },
      std::nullopt);
  if (!described) return std::nullopt;
  return *described;
}

bool isAppBrowserClass(std::string_view windowClass) {
  // Chromium ("Chromium", "Chromium-browser"), Google Chrome ("Google-chrome", also its
  // beta and unstable channels) and Edge for Linux ("Microsoft-edge", and its channels).
  for (std::string_view p : {"chromium", "google-chrome", "microsoft-edge"}) {
    if (startsWithNoCase(windowClass, p)) return true;
  }
  return false;
}

void requestWindowClose(std::uintptr_t handle) {
  if (handle == 0) return;
  (void)XThread::instance().ask<bool>(
      getEnv("DISPLAY"),
      [handle](XSession& x) {
        Display* dpy = x.get();
        if (dpy == nullptr) return false;
        Window w = static_cast<Window>(handle);
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy, w, False, NoEventMask, &ev);
        XSync(dpy, False);
        return true;
      },
      kCloseLimit);
}

std::vector<std::filesystem::path> appBrowserCandidates() {
  std::string chosen = getEnv("ORVANTA_BROWSER");
  if (!chosen.empty()) {
    if (chosen.find('/') != std::string::npos) return {std::filesystem::path(chosen)};
    return onPath(chosen);
  }
  std::vector<std::filesystem::path> out;
  for (const char* name : {"microsoft-edge", "chromium", "google-chrome"}) {
    auto found = onPath(name);
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

std::vector<std::string> appBrowserExtraArgs() {
  // The office network has no way out: no background traffic, updates or sync.
  std::vector<std::string> out = {"--disable-background-networking", "--disable-component-update", "--disable-sync"};
  // Chromium refuses to run as root with its sandbox.
  if (runningAsRoot()) out.push_back("--no-sandbox");
  return out;
}

Result<std::shared_ptr<StartedProcess>> startProcess(const std::filesystem::path& exe,
                                                     const std::vector<std::string>& args,
                                                     const std::filesystem::path& workingDir) {
  std::string exeText = exe.string();
  std::vector<char*> argv;
  argv.push_back(exeText.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The listeners and the lock file stay with this process alone.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workingDir.c_str());
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A terminal's Ctrl-C reaches this program, which closes the window itself.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, exeText.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(cat(exeText, ": ", std::strerror(rc)));
  return std::shared_ptr<StartedProcess>(new PosixStartedProcess(pid));
}

}  // namespace ov::platform

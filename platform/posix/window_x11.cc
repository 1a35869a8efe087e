// The desktop window on X11: the app browser (Edge for Linux or Chromium) started as a
// process of its own, its top-level windows found through Xlib.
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
#include <cstring>
#include <mutex>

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

// One connection to the display for one operation. A lost connection (the X server
// went away) leaves the Display unusable; it is then left alone rather than closed.
class XConnection {
 public:
  XConnection() {
    initXlib();
    dpy_ = XOpenDisplay(nullptr);
    if (dpy_ != nullptr) XSetIOErrorExitHandler(dpy_, markIOFailure, &ioFailed_);
  }
  ~XConnection() {
    if (dpy_ != nullptr && !ioFailed_) XCloseDisplay(dpy_);
  }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  Display* get() const { return ioFailed_ ? nullptr : dpy_; }
  bool lost() const { return ioFailed_; }

 private:
  Display* dpy_ = nullptr;
  bool ioFailed_ = false;
};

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
  XConnection x;
  if (x.get() == nullptr) {
    return fail(cat("Schermo grafico ", display, " non raggiungibile: la finestra dell'app non può essere aperta"));
  }
  return ok();
}

Status forEachTopLevelWindow(const std::function<bool(const TopLevelWindow&)>& visit) {
  XConnection x;
  Display* dpy = x.get();
  if (dpy == nullptr) return fail(cat("schermo grafico ", getEnv("DISPLAY"), " non raggiungibile"));
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &kids, &n) == 0) {
    return fail("elenco delle finestre non disponibile");
  }
  std::vector<Window> children(kids, kids + n);
  if (kids != nullptr) XFree(kids);
  // XQueryTree lists bottom to top; visit the topmost first.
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
    if (!visit(w)) break;
  }
  return ok();
}

std::optional<TopLevelWindow> describeWindow(std::uintptr_t handle) {
  if (handle == 0) return std::nullopt;
  XConnection x;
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
  XConnection x;
  Display* dpy = x.get();
  if (dpy == nullptr) return;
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
                                                     const std::vector<std::string>& args) {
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

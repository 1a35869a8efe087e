// A private X server (Xvfb) for the desktop tests, and small windows made with Xlib.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef None

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace ov::test {

// A private X server (Xvfb), stopped at the end. Xvfb chooses a free display number itself
// and reports it on a pipe once it accepts connections (-displayfd), so two servers started
// at once never share a number, and the wait ends on readiness, however loaded the machine.
class Xvfb {
 public:
  explicit Xvfb(const std::vector<std::string>& extraArgs = {}) {
    XInitThreads();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    proc_ = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{}, log_ / "xvfb.out",
                                           log_ / "xvfb.err", fds[1]);
    ::close(fds[1]);
    std::string number = readReport(fds[0], kStartLimit);
    ::close(fds[0]);
    if (!number.empty() && proc_->running()) {
      display_ = ":" + number;
    } else {
      proc_.reset();
    }
  }
  ~Xvfb() {
    if (proc_) {
      resume();
      proc_->signal(15);
      proc_->wait(std::chrono::seconds(30));
    }
  }
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  int pid() const { return proc_ ? proc_->pid() : -1; }
  // Stops and continues the server (SIGSTOP, SIGCONT): a server that does not answer.
  void pause() {
    if (proc_) proc_->signal(SIGSTOP);
  }
  void resume() {
    if (proc_) proc_->signal(SIGCONT);
  }
  // What the server wrote to its standard error stream (its audit lines among them).
  std::string errors() const { return readFile(log_ / "xvfb.err"); }

 private:
  // Generous: a server starts in well under a second, but a loaded machine may take long.
  static constexpr auto kStartLimit = std::chrono::seconds(120);

  // The display number Xvfb writes once it is ready; empty when it ends or the time runs out.
  static std::string readReport(int fd, std::chrono::milliseconds limit) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      struct pollfd p {fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[32];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return {};
      got.append(buf, static_cast<size_t>(n));
      if (auto nl = got.find('\n'); nl != std::string::npos) return got.substr(0, nl);
    }
  }

  TempDir log_;
  std::string display_;
  std::unique_ptr<ChildProcess> proc_;
};

// A top-level window with a chosen title, class and owner pid, on its own connection.
class TestWindow {
 public:
  TestWindow(const std::string& display, const std::string& title, const std::string& cls, unsigned long pid,
             bool map = true) {
    dpy_ = XOpenDisplay(display.c_str());
    if (dpy_ == nullptr) throw std::runtime_error("no X display " + display);
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 80, 60, 0, 0, 0);
    setTitle(title);
    std::string name = "decoy";
    XClassHint hint{name.data(), const_cast<char*>(cls.c_str())};
    XSetClassHint(dpy_, win_, &hint);
    if (pid != 0) {
      Atom pidAtom = XInternAtom(dpy_, "_NET_WM_PID", False);
      XChangeProperty(dpy_, win_, pidAtom, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pid), 1);
    }
    Atom del = XInternAtom(dpy_, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(dpy_, win_, &del, 1);
    if (map) XMapWindow(dpy_, win_);
    XSync(dpy_, False);
  }
  ~TestWindow() {
    destroy();
    XCloseDisplay(dpy_);
  }
  std::uintptr_t handle() const { return static_cast<std::uintptr_t>(win_); }
  void setTitle(const std::string& title) {
    Atom name = XInternAtom(dpy_, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
    XChangeProperty(dpy_, win_, name, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    XSync(dpy_, False);
  }
  void unmap() {
    XUnmapWindow(dpy_, win_);
    XSync(dpy_, False);
  }
  void destroy() {
    if (win_ == 0) return;
    XDestroyWindow(dpy_, win_);
    XSync(dpy_, False);
    win_ = 0;
  }
  // True when a WM_DELETE_WINDOW request has arrived.
  bool closeRequested() {
    XSync(dpy_, False);
    XEvent ev;
    Atom del = XInternAtom(dpy_, "WM_DELETE_WINDOW", False);
    while (XCheckTypedWindowEvent(dpy_, win_, ClientMessage, &ev)) {
      if (static_cast<Atom>(ev.xclient.data.l[0]) == del) return true;
    }
    return false;
  }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
};

// Sends WM_DELETE_WINDOW to a window, as a window manager's close button does.
inline void sendDeleteWindow(const std::string& display, std::uintptr_t handle) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = static_cast<Window>(handle);
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, static_cast<Window>(handle), False, NoEventMask, &ev);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

}  // namespace ov::test

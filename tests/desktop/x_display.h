// A private X server (Xvfb) for the desktop tests, and small windows made with Xlib.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef None

#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "tests/support/test_util.h"

namespace ov::test {

// Starts Xvfb on a free display number from :40 to :139; stopped at the end.
class Xvfb {
 public:
  Xvfb() {
    XInitThreads();
    int first = static_cast<int>(std::random_device{}() % 100);
    for (int i = 0; i < 100; ++i) {
      int n = 40 + (first + i) % 100;
      if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
          std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
        continue;
      }
      display_ = ":" + std::to_string(n);
      proc_ = std::make_unique<ChildProcess>(
          std::vector<std::string>{"Xvfb", display_, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
          std::map<std::string, std::string>{}, log_ / "xvfb.out", log_ / "xvfb.err");
      bool up = eventually(
          [&] {
            Display* d = XOpenDisplay(display_.c_str());
            if (d == nullptr) return false;
            XCloseDisplay(d);
            return true;
          },
          std::chrono::seconds(10));
      // Another test may have taken the same number a moment earlier: then this server
      // gives up at once and the display that answered is not ours.
      if (up) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (up && proc_->running()) return;
      proc_.reset();
    }
    display_.clear();
  }
  ~Xvfb() {
    if (proc_) {
      proc_->signal(15);
      proc_->wait(std::chrono::seconds(5));
    }
  }
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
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

#pragma once
// The program's windows as another X client sees them: found by their titles among the
// root's children, viewable or not, their owner and state read, and asked to close the
// way a window manager does.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <thread>

namespace brindlex::testing {

class XClient {
 public:
  explicit XClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    // A window listed by the tree may be gone by the time it is asked about; Xlib's own
    // handler would end the test process for that.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XClient() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  // The first top-level window with this title and at least this width.
  std::optional<Window> window_titled(const char* title, int min_width = 0) {
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_ret, &parent, &children, &n)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < n && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(dpy_, children[i], &name) && name) {
        XWindowAttributes a;
        if (std::strcmp(name, title) == 0 && XGetWindowAttributes(dpy_, children[i], &a) && a.width >= min_width)
          found = children[i];
        XFree(name);
      }
    }
    if (children) XFree(children);
    return found;
  }

  // The top-level window titled "brindlex" at least as large as the window's smallest size
  // (GTK's own client leader window carries the same name at 10 × 10).
  std::optional<Window> main_window() { return window_titled("brindlex", 720); }

  bool viewable(Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
  }

  // The window `w` names as its owner (WM_TRANSIENT_FOR); none when it names none.
  std::optional<Window> owner_of(Window w) {
    Window owner = 0;
    if (!XGetTransientForHint(dpy_, w, &owner) || owner == 0) return std::nullopt;
    return owner;
  }

  // Whether `w`'s _NET_WM_STATE holds the atom named `state`.
  bool in_state(Window w, const char* state) {
    Atom type;
    int format;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format,
                           &items, &left, &data) == Success &&
        data) {
      const Atom want = XInternAtom(dpy_, state, False);
      for (unsigned long i = 0; i < items; ++i) found = found || reinterpret_cast<Atom*>(data)[i] == want;
    }
    if (data) XFree(data);
    return found;
  }

  bool main_viewable() {
    auto w = main_window();
    return w && viewable(*w);
  }

  // The width and height of the first image in window main's _NET_WM_ICON; none without one.
  std::optional<std::pair<long, long>> main_icon_size() {
    auto w = main_window();
    if (!w) return std::nullopt;
    Atom type;
    int format;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    std::optional<std::pair<long, long>> out;
    if (XGetWindowProperty(dpy_, *w, XInternAtom(dpy_, "_NET_WM_ICON", False), 0, 2, False, XA_CARDINAL, &type,
                           &format, &items, &left, &data) == Success &&
        data && items == 2)
      out = std::pair{reinterpret_cast<long*>(data)[0], reinterpret_cast<long*>(data)[1]};
    if (data) XFree(data);
    return out;
  }

  // Polls until pred holds; false after the bound.
  static bool wait_until(const std::function<bool()>& pred, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  bool close_main() {
    auto w = main_window();
    return w && close(*w);
  }

  // WM_DELETE_WINDOW, as the close button of a window manager sends it.
  bool close(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &ev);
    XFlush(dpy_);
    return true;
  }

 private:
  Display* dpy_;
};

}  // namespace brindlex::testing

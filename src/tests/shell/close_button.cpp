/*
 * Looks at and closes a program's windows from outside, as a separate X client. Each public
 * function opens its own connection, finds the window by title and closes the connection again, so
 * nothing is shared between calls. A window that exists but is not viewable counts as missing.
 */
#include "close_button.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace brindlex::shell::testing {

namespace {
// The mapped top-level window with this title, or 0.
::Window find_window(::Display* d, const char* title) {
  ::Window root_ret, parent_ret, *children = nullptr, found = 0;
  unsigned n = 0;
  // Lists only direct children of the root window, so a window that a window manager has
  // reparented into a frame would not be found.
  XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent_ret, &children, &n);
  for (unsigned i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes attrs;
    if (XFetchName(d, children[i], &name) && name && std::string(name) == title &&
        XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable)
      found = children[i];
    if (name) XFree(name);
  }
  if (children) XFree(children);
  return found;
}
}  // namespace

std::optional<WindowFacts> window_facts(const char* title) {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  std::optional<WindowFacts> out;
  if (::Window w = find_window(d, title)) {
    WindowFacts f;
    XWindowAttributes attrs;
    XGetWindowAttributes(d, w, &attrs);
    f.width = attrs.width;
    f.height = attrs.height;
    XSizeHints hints{};
    long supplied = 0;
    // Without the PMinSize flag the minimum fields hold nothing meaningful, so the defaults of
    // WindowFacts stay.
    if (XGetWMNormalHints(d, w, &hints, &supplied) && (hints.flags & PMinSize)) {
      f.min_width = hints.min_width;
      f.min_height = hints.min_height;
    }
    Atom type;
    int format;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    // Asks for the first two 32-bit items only: an icon starts with its width and height, and the
    // pixels follow.
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), 0, 2, False, XA_CARDINAL, &type, &format,
                           &items, &left, &data) == Success &&
        data && items == 2) {
      // Xlib hands format 32 data over as an array of long, even where long has 64 bits.
      f.icon_width = static_cast<int>(reinterpret_cast<long*>(data)[0]);
      f.icon_height = static_cast<int>(reinterpret_cast<long*>(data)[1]);
    }
    if (data) XFree(data);
    out = f;
  }
  XCloseDisplay(d);
  return out;
}

bool press_close_button(const char* title) {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  bool sent = false;
  if (::Window w = find_window(d, title)) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    sent = XSendEvent(d, w, False, NoEventMask, &e) != 0;
  }
  // Waits until the server has processed the event before the connection closes. A true result
  // means the event was sent, not that the window has closed.
  XSync(d, False);
  XCloseDisplay(d);
  return sent;
}

}  // namespace brindlex::shell::testing

#include "close_button.hpp"

#include <X11/Xlib.h>

#include <string>

namespace brindlex::shell::testing {

bool press_close_button(const char* title) {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  ::Window root_ret, parent_ret, *children = nullptr;
  unsigned n = 0;
  bool sent = false;
  XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent_ret, &children, &n);
  for (unsigned i = 0; i < n && !sent; ++i) {
    char* name = nullptr;
    XWindowAttributes attrs;
    if (XFetchName(d, children[i], &name) && name && std::string(name) == title &&
        XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable) {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = children[i];
      e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
      e.xclient.format = 32;
      e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
      e.xclient.data.l[1] = CurrentTime;
      sent = XSendEvent(d, children[i], False, NoEventMask, &e) != 0;
    }
    if (name) XFree(name);
  }
  if (children) XFree(children);
  XSync(d, False);
  XCloseDisplay(d);
  return sent;
}

}  // namespace brindlex::shell::testing

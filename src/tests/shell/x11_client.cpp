/*
 * Plays the other side of an X11 session for the shell tests: it finds a window by title over its
 * own connection, reads properties, sends a close request and acts as an XDND drag source. The
 * public functions open a display connection, look the window up with find_window, do their work
 * and close the connection, so no state survives between calls. The drop is the only one that
 * holds a conversation: drop_uri_list sends the messages, and wait_for collects the replies while
 * serving the dragged data.
 */
#include "x11_client.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <string>

namespace brindlex::shell::testing {

namespace {
// The mapped top-level window with this title, or 0.
::Window find_window(::Display* d, const char* title) {
  ::Window root_ret, parent_ret, *children = nullptr, found = 0;
  unsigned n = 0;
  // Only direct children of the root are searched. They come in stacking order from the bottom, so
  // among windows with equal titles the lowest viewable one wins.
  XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent_ret, &children, &n);
  for (unsigned i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes attrs;
    // The null check on name must precede the std::string built from it. IsViewable asks for the
    // window and its ancestors to be mapped, so a hidden window with the right title is passed
    // over.
    if (XFetchName(d, children[i], &name) && name && std::string(name) == title &&
        XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable)
      found = children[i];
    if (name) XFree(name);
  }
  if (children) XFree(children);
  return found;
}
}  // namespace

// Empty both when no display can be opened and when no window matches. Facts the window does not
// publish stay 0.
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
    // The hints may exist without a minimum size, so the fields are copied only when PMinSize
    // marks them as set.
    if (XGetWMNormalHints(d, w, &hints, &supplied) && (hints.flags & PMinSize)) {
      f.min_width = hints.min_width;
      f.min_height = hints.min_height;
    }
    Atom type;
    int format;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    // Offset 0 and length 2 count 32-bit units, so just the leading width and height of the first
    // icon are fetched and the pixels stay on the server.
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), 0, 2, False, XA_CARDINAL, &type, &format,
                           &items, &left, &data) == Success &&
        data && items == 2) {
      // Xlib hands format 32 data back as an array of long, even where long is 64 bits wide, hence
      // the cast to long rather than to a 32-bit type.
      f.icon_width = static_cast<int>(reinterpret_cast<long*>(data)[0]);
      f.icon_height = static_cast<int>(reinterpret_cast<long*>(data)[1]);
    }
    if (data) XFree(data);
    out = f;
  }
  XCloseDisplay(d);
  return out;
}

std::optional<bool> has_owner(const char* title) {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  std::optional<bool> out;
  if (::Window w = find_window(d, title)) {
    ::Window owner = 0;
    // Three outcomes: empty for no window, false for a window without the hint or with a zero
    // owner, true for a real owner.
    out = XGetTransientForHint(d, w, &owner) && owner != 0;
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
    // With an empty event mask the server delivers the event to the client that created the
    // window. True means the message was sent, not that the window has closed.
    sent = XSendEvent(d, w, False, NoEventMask, &e) != 0;
  }
  XSync(d, False);
  XCloseDisplay(d);
  return sent;
}

namespace {
// The meaning of l0 to l4 depends on the message type; the XDND messages sent below carry the
// source window in l0.
XEvent client_message(::Display* d, ::Window to, const char* type, long l0, long l1, long l2, long l3, long l4) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.display = d;
  e.xclient.window = to;
  e.xclient.message_type = XInternAtom(d, type, False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = l0;
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  return e;
}

// Waits for a client message of `type` to our window, answering selection requests for
// the dragged data meanwhile. Bounded: 400 polls of 25 ms.
bool wait_for(::Display* d, ::Window self, const char* type, const std::string& data, XEvent& got) {
  const Atom want = XInternAtom(d, type, False);
  const Atom uri_list = XInternAtom(d, "text/uri-list", False);
  // 400 times 25 ms is about 10 seconds per call, so a drop that waits for both replies can take
  // about 20. The sleep comes only once the event queue is drained.
  for (int i = 0; i < 400; ++i) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ClientMessage && e.xclient.window == self && e.xclient.message_type == want) {
        got = e;
        return true;
      }
      // The target may ask for the data before it sends the awaited message, so requests are
      // served inside the wait.
      if (e.type == SelectionRequest) {
        const auto& r = e.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.time = r.time;
        // A zero property tells the requestor that the conversion was refused. It is replaced only
        // after the data has been stored for a text/uri-list request that names a property.
        reply.xselection.property = 0;
        if (r.target == uri_list && r.property) {
          XChangeProperty(d, r.requestor, r.property, uri_list, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
          reply.xselection.property = r.property;
        }
        XSendEvent(d, r.requestor, False, NoEventMask, &reply);
        XFlush(d);
      }
    }
    usleep(25000);
  }
  return false;
}
}  // namespace

bool drop_uri_list(const std::string& uri_list, const char* title, const char* display) {
  ::Display* d = XOpenDisplay(display);
  if (!d) return false;
  bool done = false;
  if (::Window target = find_window(d, title)) {
    // This window is never mapped. It identifies the drag source, owns the selection and receives
    // the target's replies, so it must live until the last wait ends.
    const ::Window self = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    // Ownership is taken before XdndEnter, so a target that asks for the data at once already
    // reaches this client.
    XSetSelectionOwner(d, XInternAtom(d, "XdndSelection", False), self, CurrentTime);
    XWindowAttributes attrs;
    XGetWindowAttributes(d, target, &attrs);
    int x = 0, y = 0;
    ::Window child;
    // XDND positions are in root coordinates. For an 800 by 600 window at (100, 50), the middle
    // (400, 300) becomes (500, 350).
    XTranslateCoordinates(d, target, DefaultRootWindow(d), attrs.width / 2, attrs.height / 2, &x, &y, &child);
    const long type = static_cast<long>(XInternAtom(d, "text/uri-list", False));
    const long copy = static_cast<long>(XInternAtom(d, "XdndActionCopy", False));
    // The top byte of l1 carries the protocol version, 5. Its lowest bit is clear, meaning the
    // offered types fit in l2 to l4.
    XEvent e = client_message(d, target, "XdndEnter", static_cast<long>(self), 5L << 24, type, 0, 0);
    XSendEvent(d, target, False, NoEventMask, &e);
    // x goes in the upper 16 bits and y in the lower: (500, 350) is packed as 32768350.
    e = client_message(d, target, "XdndPosition", static_cast<long>(self), 0, (long(x) << 16) | y, CurrentTime, copy);
    XSendEvent(d, target, False, NoEventMask, &e);
    XFlush(d);
    XEvent status;
    // Bit 0 of l1 in XdndStatus says the target would take the drop here; without it no XdndDrop
    // is sent and the result is false.
    if (wait_for(d, self, "XdndStatus", uri_list, status) && (status.xclient.data.l[1] & 1)) {
      e = client_message(d, target, "XdndDrop", static_cast<long>(self), 0, CurrentTime, 0, 0);
      XSendEvent(d, target, False, NoEventMask, &e);
      XFlush(d);
      XEvent finished;
      // Bit 0 here reports that the target carried the drop out, so an XdndFinished without it
      // still counts as failure.
      done = wait_for(d, self, "XdndFinished", uri_list, finished) && (finished.xclient.data.l[1] & 1);
    }
    XDestroyWindow(d, self);
  }
  XCloseDisplay(d);
  return done;
}

}  // namespace brindlex::shell::testing

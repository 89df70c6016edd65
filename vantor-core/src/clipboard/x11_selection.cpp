// Reading the CLIPBOARD selection from another program (conversion, INCR transfers,
// limits, the password hint) and serving our own.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "clipboard/x11_clipboard.hpp"
#include "clipboard/x11_decode.hpp"
#include "clipboard/x11_internal.hpp"
#include "util/unicode.hpp"

namespace vantor::clipboard::x11::detail {

namespace {

std::mutex displays_mutex;
std::set<Display*> our_displays;
XErrorHandler previous_handler = nullptr;
XIOErrorHandler previous_io_handler = nullptr;

// Protocol errors on our connections are expected (a requestor that vanished, an
// owner that went away mid-transfer); others go to whoever handled them before.
int on_x_error(Display* d, XErrorEvent* e) {
  XErrorHandler previous;
  {
    std::lock_guard lock(displays_mutex);
    if (our_displays.count(d)) return 0;
    previous = previous_handler;
  }
  return previous ? previous(d, e) : 0;
}

// Xlib's own handler ends the process; ours only lets the call return, and the exit
// handler below marks the connection broken. Other connections keep their handler.
int on_io_error(Display* d) {
  XIOErrorHandler previous;
  {
    std::lock_guard lock(displays_mutex);
    if (our_displays.count(d)) return 0;
    previous = previous_io_handler;
  }
  return previous ? previous(d) : 0;
}

void on_io_exit(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

Atom intern(Display* d, const char* name) { return XInternAtom(d, name, False); }

}  // namespace

Atoms Atoms::intern(Display* d) {
  Atoms a;
  a.clipboard = x11::detail::intern(d, "CLIPBOARD");
  a.targets = x11::detail::intern(d, "TARGETS");
  a.utf8 = x11::detail::intern(d, "UTF8_STRING");
  a.incr = x11::detail::intern(d, "INCR");
  a.hint = x11::detail::intern(d, PASSWORD_HINT_TARGET);
  a.property = x11::detail::intern(d, "VANTOR_CLIPBOARD");
  a.multiple = x11::detail::intern(d, "MULTIPLE");
  return a;
}

std::unique_ptr<Connection> Connection::open(const std::string& name) {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    std::lock_guard lock(displays_mutex);
    previous_handler = XSetErrorHandler(on_x_error);
    previous_io_handler = XSetIOErrorHandler(on_io_error);
  });
  SigpipeBlock no_sigpipe;
  Display* d = XOpenDisplay(name.c_str());
  if (!d) return nullptr;
  std::unique_ptr<Connection> c(new Connection());
  c->dpy_ = d;
  {
    std::lock_guard lock(displays_mutex);
    our_displays.insert(d);
  }
  XSetIOErrorExitHandler(d, on_io_exit, c->broken_.get());
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(d, &event_base, &error_base)) return nullptr;
  c->atoms_ = Atoms::intern(d);
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  c->win_ = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                          CWEventMask, &attrs);
  XFlush(d);
  if (c->broken()) return nullptr;
  return c;
}

Connection::~Connection() {
  if (!dpy_) return;
  SigpipeBlock no_sigpipe;
  if (!broken()) {
    if (win_ != None) XDestroyWindow(dpy_, win_);
    XSync(dpy_, False);  // meets a server that went away here, not inside XCloseDisplay
  }
  if (broken()) {
    // Abandoned: the Display stays allocated (a few KiB per lost server) and only its
    // socket is closed; libX11 leaves that to XCloseDisplay, which we cannot call.
    ::close(ConnectionNumber(dpy_));
  } else {
    XCloseDisplay(dpy_);
  }
  std::lock_guard lock(displays_mutex);
  our_displays.erase(dpy_);
}

std::size_t Connection::max_property_bytes() const {
  long units = XExtendedMaxRequestSize(dpy_);
  if (units == 0) units = XMaxRequestSize(dpy_);
  return static_cast<std::size_t>(units) * 4 - 256;  // room for the request's own header
}

SigpipeBlock::SigpipeBlock() {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  was_blocked_ = sigismember(&old, SIGPIPE) == 1;
}

SigpipeBlock::~SigpipeBlock() {
  if (was_blocked_) return;
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  const timespec now{0, 0};
  while (sigtimedwait(&pipe_only, nullptr, &now) == SIGPIPE) {
  }
  pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
}

bool wait_readable(int fd, Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

namespace {

template <class Match>
bool wait_event(Connection& c, Match match, XEvent& out, Deadline deadline) {
  Display* d = c.display();
  for (;;) {
    while (!c.broken() && XPending(d) > 0) {
      XNextEvent(d, &out);
      if (match(out)) return true;
    }
    if (c.broken()) return false;
    if (!wait_readable(c.fd(), deadline)) return false;
  }
}

// Frees what XGetWindowProperty returned.
struct XData {
  unsigned char* p = nullptr;
  ~XData() {
    if (p) XFree(p);
  }
};

struct Property {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long bytes_after = 0;
  XData data;
};

bool get_property(Connection& c, Atom prop, long length_units, bool remove, Property& out) {
  return XGetWindowProperty(c.display(), c.window(), prop, 0, length_units, remove ? True : False, AnyPropertyType,
                            &out.type, &out.format, &out.items, &out.bytes_after, &out.data.p) == Success &&
         !c.broken();
}

std::size_t byte_size(const Property& p) {
  const std::size_t unit = p.format == 32 ? sizeof(long) : static_cast<std::size_t>(p.format / 8);
  return p.items * unit;
}

enum class Fetched : std::uint8_t { ok, refused, too_large };
struct Fetch {
  Fetched status = Fetched::refused;
  std::string bytes;  // format 8 data, or the raw longs of format 32
  Atom type = None;
};

// An INCR transfer: chunks arrive as new values of our property until an empty one.
Fetch fetch_incr(Connection& c, std::uint64_t limit, Deadline deadline) {
  Fetch out;
  out.status = Fetched::ok;
  IncrChunks chunks(limit);
  Display* d = c.display();
  const Atom prop = c.atoms().property;
  XDeleteProperty(d, c.window(), prop);  // tells the owner to send the first chunk
  XFlush(d);
  for (;;) {
    XEvent ev;
    auto is_new_value = [&](const XEvent& e) {
      return e.type == PropertyNotify && e.xproperty.window == c.window() && e.xproperty.atom == prop &&
             e.xproperty.state == PropertyNewValue;
    };
    if (!wait_event(c, is_new_value, ev, deadline)) return Fetch{};
    Property chunk;
    if (!get_property(c, prop, 0, false, chunk)) return Fetch{};
    const std::uint64_t size = chunk.bytes_after;
    if (!chunks.fits(size)) {
      // Stop here: the rest is never read. The owner gives up on its own.
      XDeleteProperty(d, c.window(), prop);
      return Fetch{Fetched::too_large, {}, None};
    }
    Property whole;
    if (!get_property(c, prop, static_cast<long>((size + 3) / 4), true, whole)) return Fetch{};  // deletes: next chunk
    XFlush(d);
    const bool more = chunks.add(std::string_view(reinterpret_cast<const char*>(whole.data.p), byte_size(whole)));
    if (whole.data.p) secure_zero(whole.data.p, byte_size(whole));
    if (!more) {
      out.bytes = chunks.take();
      return out;
    }
    out.type = whole.type;
  }
}

// Asks the owner to convert the selection to `target` and takes the answer, at most
// `limit` bytes of it.
Fetch fetch(Connection& c, Atom target, std::uint64_t limit, Deadline deadline) {
  Display* d = c.display();
  const Atom prop = c.atoms().property;
  XDeleteProperty(d, c.window(), prop);
  XConvertSelection(d, c.atoms().clipboard, target, prop, c.window(), CurrentTime);
  XFlush(d);
  XEvent ev;
  auto is_answer = [&](const XEvent& e) {
    return e.type == SelectionNotify && e.xselection.requestor == c.window() && e.xselection.target == target;
  };
  if (!wait_event(c, is_answer, ev, deadline)) return Fetch{};
  if (ev.xselection.property == None) return Fetch{};
  Property head;
  if (!get_property(c, prop, 0, false, head)) return Fetch{};
  if (head.type == c.atoms().incr) {
    Property announced;
    if (!get_property(c, prop, 1, false, announced)) return Fetch{};
    // The owner's lower bound of the size decides before any data is read.
    if (announced.format == 32 && announced.items == 1 &&
        static_cast<std::uint64_t>(*reinterpret_cast<const long*>(announced.data.p)) > limit) {
      XDeleteProperty(d, c.window(), prop);
      XFlush(d);
      return Fetch{Fetched::too_large, {}, None};
    }
    return fetch_incr(c, limit, deadline);
  }
  if (head.bytes_after > limit) {
    XDeleteProperty(d, c.window(), prop);
    XFlush(d);
    return Fetch{Fetched::too_large, {}, None};
  }
  Property whole;
  if (!get_property(c, prop, static_cast<long>((head.bytes_after + 3) / 4), true, whole)) return Fetch{};
  Fetch out{Fetched::ok, std::string(reinterpret_cast<const char*>(whole.data.p), byte_size(whole)), whole.type};
  if (whole.data.p) secure_zero(whole.data.p, byte_size(whole));
  return out;
}

std::vector<Atom> targets_of(Connection& c, Deadline deadline) {
  auto got = fetch(c, c.atoms().targets, 64 * 1024, deadline);
  if (got.status != Fetched::ok) return {};
  const auto items = longs_of(got.bytes);
  return std::vector<Atom>(items.begin(), items.end());
}

bool has(const std::vector<Atom>& atoms, Atom a) { return std::find(atoms.begin(), atoms.end(), a) != atoms.end(); }

}  // namespace

TextRead read_text(Connection& c, bool private_checks, Deadline deadline) {
  const Atoms& a = c.atoms();
  if (XGetSelectionOwner(c.display(), a.clipboard) == None || c.broken()) return NoText{};
  const auto targets = targets_of(c, deadline);
  if (private_checks && has(targets, a.hint)) {
    auto hint = fetch(c, a.hint, 64, deadline);
    if (hint.status == Fetched::ok && hint.bytes == PASSWORD_HINT_SECRET) return NoText{};
  }
  if (c.broken()) return NoText{};
  const bool offers_utf8 = targets.empty() || has(targets, a.utf8);
  Fetch got = offers_utf8 ? fetch(c, a.utf8, MAX_RAW_TEXT_BYTES, deadline) : Fetch{};
  bool latin1 = false;
  if (got.status == Fetched::refused && !c.broken() && (targets.empty() || has(targets, a.string))) {
    got = fetch(c, a.string, MAX_RAW_TEXT_BYTES, deadline);
    latin1 = true;
  }
  if (got.status == Fetched::too_large) return TooLarge{MAX_RAW_TEXT_BYTES};
  if (got.status != Fetched::ok) return NoText{};
  return text_of(std::move(got.bytes), latin1 ? Charset::latin1 : Charset::utf8);
}

Owned::~Owned() { wipe(text); }

void serve_request(Connection& c, const XSelectionRequestEvent& req, const std::optional<Owned>& owned) {
  Display* d = c.display();
  const Atoms& a = c.atoms();
  XSelectionEvent answer{};
  answer.type = SelectionNotify;
  answer.display = d;
  answer.requestor = req.requestor;
  answer.selection = req.selection;
  answer.target = req.target;
  answer.time = req.time;
  answer.property = None;
  // Clients from before ICCCM 2 name no property: the target is used instead.
  const Atom prop = req.property == None ? req.target : req.property;
  const auto put_text = [&](Atom type, const std::string& bytes) {
    if (bytes.size() > c.max_property_bytes()) return;  // too big for one request: refused
    XChangeProperty(d, req.requestor, prop, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    answer.property = prop;
  };
  if (req.selection == a.clipboard) {
    if (req.target == a.targets) {
      std::vector<long> list{static_cast<long>(a.targets)};
      if (owned) {
        list.push_back(static_cast<long>(a.utf8));
        list.push_back(static_cast<long>(a.string));
        if (owned->is_private) list.push_back(static_cast<long>(a.hint));
      }
      XChangeProperty(d, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      answer.property = prop;
    } else if (owned && req.target == a.utf8) {
      put_text(a.utf8, owned->text);
    } else if (owned && req.target == a.string) {
      if (auto l1 = utf8_to_latin1(owned->text)) {
        put_text(a.string, *l1);
        wipe(*l1);
      }
    } else if (owned && owned->is_private && req.target == a.hint) {
      put_text(a.utf8, PASSWORD_HINT_SECRET);
    }
  }
  XEvent ev{};
  ev.xselection = answer;
  XSendEvent(d, req.requestor, False, NoEventMask, &ev);
  XFlush(d);
}

}  // namespace vantor::clipboard::x11::detail

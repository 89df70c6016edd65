// X connections for the clipboard: error handling that never ends the process, and
// bounds on every wait for the server, whether it went away or only stopped answering.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <csetjmp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "clipboard/x11_clipboard.hpp"
#include "clipboard/x11_internal.hpp"

namespace vantor::clipboard::x11::detail {

namespace {

// Never destroyed: an opener left waiting on a stopped server may still reach them
// while the process exits.
struct Registry {
  std::mutex mutex;
  std::set<Display*> displays;  // ours: their errors are handled here
  XErrorHandler previous_handler = nullptr;
  XIOErrorHandler previous_io_handler = nullptr;
  std::multiset<std::string> stuck_opens;  // displays with an opener that was given up
  std::vector<Display*> abandoned;  // on a server that went away: kept, never used again
};
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// Protocol errors on our connections are expected (a requestor that vanished, an
// owner that went away mid-transfer); others go to whoever handled them before.
int on_x_error(Display* d, XErrorEvent* e) {
  XErrorHandler previous;
  {
    std::lock_guard lock(registry().mutex);
    if (registry().displays.count(d)) return 0;
    previous = registry().previous_handler;
  }
  return previous ? previous(d, e) : 0;
}

// Set on a thread while it is inside XOpenDisplay. The Display being opened still has
// Xlib's exit handler, which ends the process once our handler returns, and it is read
// before ours is called: a server that goes away during XOpenDisplay's own requests can
// only be left by jumping out of the handler.
struct Opening {
  std::jmp_buf escape;
  Display* volatile lost = nullptr;  // set between setjmp and longjmp
};
thread_local Opening* opening = nullptr;

// Xlib's own handler ends the process; ours only lets the call return, and the exit
// handler below marks the connection broken. Other connections keep their handler.
int on_io_error(Display* d) {
  XIOErrorHandler previous;
  {
    std::lock_guard lock(registry().mutex);
    if (registry().displays.count(d)) return 0;
    previous = registry().previous_io_handler;
  }
  if (opening) {
    opening->lost = d;
    std::longjmp(opening->escape, 1);  // no object of ours with a destructor in between
  }
  return previous ? previous(d) : 0;
}

// Null when the server refused or went away while being opened. Nothing here or in Xlib's
// C frames below needs unwinding.
Display* open_display(const char* name) {
  Opening o;
  opening = &o;
  if (setjmp(o.escape) != 0) {
    opening = nullptr;
    // The half-made Display is abandoned, as a lost connection's is; its socket is closed.
    Display* lost = o.lost;
    ::close(ConnectionNumber(lost));
    std::lock_guard lock(registry().mutex);
    registry().abandoned.push_back(lost);
    return nullptr;
  }
  Display* d = XOpenDisplay(name);
  opening = nullptr;
  return d;
}

void on_io_exit(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

Atom intern(Display* d, const char* name) { return XInternAtom(d, name, False); }

// Shuts down the socket of every bounded section that outlives its deadline. One
// thread for the process, never ended.
class Watchdog {
 public:
  static Watchdog& get() {
    static Watchdog* w = new Watchdog();
    return *w;
  }

  std::uint64_t arm(int fd, std::shared_ptr<std::atomic<bool>> broken, Deadline at) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    armed_.emplace(id, Armed{fd, std::move(broken), at});
    changed_.notify_one();
    return id;
  }
  // Once this returns the socket is not touched for this section any more.
  void disarm(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    armed_.erase(id);
  }

 private:
  struct Armed {
    int fd;
    std::shared_ptr<std::atomic<bool>> broken;
    Deadline at;
  };

  Watchdog() {
    std::thread t([this] { run(); });
    pthread_setname_np(t.native_handle(), "x11-watchdog");
    t.detach();
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      auto next = Deadline::max();
      for (auto it = armed_.begin(); it != armed_.end();) {
        if (it->second.at <= now) {
          // Marked first: whoever wakes from the shut socket finds it broken.
          it->second.broken->store(true);
          ::shutdown(it->second.fd, SHUT_RDWR);
          it = armed_.erase(it);
        } else {
          next = std::min(next, it->second.at);
          ++it;
        }
      }
      if (next == Deadline::max())
        changed_.wait(lock);
      else
        changed_.wait_until(lock, next);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Armed> armed_;
  std::uint64_t next_id_ = 0;
};

// An open that runs on a thread of its own, since XOpenDisplay takes no bound: the
// caller stops waiting at its deadline and the opener, once the server answers,
// closes what it got.
struct PendingOpen {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool given_up = false;
  std::unique_ptr<Connection> conn;
};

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

Bound::Bound(const Connection& c, Deadline deadline) : id_(Watchdog::get().arm(c.fd(), c.broken_, deadline)) {}
Bound::~Bound() { Watchdog::get().disarm(id_); }

std::unique_ptr<Connection> Connection::open(const std::string& name, Deadline deadline, OpenFailure* why) {
  if (why) *why = OpenFailure::refused;
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    std::lock_guard lock(registry().mutex);
    registry().previous_handler = XSetErrorHandler(on_x_error);
    registry().previous_io_handler = XSetIOErrorHandler(on_io_error);
  });
  {
    // A server that left an opener waiting is not answering: no second thread joins it.
    std::lock_guard lock(registry().mutex);
    if (registry().stuck_opens.count(name)) {
      if (why) *why = OpenFailure::no_answer;
      return nullptr;
    }
  }
  auto pending = std::make_shared<PendingOpen>();
  try {
    std::thread([pending, name, deadline] {
      auto conn = open_now(name, deadline);
      std::unique_lock lock(pending->mutex);
      if (!pending->given_up) {
        pending->conn = std::move(conn);
        pending->done = true;
        pending->done_cv.notify_all();
        return;
      }
      {
        std::lock_guard stuck(registry().mutex);
        registry().stuck_opens.erase(registry().stuck_opens.find(name));
      }
      lock.unlock();
      conn.reset();  // the server answered after all; a round trip's bound closes it
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  std::unique_lock lock(pending->mutex);
  if (!pending->done_cv.wait_until(lock, deadline, [&] { return pending->done; })) {
    pending->given_up = true;
    std::lock_guard stuck(registry().mutex);
    registry().stuck_opens.insert(name);
    if (why) *why = OpenFailure::no_answer;
    return nullptr;
  }
  return std::move(pending->conn);
}

std::unique_ptr<Connection> Connection::open_now(const std::string& name, Deadline deadline) {
  SigpipeBlock no_sigpipe;
  Display* d = open_display(name.c_str());
  if (!d) return nullptr;
  std::unique_ptr<Connection> c(new Connection());
  c->dpy_ = d;
  {
    std::lock_guard lock(registry().mutex);
    registry().displays.insert(d);
  }
  XSetIOErrorExitHandler(d, on_io_exit, c->broken_.get());
  Bound bound(*c, deadline);
  c->atoms_ = Atoms::intern(d);
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  c->win_ = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                          CWEventMask, &attrs);
  XSync(d, False);  // the window exists before anyone is told of it
  if (c->broken()) return nullptr;
  return c;
}

Connection::~Connection() {
  if (!dpy_) return;
  SigpipeBlock no_sigpipe;
  if (!broken()) {
    Bound bound(*this, round_trip_deadline());
    if (win_ != None) XDestroyWindow(dpy_, win_);
    XSync(dpy_, False);  // meets a server that went away here, not inside XCloseDisplay
  }
  if (broken()) {
    // Abandoned: the Display stays allocated (a few KiB per lost server) and only its
    // socket is closed; libX11 leaves that to XCloseDisplay, which we cannot call.
    ::close(ConnectionNumber(dpy_));
    std::lock_guard lock(registry().mutex);
    registry().abandoned.push_back(dpy_);
  } else {
    XCloseDisplay(dpy_);
  }
  std::lock_guard lock(registry().mutex);
  registry().displays.erase(dpy_);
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
    // Rounded up: a wait that gives up has reached its deadline, which is how a read
    // that was cut short tells itself from one that was answered.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace vantor::clipboard::x11::detail

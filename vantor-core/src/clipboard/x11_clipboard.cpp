// The X11 platform clipboard: its thread, ownership of our writes, and the backend
// the engine gets with or without a display.
#include "clipboard/x11_clipboard.hpp"
// Before Xlib, whose macros (Bool, None) clash with names in it.
#include "clipboard/items.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "clipboard/x11_internal.hpp"

namespace vantor::clipboard::x11 {

namespace {

using detail::Connection;
using detail::Owned;
using SteadyClock = std::chrono::steady_clock;

constexpr auto RESTART_DELAY = std::chrono::seconds(5);
// How often an idle connection asks the server for an answer: a server that stopped
// answering breaks no socket, and the engine must not report a clipboard that every
// call finds unavailable.
constexpr auto LIVENESS_CHECK = std::chrono::seconds(5);
constexpr auto ECHO_WINDOW = std::chrono::seconds(3);
// A server without XFixes tells no one of a new owner: the content is looked at this
// often instead, while sync is on (as a polling clipboard, shown as "half a second").
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(500);

// What the selection held at the last look, by hash: a poll reports only a change.
struct Seen {
  enum class Kind : std::uint8_t { text, too_large, other } kind = Kind::other;
  engine::Hash32 hash{};
  std::uint64_t size = 0;
  bool operator==(const Seen&) const = default;
};

// A request the thread carries out on its own connection, in order.
struct Request {
  enum class Kind : std::uint8_t { own, enable } kind = Kind::own;
  std::optional<Owned> content;  // own: what to offer; none takes ownership empty
  bool enabled = false;          // enable
  bool done = false;
  bool ok = false;
  bool withdrawn = false;  // its writer stopped waiting: never carried out
};

// Answers for a session without a reachable X display.
class Unavailable final : public ClipboardBackend {
 public:
  explicit Unavailable(UnavailableReason reason) : reason_(reason) {}
  std::optional<BackendCapabilities> capabilities() const override {
    return BackendCapabilities{false, false, false, WatchMode::none, reason_};
  }
  void start(std::shared_ptr<ClipboardSubscriber>, bool) override {}
  void set_enabled(bool) override {}
  bool write(std::string_view) override { return false; }
  TextRead read() override { return Unreadable{}; }
  bool write_private(std::string_view) override { return false; }
  void clear_if(const std::array<std::uint8_t, 32>&) override {}
  void stop() override {}

 private:
  UnavailableReason reason_;
};

}  // namespace

class X11Clipboard final : public PlatformClipboard {
 public:
  X11Clipboard(std::string display, Timing timing, WatchMode mode)
      : display_(std::move(display)), timing_(timing), mode_(mode) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~X11Clipboard() override {
    stop();
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }

  PlatformCapabilities capabilities() const override { return PlatformCapabilities{1, 1, 1, mode_, {}}; }

  void start(std::shared_ptr<ClipboardSubscriber> subscriber, bool enabled) override {
    std::lock_guard lock(mutex_);
    if (started_) return;  // the new subscriber is dropped
    started_ = true;
    subscriber_ = std::move(subscriber);
    enabled_ = enabled;
    try {
      // Joined by stop() at the latest in the destructor, so `this` outlives it.
      thread_ = std::thread([this] { run(); });
      pthread_setname_np(thread_.native_handle(), "clipboard-x11");
    } catch (const std::system_error&) {
      if (subscriber_) subscriber_->failed();
    }
  }

  void set_enabled(bool enabled) override {
    if (!enabled) enabled_ = false;  // at once: nothing more is reported
    auto req = std::make_shared<Request>();
    req->kind = Request::Kind::enable;
    req->enabled = enabled;
    post(std::move(req));  // enabling waits for what the server has queued so far
  }

  TextRead get_text() override {
    std::lock_guard lock(access_);
    return read_locked(true);
  }

  // Every write is private (as the Windows clipboard marks every write excluded from
  // monitors and history), so write_private is write.
  bool set_text(std::string_view text) override { return own(Owned{std::string(text), true}); }

  void clear_if(const std::function<bool(std::string_view)>& predicate) override {
    TextRead got;
    {
      std::lock_guard lock(access_);
      got = read_locked(false);
    }
    auto* text = std::get_if<ClipText>(&got);
    if (text && predicate(text->utf8)) own(std::nullopt);
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      stop_requested_ = true;
    }
    wake();
    std::lock_guard join(join_mutex_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void wake() {
    if (wake_[1] < 0) return;
    const char b = 1;
    (void)!::write(wake_[1], &b, 1);  // a full pipe already holds a wake-up
  }
  void drain_wake() {
    char buf[64];
    while (::read(wake_[0], buf, sizeof buf) > 0) {
    }
  }

  void post(std::shared_ptr<Request> req) {
    {
      std::lock_guard lock(mutex_);
      if (!connected_) {  // a new connection reports only what changes after it
        enabled_ = req->enabled;
        return;
      }
      requests_.push_back(std::move(req));
    }
    wake();
  }

  // Makes us the owner of the selection, offering `content` (none: nothing at all).
  bool own(std::optional<Owned> content) {
    auto req = std::make_shared<Request>();
    req->content = std::move(content);
    std::string written = req->content ? req->content->text : std::string();
    const auto deadline = SteadyClock::now() + timing_.write;
    std::unique_lock lock(mutex_);
    // Right after start the thread may still be reaching the server: a write made then
    // (a copy as soon as the engine runs) waits for it within its bound.
    answered_.wait_until(lock, deadline, [&] { return first_attempt_done_ || !started_ || stop_requested_; });
    if (!connected_) {
      wipe(written);
      return false;
    }
    requests_.push_back(req);
    lock.unlock();
    wake();
    lock.lock();
    answered_.wait_until(lock, deadline, [&] { return req->done; });
    // A write carried out after its writer gave up would replace whatever was copied
    // meanwhile: one not yet started never runs.
    if (!req->done) req->withdrawn = true;
    const bool ok = req->done && req->ok;
    if (ok) {
      // Only a write that happened may swallow an identical change as its echo.
      wipe(last_write_);
      last_write_ = std::move(written);
      last_write_at_ = SteadyClock::now();
      has_last_write_ = true;
    }
    wipe(written);
    return ok;
  }

  // The whole read, a new connection included, is bounded by timing_.read.
  TextRead read_locked(bool private_checks) {
    detail::SigpipeBlock no_sigpipe;
    const auto deadline = SteadyClock::now() + timing_.read;
    if (reader_ && reader_->broken()) reader_.reset();  // abandoned, see Connection
    if (!reader_) reader_ = Connection::open(display_, deadline);
    if (!reader_) {
      check_server();
      return Unreadable{};
    }
    TextRead got;
    {
      detail::Bound bound(*reader_, deadline);
      got = detail::read_text(*reader_, private_checks, deadline);
    }
    // An owner that missed the deadline may still answer into our window later; the
    // next read starts on a fresh connection rather than take that for its answer.
    if (reader_->broken() || SteadyClock::now() >= deadline) {
      reader_.reset();
      check_server();  // the owner, or the server itself, did not answer
    }
    return got;
  }

  // The thread asks its own connection at once whether the server still answers, so
  // that a failed read is followed by a failed report when the server is to blame.
  void check_server() {
    {
      std::lock_guard lock(mutex_);
      check_requested_ = true;
    }
    wake();
  }
  bool take_check_request() {
    std::lock_guard lock(mutex_);
    return std::exchange(check_requested_, false);
  }

  std::shared_ptr<ClipboardSubscriber> subscriber() {
    std::lock_guard lock(mutex_);
    return subscriber_;
  }
  bool stop_requested() {
    std::lock_guard lock(mutex_);
    return stop_requested_;
  }

  void run() {
    detail::SigpipeBlock no_sigpipe;  // for the thread's whole life
    bool failing = false;
    for (;;) {
      if (stop_requested()) return;
      auto conn = Connection::open(display_, detail::round_trip_deadline());
      std::optional<int> fixes_event;  // none: the server lacks XFixes, and is polled
      if (conn) {
        detail::Bound bound(*conn, detail::round_trip_deadline());
        int event = 0, error = 0;
        if (timing_.xfixes && XFixesQueryExtension(conn->display(), &event, &error)) {
          fixes_event = event;
          XFixesSelectSelectionInput(conn->display(), conn->window(), conn->atoms().clipboard,
                                     XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                         XFixesSelectionClientCloseNotifyMask);
        }
        XSync(conn->display(), False);
      }
      const bool reached = conn && !conn->broken();
      {
        std::lock_guard lock(mutex_);
        connected_ = reached;
        first_attempt_done_ = true;
      }
      answered_.notify_all();
      if (reached) {
        if (failing) {
          failing = false;
          if (auto s = subscriber()) s->restored();
        }
        serve(*conn, fixes_event);
        fail_pending();
        if (stop_requested()) return;
      }
      if (!failing) {
        failing = true;
        if (auto s = subscriber()) s->failed();
      }
      // Retry later; stop ends the wait at once.
      const auto until = SteadyClock::now() + RESTART_DELAY;
      while (!stop_requested() && detail::wait_readable(wake_[0], until)) drain_wake();
    }
  }

  void fail_pending() {
    std::lock_guard lock(mutex_);
    connected_ = false;
    for (auto& r : requests_) {
      r->done = true;
      r->ok = false;
    }
    requests_.clear();
    answered_.notify_all();
  }

  // The thread's connection until it breaks or stop is asked. It sleeps until the
  // server sends something, a request comes, or the next liveness check (or poll) is due.
  void serve(Connection& c, std::optional<int> fixes_event) {
    Display* d = c.display();
    std::optional<Owned> owned;
    std::optional<Seen> seen;  // polling: none until the first look after (re)enabling
    rebase_ = true;
    auto next_check = SteadyClock::now() + LIVENESS_CHECK;
    auto next_look = SteadyClock::now();
    for (;;) {
      for (;;) {
        // Each exchange with the server bounded on its own: a read of the new owner's
        // content in between has its own bound, on the reader's connection.
        XEvent ev;
        {
          detail::Bound bound(c, detail::round_trip_deadline());
          if (c.broken() || XPending(d) <= 0) break;
          XNextEvent(d, &ev);
        }
        if (fixes_event && ev.type == *fixes_event + XFixesSelectionNotify) {
          on_owner_change(c, reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev));
        } else if (ev.type == SelectionRequest) {
          detail::Bound bound(c, detail::round_trip_deadline());
          detail::serve_request(c, ev.xselectionrequest, owned);
        } else if (ev.type == SelectionClear && ev.xselectionclear.selection == c.atoms().clipboard) {
          owned.reset();
        }
      }
      if (c.broken() || stop_requested()) return;
      const bool polling = !fixes_event && enabled_;
      auto wake_at = next_check;
      if (polling) wake_at = std::min(wake_at, next_look);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake_at - SteadyClock::now()).count();
      pollfd fds[2] = {{c.fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(std::clamp<long long>(left, 0, LIVENESS_CHECK.count() * 1000))) < 0 &&
          errno != EINTR)
        return;
      if (fds[1].revents & POLLIN) drain_wake();
      carry_out_requests(c, owned);
      if (rebase_) {  // at once: what changes from now on is reported
        rebase_ = false;
        seen.reset();
        next_look = SteadyClock::now();
      }
      if (!fixes_event && enabled_ && SteadyClock::now() >= next_look) {
        look(c, owned, seen);  // its round trips show the server answers
        next_look = SteadyClock::now() + POLL_INTERVAL;
        next_check = SteadyClock::now() + LIVENESS_CHECK;
      }
      const bool asked = take_check_request();
      if (asked || SteadyClock::now() >= next_check) {
        // Unanswered within its bound, the connection breaks and the retries begin.
        detail::Bound bound(c, detail::round_trip_deadline());
        XSync(d, False);
        next_check = SteadyClock::now() + LIVENESS_CHECK;
      }
    }
  }

  // One poll of a server without XFixes: reads the selection and reports it when it
  // differs from the last look. The first look after a (re)start or enabling only
  // notes what is there, as the events report only later changes.
  void look(Connection& c, const std::optional<Owned>& owned, std::optional<Seen>& seen) {
    Window owner = None;
    {
      detail::Bound bound(c, detail::round_trip_deadline());
      owner = XGetSelectionOwner(c.display(), c.atoms().clipboard);
      if (c.broken()) return;
    }
    Seen now;
    TextRead got = NoText{};
    if (owner == c.window()) {
      // Our own write: seen as its text, so that its echo is not reported.
      if (owned) now = Seen{Seen::Kind::text, engine::text_hash(owned->text), 0};
    } else if (owner != None) {
      {
        std::lock_guard lock(access_);
        got = read_locked(true);
      }
      if (std::holds_alternative<Unreadable>(got)) return;  // looked at again next time
      if (auto* text = std::get_if<ClipText>(&got)) now = Seen{Seen::Kind::text, engine::text_hash(text->utf8), 0};
      else if (auto* big = std::get_if<TooLarge>(&got)) now = Seen{Seen::Kind::too_large, {}, big->bytes};
    }
    const bool first = !seen;
    if (!first && *seen == now) return;
    seen = now;
    if (first || owner == c.window()) return;
    report(std::move(got));
  }

  void carry_out_requests(Connection& c, std::optional<Owned>& owned) {
    std::deque<std::shared_ptr<Request>> todo;
    {
      std::lock_guard lock(mutex_);
      todo.swap(requests_);
    }
    for (auto& r : todo) {
      if (r->kind == Request::Kind::enable) {
        // What the server queued before the switch counts as seen while disabled.
        detail::Bound bound(c, detail::round_trip_deadline());
        XSync(c.display(), False);
        while (!c.broken() && XPending(c.display()) > 0) {
          XEvent ev;
          XNextEvent(c.display(), &ev);
          if (ev.type == SelectionRequest) detail::serve_request(c, ev.xselectionrequest, owned);
          else if (ev.type == SelectionClear) owned.reset();
          // owner changes here are seen, not reported
        }
        enabled_ = r->enabled;
        rebase_ = true;  // a poll notes what is there now, as seen while disabled
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        if (r->withdrawn) continue;
      }
      owned = std::move(r->content);
      bool ok = false;
      {
        detail::Bound bound(c, detail::round_trip_deadline());
        XSetSelectionOwner(c.display(), c.atoms().clipboard, c.window(), CurrentTime);
        ok = XGetSelectionOwner(c.display(), c.atoms().clipboard) == c.window() && !c.broken();
      }
      if (!ok) owned.reset();
      std::lock_guard lock(mutex_);
      r->done = true;
      r->ok = ok;
      answered_.notify_all();
    }
  }

  void on_owner_change(Connection& c, const XFixesSelectionNotifyEvent& ev) {
    if (ev.selection != c.atoms().clipboard) return;
    ++changes_;  // stands in for a clipboard sequence number
    if (ev.owner == c.window()) {
      std::lock_guard lock(mutex_);
      wipe(last_write_);  // our own write: its echo is spent
      has_last_write_ = false;
      return;
    }
    if (!enabled_) return;
    if (ev.owner == None) return;  // the owner went away: nothing to read
    // Overtaken by a later change whose own event is queued: read now, this one would
    // report the later owner's content twice.
    {
      detail::Bound bound(c, detail::round_trip_deadline());
      if (XGetSelectionOwner(c.display(), c.atoms().clipboard) != ev.owner || c.broken()) return;
    }
    TextRead got;
    {
      std::lock_guard lock(access_);
      got = read_locked(true);
    }
    report(std::move(got));
  }

  // Hands a read of another owner's content to the subscriber, unless it is our write's echo.
  void report(TextRead got) {
    if (!enabled_) return;
    auto s = subscriber();
    if (!s) return;
    if (auto* big = std::get_if<TooLarge>(&got)) {
      s->too_large(big->bytes);
      return;
    }
    auto* text = std::get_if<ClipText>(&got);
    if (!text) return;
    {
      std::lock_guard lock(mutex_);
      if (has_last_write_ && SteadyClock::now() - last_write_at_ <= ECHO_WINDOW && last_write_ == text->utf8) {
        wipe(last_write_);
        has_last_write_ = false;
        return;
      }
    }
    s->changed(std::move(text->utf8));
  }

  const std::string display_;
  const Timing timing_;
  const WatchMode mode_;
  int wake_[2] = {-1, -1};

  std::mutex mutex_;  // guards the fields below it up to access_
  std::condition_variable answered_;
  bool started_ = false;
  bool stop_requested_ = false;
  bool connected_ = false;
  bool first_attempt_done_ = false;
  bool check_requested_ = false;
  std::shared_ptr<ClipboardSubscriber> subscriber_;
  std::deque<std::shared_ptr<Request>> requests_;
  std::string last_write_;
  SteadyClock::time_point last_write_at_{};
  bool has_last_write_ = false;

  std::atomic<bool> enabled_{false};
  std::uint64_t changes_ = 0;  // the thread's only
  bool rebase_ = false;        // the thread's only: the next poll notes, not reports

  std::mutex access_;  // serialises reads over the reader connection
  std::unique_ptr<Connection> reader_;  // closed under access_ too

  std::mutex join_mutex_;
  std::thread thread_;
};

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

SessionEnv SessionEnv::from_environment() { return SessionEnv{env("DISPLAY"), env("WAYLAND_DISPLAY")}; }

std::shared_ptr<PlatformClipboard> open_platform(const SessionEnv& e, Timing timing) {
  if (!e.display) return nullptr;
  // A display that refuses is no session. One that took the connection and did not
  // answer in time (a server busy at login) is retried by the clipboard's thread, as
  // after a lost server, which reports it failed until it answers.
  detail::SigpipeBlock no_sigpipe;
  detail::OpenFailure why = detail::OpenFailure::refused;
  auto probe = Connection::open(*e.display, detail::round_trip_deadline(), &why);
  if (!probe && why == detail::OpenFailure::refused) return nullptr;
  WatchMode mode = timing.xfixes ? WatchMode::eventDriven : WatchMode::polling;
  if (probe && timing.xfixes) {
    detail::Bound bound(*probe, detail::round_trip_deadline());
    int event = 0, error = 0;
    if (!XFixesQueryExtension(probe->display(), &event, &error) && !probe->broken()) mode = WatchMode::polling;
  }
  return std::make_shared<X11Clipboard>(*e.display, timing, mode);
}

std::shared_ptr<ClipboardBackend> create_backend(const SessionEnv& e, Timing timing) {
  if (!e.display && e.wayland_display) return std::make_shared<Unavailable>(UnavailableReason::unsupportedSession);
  auto platform = open_platform(e, timing);
  if (!platform) return std::make_shared<Unavailable>(UnavailableReason::noSession);
  return std::make_shared<BackendAdapter>(std::move(platform));
}

}  // namespace vantor::clipboard::x11

#include "desktop/single_instance.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "desktop/app_config.hpp"
#include "ipc/endpoint.hpp"
#include "ipc/peer_identity.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"

namespace brindlex::desktop::single_instance {
namespace {

namespace asio = boost::asio;
namespace ep = vantor::ipc::endpoint;
using vantor::unexpected;
using LocalSocket = asio::local::stream_protocol::socket;

constexpr std::string_view LOG = "brindlex_desktop::single_instance";
// A later start that connects but does not finish its list within this is dropped.
constexpr auto SERVE_DEADLINE = std::chrono::seconds(5);
// How long a later start waits: for a first instance that holds the lock but is not
// listening yet, and for its answer. The answer may wait for a busy instance and for
// the restart into a new version, which holds later starts until it is up, has
// settled and took over (75 s at most); the start is answered by whichever version
// then runs.
constexpr auto CONNECT_FOR = std::chrono::seconds(10);
constexpr auto CONNECT_RETRY_EVERY = std::chrono::milliseconds(50);
constexpr int ANSWER_TIMEOUT_S = 120;
constexpr unsigned char ACK = 0x01;

std::string socket_file() { return std::string(APP_IDENTIFIER) + ".sock"; }
std::string lock_file() { return std::string(APP_IDENTIFIER) + ".lock"; }

GuardError sys_error(std::string what, int err) {
  return GuardError{what + ": " + vantor::IoError::from_errno(err).text()};
}

using Fd = ::vantor::UniqueFd;

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

std::uint32_t get_u32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

std::optional<std::string> encode(const ArgList& args) {
  if (args.size() > MAX_ARGS) return std::nullopt;
  std::size_t total = 0;
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(args.size()));
  for (const auto& a : args) {
    total += a.size();
    if (total > MAX_TOTAL_BYTES) return std::nullopt;
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  return out;
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The later start's side: blocking, it has nothing else to do.
vantor::Result<void, GuardError> hand_over(const std::string& path, const ArgList& args) {
  auto bytes = encode(args);
  if (!bytes) return unexpected(GuardError{"the argument list is too long to hand to the running brindlex"});
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return unexpected(sys_error("cannot reach \"" + path + "\"", ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.data(), path.size());

  const auto give_up = std::chrono::steady_clock::now() + CONNECT_FOR;
  Fd s;
  for (;;) {
    Fd attempt(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (attempt.fd < 0) return unexpected(sys_error("cannot create a socket", errno));
    if (::connect(attempt.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      s = std::move(attempt);
      break;
    }
    const int err = errno;
    // The first instance holds the lock but may not be listening yet.
    const bool not_yet = err == ENOENT || err == ECONNREFUSED || err == EAGAIN;
    if (!not_yet || std::chrono::steady_clock::now() >= give_up)
      return unexpected(sys_error("cannot reach the running brindlex at \"" + path + "\"", err));
    std::this_thread::sleep_for(CONNECT_RETRY_EVERY);
  }
  auto uid = ep::peer_process_user(s.fd);
  if (!uid || *uid != ep::current_user())
    return unexpected(GuardError{"the process behind \"" + path + "\" does not run as the current user"});
  timeval tv{ANSWER_TIMEOUT_S, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (!write_all(s.fd, *bytes)) return unexpected(sys_error("cannot hand the arguments to the running brindlex", errno));
  unsigned char answer = 0;
  ssize_t n;
  do n = ::recv(s.fd, &answer, 1, 0);
  while (n < 0 && errno == EINTR);
  if (n != 1 || answer != ACK) return unexpected(GuardError{"the running brindlex did not answer"});
  return {};
}

using Token = decltype(asio::as_tuple(asio::use_awaitable));

// Ends a later start that stopped sending. One whose bytes wait unread, or that sent
// more since the last look, is given another round: an instance too busy to read in
// time must not drop a start that came in time. Runs on the start's strand.
struct ServeDeadline : std::enable_shared_from_this<ServeDeadline> {
  ServeDeadline(const vantor::rt::Executor& ex, std::shared_ptr<LocalSocket> s) : timer(ex), sock(std::move(s)) {}
  void arm() {
    timer.expires_after(SERVE_DEADLINE);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      boost::system::error_code ignored;
      if (self->got != self->seen || self->sock->available(ignored) > 0) {
        self->seen = self->got;
        self->arm();
        return;
      }
      self->sock->close(ignored);
    });
  }
  asio::steady_timer timer;
  std::shared_ptr<LocalSocket> sock;
  std::size_t got = 0;   // bytes read so far
  std::size_t seen = 0;  // at the last look
};

asio::awaitable<bool> read_exact(ServeDeadline& d, void* p, std::size_t n) {
  Token token = asio::as_tuple(asio::use_awaitable);
  auto [ec, got] = co_await asio::async_read(*d.sock, asio::buffer(p, n), token);
  d.got += got;
  co_return !ec && got == n;
}

// One later start: its uid is checked before anything is read, and it must keep
// sending until its list is complete.
asio::awaitable<void> serve_one(std::shared_ptr<LocalSocket> sock, std::function<void(ArgList)> on_args) {
  const auto ex = co_await asio::this_coro::executor;
  if (!ep::client_is_same_user(*sock)) {
    vantor::log::warn(LOG, "a start of another user was refused");
    co_return;
  }
  auto deadline = std::make_shared<ServeDeadline>(ex, sock);
  deadline->arm();
  // However this start ends, its deadline goes with it (and the timer's hold on it).
  struct Disarm {
    ServeDeadline& d;
    ~Disarm() { d.timer.cancel(); }
  } disarm{*deadline};

  unsigned char head[4];
  const bool got_count = co_await read_exact(*deadline, head, 4);
  if (!got_count) co_return;
  const std::uint32_t count = get_u32(head);
  if (count > MAX_ARGS) co_return;
  ArgList args;
  std::size_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const bool got_len = co_await read_exact(*deadline, head, 4);
    if (!got_len) co_return;
    const std::uint32_t len = get_u32(head);
    total += len;
    if (total > MAX_TOTAL_BYTES) co_return;
    std::string arg(len, '\0');
    if (len > 0) {
      const bool got_arg = co_await read_exact(*deadline, arg.data(), len);
      if (!got_arg) co_return;
    }
    args.push_back(std::move(arg));
  }
  deadline->timer.cancel();  // the list is complete; the answer has no deadline
  on_args(std::move(args));
  const unsigned char ack = ACK;
  Token token = asio::as_tuple(asio::use_awaitable);
  [[maybe_unused]] auto [ec, written] = co_await asio::async_write(*sock, asio::buffer(&ack, 1), token);
  if (ec) vantor::log::debug(LOG, "a later start left before its answer");
}

}  // namespace

struct Primary::State {
  Fd lock;
  std::optional<ep::Listener> listener;  // touched on `strand` only once serving
  vantor::rt::Executor io;
  vantor::rt::Executor strand;
  std::string socket_path;
  bool serving = false;
  std::promise<void> loop_done;
  // On `strand`: a restart holds later starts in the queue; the timer wakes the loop.
  bool held = false;
  std::optional<asio::steady_timer> held_wait;
};

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<Primary::State> st, std::function<void(ArgList)> on_args) {
  st->held_wait.emplace(st->strand);
  for (;;) {
    if (st->held) {
      st->held_wait->expires_at(asio::steady_timer::time_point::max());
      Token token = asio::as_tuple(asio::use_awaitable);
      [[maybe_unused]] auto [wait_ec] = co_await st->held_wait->async_wait(token);
      if (!st->listener->acceptor().is_open()) break;
      continue;
    }
    auto conn_strand = asio::make_strand(st->io);
    Token token = asio::as_tuple(asio::use_awaitable);
    auto [ec, socket] = co_await st->listener->acceptor().async_accept(conn_strand, token);
    if (ec) {
      if (!st->listener->acceptor().is_open()) break;
      if (st->held) continue;
      vantor::log::warn(LOG, "a later start could not be accepted", {{"error", ec.message()}});
      continue;
    }
    auto sock = std::make_shared<LocalSocket>(std::move(socket));
    auto ex = sock->get_executor();
    asio::co_spawn(ex, serve_one(std::move(sock), on_args), vantor::rt::supervised("single_instance"));
  }
  st->loop_done.set_value();
}

}  // namespace

Primary::Primary(std::shared_ptr<State> state) : state_(std::move(state)) {}

Primary::~Primary() {
  auto st = state_;
  if (!st->serving) {
    st->listener->close();
    return;
  }
  auto done = st->loop_done.get_future();
  asio::post(st->strand, [st] {
    st->listener->close();
    if (st->held_wait) st->held_wait->cancel();
  });
  // A stopped runtime never runs the close: the listener goes with the state then.
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    vantor::log::debug(LOG, "the runtime ended before the guard");
  // The accept loop's frame may hold the state a moment longer; a start that comes now
  // must find the lock free, not wait for a socket that is gone.
  st->lock = Fd{};
}

void Primary::serve(std::function<void(ArgList)> on_args) {
  if (state_->serving) return;
  state_->serving = true;
  asio::co_spawn(state_->strand, accept_loop(state_, std::move(on_args)), vantor::rt::supervised("single_instance"));
}

const std::string& Primary::socket_path() const { return state_->socket_path; }

Primary::Handover Primary::handover() {
  std::weak_ptr<State> weak = state_;
  Handover out;
  out.hold = [weak]() -> Passed {
    auto st = weak.lock();
    if (!st) return {};
    auto passed = std::make_shared<std::promise<Passed>>();
    auto got = passed->get_future();
    asio::post(st->strand, [st, passed] {
      st->held = true;
      // The new holder's from now on: an orderly end of this process leaves it be.
      st->listener->keep_file(true);
      boost::system::error_code ignored;
      if (st->listener->acceptor().is_open()) st->listener->acceptor().cancel(ignored);
      passed->set_value({st->lock.fd, st->listener->acceptor().is_open() ? st->listener->acceptor().native_handle() : -1});
    });
    // A stopped runtime runs nothing: pass nothing rather than wait for ever.
    if (got.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return {};
    return got.get();
  };
  out.resume = [weak] {
    auto st = weak.lock();
    if (!st) return;
    asio::post(st->strand, [st] {
      st->held = false;
      st->listener->keep_file(false);
      if (st->held_wait) st->held_wait->cancel();
    });
  };
  return out;
}

vantor::Result<Paths, GuardError> paths(const Env& env) {
  // The engine endpoint's folder, through its own rules; only the file names differ.
  auto engine = ep::pipe_name([&](std::string_view name) -> std::optional<std::string> {
    if (name == ep::SUFFIX_VARIABLE) return std::nullopt;
    return env(name);
  });
  if (!engine) return unexpected(GuardError{engine.error().display()});
  const auto dir = std::filesystem::path(engine->name).parent_path();
  auto made = ep::make_socket_dir(dir, ep::current_user());
  if (!made) return unexpected(GuardError{"the folder \"" + dir.string() + "\" cannot be used: " + made.error().text()});
  return Paths{(dir / socket_file()).string(), (dir / lock_file()).string()};
}

namespace {

bool same_file(int fd, const std::string& path) {
  struct stat a{}, b{};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A listening Unix socket bound to `path`, with the path's file as it is now.
std::optional<ep::Listener> adopt_listener(int fd, const std::string& path, const vantor::rt::Executor& ex) {
  int listening = 0;
  socklen_t len = sizeof listening;
  sockaddr_un addr{};
  socklen_t addr_len = sizeof addr;
  struct stat file{};
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0 || addr.sun_family != AF_UNIX ||
      std::string(addr.sun_path) != path || ::lstat(path.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode))
    return std::nullopt;
  asio::local::stream_protocol::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) return std::nullopt;
  acceptor.non_blocking(true, ec);
  return ep::Listener(std::move(acceptor), path, file.st_dev, file.st_ino);
}

}  // namespace

vantor::Result<Outcome, GuardError> acquire(vantor::rt::Runtime& rt, const Env& env, const ArgList& args,
                                            Adopt adopt) {
  Fd adopted_lock(adopt.lock_fd), adopted_socket(adopt.socket_fd);
  for (int fd : {adopt.lock_fd, adopt.socket_fd})
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  auto where = paths(env);
  if (!where) return unexpected(where.error());
  // The lock the old version held is ours now exactly when it is that file and the
  // lock is held through it.
  if (adopted_lock.fd >= 0 && same_file(adopted_lock.fd, where->lock) &&
      ::flock(adopted_lock.fd, LOCK_EX | LOCK_NB) == 0) {
    auto st = std::make_shared<Primary::State>();
    st->io = rt.executor();
    st->strand = rt.make_strand();
    st->socket_path = where->socket;
    std::optional<ep::Listener> listener;
    if (adopted_socket.fd >= 0) {
      if (auto taken = adopt_listener(adopted_socket.fd, where->socket, st->strand)) {
        listener.emplace(std::move(*taken));
        adopted_socket.release();
      }
    }
    if (!listener) {
      vantor::log::warn(LOG, "the socket passed on was not usable; a new one is made");
      auto made = ep::create_listener(st->strand, ep::Endpoint{where->socket});
      if (!made) return unexpected(GuardError{made.error().display()});
      listener.emplace(std::move(*made));
    }
    st->listener.emplace(std::move(*listener));
    st->lock = std::move(adopted_lock);
    return Outcome{std::make_unique<Primary>(std::move(st))};
  }
  adopted_lock = Fd{};
  adopted_socket = Fd{};
  Fd lock(::open(where->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.fd < 0) return unexpected(sys_error("cannot open \"" + where->lock + "\"", errno));
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return unexpected(sys_error("cannot lock \"" + where->lock + "\"", errno));
    auto sent = hand_over(where->socket, args);
    if (!sent) return unexpected(sent.error());
    return Outcome{HandedOver{}};
  }
  auto st = std::make_shared<Primary::State>();
  st->io = rt.executor();
  st->strand = rt.make_strand();
  st->socket_path = where->socket;
  // Holding the lock, a socket left at the path can only be a crashed instance's.
  auto listener = ep::create_listener(st->strand, ep::Endpoint{where->socket});
  if (!listener) return unexpected(GuardError{listener.error().display()});
  st->listener.emplace(std::move(*listener));
  st->lock = std::move(lock);
  return Outcome{std::make_unique<Primary>(std::move(st))};
}

}  // namespace brindlex::desktop::single_instance

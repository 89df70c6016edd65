/*
 * Works out the path of the engine's Unix socket, opens the listening side there and connects
 * clients to it. pipe_name turns environment lookups into an Endpoint, which both create_listener
 * and open_client then take. On the server side the path is bound with its mode restricted before
 * listening starts, and the resulting Listener remembers the file's device and inode so that
 * closing can recognise it. Both ends compare the uid behind a connection with their own. Raw
 * descriptors stay in an Fd until an asio object has accepted them, so an early return closes
 * them.
 */
#include "ipc/endpoint.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "ipc/peer_identity.hpp"
#include "rt/socket_stream.hpp"
#include "util/unique_fd.hpp"

namespace vantor::ipc::endpoint {
namespace {

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;

// Must agree with the "1 to 32 characters" that SUFFIX_RULE_TEXT tells the user.
constexpr std::size_t SUFFIX_MAX = 32;
constexpr int BIND_ATTEMPTS = 3;
constexpr auto BUSY_RETRY_FOR = std::chrono::seconds(5);
constexpr auto BUSY_RETRY_EVERY = std::chrono::milliseconds(20);

// Explicit ASCII ranges keep the answer independent of the locale. Neither '/' nor '.' passes, so
// a suffix cannot lead the path out of the socket folder.
bool suffix_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

// Takes errno as an argument, so it is read at the call, before the string building here can
// change it.
EndpointError io_error(std::string_view what, const std::string& path, int err) {
  IoError e = IoError::from_errno(err);
  e.message = std::string(what) + " " + quoted(path) + ": " + e.text();
  return EndpointError{EndpointError::Kind::io, {}, std::move(e)};
}

EndpointError not_owned(const Endpoint& ep) {
  return EndpointError{EndpointError::Kind::not_owned,
                       "the socket " + ep.name + " exists already; another process may be squatting on it", {}};
}

// Expects a mode from lstat; with stat a symbolic link would be followed and reported as its
// target.
std::string_view file_type(mode_t mode) {
  if (S_ISREG(mode)) return "regular file";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device file";
  return "file of an unknown type";
}

EndpointError blocked(const Endpoint& ep, mode_t mode) {
  return EndpointError{EndpointError::Kind::blocked,
                       "the socket " + ep.name + " is blocked by a " + std::string(file_type(mode)) +
                           " that is not a socket; move it away, then try again",
                       {}};
}

EndpointError foreign(const Endpoint& ep, uid_t owner) {
  return EndpointError{EndpointError::Kind::foreign,
                       "the socket " + ep.name + " belongs to another user (uid " + std::to_string(owner) +
                           "); only that user or root can remove it",
                       {}};
}

// A plain fd that closes itself unless released.
using Fd = ::vantor::UniqueFd;

// The longest path accepted is one byte shorter than sun_path (107 bytes on Linux, where it holds
// 108), so the zeroed buffer always leaves a terminating NUL.
bool address_of(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// 0: something accepted the connection; otherwise the errno of the attempt.
int probe(const sockaddr_un& addr) {
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.fd < 0) return errno;
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
  // A full backlog means a live server that is busy.
  return errno == EAGAIN ? 0 : errno;
}

// An unset, empty, relative or rejected XDG_RUNTIME_DIR falls through to the per-user folder, for
// example the one ending in -1000 for uid 1000. Nothing is created here; create_listener does
// that.
std::filesystem::path socket_dir(const Lookup& lookup) {
  const uid_t me = current_user();
  if (auto xdg = lookup("XDG_RUNTIME_DIR")) {
    std::filesystem::path dir(*xdg);
    if (dir.is_absolute() && check_socket_dir(dir, me)) return dir;
  }
  return std::filesystem::path("/tmp") / ("brindlex-" + std::to_string(me));
}

}  // namespace

std::string EndpointError::display() const { return kind == Kind::io ? io.text() : text; }

std::optional<std::string> process_environment(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise. A variable that is set
  // but empty comes back as an empty string, not as nullopt, and pipe_name relies on that
  // difference.
  const std::string n(name);
  if (const char* v = std::getenv(n.c_str())) return std::string(v);
  return std::nullopt;
}

// A suffix of a_1 gives the file brindlex-a_1.sock, and no suffix gives brindlex.sock. A suffix of
// 33 characters, or one with a dot, is an invalid error rather than being shortened or cleaned up.
Result<Endpoint, EndpointError> pipe_name(const Lookup& lookup) {
  std::string file = "brindlex";
  if (auto suffix = lookup(SUFFIX_VARIABLE)) {
    // Set but empty is as wrong as any other bad value: it never means "no suffix".
    bool ok = !suffix->empty() && suffix->size() <= SUFFIX_MAX;
    for (char c : *suffix) ok = ok && suffix_char(c);
    if (!ok) return unexpected(EndpointError{EndpointError::Kind::invalid, std::string(SUFFIX_RULE_TEXT), {}});
    file += "-" + *suffix;
  }
  return Endpoint{(socket_dir(lookup) / (file + ".sock")).string()};
}

Listener::Listener(stream::acceptor acceptor, std::string path, dev_t dev, ino_t ino)
    : acceptor_(std::move(acceptor)), path_(std::move(path)), dev_(dev), ino_(ino) {}

// The source's open_ becomes false, so its destructor returns early and does not unlink the file
// that the new Listener now answers for.
Listener::Listener(Listener&& o) noexcept
    : acceptor_(std::move(o.acceptor_)), path_(std::move(o.path_)), dev_(o.dev_), ino_(o.ino_),
      open_(std::exchange(o.open_, false)), keep_file_(o.keep_file_) {}

Listener::~Listener() { close(); }

// Can be called repeatedly: open_ is cleared first, so the destructor after an explicit close does
// nothing. With keep_file_ set the acceptor is still closed and only the file stays.
void Listener::close() {
  if (!open_) return;
  open_ = false;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  if (keep_file_) return;
  // Only our own socket file goes: a later engine may have replaced a stale one.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_)
    ::unlink(path_.c_str());
}

Result<Listener, EndpointError> create_listener(const rt::Executor& ex, const Endpoint& endpoint) {
  const uid_t me = current_user();
  const std::filesystem::path path(endpoint.name);
  const auto dir = path.parent_path();
  // Has to come before bind, which does not create missing folders.
  auto dir_ok = make_socket_dir(dir, me);
  if (!dir_ok) {
    IoError e = dir_ok.error();
    e.message = "the folder of " + quoted(endpoint.name) + " cannot be used: " + e.text();
    return unexpected(EndpointError{EndpointError::Kind::io, {}, std::move(e)});
  }
  sockaddr_un addr;
  if (!address_of(endpoint.name, addr)) return unexpected(io_error("socket path too long:", endpoint.name, ENAMETOOLONG));

  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.fd < 0) return unexpected(io_error("cannot create the socket for", endpoint.name, errno));
  // The file takes the socket inode's mode at bind: 0600 from the start, without
  // touching the process-wide umask that other threads' files depend on.
  if (::fchmod(s.fd, 0600) != 0) return unexpected(io_error("cannot restrict the socket", endpoint.name, errno));

  // The path is taken: only a socket of ours that nobody answers on is a crashed
  // engine's leftover, and it is replaced. Anything else is refused and left alone,
  // with what it is in the error. A path that keeps changing under us is someone
  // else's: refused after a few attempts.
  for (int attempt = 1;; ++attempt) {
    if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno != EADDRINUSE) return unexpected(io_error("cannot bind", endpoint.name, errno));
    // The third bind that finds the path taken ends the loop, so at most two rounds of inspection
    // and removal happen.
    if (attempt == BIND_ATTEMPTS) return unexpected(not_owned(endpoint));
    struct stat st {};
    if (::lstat(endpoint.name.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return unexpected(io_error("cannot inspect", endpoint.name, errno));
    }
    if (!S_ISSOCK(st.st_mode)) return unexpected(blocked(endpoint, st.st_mode));
    // Ownership is checked before probing, so another account's socket is refused without being
    // connected to.
    if (st.st_uid != me) return unexpected(foreign(endpoint, st.st_uid));
    const int probed = probe(addr);
    // A live socket of another type refuses a stream connection with EPROTOTYPE.
    if (probed == 0 || probed == EPROTOTYPE) return unexpected(not_owned(endpoint));
    // The file vanished between lstat and the probe, so the name may be free and bind gets another
    // try.
    if (probed == ENOENT) continue;
    if (probed != ECONNREFUSED) return unexpected(io_error("cannot probe", endpoint.name, probed));
    // Only ECONNREFUSED leads here: the socket file exists but nobody listens on it. ENOENT from
    // unlink is fine, since the path is free either way.
    if (::unlink(endpoint.name.c_str()) != 0 && errno != ENOENT)
      return unexpected(io_error("cannot remove the stale socket", endpoint.name, errno));
  }
  // Records the device and inode that Listener::close later compares with the file at the path.
  struct stat bound {};
  if (::lstat(endpoint.name.c_str(), &bound) != 0 || ::chmod(endpoint.name.c_str(), 0600) != 0) {
    // Saved first because unlink may overwrite errno, and the error should report the original
    // failure.
    const int err = errno;
    ::unlink(endpoint.name.c_str());
    return unexpected(io_error("cannot restrict", endpoint.name, err));
  }
  // Clients can connect only from here on, after the file's mode has been set.
  if (::listen(s.fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::unlink(endpoint.name.c_str());
    return unexpected(io_error("cannot listen on", endpoint.name, err));
  }
  boost::system::error_code ec;
  stream::acceptor acceptor(ex);
  acceptor.assign(stream(), s.fd, ec);
  if (ec) {
    ::unlink(endpoint.name.c_str());
    return unexpected(io_error("cannot register", endpoint.name, ec.value()));
  }
  // The acceptor owns the descriptor once assign has succeeded; without the release both would
  // close it. Before this point a failure leaves the closing to s.
  s.release();
  return Listener(std::move(acceptor), endpoint.name, bound.st_dev, bound.st_ino);
}

bool client_is_same_user(LocalSocket& socket) noexcept {
  auto uid = peer_process_user(socket.native_handle());
  return uid && *uid == current_user();
}

std::string identity_error(const Endpoint& endpoint) {
  return "the identity of the process behind " + endpoint.name +
         " could not be verified as the current user's (it may run elevated or under another account)";
}

// The endpoint is taken by value because the coroutine still uses it after suspending, when a
// caller's reference might be gone.
asio::awaitable<Result<std::unique_ptr<rt::ByteStream>, OpenError>> open_client(Endpoint endpoint) {
  const auto ex = co_await asio::this_coro::executor;
  sockaddr_un addr;
  if (!address_of(endpoint.name, addr))
    co_return unexpected(OpenError{OpenError::Kind::other, {}, IoError::from_errno(ENAMETOOLONG)});
  const auto give_up = rt::Clock::now() + BUSY_RETRY_FOR;
  for (;;) {
    // Each attempt gets a fresh socket, and the one that failed is closed at the end of its round.
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.fd < 0) co_return unexpected(OpenError{OpenError::Kind::other, {}, IoError::from_errno(errno)});
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      LocalSocket socket(ex);
      boost::system::error_code ec;
      socket.assign(stream(), s.fd, ec);
      if (ec) co_return unexpected(OpenError{OpenError::Kind::other, {}, IoError::from_errno(ec.value())});
      s.release();
      auto uid = peer_process_user(socket.native_handle());
      // The check runs before the stream is handed out, so a caller cannot send anything to an
      // unverified server. An unreadable uid counts as a mismatch.
      if (!uid || *uid != current_login_user())
        co_return unexpected(OpenError{OpenError::Kind::not_verified, identity_error(endpoint), {}});
      co_return rt::socket_stream(std::move(socket));
    }
    const int err = errno;
    if (err == ENOENT || err == ECONNREFUSED)
      co_return unexpected(OpenError{OpenError::Kind::missing, {}, IoError::from_errno(err)});
    if (err == EACCES || err == EPERM)
      co_return unexpected(OpenError{OpenError::Kind::not_accessible,
                                     "the socket " + endpoint.name + " is not accessible to the current user",
                                     IoError::from_errno(err)});
    // Only EAGAIN, a full backlog, is retried, about every 20 ms. The deadline is tested after a
    // failed attempt, so at least one connect is always made.
    if (err != EAGAIN || rt::Clock::now() >= give_up)
      co_return unexpected(OpenError{OpenError::Kind::other, {}, IoError::from_errno(err)});
    co_await rt::sleep_for(BUSY_RETRY_EVERY);
  }
}

}  // namespace vantor::ipc::endpoint

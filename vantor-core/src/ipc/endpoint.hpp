#pragma once
// The engine's local endpoint: a Unix stream socket that only this account can reach.
// Its folder is $XDG_RUNTIME_DIR when that is a private directory of ours, else
// /tmp/brindlex-<uid>/ (0700); the socket itself is created 0600. The first server
// to bind owns the name: a live socket at the path is never taken over, a stale one
// that a crashed engine of ours left behind is replaced, and anything else at the
// path is refused and left alone.
//
// Trust: every accepted client is checked against our uid before any byte of it is
// read (client_is_same_user); a client checks the server the same way (open_client).
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "rt/byte_stream.hpp"
#include "rt/runtime.hpp"
#include "util/io_error.hpp"
#include "util/result.hpp"

namespace vantor::ipc {
// A connected socket of the local endpoint; rt::socket_stream makes it a ByteStream.
using LocalSocket = boost::asio::local::stream_protocol::socket;
}  // namespace vantor::ipc

namespace vantor::ipc::endpoint {

inline constexpr std::string_view SUFFIX_VARIABLE = "BRINDLEX_PIPE_SUFFIX";
inline constexpr std::string_view SUFFIX_RULE_TEXT =
    "BRINDLEX_PIPE_SUFFIX must be 1 to 32 characters of A-Z a-z 0-9 _ -";

struct Endpoint {
  std::string name;  // the socket's full path; quoted in error texts
};

struct EndpointError {
  enum class Kind : std::uint8_t {
    invalid,    // the suffix breaks its rule
    not_owned,  // a live socket answers at the path
    foreign,    // a socket of another account is at the path, live or not
    blocked,    // something that is not a socket is at the path: the text says what
    io,         // the system refused an operation, or failed while we looked
  };
  Kind kind = Kind::io;
  std::string text;  // all but io: the text for the user, which names the path
  IoError io;        // io: what the system said
  std::string display() const;
};

// A variable's value, or none when it is unset.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;
// Reads the process environment.
std::optional<std::string> process_environment(std::string_view name);

// <dir>/brindlex[-suffix].sock; dir is XDG_RUNTIME_DIR when it is set, absolute and a
// private directory of ours, else /tmp/brindlex-<uid> (which may not exist yet).
Result<Endpoint, EndpointError> pipe_name(const Lookup& lookup);

// The bound, listening socket. Closing it removes the socket file if it is still the
// one we bound (another engine may have replaced it since).
class Listener {
 public:
  Listener(boost::asio::local::stream_protocol::acceptor acceptor, std::string path, dev_t dev, ino_t ino);
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) = delete;
  ~Listener();
  boost::asio::local::stream_protocol::acceptor& acceptor() { return acceptor_; }
  void close();
  // The socket's file belongs to another process while `keep` holds (one this socket
  // was passed on to): closing then leaves the file where it is.
  void keep_file(bool keep) { keep_file_ = keep; }

 private:
  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool open_ = true;
  bool keep_file_ = false;
};

// Binds the endpoint's socket (creating the /tmp folder when that is the one used).
// A stale socket of ours at the path is replaced; anything else there is refused as
// not_owned, foreign or blocked.
Result<Listener, EndpointError> create_listener(const rt::Executor& ex, const Endpoint& endpoint);

// Whether the connected client runs as our effective uid. Unreadable credentials
// count as another account: the client is refused.
bool client_is_same_user(LocalSocket& socket) noexcept;

// "the identity of the process behind <name> could not be verified as ..."
std::string identity_error(const Endpoint& endpoint);

// Why a client could not open the endpoint.
struct OpenError {
  enum class Kind : std::uint8_t {
    missing,         // no socket there, or nobody listens on it
    not_accessible,  // the system refused us access: text says so
    not_verified,    // the server does not run as our uid: text is identity_error
    other,           // anything else, the backlog staying full for 5 s among it
  };
  Kind kind = Kind::other;
  std::string text;
  IoError io;
};

// Connects and checks that the server runs as our real uid; the stream is ready for
// the client. A full backlog is retried for up to 5 seconds.
boost::asio::awaitable<Result<std::unique_ptr<rt::ByteStream>, OpenError>> open_client(Endpoint endpoint);

}  // namespace vantor::ipc::endpoint

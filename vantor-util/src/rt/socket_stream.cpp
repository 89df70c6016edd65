#include "rt/socket_stream.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantor::rt {
namespace {
namespace asio = boost::asio;
using boost::system::error_code;
using Token = decltype(asio::as_tuple(asio::use_awaitable));

// One non-blocking attempt straight on the descriptor. Bytes that are waiting (or room
// in the send buffer) are taken at once, without a trip through the reactor and the
// hand-off of its completion to another thread; only an attempt that would block goes
// the asynchronous way. Kept out of line so that errno is read on the thread that made
// the call, never from a coroutine frame that has moved threads.
struct Attempt {
  ssize_t n = 0;
  int err = 0;
  bool would_block() const { return n < 0 && (err == EAGAIN || err == EWOULDBLOCK); }
};
[[gnu::noinline]] Attempt try_recv(int fd, std::span<std::uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return {n, n < 0 ? errno : 0};
  }
}
[[gnu::noinline]] Attempt try_send(int fd, ByteView data) {
  for (;;) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return {n, n < 0 ? errno : 0};
  }
}

// After this many reads (or writes) in a row that completed at once, the next one goes
// through the reactor, which suspends: a peer that keeps the socket full must not keep
// an io thread from the rest of its work.
constexpr unsigned MAX_AT_ONCE = 16;

template <class Socket>
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(Socket socket)
      : strand_(asio::make_strand(socket.get_executor())), socket_(std::move(socket)), fd_(socket_.native_handle()) {}

  asio::awaitable<Result<std::size_t, IoError>> read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) co_return std::size_t{0};
    // A read that came back short found the socket empty a moment ago. The reactor's
    // own first attempt looks again, so ours would only be a second failed recv.
    if (reads_at_once_ < MAX_AT_ONCE && !drained_) {
      const Attempt now = try_recv(fd_, buf);
      if (now.n >= 0) {
        ++reads_at_once_;
        drained_ = now.n > 0 && static_cast<std::size_t>(now.n) < buf.size();
        co_return static_cast<std::size_t>(now.n);  // 0: the peer ended its side
      }
      if (!now.would_block()) co_return unexpected(IoError::from_errno(now.err));
    }
    reads_at_once_ = 0;
    drained_ = false;
    Token token = asio::as_tuple(asio::use_awaitable);
    auto [ec, n] = co_await asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, buf](auto handler) {
          asio::dispatch(strand_, [this, buf, h = std::move(handler)]() mutable {
            socket_.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(h));
          });
        },
        token);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return unexpected(io_error_from(ec));
    drained_ = n < buf.size();
    co_return n;
  }

  asio::awaitable<Result<std::size_t, IoError>> write(ByteView data) override {
    if (data.empty()) co_return std::size_t{0};
    if (writes_at_once_ < MAX_AT_ONCE) {
      const Attempt now = try_send(fd_, data);
      if (now.n >= 0) {
        ++writes_at_once_;
        co_return static_cast<std::size_t>(now.n);
      }
      if (!now.would_block()) co_return unexpected(IoError::from_errno(now.err));
    }
    writes_at_once_ = 0;
    Token token = asio::as_tuple(asio::use_awaitable);
    auto [ec, n] = co_await asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, data](auto handler) {
          asio::dispatch(strand_, [this, data, h = std::move(handler)]() mutable {
            socket_.async_write_some(asio::buffer(data.data(), data.size()), std::move(h));
          });
        },
        token);
    if (ec) co_return unexpected(io_error_from(ec));
    co_return n;
  }

  asio::awaitable<Result<void, IoError>> flush() override { co_return Result<void, IoError>(); }

  asio::awaitable<Result<void, IoError>> shutdown() override {
    Token token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) {
          asio::dispatch(strand_, [this, h = std::move(handler)]() mutable {
            error_code ec;
            socket_.shutdown(Socket::shutdown_send, ec);
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
          });
        },
        token);
    if (ec) co_return unexpected(io_error_from(ec));
    co_return Result<void, IoError>();
  }

 private:
  asio::strand<typename Socket::executor_type> strand_;
  Socket socket_;
  const int fd_;  // socket_'s descriptor, open for the stream's whole life
  // Each touched only by the one read (or write) in progress.
  unsigned reads_at_once_ = 0;
  unsigned writes_at_once_ = 0;
  bool drained_ = false;  // the last read took less than it had room for
};

}  // namespace

template <class Socket>
std::unique_ptr<ByteStream> socket_stream(Socket socket) {
  return std::make_unique<SocketStream<Socket>>(std::move(socket));
}

template std::unique_ptr<ByteStream> socket_stream(asio::ip::tcp::socket socket);
template std::unique_ptr<ByteStream> socket_stream(asio::local::stream_protocol::socket socket);

IoError io_error_from(const error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return IoError::from_errno(ec.value());
  if (ec == asio::error::eof) return IoError::bare(IoKind::unexpected_eof);
  return IoError::with_message(IoKind::other, ec.message());
}

}  // namespace vantor::rt

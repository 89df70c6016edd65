#include "rt/socket_stream.hpp"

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

template <class Socket>
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(Socket socket)
      : strand_(asio::make_strand(socket.get_executor())), socket_(std::move(socket)) {}

  asio::awaitable<Result<std::size_t, IoError>> read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) co_return std::size_t{0};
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
    co_return n;
  }

  asio::awaitable<Result<std::size_t, IoError>> write(ByteView data) override {
    if (data.empty()) co_return std::size_t{0};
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

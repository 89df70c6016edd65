/*
 * Adapts a connected local socket to the ByteStream interface. Each socket operation is started on
 * one strand, so a read and a write from different tasks do not touch the socket object at the
 * same moment. The calling coroutine is suspended until the operation's handler runs, and the
 * error code is then turned into a Result. The lambdas hold plain pointers to the stream and the
 * caller's buffer, so both must outlive the operation.
 */
#include "ipc/socket_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/tcp_stream.hpp"

namespace vantor::ipc {
namespace {
namespace asio = boost::asio;
using boost::system::error_code;
using Token = decltype(asio::as_tuple(asio::use_awaitable));

class SocketStream final : public rt::ByteStream {
 public:
  explicit SocketStream(LocalSocket socket)
      : strand_(asio::make_strand(socket.get_executor())), socket_(std::move(socket)) {}

  asio::awaitable<Result<std::size_t, IoError>> read(std::span<std::uint8_t> buf) override {
    // Zero is also the answer at the end of the stream, so a caller cannot detect the end with an
    // empty buffer.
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
    if (ec) co_return unexpected(rt::io_error_from(ec));
    co_return n;
  }

  // Makes one write, which may take only part of the data: if 4096 of 10000 bytes are taken, the
  // caller must send the other 5904.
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
    if (ec) co_return unexpected(rt::io_error_from(ec));
    co_return n;
  }

  asio::awaitable<Result<void, IoError>> flush() override { co_return Result<void, IoError>(); }

  asio::awaitable<Result<void, IoError>> shutdown() override {
    Token token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) {
          asio::dispatch(strand_, [this, h = std::move(handler)]() mutable {
            error_code ec;
            // Closes only the sending side; the peer's remaining data can still be read.
            socket_.shutdown(LocalSocket::shutdown_send, ec);
            auto ex = asio::get_associated_executor(h);
            // Posted to the handler's own executor, so the coroutine does not resume inside this
            // strand function. The executor is fetched first because the handler is moved into the
            // lambda.
            asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
          });
        },
        token);
    if (ec) co_return unexpected(rt::io_error_from(ec));
    co_return Result<void, IoError>();
  }

 private:
  // Must stay declared before socket_: the constructor reads the executor from its parameter
  // before moving that socket away.
  asio::strand<LocalSocket::executor_type> strand_;
  LocalSocket socket_;
};

}  // namespace

std::unique_ptr<rt::ByteStream> socket_stream(LocalSocket socket) {
  return std::make_unique<SocketStream>(std::move(socket));
}

}  // namespace vantor::ipc

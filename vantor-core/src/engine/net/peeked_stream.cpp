/*
 * Forwards calls to the wrapped stream, except that a byte read in advance is served first,
 * without touching that stream.
 */
#include "engine/net/peeked_stream.hpp"

namespace vantor::engine::net {

using boost::asio::awaitable;

awaitable<Result<std::size_t, IoError>> PeekedStream::read(std::span<std::uint8_t> buf) {
  if (!peeked_) co_return co_await inner_->read(buf);
  if (buf.empty()) co_return std::size_t{0};  // the byte stays for a read that can take it
  buf[0] = *peeked_;
  peeked_.reset();
  co_return std::size_t{1};
}

awaitable<Result<std::size_t, IoError>> PeekedStream::read_wanting(std::span<std::uint8_t> buf, std::size_t want) {
  if (!peeked_) co_return co_await inner_->read_wanting(buf, want);
  // `want` plays no part while the byte is held: a caller wanting 4 bytes gets 1 and reads again
  // for the rest.
  co_return co_await read(buf);
}

awaitable<Result<std::size_t, IoError>> PeekedStream::write(ByteView data) { return inner_->write(data); }

awaitable<Result<void, IoError>> PeekedStream::flush() { return inner_->flush(); }

awaitable<Result<void, IoError>> PeekedStream::shutdown() { return inner_->shutdown(); }

}  // namespace vantor::engine::net

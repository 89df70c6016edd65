#pragma once
// The byte stream that session and pairing code runs over; the QUIC stream, the
// WebSocket adaptor and the peeked-byte wrapper implement it.
//
// Implementations must allow one read and one write (or flush, or shutdown) to be
// outstanding at the same time, started from different tasks on different threads: a
// session's read half and write half run concurrently. Two reads, or two writes, at
// once are not allowed. Destroying the stream closes it; no operation may be pending
// then.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "util/bytes.hpp"
#include "util/io_error.hpp"
#include "util/result.hpp"

namespace vantor::rt {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte into buf; 0 means the peer ended its side (or buf is empty).
  virtual boost::asio::awaitable<Result<std::size_t, IoError>> read(std::span<std::uint8_t> buf) = 0;
  // As read, but a stream that buffers received bytes itself may hold the read back until
  // `want` bytes are there (at least 1, at most buf.size(), and no more than the peer may
  // send before we read again), the peer ends its side, or the stream ends or fails; it
  // then returns what is there, up to buf.size(). A reader that knows how many bytes end
  // its next message saves a read and a wake-up per piece; only for a peer bound to send them.
  virtual boost::asio::awaitable<Result<std::size_t, IoError>> read_wanting(std::span<std::uint8_t> buf,
                                                                            std::size_t want) {
    (void)want;
    return read(buf);
  }
  // Accepts at least one byte of data; accepting zero bytes is an error (IoKind::write_zero).
  // Empty data accepts nothing and returns 0.
  virtual boost::asio::awaitable<Result<std::size_t, IoError>> write(ByteView data) = 0;
  virtual boost::asio::awaitable<Result<void, IoError>> flush() = 0;
  // About how many bytes the stream sends within a short while at the rate it measures
  // now. A writer with bytes of differing urgency hands over little more than this, and
  // keeps the rest where later, more urgent bytes can still go first. Any thread may ask;
  // SIZE_MAX when the stream cannot tell.
  virtual std::size_t soon_bytes() const { return SIZE_MAX; }
  // Ends our sending side (FIN / close); reads may go on.
  virtual boost::asio::awaitable<Result<void, IoError>> shutdown() = 0;
};

// Loops write() until all of data is accepted; a write that accepts nothing fails
// with IoKind::write_zero.
boost::asio::awaitable<Result<void, IoError>> write_all(ByteStream& stream, ByteView data);

// Reads until buf is full; the peer ending its side first fails with
// IoKind::unexpected_eof.
boost::asio::awaitable<Result<void, IoError>> read_exact(ByteStream& stream, std::span<std::uint8_t> buf);

// The two halves of one stream, for a reading task and a writing task. The stream is
// closed when both halves are gone.
class ReadHalf {
 public:
  explicit ReadHalf(std::shared_ptr<ByteStream> s) : s_(std::move(s)) {}
  boost::asio::awaitable<Result<std::size_t, IoError>> read(std::span<std::uint8_t> buf) { return s_->read(buf); }

 private:
  std::shared_ptr<ByteStream> s_;
};

class WriteHalf {
 public:
  explicit WriteHalf(std::shared_ptr<ByteStream> s) : s_(std::move(s)) {}
  boost::asio::awaitable<Result<std::size_t, IoError>> write(ByteView data) { return s_->write(data); }
  boost::asio::awaitable<Result<void, IoError>> write_all(ByteView data) { return rt::write_all(*s_, data); }
  boost::asio::awaitable<Result<void, IoError>> flush() { return s_->flush(); }
  boost::asio::awaitable<Result<void, IoError>> shutdown() { return s_->shutdown(); }

 private:
  std::shared_ptr<ByteStream> s_;
};

std::pair<ReadHalf, WriteHalf> split(std::unique_ptr<ByteStream> stream);

}  // namespace vantor::rt

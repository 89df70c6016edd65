/*
 * Turns a byte stream into decoded frames and writes encoded ones out. read_frame takes exactly
 * one frame's bytes from the stream and keeps nothing between calls, while FrameReader may read
 * past the current frame and holds the surplus in buf_ for its next call. A stream that a
 * FrameReader has started on must therefore stay with that reader, or the surplus is lost. In
 * both, a stream that ends within the prefix gives closed, and one that ends within the payload
 * gives io with unexpected_eof.
 */
#include "ipc/framing.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "protocol/cbor.hpp"

namespace vantor::ipc::framing {
namespace {

using boost::asio::awaitable;
using Kind = ReadError::Kind;

// Wipes the payload however the read ends, also when the task is cancelled midway.
struct PayloadBuffer {
  Bytes bytes;
  explicit PayloadBuffer(std::size_t n) : bytes(n, 0) {}
  ~PayloadBuffer() { protocol::wipe_buffer(bytes); }
};

// Fills buf; the count read before the stream ended, or the read's error.
awaitable<Result<std::size_t, IoError>> fill(rt::ReadHalf& in, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  // A short count is no error here, so callers compare it with the size they asked for. An empty
  // buf returns 0 without a read, which is how a zero-length payload passes.
  while (got < buf.size()) {
    auto n = co_await in.read(buf.subspan(got));
    if (!n) co_return unexpected(std::move(n).error());
    if (*n == 0) break;
    got += *n;
  }
  co_return got;
}

}  // namespace

awaitable<Result<protocol::ipc::Frame, ReadError>> read_frame(rt::ReadHalf& in) {
  std::array<std::uint8_t, protocol::ipc::IPC_FRAME_PREFIX> prefix{};
  auto head = co_await fill(in, prefix);
  if (!head) co_return unexpected(ReadError{Kind::io, 0, std::move(head).error(), {}});
  if (*head < prefix.size()) co_return unexpected(ReadError{Kind::closed, 0, {}, {}});
  // Each byte is widened before its shift, so a high first byte cannot overflow an int. The bytes
  // 00 01 02 03 give 66051.
  const std::uint64_t n = (std::uint64_t{prefix[0]} << 24) | (std::uint64_t{prefix[1]} << 16) |
                          (std::uint64_t{prefix[2]} << 8) | prefix[3];
  if (n > protocol::ipc::IPC_MAX_FRAME) co_return unexpected(ReadError{Kind::too_large, n, {}, {}});

  PayloadBuffer payload(static_cast<std::size_t>(n));
  auto body = co_await fill(in, payload.bytes);
  if (!body) co_return unexpected(ReadError{Kind::io, 0, std::move(body).error(), {}});
  if (*body < n) co_return unexpected(ReadError{Kind::io, 0, IoError::bare(IoKind::unexpected_eof), {}});
  auto frame = protocol::ipc::decode_frame(payload.bytes);
  if (!frame) co_return unexpected(ReadError{Kind::decode, 0, {}, std::move(frame).error()});
  co_return std::move(*frame);
}

FrameReader::FrameReader(std::shared_ptr<rt::ReadHalf> in) : in_(std::move(in)), buf_(BUFFER_BYTES, 0) {}

FrameReader::~FrameReader() { protocol::wipe_buffer(buf_); }

// n must not exceed end_ - begin_. Once the buffer is empty both indexes return to 0, which frees
// all of it without a move.
void FrameReader::take(std::size_t n) {
  secure_zero(buf_.data() + begin_, n);
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

// Reads whatever the stream holds into the free end of the buffer, first moving the
// buffered bytes to its front when a frame of `whole` bytes would not fit behind them.
awaitable<Result<std::size_t, IoError>> FrameReader::read_more(std::size_t whole) {
  // Needs whole <= buf_.size() and fewer than whole bytes buffered; the read then always has room,
  // and a count of 0 can only mean the end of the stream. With begin_ 16000, end_ 16300 and whole
  // 500, the 300 bytes move to the front and 16084 are free.
  if (begin_ + whole > buf_.size()) {
    const std::size_t held = end_ - begin_;
    std::memmove(buf_.data(), buf_.data() + begin_, held);
    // The move leaves stale copies of frame bytes behind the new end, which are wiped here.
    secure_zero(buf_.data() + held, end_ - held);
    begin_ = 0;
    end_ = held;
  }
  auto n = co_await in_->read(std::span<std::uint8_t>(buf_).subspan(end_));
  if (n) end_ += *n;
  co_return n;
}

awaitable<Result<protocol::ipc::Frame, ReadError>> FrameReader::next() {
  constexpr std::size_t PREFIX = protocol::ipc::IPC_FRAME_PREFIX;
  // Skipped when an earlier read already brought the prefix in, so buffered frames come out
  // without touching the stream.
  while (end_ - begin_ < PREFIX) {
    auto n = co_await read_more(PREFIX);
    if (!n) co_return unexpected(ReadError{Kind::io, 0, std::move(n).error(), {}});
    if (*n == 0) co_return unexpected(ReadError{Kind::closed, 0, {}, {}});
  }
  const std::uint8_t* p = buf_.data() + begin_;
  const std::uint64_t n = (std::uint64_t{p[0]} << 24) | (std::uint64_t{p[1]} << 16) | (std::uint64_t{p[2]} << 8) | p[3];
  if (n > protocol::ipc::IPC_MAX_FRAME) co_return unexpected(ReadError{Kind::too_large, n, {}, {}});
  const std::size_t total = PREFIX + static_cast<std::size_t>(n);

  if (total > buf_.size()) {
    // Too large for the buffer: what is buffered of it moves into a buffer of its own,
    // and the rest is read straight into that.
    PayloadBuffer payload(static_cast<std::size_t>(n));
    // For n = 20000 with 5004 bytes buffered, 5000 are copied and fill reads the other 15000,
    // stopping exactly at the frame's end.
    const std::size_t have = std::min(end_ - begin_ - PREFIX, payload.bytes.size());
    std::memcpy(payload.bytes.data(), buf_.data() + begin_ + PREFIX, have);
    take(PREFIX + have);
    auto body = co_await fill(*in_, std::span<std::uint8_t>(payload.bytes).subspan(have));
    if (!body) co_return unexpected(ReadError{Kind::io, 0, std::move(body).error(), {}});
    if (have + *body < n) co_return unexpected(ReadError{Kind::io, 0, IoError::bare(IoKind::unexpected_eof), {}});
    auto frame = protocol::ipc::decode_frame(payload.bytes);
    if (!frame) co_return unexpected(ReadError{Kind::decode, 0, {}, std::move(frame).error()});
    co_return std::move(*frame);
  }

  while (end_ - begin_ < total) {
    auto got = co_await read_more(total);
    if (!got) co_return unexpected(ReadError{Kind::io, 0, std::move(got).error(), {}});
    if (*got == 0) co_return unexpected(ReadError{Kind::io, 0, IoError::bare(IoKind::unexpected_eof), {}});
  }
  auto frame = protocol::ipc::decode_frame(ByteView(buf_.data() + begin_ + PREFIX, static_cast<std::size_t>(n)));
  // Wiping follows decoding but precedes the check, so a frame that fails to decode is consumed
  // too.
  take(total);
  if (!frame) co_return unexpected(ReadError{Kind::decode, 0, {}, std::move(frame).error()});
  co_return std::move(*frame);
}

awaitable<Result<void, IoError>> write_frame(rt::WriteHalf& out, ByteView frame) {
  auto written = co_await out.write_all(frame);
  if (!written) co_return written;
  co_return co_await out.flush();
}

}  // namespace vantor::ipc::framing

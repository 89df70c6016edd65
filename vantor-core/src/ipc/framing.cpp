#include "ipc/framing.hpp"

#include <array>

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

awaitable<Result<void, IoError>> write_frame(rt::WriteHalf& out, ByteView frame) {
  auto written = co_await out.write_all(frame);
  if (!written) co_return written;
  co_return co_await out.flush();
}

}  // namespace vantor::ipc::framing

/*
 * Loops that turn partial reads and writes into whole-buffer ones, and the shared ownership behind
 * a stream's two halves.
 */
#include "rt/byte_stream.hpp"

namespace vantor::rt {

boost::asio::awaitable<Result<void, IoError>> write_all(ByteStream& stream, ByteView data) {
  while (!data.empty()) {
    auto n = co_await stream.write(data);
    if (!n) co_return unexpected(std::move(n).error());
    if (*n == 0) co_return unexpected(IoError::bare(IoKind::write_zero));
    // The clamp keeps subspan within bounds if a stream reports too much; with 10 bytes left and 4
    // accepted, 6 remain.
    data = data.subspan(std::min(*n, data.size()));
  }
  co_return Result<void, IoError>();
}

boost::asio::awaitable<Result<void, IoError>> read_exact(ByteStream& stream, std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await stream.read(buf);
    if (!n) co_return unexpected(std::move(n).error());
    // Bytes read before the end stay in the caller's buffer, but the error carries no count.
    if (*n == 0) co_return unexpected(IoError::bare(IoKind::unexpected_eof));
    buf = buf.subspan(std::min(*n, buf.size()));
  }
  co_return Result<void, IoError>();
}

std::pair<ReadHalf, WriteHalf> split(std::unique_ptr<ByteStream> stream) {
  std::shared_ptr<ByteStream> shared(std::move(stream));
  return {ReadHalf(shared), WriteHalf(shared)};
}

}  // namespace vantor::rt

#pragma once
// A stream whose first byte the acceptor has already read to route it (the selector):
// that byte is handed out again before anything else, so the protocol the stream goes
// to reads and checks its own selector as if nobody had looked.
#include <cstdint>
#include <memory>
#include <optional>

#include "rt/byte_stream.hpp"

namespace vantor::engine::net {

class PeekedStream final : public rt::ByteStream {
 public:
  PeekedStream(std::unique_ptr<rt::ByteStream> inner, std::optional<std::uint8_t> peeked)
      : inner_(std::move(inner)), peeked_(peeked) {}

  // While the byte is held, a read of at least one byte gets exactly that byte.
  boost::asio::awaitable<Result<std::size_t, IoError>> read(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<Result<std::size_t, IoError>> read_wanting(std::span<std::uint8_t> buf,
                                                                    std::size_t want) override;
  boost::asio::awaitable<Result<std::size_t, IoError>> write(ByteView data) override;
  boost::asio::awaitable<Result<void, IoError>> flush() override;
  boost::asio::awaitable<Result<void, IoError>> shutdown() override;
  std::size_t soon_bytes() const override { return inner_->soon_bytes(); }

 private:
  std::unique_ptr<rt::ByteStream> inner_;
  std::optional<std::uint8_t> peeked_;  // touched by reads only, so a concurrent write is safe
};

}  // namespace vantor::engine::net

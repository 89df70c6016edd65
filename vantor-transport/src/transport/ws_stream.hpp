#pragma once
// A relayed WebSocket connection as a byte stream, so that session and pairing code
// runs over a relay as it does over QUIC.
//
// On the wire every message is binary: the stream selector alone as a one-byte
// message, then each frame's Noise message without its 2-byte length. Reading puts
// the length back in front; writing takes it off. The dialing side writes the
// selector (send_selector); the accepting side reads it (expect_selector).
//
// Writes are held back by one message: a completed frame waits in `pending` until the
// next write, flush or shutdown hands it to the WebSocket, so callers flush after
// writing, as with any buffered stream.
#include <optional>

#include "rt/byte_stream.hpp"
#include "transport/ws_connection.hpp"

namespace vantor::transport::ws {

enum class ExpectSelector : bool { no = false, yes = true };
enum class SendSelector : bool { no = false, yes = true };

class WsStream final : public rt::ByteStream {
 public:
  WsStream(WsConnection ws, ExpectSelector expect_selector, SendSelector send_selector);
  ~WsStream() override;

  boost::asio::awaitable<Result<std::size_t, IoError>> read(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<Result<std::size_t, IoError>> write(ByteView data) override;
  boost::asio::awaitable<Result<void, IoError>> flush() override;
  // Hands over what is pending, then closes the WebSocket (a Close without a code).
  boost::asio::awaitable<Result<void, IoError>> shutdown() override;
  std::size_t soon_bytes() const override { return ws_.soon_bytes(); }

 private:
  boost::asio::awaitable<Result<void, IoError>> send_pending();

  WsConnection ws_;
  // Read side: the 2-byte length put back in front of a message (or nothing before the
  // selector), then the message itself as it came, so that it is never copied again.
  std::uint8_t read_len_[2] = {0, 0};
  std::size_t read_len_size_ = 0;
  std::size_t read_len_pos_ = 0;
  Bytes read_buf_;
  std::size_t read_pos_ = 0;
  bool expect_selector_;
  bool eof_ = false;
  // Write side.
  Bytes hold_;
  std::optional<Bytes> pending_;
  bool send_selector_;
};

}  // namespace vantor::transport::ws

/*
 * Turns binary messages into a byte stream and back; reads and writes share the connection but no
 * other state. A read drains the length bytes and then the payload of the current message, and
 * loops for another once both are used up. A write first sends the frame completed by an earlier
 * write, then takes in at most one more. It may therefore accept less than it was offered, and the
 * caller must offer the rest again.
 */
#include "transport/ws_stream.hpp"

#include <algorithm>
#include <cstring>

namespace vantor::transport::ws {
namespace {

// The largest length two bytes can hold: 65536 would be written as 0.
constexpr std::size_t MAX_NOISE_MESSAGE = 65535;

IoError to_io(const WsError& e) {
  if (e.kind == WsError::Kind::io) return e.io;
  return IoError::with_message(IoKind::other, e.display());
}

}  // namespace

WsStream::WsStream(WsConnection ws, ExpectSelector expect_selector, SendSelector send_selector)
    : ws_(std::move(ws)),
      expect_selector_(expect_selector == ExpectSelector::yes),
      send_selector_(send_selector == SendSelector::yes) {}

WsStream::~WsStream() {
  wipe(read_buf_);
  wipe(hold_);
  if (pending_) wipe(*pending_);
}

// For a non-empty `buf`, a count of 0 means the end of the stream, and `eof_` makes that
// permanent. A short count is normal, since one call never joins two messages.
boost::asio::awaitable<Result<std::size_t, IoError>> WsStream::read(std::span<std::uint8_t> buf) {
  for (;;) {
    if (read_len_pos_ < read_len_size_ || read_pos_ < read_buf_.size()) {
      std::size_t n = 0;
      while (n < buf.size() && read_len_pos_ < read_len_size_) buf[n++] = read_len_[read_len_pos_++];
      const std::size_t k = std::min(buf.size() - n, read_buf_.size() - read_pos_);
      std::memcpy(buf.data() + n, read_buf_.data() + read_pos_, k);
      read_pos_ += k;
      n += k;
      // Both parts must be drained before the reset, because a small `buf` can stop between the
      // two length bytes.
      if (read_pos_ == read_buf_.size() && read_len_pos_ == read_len_size_) {
        wipe(read_buf_);
        read_pos_ = 0;
      }
      if (n > 0) co_return n;
    }
    if (eof_ || buf.empty()) co_return std::size_t{0};
    auto item = co_await ws_.next_item();
    if (!item) {
      if (item.error().kind == WsError::Kind::closed) {
        eof_ = true;
        continue;
      }
      co_return unexpected(to_io(item.error()));
    }
    switch (item->kind) {
      case ItemKind::text:
        wipe(item->data);
        co_return unexpected(IoError::with_message(IoKind::invalid_data, "text message on a binary protocol"));
      case ItemKind::binary: {
        wipe(read_buf_);
        read_pos_ = 0;
        read_len_size_ = read_len_pos_ = 0;
        const std::size_t n = item->data.size();
        if (expect_selector_) {
          expect_selector_ = false;
          if (n != 1) {
            wipe(item->data);
            co_return unexpected(
                IoError::with_message(IoKind::invalid_data, "the selector must be a one-byte message"));
          }
          // The length part stays empty, so the selector reaches the reader as one bare byte.
          read_buf_ = std::move(item->data);
          continue;
        }
        if (n == 0 || n > MAX_NOISE_MESSAGE) {
          wipe(item->data);
          co_return unexpected(IoError::with_message(IoKind::invalid_data, "invalid message size"));
        }
        // High byte first: a 300-byte message gets 0x01 0x2c in front, and the reader sees 302
        // bytes.
        read_len_[0] = static_cast<std::uint8_t>(n >> 8);
        read_len_[1] = static_cast<std::uint8_t>(n & 0xff);
        read_len_size_ = 2;
        read_buf_ = std::move(item->data);
        continue;
      }
      case ItemKind::close:
      case ItemKind::end:
        eof_ = true;
        continue;
      case ItemKind::ping:
      case ItemKind::pong:
        continue;  // the connection answers pings itself
    }
  }
}

// Empties `pending_` before waiting, so a failed message is not sent again. Bytes of an unfinished
// frame in `hold_` are left alone.
boost::asio::awaitable<Result<void, IoError>> WsStream::send_pending() {
  if (!pending_) co_return Result<void, IoError>{};
  Bytes message = std::move(*pending_);
  pending_.reset();
  auto sent = co_await ws_.send_binary(std::move(message));  // wiped once sent
  if (!sent) {
    // A closed connection loses the message but is not a failure of the writer.
    if (sent.error().kind == WsError::Kind::closed) co_return Result<void, IoError>{};
    co_return unexpected(to_io(sent.error()));
  }
  co_return Result<void, IoError>{};
}

boost::asio::awaitable<Result<std::size_t, IoError>> WsStream::write(ByteView data) {
  // Must come first: it frees `pending_`, which the code below overwrites. On failure nothing of
  // `data` has been taken.
  if (auto r = co_await send_pending(); !r) co_return unexpected(std::move(r).error());
  if (data.empty()) co_return std::size_t{0};
  if (send_selector_) {
    send_selector_ = false;
    pending_ = Bytes{data[0]};
    co_return std::size_t{1};
  }
  // Fast path for a frame that lies whole in `data`, skipping `hold_`. With 00 05 and ten more
  // bytes, five become the message and 7 is returned.
  if (hold_.empty() && data.size() >= 2) {
    const std::size_t len = (std::size_t{data[0]} << 8) | data[1];
    if (len >= 1 && data.size() >= len + 2) {
      pending_ = Bytes(data.begin() + 2, data.begin() + 2 + static_cast<std::ptrdiff_t>(len));
      co_return len + 2;
    }
  }
  // A frame handed over in pieces: collect it in `hold`.
  std::size_t taken = 0;
  if (hold_.size() < 2) {
    const std::size_t k = std::min(2 - hold_.size(), data.size());
    hold_.insert(hold_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(k));
    taken = k;
    if (hold_.size() < 2) co_return taken;
  }
  const std::size_t len = (std::size_t{hold_[0]} << 8) | hold_[1];
  if (len == 0) {
    wipe(hold_);
    co_return unexpected(IoError::with_message(IoKind::invalid_input, "empty Noise message"));
  }
  // Takes no more than the frame still lacks: with length 5 and 3 bytes held, 4 are taken even if
  // ten are offered.
  const std::size_t k = std::min(len + 2 - hold_.size(), data.size() - taken);
  hold_.insert(hold_.end(), data.begin() + static_cast<std::ptrdiff_t>(taken),
               data.begin() + static_cast<std::ptrdiff_t>(taken + k));
  taken += k;
  if (hold_.size() == len + 2) {
    pending_ = Bytes(hold_.begin() + 2, hold_.end());
    wipe(hold_);
  }
  co_return taken;
}

boost::asio::awaitable<Result<void, IoError>> WsStream::flush() {
  // Messages leave at once when handed over; nothing else is buffered.
  co_return co_await send_pending();
}

boost::asio::awaitable<Result<void, IoError>> WsStream::shutdown() {
  // Sending comes before closing, since a send after the close began fails as `closed`, which
  // send_pending reports as success.
  if (auto r = co_await send_pending(); !r) co_return unexpected(std::move(r).error());
  auto closed = co_await ws_.close();
  if (!closed) co_return unexpected(to_io(closed.error()));
  co_return Result<void, IoError>{};
}

}  // namespace vantor::transport::ws

#pragma once
// Frames on a local connection: a 4-byte big-endian payload length (at most 1 MiB),
// then the payload. The length is checked before anything is allocated or read; the
// payload buffer starts zero-filled and is wiped before it is released, on every path
// (an abandoned read included).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "protocol/decode_error.hpp"
#include "protocol/ipc_frame.hpp"
#include "rt/byte_stream.hpp"
#include "util/io_error.hpp"
#include "util/result.hpp"

namespace vantor::ipc::framing {

struct ReadError {
  enum class Kind : std::uint8_t {
    closed,     // the stream ended before the 4 length bytes were complete
    too_large,  // the announced length is above the limit; the payload was not read
    io,         // reading failed, or the stream ended inside the payload
    decode,     // the payload was read whole but is not a frame
  };
  Kind kind = Kind::closed;
  std::uint64_t announced = 0;              // too_large
  IoError io;                               // io
  std::optional<protocol::DecodeError> decode;  // decode
};

boost::asio::awaitable<Result<protocol::ipc::Frame, ReadError>> read_frame(rt::ReadHalf& in);

// The same frames and outcomes as read_frame, read out of a buffer that each read
// fills with whatever the stream holds: a run of small frames costs one read instead
// of two per frame. A frame larger than the buffer is read into one of its own. The
// bytes of each frame are wiped once it is decoded, and the buffer when the reader goes.
class FrameReader {
 public:
  static constexpr std::size_t BUFFER_BYTES = 16384;
  explicit FrameReader(std::shared_ptr<rt::ReadHalf> in);
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // One reader at a time.
  boost::asio::awaitable<Result<protocol::ipc::Frame, ReadError>> next();

 private:
  boost::asio::awaitable<Result<std::size_t, IoError>> read_more(std::size_t whole);
  void take(std::size_t n);  // wipes the first n buffered bytes and drops them

  std::shared_ptr<rt::ReadHalf> in_;
  Bytes buf_;
  std::size_t begin_ = 0;  // buffered bytes: [begin_, end_)
  std::size_t end_ = 0;
};

// Writes one encoded frame (prefix included) whole. The caller keeps and wipes it.
boost::asio::awaitable<Result<void, IoError>> write_frame(rt::WriteHalf& out, ByteView frame);

}  // namespace vantor::ipc::framing

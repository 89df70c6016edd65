#pragma once
// Frames on a local connection: a 4-byte big-endian payload length (at most 1 MiB),
// then the payload. The length is checked before anything is allocated or read; the
// payload buffer starts zero-filled and is wiped before it is released, on every path
// (an abandoned read included).
#include <cstdint>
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

// Writes one encoded frame (prefix included) whole. The caller keeps and wipes it.
boost::asio::awaitable<Result<void, IoError>> write_frame(rt::WriteHalf& out, ByteView frame);

}  // namespace vantor::ipc::framing

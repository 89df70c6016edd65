#pragma once
// One frame of the local link between a client and the engine: a 4-byte big-endian
// payload length, then the payload, one canonical CBOR map whose key 0 is the type.
//
// Trust: decode_frame reads bytes from the other end of the local connection. It
// checks the frame's own fields; params, results and payloads are handed on as
// values for the engine API and event decoders to check.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "protocol/cbor.hpp"
#include "protocol/decode_error.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace vantor::protocol::ipc {

// Largest payload; the 4 prefix bytes are not counted.
inline constexpr std::size_t IPC_MAX_FRAME = 1'048'576;
inline constexpr std::size_t IPC_FRAME_PREFIX = 4;
inline constexpr std::size_t IPC_ERROR_TEXT_MAX = 512;

// Type 1: a client's call of an engine API method. Empty params travel as no key.
struct RequestFrame {
  std::uint32_t id = 0;
  std::uint16_t method = 0;
  cbor::Map params;
};
// Type 2: the answer to a request; no result when the method returns nothing.
struct ResponseFrame {
  std::uint32_t id = 0;
  std::optional<cbor::Value> result;
};
// Type 3: a refused request. The code is an ErrorCode number carried as 32 bits.
struct ErrorFrame {
  std::uint32_t id = 0;
  std::uint32_t code = 0;
  std::optional<std::string> message;  // at most IPC_ERROR_TEXT_MAX bytes
};
// Type 4: an engine event; the payload map is always written, also when empty.
struct EventFrame {
  std::uint16_t kind = 0;
  cbor::Map payload;
};

using Frame = std::variant<RequestFrame, ResponseFrame, ErrorFrame, EventFrame>;

// The one way encoding fails: the payload would exceed IPC_MAX_FRAME.
struct FrameTooLarge {
  std::uint64_t payload_len = 0;
};

// Prefix and payload in one buffer of exactly 4 + L bytes. The frame is only read.
Result<Bytes, FrameTooLarge> encode_frame(const Frame& frame);
// The payload alone (the frame map's canonical encoding), whatever its size.
Bytes frame_to_value(const Frame& frame);
// One payload (the bytes after the prefix). The input is only read.
Result<Frame, DecodeError> decode_frame(ByteView payload);

}  // namespace vantor::protocol::ipc

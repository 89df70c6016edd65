#pragma once
// The version handshake of a local connection: the client's versions are read, the
// major must match, and the first successful hello fixes the connection's minor.
#include <atomic>
#include <cstdint>

#include "errors/api_error.hpp"
#include "protocol/cbor.hpp"
#include "util/result.hpp"

namespace vantor::engine::api {

struct HelloParams {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
};

// Keys 1 (major) and 2 (minor), each at most 65535, and 3 (the client's name, 1..64
// bytes, checked and dropped); any field error is the schema error.
Result<HelloParams, ApiError> take_hello_params(protocol::cbor::Map& params);

// 0x8002 for another major, leaving the cell as it was. Otherwise min(client minor,
// ours) is stored by compare-and-swap from MINOR_UNSET, so only the first successful
// hello on a connection sets it; answers the cell's value afterwards.
Result<std::uint32_t, ApiError> negotiate(const HelloParams& hello, std::atomic<std::uint32_t>& cell);

}  // namespace vantor::engine::api

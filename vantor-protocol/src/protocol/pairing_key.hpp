#pragma once
// The payload of pairing handshake messages 2 and 3: the map {1: 32 bytes}.
//
// Trust: the payload comes from the other device, inside a Noise handshake that has
// not authenticated it yet; the decoder only checks the form.
#include <cstdint>
#include <span>

#include "protocol/decode_error.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace vantor::protocol::pairing {

// The 36 bytes A1 01 58 20, then the value. Wiped on release: the value is pairing
// material (a commitment or a nonce).
SecretBytes encode_key_payload(std::span<const std::uint8_t, 32> value);
Result<SecretArray<32>, DecodeError> decode_key_payload(ByteView payload);

}  // namespace vantor::protocol::pairing

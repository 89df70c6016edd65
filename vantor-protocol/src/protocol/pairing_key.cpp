/*
 * Packs a 32-byte pairing value into a one-entry CBOR map and reads it back, wiping the
 * intermediate copies on the way.
 */
#include "protocol/pairing_key.hpp"

#include "protocol/cbor.hpp"
#include "protocol/fields.hpp"

namespace vantor::protocol::pairing {

SecretBytes encode_key_payload(std::span<const std::uint8_t, 32> value) {
  cbor::Map m;
  m.push_back({1, cbor::Value::from_bytes(Bytes(value.begin(), value.end()))});
  cbor::Value v = cbor::Value::from_map(std::move(m));
  // Sized once, so that no outgrown buffer with part of the value is left behind.
  Bytes out;
  out.reserve(static_cast<std::size_t>(cbor::encoded_len(v)));
  cbor::encode_value(v, out);
  // The map holds its own copy of the value, which has to be zeroed once the bytes are written.
  cbor::wipe_value(v);
  return SecretBytes(std::move(out));
}

Result<SecretArray<32>, DecodeError> decode_key_payload(ByteView payload) {
  auto m = fields::decode_top_map(payload, cbor::PAIRING_KEY_LIMITS);
  if (!m) return unexpected(m.error());
  fields::LeftoverWipe leftover(*m);
  auto value = fields::take_bytes32(*m, 1);
  if (!value) return unexpected(value.error());
  SecretArray<32> out(*value);
  // The SecretArray has its own copy by now, so the plain array is cleared before it goes out of
  // scope.
  wipe(*value);
  return out;
}

}  // namespace vantor::protocol::pairing

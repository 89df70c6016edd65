/*
 * Decodes the three reply bodies of the token service. Each decoder parses the body as one CBOR
 * map under the token service's limits, then takes its fields by key and returns the first error
 * it meets.
 */
#include "protocol/relay_token.hpp"

#include "protocol/cbor.hpp"
#include "protocol/fields.hpp"

namespace vantor::protocol::relay {

namespace {

fields::Read<cbor::Map> decode_body(ByteView body) {
  return fields::decode_top_map(body, cbor::TOKEN_SERVICE_LIMITS);
}

}  // namespace

Result<IssuedToken, DecodeError> decode_token_issued(ByteView body) {
  auto m = decode_body(body);
  if (!m) return unexpected(m.error());
  fields::LeftoverWipe leftover(*m);
  auto token = fields::take_bytes32(*m, 1);
  if (!token) return unexpected(token.error());
  IssuedToken out;
  out.token = SecretArray<32>(*token);
  // Wiped before the expiry is read, so a failure there leaves no plain copy behind.
  wipe(*token);
  auto expires_at = fields::take_u64(*m, 2);
  if (!expires_at) return unexpected(expires_at.error());
  out.expires_at = *expires_at;
  return out;
}

Result<std::uint64_t, DecodeError> decode_token_renewed(ByteView body) {
  auto m = decode_body(body);
  if (!m) return unexpected(m.error());
  fields::LeftoverWipe leftover(*m);
  // The expiry sits under key 2, as in an issued token; key 1 is not asked for.
  return fields::take_u64(*m, 2);
}

Result<TokenRefusal, DecodeError> decode_token_refusal(ByteView body) {
  auto m = decode_body(body);
  if (!m) return unexpected(m.error());
  fields::LeftoverWipe leftover(*m);
  auto reason = fields::take_u64(*m, 1);
  if (!reason) return unexpected(reason.error());
  auto retry = fields::take_u64(*m, 2);
  if (!retry) return unexpected(retry.error());
  // Any reason number is accepted here; RefusalReason sorts out the unknown ones.
  return TokenRefusal{RefusalReason{*reason}, *retry};
}

}  // namespace vantor::protocol::relay

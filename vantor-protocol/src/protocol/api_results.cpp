/*
 * Converts the result maps of three engine methods, decoding all three and encoding two. Each
 * decoder opens the value as a map, sets a LeftoverWipe on it, takes the fields in key order and
 * returns at the first error. The clipboard and provisioning decoders then check that the optional
 * keys fit the outcome, and refuse the whole result if they do not.
 */
#include "protocol/api_results.hpp"

#include "protocol/api_put.hpp"
#include "protocol/api_text_list.hpp"

namespace vantor::protocol::api {

namespace {

using cbor::Map;
using cbor::Value;
using E = DecodeError;

// Both limits are the last index of their outcome enum and must grow with it, or the decoder
// refuses the new code.
constexpr std::uint64_t CLIP_SEND_OUTCOME_LAST = 3;
constexpr std::uint64_t PROVISION_OUTCOME_LAST = 7;
// Provisioning answers with the relay as the newest client would see it.
constexpr Minor PROVISION_RELAY_MINOR = 5;

// Moves the map out of v for the caller to own. A result has no enclosing key, so the error names
// none, unlike a nested record's.
Decoded<Map> open_result(Value& v) {
  Map* m = v.if_map();
  if (!m) {
    cbor::wipe_value(v);
    return unexpected(E::not_a_map());
  }
  return std::move(*m);
}

// Shared by the encoder and the decoder, so both sides agree on which outcomes have keys 2 to 4.
bool carries_detail(ClipSendOutcome o) { return o == ClipSendOutcome::sent || o == ClipSendOutcome::too_large; }

}  // namespace

Decoded<InviteResult> decode_invite_result(cbor::Value v) {
  auto m = open_result(v);
  if (!m) return unexpected(m.error());
  fields::LeftoverWipe leftover(*m);
  InviteResult r;
  auto handle = fields::take_id(*m, 1);
  if (!handle) return unexpected(handle.error());
  r.handle = *handle;
  auto link = fields::take_text(*m, 2);
  if (!link) return unexpected(link.error());
  r.link = std::move(*link);
  auto expires = fields::take_u64(*m, 3);
  if (!expires) return unexpected(expires.error());
  r.expires_at = *expires;
  auto relay_class = fields::take_opt_code(*m, 4);
  if (!relay_class) return unexpected(relay_class.error());
  if (*relay_class) r.relay_class = static_cast<RelayClass>(**relay_class);
  return r;
}

cbor::Value encode_clip_send_result(const ClipSendResult& r) {
  Map m;
  put(m, 1, Value::from_u64(static_cast<std::uint64_t>(r.outcome)));
  if (carries_detail(r.outcome)) {
    put(m, 2, Value::from_u64(r.length));
    put(m, 3, encode_text_list(r.sent_to));
    put(m, 4, encode_text_list(r.too_large));
  }
  return Value::from_map(std::move(m));
}

Decoded<ClipSendResult> decode_clip_send_result(cbor::Value v) {
  auto m = open_result(v);
  if (!m) return unexpected(m.error());
  fields::LeftoverWipe leftover(*m);
  ClipSendResult r;
  auto outcome = fields::take_enum(*m, 1, 0, CLIP_SEND_OUTCOME_LAST);
  if (!outcome) return unexpected(outcome.error());
  r.outcome = static_cast<ClipSendOutcome>(*outcome);
  auto length = fields::take_opt_u32(*m, 2);
  if (!length) return unexpected(length.error());
  auto sent_to = fields::take_opt_text32_list(*m, 3);
  if (!sent_to) return unexpected(sent_to.error());
  auto too_large = fields::take_opt_text32_list(*m, 4);
  if (!too_large) return unexpected(too_large.error());
  const bool all = *length && *sent_to && *too_large;
  const bool none = !*length && !*sent_to && !*too_large;
  // The three detail keys come together or not at all. Outcome 2 with keys 2 and 4 but no 3 makes
  // `all` false and is refused; outcome 1 with key 2 alone makes `none` false and is refused too.
  if (carries_detail(r.outcome) ? !all : !none) return unexpected(E::inconsistent(CLIP_SEND_RULE));
  // Past the check, `all` holds just for the outcomes with detail; for the others the size and
  // lists keep their empty defaults.
  if (all) {
    r.length = **length;
    r.sent_to = std::move(**sent_to);
    r.too_large = std::move(**too_large);
  }
  return r;
}

// Writes the relay whenever it is set, without looking at the outcome. The caller must keep the
// two in step, because the decoder refuses a mismatch.
cbor::Value encode_provision_result(const ProvisionResult& r) {
  Map m;
  put(m, 1, Value::from_u64(static_cast<std::uint64_t>(r.outcome)));
  if (r.relay) put(m, 2, encode_relay(*r.relay, PROVISION_RELAY_MINOR));
  return Value::from_map(std::move(m));
}

Decoded<ProvisionResult> decode_provision_result(cbor::Value v) {
  auto m = open_result(v);
  if (!m) return unexpected(m.error());
  fields::LeftoverWipe leftover(*m);
  ProvisionResult r;
  auto outcome = fields::take_enum(*m, 1, 0, PROVISION_OUTCOME_LAST);
  if (!outcome) return unexpected(outcome.error());
  r.outcome = static_cast<ProvisionOutcome>(*outcome);
  auto relay = fields::take_opt_record(*m, 2, decode_relay);
  if (!relay) return unexpected(relay.error());
  // Outcome 0 without a relay compares false with true, outcome 1 with one compares true with
  // false; both are refused.
  if (relay->has_value() != (r.outcome == ProvisionOutcome::registered)) return unexpected(E::inconsistent(PROVISION_RULE));
  r.relay = std::move(*relay);
  return r;
}

}  // namespace vantor::protocol::api

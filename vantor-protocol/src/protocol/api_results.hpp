#pragma once
// Results of three engine API methods whose maps both sides share: the invitation
// (method 20), the clipboard send (method 42) and relay provisioning (method 73).
//
// Trust: decoders run in the client on what the engine answered; they check types,
// lengths, codes and the cross-field rules, nothing more.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/api_records.hpp"
#include "protocol/cbor.hpp"
#include "protocol/fields.hpp"

namespace vantor::protocol::api {

// Method 20. The link carries the pairing secret, so it is wiped with the result.
struct InviteResult {
  InviteResult() = default;
  InviteResult(InviteResult&&) noexcept = default;
  InviteResult& operator=(InviteResult&&) noexcept = default;
  InviteResult(const InviteResult&) = delete;
  InviteResult& operator=(const InviteResult&) = delete;
  ~InviteResult() { vantor::wipe(link); }

  fields::Id16 handle{};
  std::string link;
  std::uint64_t expires_at = 0;
  std::optional<RelayClass> relay_class;
};
Decoded<InviteResult> decode_invite_result(cbor::Value v);

// Method 42: wire codes 0..3. Only `sent` and `too_large` carry the size and lists.
enum class ClipSendOutcome : std::uint8_t { sent, empty, too_large, unavailable };
struct ClipSendResult {
  ClipSendOutcome outcome = ClipSendOutcome::sent;
  std::uint32_t length = 0;             // the text's size in bytes
  std::vector<std::string> sent_to;     // peers the text was handed to
  std::vector<std::string> too_large;   // peers for which it was too large
  bool operator==(const ClipSendResult&) const = default;
};
// Writes keys 2 to 4 exactly for `sent` and `too_large`.
cbor::Value encode_clip_send_result(const ClipSendResult& r);
Decoded<ClipSendResult> decode_clip_send_result(cbor::Value v);

// Method 73: wire codes 0..7.
enum class ProvisionOutcome : std::uint8_t {
  registered, rate_limited, issuance_off, unreachable, tls_failure, overloaded, unsupported, busy,
};
struct ProvisionResult {
  ProvisionOutcome outcome = ProvisionOutcome::registered;
  std::optional<RelayRecord> relay;  // the registered relay; set exactly when registered
  bool operator==(const ProvisionResult&) const = default;
};
// The relay goes out with all of its keys whatever the client's minor.
cbor::Value encode_provision_result(const ProvisionResult& r);
Decoded<ProvisionResult> decode_provision_result(cbor::Value v);

// Rule texts of the Inconsistent errors.
inline constexpr std::string_view CLIP_SEND_RULE = "clip.send_current: keys 2 to 4 iff sent or too-large";
inline constexpr std::string_view PROVISION_RULE = "relay.provision: info iff registered";

}  // namespace vantor::protocol::api

#pragma once
// Bodies of a relay's token service ("/relay/v1/token"): the issue request's body and
// the decoders of the three reply bodies. The HTTP exchange is the relay client's.
//
// Trust: reply bodies come from the relay. The decoders check types and the token's
// length; what a status and reason mean together is the relay client's to decide.
#include <array>
#include <cstdint>

#include "protocol/decode_error.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace vantor::protocol::relay {

// The body of an issue request: the empty CBOR map.
inline constexpr std::array<std::uint8_t, 1> TOKEN_ISSUE_BODY{0xA0};

// Status 201. The token is the relay access token: wiped on release.
struct IssuedToken {
  SecretArray<32> token;
  std::uint64_t expires_at = 0;  // Unix seconds
};

// The relay's reason for a refusal. Codes 1 to 5 each have a case of their own; any
// other code (0 included) is the unknown case, with the number kept.
struct RefusalReason {
  std::uint64_t code = 0;
  bool is_unknown() const noexcept { return code < 1 || code > 5; }
  // 0 to 4 for codes 1 to 5; 5 for the unknown case.
  std::uint8_t index() const noexcept { return is_unknown() ? 5 : static_cast<std::uint8_t>(code - 1); }
  bool operator==(const RefusalReason&) const = default;
};

// Status 429 (issue or renewal) or 503 (issue).
struct TokenRefusal {
  RefusalReason reason;
  std::uint64_t retry = 0;
};

Result<IssuedToken, DecodeError> decode_token_issued(ByteView body);
// Status 200: the new expiry (Unix seconds).
Result<std::uint64_t, DecodeError> decode_token_renewed(ByteView body);
Result<TokenRefusal, DecodeError> decode_token_refusal(ByteView body);

}  // namespace vantor::protocol::relay

/*
 * Checks the bodies used to obtain and renew relay tokens: the fixed request body and the decoders
 * for an issued token, a renewal and a refusal. Accepted replies are compared field by field.
 * Refused ones go through a small wrapper that gives the three decoders one signature, so that
 * faults common to CBOR input can be run against all of them in one loop. A second table holds the
 * faults that belong to one decoder.
 */
#include "protocol/relay_token.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "build_value.hpp"

namespace vantor::protocol::relay {
namespace {

using namespace vantor::protocol::test;

TEST(RelayToken, IssueBodyIsTheEmptyMap) {
  // The single byte a0 is the CBOR encoding of a map without entries.
  EXPECT_EQ(Bytes(TOKEN_ISSUE_BODY.begin(), TOKEN_ISSUE_BODY.end()), Bytes{0xa0});
}

TEST(RelayToken, DecodesTheThreeReplies) {
  Bytes token(32);
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i);
  // Key 3 is not part of the reply and must be skipped. The token bytes run from 0 to 31, so a
  // wrong order would show.
  auto issued = decode_token_issued(enc(M(KV{1, Value::from_bytes(token)}, KV{2, U(1700000000)}, KV{3, T("extra")})));
  ASSERT_TRUE(issued) << issued.error();
  EXPECT_EQ(Bytes(issued->token.reveal().begin(), issued->token.reveal().end()), token);
  EXPECT_EQ(issued->expires_at, 1700000000u);

  // The expiry is taken as it comes: 0 passes here and the largest 64-bit number passes below, so
  // the decoder makes no judgement about the time itself.
  EXPECT_EQ(decode_token_renewed(enc(M(KV{2, U(0)}))).value(), 0u);
  // A renewal body that also carries a token still decodes.
  EXPECT_EQ(decode_token_renewed(enc(M(KV{1, Bn(32)}, KV{2, U(~0ull)}))).value(), ~0ull);

  auto refusal = decode_token_refusal(enc(M(KV{1, U(3)}, KV{2, U(30)})));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->reason.code, 3u);
  // The index counts from 0 while the codes count from 1, so code 3 has index 2.
  EXPECT_EQ(refusal->reason.index(), 2);
  EXPECT_FALSE(refusal->reason.is_unknown());
  EXPECT_EQ(refusal->retry, 30u);
}

TEST(RelayToken, ReasonsOutsideOneToFiveAreUnknownWithTheirNumber) {
  // Codes 1 to 5 map to the indexes 0 to 4, and anything else shares index 5. The code itself is
  // kept, so 6, 9 and the largest 64-bit number can still be told apart.
  const std::pair<std::uint64_t, std::uint8_t> cases[] = {{0, 5}, {1, 0}, {5, 4}, {6, 5}, {9, 5}, {~0ull, 5}};
  for (const auto& [code, index] : cases) {
    auto r = decode_token_refusal(enc(M(KV{1, U(code)}, KV{2, U(1)})));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reason.index(), index) << code;
    EXPECT_EQ(r->reason.code, code);
  }
}

struct Bad {
  const char* name;
  std::function<Bytes()> body;
  DecodeError want;
};

using Decoder = std::function<std::optional<DecodeError>(ByteView)>;
// The decoders return different result types, so this keeps only the error. An empty optional
// means the body was accepted, and since the tables expect an error, a body accepted by mistake
// fails the comparison.
template <class F>
Decoder error_of(F decode) {
  return [decode](ByteView b) -> std::optional<DecodeError> {
    auto r = decode(b);
    if (r) return std::nullopt;
    return r.error();
  };
}

TEST(RelayToken, RefusesMalformedBodies) {
  // These faults must be found before any field is looked at. The body a1 02 00 with a byte left
  // over has no key 1, yet the decoders that need key 1 must also report TrailingBytes and not a
  // missing field.
  const Bad common[] = {
      {"empty body", [] { return Bytes{}; }, DecodeError::from_cbor(cbor::CborError::Truncated)},
      {"trailing byte", [] { return hex("a10200" "00"); }, DecodeError::from_cbor(cbor::CborError::TrailingBytes)},
      {"an array", [] { return hex("80"); }, DecodeError::not_a_map()},
      {"65-item array under an unknown key", [] { return enc(M(KV{9, An(65, U(0))})); },
       DecodeError::from_cbor(cbor::CborError::TooManyEntries)},
      {"five levels deep", [] { return enc(M(KV{9, A(A(A(A())))})); }, DecodeError::from_cbor(cbor::CborError::TooDeep)},
  };
  for (const Decoder& decode : {error_of(decode_token_issued), error_of(decode_token_renewed), error_of(decode_token_refusal)}) {
    for (const auto& c : common) {
      SCOPED_TRACE(c.name);
      Bytes in = c.body();
      EXPECT_EQ(decode(in), c.want);
    }
  }

  // Each case names its decoder because the needed keys differ: an issued token needs keys 1 and
  // 2, a renewal only key 2, and a refusal both again, but with a number under key 1.
  const std::tuple<const char*, Decoder, std::function<Bytes()>, DecodeError> specific[] = {
      {"issued without token", error_of(decode_token_issued), [] { return enc(M(KV{2, U(1700000000)})); }, DecodeError::missing_field(1)},
      {"issued with 31 bytes", error_of(decode_token_issued), [] { return enc(M(KV{1, Bn(31)}, KV{2, U(5)})); }, DecodeError::length(1)},
      {"issued with 33 bytes", error_of(decode_token_issued), [] { return enc(M(KV{1, Bn(33)}, KV{2, U(5)})); }, DecodeError::length(1)},
      {"issued token as text", error_of(decode_token_issued), [] { return enc(M(KV{1, Tn(32)}, KV{2, U(5)})); }, DecodeError::wrong_type(1)},
      {"issued without expiry", error_of(decode_token_issued), [] { return enc(M(KV{1, Bn(32)})); }, DecodeError::missing_field(2)},
      {"renewed empty", error_of(decode_token_renewed), [] { return enc(M()); }, DecodeError::missing_field(2)},
      {"renewed expiry as text", error_of(decode_token_renewed), [] { return enc(M(KV{2, T("1")})); }, DecodeError::wrong_type(2)},
      {"refusal without retry", error_of(decode_token_refusal), [] { return enc(M(KV{1, U(3)})); }, DecodeError::missing_field(2)},
      {"refusal without reason", error_of(decode_token_refusal), [] { return enc(M(KV{2, U(3)})); }, DecodeError::missing_field(1)},
      {"refusal reason as bool", error_of(decode_token_refusal), [] { return enc(M(KV{1, Bool(true)}, KV{2, U(3)})); }, DecodeError::wrong_type(1)},
  };
  for (const auto& [name, decode, body, want] : specific) {
    SCOPED_TRACE(name);
    Bytes in = body();
    EXPECT_EQ(decode(in), want);
  }
}

}  // namespace
}  // namespace vantor::protocol::relay

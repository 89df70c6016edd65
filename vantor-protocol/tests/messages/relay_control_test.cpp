/*
 * Checks the CBOR messages exchanged with a relay. Each is a map whose key 0 holds the kind
 * number, which decides what the other keys mean. One test sends an example of each kind through
 * encode_message and decode_message, others pin exact bytes and decoded fields, and a table lists
 * malformed inputs with the error each must give. Size limits get extra care, because the token
 * list of a TokenSet may be far longer than other nested values.
 */
#include "protocol/relay_control.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "build_value.hpp"

namespace vantor::protocol::relay {
namespace {

using namespace vantor::protocol::test;

Token token_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b;
  b.fill(fill);
  return Token(b);
}
ConnectionId conn_of(std::uint8_t fill) {
  ConnectionId c;
  c.fill(fill);
  return c;
}

// The order matters: the round-trip test matches these messages by position with its list of kind
// numbers. Some values sit at the edges: 1 << 40 needs more than 32 bits, 4294967295 is the
// largest 32-bit number, and RelayError appears once with its optional fields filled and once with
// them empty.
std::vector<RelayMessage> one_of_each() {
  std::vector<RelayMessage> out;
  out.emplace_back(RegisterSlot{token_of(1), 180});
  out.emplace_back(JoinSlot{token_of(2)});
  out.emplace_back(Dial{token_of(3)});
  out.emplace_back(Accept{conn_of(4)});
  out.emplace_back(TokenSet{{token_of(5), token_of(6)}});
  out.emplace_back(Decline{conn_of(7), Reason::busy()});
  out.emplace_back(Waiting{1ull << 40});
  out.emplace_back(Connected{});
  out.emplace_back(TokenSetAck{4294967295u, 0});
  out.emplace_back(Incoming{conn_of(8), token_of(9), "brindlex/1"});
  out.emplace_back(RelayError{RelayErrorCode::limit_exceeded, "too many", conn_of(10), Reason::from_wire(7)});
  out.emplace_back(RelayError{RelayErrorCode::overloaded, std::nullopt, std::nullopt, std::nullopt});
  return out;
}

TEST(RelayControl, EveryKindSurvivesARoundTrip) {
  // One number per message from one_of_each, in the same order; 20 stands twice because that list
  // ends with two RelayErrors. A message added there needs its number here, or the loop reads past
  // the end of this array.
  const std::uint64_t kinds[] = {1, 2, 3, 4, 5, 6, 16, 17, 18, 19, 20, 20};
  auto messages = one_of_each();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kind_of(messages[i]), kinds[i]);
    Bytes wire = encode_message(messages[i]);
    auto back = decode_message(wire);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->index(), messages[i].index());
    // Equal bytes after a second encoding show that the fields written to the wire survived,
    // without comparing the messages member by member.
    EXPECT_EQ(encode_message(*back), wire);
    // The kind entry always comes first.
    EXPECT_EQ(wire[1], 0x00);
  }
}

TEST(RelayControl, DecodedFieldsAndExactEncodings) {
  // a1 is a map of one entry, 00 its key and 0x11 the kind 17.
  EXPECT_EQ(encode_message(Connected{}), hex("a10011"));
  EXPECT_EQ(encode_message(Waiting{5}), hex("a200100105"));
  // In these bytes 00 06 gives the kind, 01 50 heads a 16-byte string for the connection id, and
  // 02 07 is the reason number.
  EXPECT_EQ(encode_message(Decline{conn_of(0), Reason::from_wire(7)}),
            hex("a3000601" "5000000000000000000000000000000000" "0207"));

  auto decline = decode_message(enc(M(KV{0, U(6)}, KV{1, Bn(16, 1)}, KV{2, U(7)})));
  ASSERT_TRUE(decline);
  const Reason& r = std::get<Decline>(*decline).reason;
  // A reason number without a name of its own is kept and not refused. Here 7 becomes "other", yet
  // wire() still returns 7, so encoding the message again does not change it.
  EXPECT_EQ(r.kind, Reason::Kind::other);
  EXPECT_EQ(r.wire(), 7u);
  EXPECT_EQ(Reason::from_wire(2).kind, Reason::Kind::unsupported);

  auto incoming = decode_message(enc(M(KV{0, U(19)}, KV{1, Bn(16, 1)}, KV{2, Bn(32, 2)}, KV{3, T("x")})));
  ASSERT_TRUE(incoming);
  const auto& in = std::get<Incoming>(*incoming);
  EXPECT_EQ(in.connection_id, conn_of(1));
  EXPECT_TRUE(ct_equal(in.token.reveal(), token_of(2).reveal()));
  EXPECT_EQ(in.text, "x");

  // Only the kind and the error code are present. Code 10 must map to limit_exceeded, and the
  // three absent keys must leave their optionals empty.
  auto err = decode_message(enc(M(KV{0, U(20)}, KV{1, U(10)})));
  ASSERT_TRUE(err);
  const auto& e = std::get<RelayError>(*err);
  EXPECT_EQ(e.code, RelayErrorCode::limit_exceeded);
  EXPECT_EQ(name(e.code), "LimitExceeded");
  EXPECT_FALSE(e.message || e.connection_id || e.reason);

  // Unknown keys are ignored.
  EXPECT_TRUE(std::holds_alternative<Connected>(*decode_message(enc(M(KV{0, U(17)}, KV{9, T("x")})))));
}

TEST(RelayControl, EqualTokenSetsEncodeAlike) {
  EXPECT_EQ(encode_message(TokenSet{{token_of(1), token_of(2)}}), encode_message(TokenSet{{token_of(1), token_of(2)}}));
  // The order of the tokens is part of the encoding: the same two tokens swapped give other bytes,
  // so sets that hold the same tokens in another order do not encode alike.
  EXPECT_NE(encode_message(TokenSet{{token_of(1), token_of(2)}}), encode_message(TokenSet{{token_of(2), token_of(1)}}));
}

TEST(RelayControl, TokenSetMayExceedTheNestedBound) {
  // A list of 1000 tokens is accepted although other nested arrays stop at 64. The wider limit has
  // an end too: the table below refuses 1025 tokens.
  auto set = decode_message(enc(M(KV{0, U(5)}, KV{1, An(1000, Bn(32))})));
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(std::get<TokenSet>(*set).tokens.size(), 1000u);
  // An empty list is a valid set, unlike a missing one, which is refused as a missing field.
  EXPECT_TRUE(std::get<TokenSet>(*decode_message(enc(M(KV{0, U(5)}, KV{1, A()})))).tokens.empty());
}

// The input is held as a function, so its bytes are built when the case runs, inside the trace
// that names it.
struct Bad {
  const char* name;
  std::function<Bytes()> bytes;
  DecodeError want;
};

// Builds a map with the keys 0 to n - 1. The kind entry counts as one of the n, so 65 gives the
// kind and 64 unknown keys, one entry over the limit.
Value map_of_keys(std::size_t n) {
  cbor::Map m;
  m.push_back({0, U(17)});
  for (std::size_t k = 1; k < n; ++k) m.push_back({k, U(0)});
  return Value::from_map(std::move(m));
}

// The number in most field errors is the map key at fault, also for a bad token inside the list
// under key 1. The depth case has the outer map and four arrays inside it, five levels. The cases
// with 65 entries show that the wide token limit needs both kind 5 and key 1: another key of kind
// 5, or key 1 of kind 2, keeps the limit of 64. Kinds 7, 15 and 21 lie just outside the ranges 1
// to 6 and 16 to 20.
const Bad bad[] = {
    {"empty input", [] { return Bytes{}; }, DecodeError::from_cbor(cbor::CborError::Truncated)},
    {"trailing byte", [] { return hex("a1001100"); }, DecodeError::from_cbor(cbor::CborError::TrailingBytes)},
    {"an array", [] { return enc(A(U(17))); }, DecodeError::not_a_map()},
    {"five levels deep", [] { return enc(M(KV{0, U(17)}, KV{9, A(A(A(A())))})); }, DecodeError::from_cbor(cbor::CborError::TooDeep)},
    {"65 keys", [] { return enc(map_of_keys(65)); }, DecodeError::from_cbor(cbor::CborError::TooManyEntries)},
    {"nested array of 65", [] { return enc(M(KV{0, U(2)}, KV{1, Bn(32)}, KV{7, An(65, U(0))})); },
     DecodeError::from_cbor(cbor::CborError::TooManyEntries)},
    {"nested deeper array of 65", [] { return enc(M(KV{0, U(17)}, KV{7, A(An(65, U(0)))})); },
     DecodeError::from_cbor(cbor::CborError::TooManyEntries)},
    {"token set with 65 entries under another key", [] { return enc(M(KV{0, U(5)}, KV{1, A()}, KV{2, An(65, U(0))})); },
     DecodeError::from_cbor(cbor::CborError::TooManyEntries)},
    {"another kind's key 1 with 65 entries", [] { return enc(M(KV{0, U(2)}, KV{1, An(65, Bn(32))})); },
     DecodeError::from_cbor(cbor::CborError::TooManyEntries)},
    {"token set of 1025", [] { return enc(M(KV{0, U(5)}, KV{1, An(1025, Bn(32))})); },
     DecodeError::from_cbor(cbor::CborError::TooManyEntries)},
    {"no kind", [] { return enc(M(KV{1, Bn(32, 0)})); }, DecodeError::missing_field(0)},
    {"kind as text", [] { return enc(M(KV{0, T("1")})); }, DecodeError::wrong_type(0)},
    {"kind 0", [] { return enc(M(KV{0, U(0)})); }, DecodeError::unknown_relay_message_kind(0)},
    {"kind 7", [] { return enc(M(KV{0, U(7)})); }, DecodeError::unknown_relay_message_kind(7)},
    {"kind 15", [] { return enc(M(KV{0, U(15)})); }, DecodeError::unknown_relay_message_kind(15)},
    {"kind 21", [] { return enc(M(KV{0, U(21)})); }, DecodeError::unknown_relay_message_kind(21)},
    {"register with 31-byte id", [] { return enc(M(KV{0, U(1)}, KV{1, Bn(31)}, KV{2, U(60)})); }, DecodeError::length(1)},
    {"register with ttl 2^32", [] { return enc(M(KV{0, U(1)}, KV{1, Bn(32)}, KV{2, U(1ull << 32)})); }, DecodeError::out_of_range(2)},
    {"register without ttl", [] { return enc(M(KV{0, U(1)}, KV{1, Bn(32)})); }, DecodeError::missing_field(2)},
    {"join with text id", [] { return enc(M(KV{0, U(2)}, KV{1, Tn(32)})); }, DecodeError::wrong_type(1)},
    {"dial without token", [] { return enc(M(KV{0, U(3)})); }, DecodeError::missing_field(1)},
    {"accept with 32-byte id", [] { return enc(M(KV{0, U(4)}, KV{1, Bn(32)})); }, DecodeError::length(1)},
    {"token set without list", [] { return enc(M(KV{0, U(5)})); }, DecodeError::missing_field(1)},
    {"token set with a short token", [] { return enc(M(KV{0, U(5)}, KV{1, A(Bn(32), Bn(31))})); }, DecodeError::length(1)},
    {"token set with a text token", [] { return enc(M(KV{0, U(5)}, KV{1, A(Tn(32))})); }, DecodeError::wrong_type(1)},
    {"token set as bytes", [] { return enc(M(KV{0, U(5)}, KV{1, Bn(32)})); }, DecodeError::wrong_type(1)},
    {"decline with text reason", [] { return enc(M(KV{0, U(6)}, KV{1, Bn(16)}, KV{2, T("1")})); }, DecodeError::wrong_type(2)},
    {"waiting without value", [] { return enc(M(KV{0, U(16)})); }, DecodeError::missing_field(1)},
    {"ack second 2^32", [] { return enc(M(KV{0, U(18)}, KV{1, U(1)}, KV{2, U(1ull << 32)})); }, DecodeError::out_of_range(2)},
    {"incoming without text", [] { return enc(M(KV{0, U(19)}, KV{1, Bn(16)}, KV{2, Bn(32)})); }, DecodeError::missing_field(3)},
    {"incoming with 31-byte token", [] { return enc(M(KV{0, U(19)}, KV{1, Bn(16)}, KV{2, Bn(31)}, KV{3, T("")})); }, DecodeError::length(2)},
    {"error code 0", [] { return enc(M(KV{0, U(20)}, KV{1, U(0)})); }, DecodeError::unknown_enum(1)},
    {"error code 12", [] { return enc(M(KV{0, U(20)}, KV{1, U(12)})); }, DecodeError::unknown_enum(1)},
    {"error message of 257 bytes", [] { return enc(M(KV{0, U(20)}, KV{1, U(1)}, KV{2, Tn(257)})); }, DecodeError::length(2)},
    {"error id of 15 bytes", [] { return enc(M(KV{0, U(20)}, KV{1, U(1)}, KV{3, Bn(15)})); }, DecodeError::length(3)},
    {"error reason as text", [] { return enc(M(KV{0, U(20)}, KV{1, U(1)}, KV{4, T("1")})); }, DecodeError::wrong_type(4)},
};

TEST(RelayControl, RefusesMalformedMessages) {
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    // The input gets a name of its own so that its bytes outlive the decode call and the checks on
    // its result.
    Bytes in = c.bytes();
    auto got = decode_message(in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want) << got.error();
  }
  // The bounds themselves are allowed.
  EXPECT_TRUE(decode_message(enc(map_of_keys(64))));
  // With 64 entries the array is at the limit and passes; the table has the same shape with 65.
  EXPECT_TRUE(decode_message(enc(M(KV{0, U(17)}, KV{7, An(64, U(0))}))));
  // The message text may be 256 bytes long, one less than the case refused above.
  auto msg = decode_message(enc(M(KV{0, U(20)}, KV{1, U(3)}, KV{2, Tn(256)})));
  ASSERT_TRUE(msg);
  EXPECT_EQ(std::get<RelayError>(*msg).message->size(), 256u);
}

}  // namespace
}  // namespace vantor::protocol::relay

/*
 * Checks the session message codec from both sides: turning CBOR payloads into typed messages, and
 * validating messages built in memory before they are sent. Most decoding tests start from
 * valid_payload, alter it with set_key and pass it through decode_value, which serialises to
 * bytes, parses them under the session limits and then decodes by message type. Two tables,
 * bad_payloads and invalid_messages, pair a single broken rule with the exact error expected, so
 * the decoder and validate_message are held to the same limits. Table rows build their values
 * through function pointers, so no state is shared between cases.
 */
#include <gtest/gtest.h>

#include "protocol/session_msg.hpp"
#include "support.hpp"

using namespace vantor;
using namespace vantor::protocol;
using namespace vantor::protocol::session;
using namespace vantor::protocol::session::test;
using E = DecodeError;

namespace {

// The way a received payload travels: canonical bytes, the CBOR profile, the message.
Result<Message, DecodeError> decode_value(std::uint8_t type, const Value& v) {
  // Going through real bytes rather than handing over v directly means the payload must also
  // satisfy the CBOR parser and SESSION_LIMITS before any message rule is looked at.
  auto parsed = cbor::decode(cbor::to_bytes(v), cbor::SESSION_LIMITS);
  // Parser errors are wrapped into DecodeError, so callers compare a single error type whichever
  // stage refused the payload.
  if (!parsed) return unexpected(E::from_cbor(parsed.error()));
  return decode_payload(type, std::move(*parsed));
}

// Tests compare these bytes as hex, so a difference in key order, integer width or the presence of
// an optional key shows up, not only a difference in field values.
Bytes reencode(const Message& m) { return cbor::to_bytes(encode_payload(m)); }

TEST(SessionMessages, EveryTypeRoundTripsByteForByte) {
  for (std::uint8_t type : ALL_TYPES) {
    // The required-only pass proves that absent optional keys are accepted and also stay absent
    // when encoded again; the byte comparison below would fail if a default were written out.
    for (Keys keys : {Keys::all, Keys::required}) {
      SCOPED_TRACE(testing::Message() << "type " << int(type) << (keys == Keys::all ? " all keys" : " required keys"));
      Value payload = valid_payload(type, keys);
      auto m = decode_value(type, payload);
      ASSERT_TRUE(m) << m.error();
      EXPECT_EQ(type_of(*m), type);
      // Whatever the decoder accepts must also pass the check made before sending, otherwise a
      // received message could not be sent on unchanged.
      EXPECT_TRUE(validate_message(*m));
      EXPECT_EQ(to_hex(reencode(*m)), to_hex(cbor::to_bytes(payload)));
    }
  }
}

TEST(SessionMessages, UnknownKeysAreIgnored) {
  for (std::uint8_t type : ALL_TYPES) {
    SCOPED_TRACE(testing::Message() << "type " << int(type));
    Value plain = valid_payload(type);
    // Built separately from plain so that the two payloads differ only in the added keys.
    Value extra = valid_payload(type);
    set_key(extra, 9, T("from a newer peer"));
    // A large key with a nested list checks that unknown entries are skipped whatever their shape,
    // not just when they hold simple values.
    set_key(extra, 1000, A(U(1), Bn(3)));
    auto a = decode_value(type, plain);
    auto b = decode_value(type, extra);
    ASSERT_TRUE(a && b);
    // Comparing with the re-encoded plain message shows that the extra keys are dropped, not
    // carried along: b has to encode as if it had never seen them.
    EXPECT_EQ(to_hex(reencode(*b)), to_hex(reencode(*a)));
  }
}

TEST(SessionMessages, DecodedFieldsLandWhereTheyBelong) {
  auto hello = decode_value(MSG_HELLO, valid_payload(MSG_HELLO));
  ASSERT_TRUE(hello);
  const auto& h = std::get<Hello>(*hello);
  EXPECT_EQ(h.major, 1);
  EXPECT_EQ(h.name, "laptop");
  EXPECT_EQ(h.agent, "brindlex/0.1");
  // This value does not fit in 32 bits, so a narrowed time field would fail here.
  EXPECT_EQ(h.time_ms, 1765000000000u);
  EXPECT_EQ(h.supported_majors, (std::vector<std::uint16_t>{1, 2}));

  auto caps = decode_value(MSG_CAPABILITIES, valid_payload(MSG_CAPABILITIES));
  ASSERT_TRUE(caps);
  const auto& c = std::get<Capabilities>(*caps).entries;
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].id, 1);
  // std::get throws if the variant holds another alternative, so these lines check the decoded
  // type of a capability value as well as its content.
  EXPECT_EQ(std::get<std::uint64_t>(c[0].value), 1048576u);
  EXPECT_TRUE(c[1].critical);
  EXPECT_EQ(std::get<std::string>(c[2].value), "x");
  EXPECT_EQ(std::get<std::vector<std::uint64_t>>(c[3].value), (std::vector<std::uint64_t>{1, 2}));

  auto status = decode_value(MSG_TRANSFER_STATUS, valid_payload(MSG_TRANSFER_STATUS));
  ASSERT_TRUE(status);
  const auto& s = std::get<TransferStatus>(*status);
  ASSERT_TRUE(s.known);
  // State 12 is accepted here while 13 is refused in bad_payloads, which together fix the upper
  // bound.
  EXPECT_EQ(s.known->state, 12);
  EXPECT_EQ(s.known->offset, 77u);

  auto secrets = decode_value(PAIRING_SECRETS, valid_payload(PAIRING_SECRETS));
  ASSERT_TRUE(secrets);
  const auto& p = std::get<PairingSecrets>(*secrets);
  // Looking at the last byte, index 31, catches a secret that was copied only in part.
  EXPECT_EQ(p.discovery_secret.reveal()[31], 8);
  // Both optionals must be present before the lines below dereference them.
  ASSERT_TRUE(p.rendezvous_key && p.relay);
  EXPECT_EQ(p.rendezvous_key->reveal()[0], 9);
  EXPECT_EQ(p.relay->url, "wss://relay.example");
  EXPECT_EQ(p.relay->token.size(), 24u);
}

TEST(SessionMessages, PlatformBeyondTheKnownOnesSurvivesARoundTrip) {
  // The numbers straddle the boundary: 0 and 7 are recognised, 8, 9 and 1000000 are not. All of
  // them must decode and keep their value, so a platform is not treated like the closed enums that
  // give unknown_enum.
  for (std::uint64_t number : {0ull, 7ull, 8ull, 9ull, 1000000ull}) {
    Value v = valid_payload(MSG_HELLO);
    set_key(v, 5, U(number));
    auto m = decode_value(MSG_HELLO, v);
    ASSERT_TRUE(m);
    const auto& h = std::get<Hello>(*m);
    EXPECT_EQ(h.platform.number, number);
    EXPECT_EQ(h.platform.recognised(), number < 8);
    EXPECT_EQ(to_hex(reencode(*m)), to_hex(cbor::to_bytes(v)));
  }
}

TEST(SessionMessages, PinnedEncodings) {
  // Fixed bytes catch a change made to encoder and decoder alike, which a round trip would miss.
  // Here a1 is a map of one pair, 01 the key and 05 the value.
  EXPECT_EQ(to_hex(reencode(Ping{5})), "a10105");
  // In this encoding 50 introduces a 16-byte string, the all-zero id, and 02 00 is key 2 with
  // value 0. An absent offset leaves no key 3, so the map has two pairs.
  EXPECT_EQ(to_hex(reencode(TransferAccept{Id{}, std::nullopt})), "a20150" + std::string(32, '0') + "0200");
  // The offer always names BLAKE3 (key 4 = 1).
  TransferOffer o;
  // Only the first 52 hex digits are compared: 6 for the map header, key 1 and the string header,
  // 32 for the id, and 14 for keys 2 to 4. The header a7 announces seven pairs, because the unset
  // media type is left out.
  o.name = "f";
  EXPECT_EQ(to_hex(reencode(o)).substr(0, 52),
            "a70150" + std::string(32, '0') + "02616603000401");
  SecretsUpdate removed;
  removed.update_seq = 2;
  removed.relay_removed = true;
  // f5 is CBOR true. The unset optional fields add no pairs, leaving keys 1 and 4.
  EXPECT_EQ(to_hex(reencode(std::move(removed))), "a2010204f5");
}

// One key of a valid payload changed (or removed when `v` is empty), and the refusal.
struct Bad {
  const char* name;
  std::uint8_t type;
  // The top-level key to change. The error in want may name a different number: a fault inside the
  // relay map under key 3 is reported with the relay's own key, 1 for the url or 2 for the token.
  std::uint64_t key;
  // A function rather than a stored value, so a row builds its replacement only when the test runs
  // it.
  std::optional<Value> (*v)();
  E want;
};
// Has the same signature as the lambdas made by V, so a row can name it to have its key removed.
std::optional<Value> none() { return std::nullopt; }
// The lambda captures nothing, which lets it convert to the function pointer in Bad. Commas in an
// argument must sit inside parentheses, as in V(A(U(1), U(1))), since braces alone would not stop
// the preprocessor from splitting it.
#define V(expr) [] { return std::optional<Value>(expr); }

const Bad bad_payloads[] = {
    {"hello major 65536", MSG_HELLO, 1, V(U(65536)), E::out_of_range(1)},
    {"hello major missing", MSG_HELLO, 1, none, E::missing_field(1)},
    {"hello major as text", MSG_HELLO, 1, V(T("1")), E::wrong_type(1)},
    {"hello minor 70000", MSG_HELLO, 2, V(U(70000)), E::out_of_range(2)},
    {"hello empty name", MSG_HELLO, 3, V(T("")), E::length(3)},
    {"hello 65-byte name", MSG_HELLO, 3, V(Tn(65)), E::length(3)},
    {"hello name as bytes", MSG_HELLO, 3, V(Bn(5)), E::wrong_type(3)},
    {"hello 129-byte agent", MSG_HELLO, 4, V(Tn(129)), E::length(4)},
    {"hello platform missing", MSG_HELLO, 5, none, E::missing_field(5)},
    {"hello platform as bool", MSG_HELLO, 5, V(Bool(true)), E::wrong_type(5)},
    {"hello time missing", MSG_HELLO, 6, none, E::missing_field(6)},
    {"hello majors repeated", MSG_HELLO, 7, V(A(U(1), U(1))), E::inconsistent("supported_majors not strictly ascending")},
    {"hello majors descending", MSG_HELLO, 7, V(A(U(2), U(1))), E::inconsistent("supported_majors not strictly ascending")},
    {"hello majors empty", MSG_HELLO, 7, V(A()), E::length(7)},
    {"hello major list item 65536", MSG_HELLO, 7, V(A(U(1), U(65536))), E::out_of_range(7)},
    {"hello majors not a list", MSG_HELLO, 7, V(U(1)), E::wrong_type(7)},
    {"capabilities missing", MSG_CAPABILITIES, 1, none, E::missing_field(1)},
    {"capabilities not a map", MSG_CAPABILITIES, 1, V(A()), E::wrong_type(1)},
    {"capability of one item", MSG_CAPABILITIES, 1, V(M(KV{3, A(Bool(true))})), E::length(1)},
    {"capability of three items", MSG_CAPABILITIES, 1, V(M(KV{3, A(Bool(true), U(1), U(2))})), E::length(1)},
    {"capability id 70000", MSG_CAPABILITIES, 1, V(M(KV{70000, A(Bool(false), U(1))})), E::out_of_range(1)},
    {"capability flag not a bool", MSG_CAPABILITIES, 1, V(M(KV{1, A(U(1), U(5))})), E::wrong_type(1)},
    {"capability value a map", MSG_CAPABILITIES, 1, V(M(KV{1, A(Bool(false), M())})), E::wrong_type(1)},
    {"capability list with text", MSG_CAPABILITIES, 1, V(M(KV{1, A(Bool(false), A(U(1), T("a")))})), E::wrong_type(1)},
    {"error code 2^32", MSG_ERROR, 1, V(U(4294967296)), E::out_of_range(1)},
    {"error fatal missing", MSG_ERROR, 2, none, E::missing_field(2)},
    {"error fatal as number", MSG_ERROR, 2, V(U(1)), E::wrong_type(2)},
    {"error 513-byte text", MSG_ERROR, 3, V(Tn(513)), E::length(3)},
    {"ping value missing", MSG_PING, 1, none, E::missing_field(1)},
    {"pong value as text", MSG_PONG, 1, V(T("1")), E::wrong_type(1)},
    {"ack seq missing", MSG_SECRETS_ACK, 1, none, E::missing_field(1)},
    {"clipboard id of 15 bytes", MSG_CLIPBOARD_ITEM, 1, V(Bn(15)), E::length(1)},
    {"clipboard id of 17 bytes", MSG_CLIPBOARD_ITEM, 1, V(Bn(17)), E::length(1)},
    {"clipboard id as text", MSG_CLIPBOARD_ITEM, 1, V(Tn(16)), E::wrong_type(1)},
    {"clipboard hash of 31 bytes", MSG_CLIPBOARD_ITEM, 3, V(Bn(31)), E::length(3)},
    {"clipboard text missing", MSG_CLIPBOARD_ITEM, 4, none, E::missing_field(4)},
    {"offer 256-byte name", MSG_TRANSFER_OFFER, 2, V(Tn(256)), E::length(2)},
    {"offer empty name", MSG_TRANSFER_OFFER, 2, V(T("")), E::length(2)},
    {"offer size missing", MSG_TRANSFER_OFFER, 3, none, E::missing_field(3)},
    {"offer hash algorithm 2", MSG_TRANSFER_OFFER, 4, V(U(2)), E::unknown_enum(4)},
    {"offer hash algorithm 0", MSG_TRANSFER_OFFER, 4, V(U(0)), E::unknown_enum(4)},
    {"offer hash algorithm missing", MSG_TRANSFER_OFFER, 4, none, E::missing_field(4)},
    {"offer hash of 33 bytes", MSG_TRANSFER_OFFER, 5, V(Bn(33)), E::length(5)},
    {"offer chunk size 2^32", MSG_TRANSFER_OFFER, 6, V(U(4294967296)), E::out_of_range(6)},
    {"offer flag missing", MSG_TRANSFER_OFFER, 7, none, E::missing_field(7)},
    {"offer empty media type", MSG_TRANSFER_OFFER, 8, V(T("")), E::length(8)},
    {"offer 128-byte media type", MSG_TRANSFER_OFFER, 8, V(Tn(128)), E::length(8)},
    {"accept without offset", MSG_TRANSFER_ACCEPT, 3, none, E::inconsistent("ACK offset present iff accepted")},
    {"accept 2", MSG_TRANSFER_ACCEPT, 2, V(U(2)), E::unknown_enum(2)},
    {"accept offset as text", MSG_TRANSFER_ACCEPT, 3, V(T("5")), E::wrong_type(3)},
    {"data offset missing", MSG_TRANSFER_DATA, 1, none, E::missing_field(1)},
    {"data bytes as text", MSG_TRANSFER_DATA, 2, V(T("abc")), E::wrong_type(2)},
    {"fin id missing", MSG_TRANSFER_FIN, 1, none, E::missing_field(1)},
    {"resume id of 32 bytes", MSG_TRANSFER_RESUME, 1, V(Bn(32)), E::length(1)},
    {"pause id as number", MSG_TRANSFER_PAUSE, 1, V(U(1)), E::wrong_type(1)},
    {"cancel code 2^32", MSG_TRANSFER_CANCEL, 2, V(U(4294967296)), E::out_of_range(2)},
    {"cancel 513-byte text", MSG_TRANSFER_CANCEL, 3, V(Tn(513)), E::length(3)},
    {"status known 2", MSG_TRANSFER_STATUS, 2, V(U(2)), E::unknown_enum(2)},
    {"status state 13", MSG_TRANSFER_STATUS, 3, V(U(13)), E::unknown_enum(3)},
    {"status state missing", MSG_TRANSFER_STATUS, 3, none, E::missing_field(3)},
    {"status offset as text", MSG_TRANSFER_STATUS, 4, V(T("1")), E::wrong_type(4)},
    {"proof of 31 bytes", MSG_PAIRING_PROOF, 1, V(Bn(31)), E::length(1)},
    {"proof name of 65 bytes", MSG_PAIRING_PROOF, 2, V(Tn(65)), E::length(2)},
    {"reveal missing", MSG_SAS_REVEAL, 1, none, E::missing_field(1)},
    {"decision as number", MSG_SAS_DECISION, 1, V(U(1)), E::wrong_type(1)},
    {"secrets discovery missing", PAIRING_SECRETS, 1, none, E::missing_field(1)},
    {"secrets rendezvous of 16 bytes", PAIRING_SECRETS, 2, V(Bn(16)), E::length(2)},
    {"secrets relay not a map", PAIRING_SECRETS, 3, V(T("wss://r")), E::wrong_type(3)},
    {"secrets relay over ws", PAIRING_SECRETS, 3, V(M(KV{1, T("ws://relay")}, KV{2, Bn(16)})), E::out_of_range(1)},
    {"secrets relay upper-case scheme", PAIRING_SECRETS, 3, V(M(KV{1, T("WSS://relay")}, KV{2, Bn(16)})), E::out_of_range(1)},
    {"secrets relay 15-byte token", PAIRING_SECRETS, 3, V(M(KV{1, T("wss://relay")}, KV{2, Bn(15)})), E::length(2)},
    {"secrets relay 65-byte token", PAIRING_SECRETS, 3, V(M(KV{1, T("wss://relay")}, KV{2, Bn(65)})), E::length(2)},
    {"secrets relay token missing", PAIRING_SECRETS, 3, V(M(KV{1, T("wss://relay")})), E::missing_field(2)},
    {"secrets relay url missing", PAIRING_SECRETS, 3, V(M(KV{2, Bn(16)})), E::missing_field(1)},
    {"secrets relay 256-byte url", PAIRING_SECRETS, 3, V(M(KV{1, T("wss://" + std::string(250, 'a'))}, KV{2, Bn(16)})), E::length(1)},
    {"secrets empty display name", PAIRING_SECRETS, 4, V(T("")), E::length(4)},
    {"update seq missing", SECRETS_UPDATE, 1, none, E::missing_field(1)},
    {"update discovery of 31 bytes", SECRETS_UPDATE, 2, V(Bn(31)), E::length(2)},
    {"update relay_removed false", SECRETS_UPDATE, 4, V(Bool(false)), E::out_of_range(4)},
    {"update relay_removed with relay", SECRETS_UPDATE, 4, V(Bool(true)), E::inconsistent("relay_removed combined with relay config")},
    {"update relay over http", SECRETS_UPDATE, 3, V(M(KV{1, T("https://relay")}, KV{2, Bn(16)})), E::out_of_range(1)},
    {"update relay 15-byte token", SECRETS_UPDATE, 3, V(M(KV{1, T("wss://relay")}, KV{2, Bn(15)})), E::length(2)},
};
#undef V

TEST(SessionMessages, RefusesBrokenPayloadsWithKindAndKey) {
  for (const Bad& c : bad_payloads) {
    SCOPED_TRACE(c.name);
    Value v = valid_payload(c.type);
    // The payload is rebuilt for each row, so this is its only fault and the expected error cannot
    // come from an earlier row's change.
    set_key(v, c.key, c.v());
    auto m = decode_value(c.type, v);
    // A fatal assertion ends the whole test, so a payload wrongly accepted stops the remaining
    // rows; a wrong error in the next check is recorded and the loop goes on.
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), c.want) << m.error();
  }
}

TEST(SessionMessages, CrossFieldRulesLookOnlyAtWhatTheyGovern) {
  // A declining accept with an offset is as inconsistent as an accepting one without.
  auto declined = decode_value(MSG_TRANSFER_ACCEPT, M(KV{1, Bn(16)}, KV{2, U(0)}, KV{3, U(5)}));
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error(), E::inconsistent("ACK offset present iff accepted"));
  // The same declining message without key 3 is accepted, which shows that the offset alone caused
  // the refusal above.
  auto decline = decode_value(MSG_TRANSFER_ACCEPT, M(KV{1, Bn(16)}, KV{2, U(0)}));
  ASSERT_TRUE(decline);
  EXPECT_FALSE(std::get<TransferAccept>(*decline).accepted());

  // An unknown transfer's status leaves keys 3 and 4 unread, whatever they hold.
  auto unknown = decode_value(MSG_TRANSFER_STATUS, M(KV{1, Bn(16)}, KV{2, U(0)}, KV{3, U(99)}, KV{4, T("x")}));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(std::get<TransferStatus>(*unknown).known);

  // Removal is valid once no relay config accompanies it. With a relay under key 3 as well, the
  // same flag is refused in bad_payloads.
  auto removed = decode_value(SECRETS_UPDATE, M(KV{1, U(4)}, KV{4, Bool(true)}));
  ASSERT_TRUE(removed);
  EXPECT_TRUE(std::get<SecretsUpdate>(*removed).relay_removed);
}

TEST(SessionMessages, FirstBrokenKeyDecides) {
  Value v = valid_payload(MSG_TRANSFER_OFFER);
  // Both keys are out of bounds, 300 bytes against a limit of 255 and 2^32 for a 32-bit field. The
  // lower key must be the one reported, so changing the order in which fields are checked changes
  // the error seen.
  set_key(v, 2, Tn(300));
  set_key(v, 6, U(4294967296));
  auto m = decode_value(MSG_TRANSFER_OFFER, v);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), E::length(2));
}

TEST(SessionMessages, PayloadThatIsNotAMap) {
  for (std::uint8_t type : {MSG_HELLO, MSG_TRANSFER_DATA, PAIRING_SECRETS}) {
    // Calls decode_payload directly, since the shape check belongs to that step. A list is refused
    // before any key is looked up, so the error is not_a_map and not missing_field.
    auto m = decode_payload(type, A(U(1)));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), E::not_a_map());
  }
}

// ---- validation before sending ----

Hello good_hello() {
  // Sets just enough for validation to pass, so a row that alters one field of the result has only
  // that fault.
  Hello h;
  h.major = 1;
  h.name = "n";
  h.agent = "a";
  h.supported_majors = {1};
  return h;
}

RelayConfig relay_of(std::string url, std::size_t token_len) {
  // Checks nothing itself, which lets rows build relays with a bad scheme or token length. The
  // fill byte is arbitrary; only the length matters to these tests.
  return RelayConfig{std::move(url), SecretBytes(Bytes(token_len, 0x11))};
}

struct Invalid {
  const char* name;
  // Builds a new message on each call, so the table holds no message objects itself.
  Message (*make)();
  E want;
};

// These messages never pass through CBOR, yet the expected errors use the same kinds and key
// numbers as decoding. "wss:/" is one character shorter than the required prefix and must give
// out_of_range, not a length error. The update with removal also carries a bad url and a 1-byte
// token, but expects the inconsistency, so that rule has to be checked before the relay's
// contents. Ascending order is strict: capability ids 3, 3 fail just as 4, 2 do.
const Invalid invalid_messages[] = {
    {"hello empty name", [] { Hello h = good_hello(); h.name = ""; return Message(h); }, E::length(3)},
    {"hello 65-byte name", [] { Hello h = good_hello(); h.name = std::string(65, 'n'); return Message(h); }, E::length(3)},
    {"hello 129-byte agent", [] { Hello h = good_hello(); h.agent = std::string(129, 'a'); return Message(h); }, E::length(4)},
    {"hello no majors", [] { Hello h = good_hello(); h.supported_majors = {}; return Message(h); }, E::length(7)},
    {"hello majors unsorted", [] { Hello h = good_hello(); h.supported_majors = {2, 1}; return Message(h); },
     E::inconsistent("supported_majors not strictly ascending")},
    {"capabilities repeated id",
     [] { return Message(Capabilities{{{3, false, true}, {3, false, false}}}); },
     E::inconsistent("capability IDs not strictly ascending")},
    {"capabilities descending",
     [] { return Message(Capabilities{{{4, false, true}, {2, false, true}}}); },
     E::inconsistent("capability IDs not strictly ascending")},
    {"error 513-byte text", [] { return Message(ErrorMessage{2, true, std::string(513, 'e')}); }, E::length(3)},
    {"cancel 513-byte text", [] { return Message(TransferCancel{Id{}, 205, std::string(513, 'e')}); }, E::length(3)},
    {"offer empty name", [] { return Message(TransferOffer{}); }, E::length(2)},
    {"offer 128-byte media type",
     [] { TransferOffer o; o.name = "f"; o.media_type = std::string(128, 'm'); return Message(std::move(o)); },
     E::length(8)},
    {"proof 65-byte name", [] { PairingProof p; p.name = std::string(65, 'p'); return Message(std::move(p)); }, E::length(2)},
    {"secrets empty display name",
     [] { PairingSecrets s; s.display_name = ""; return Message(std::move(s)); }, E::length(4)},
    {"secrets relay over ws",
     [] { PairingSecrets s; s.relay = relay_of("ws://relay", 16); return Message(std::move(s)); }, E::out_of_range(1)},
    {"secrets relay url too short for the scheme",
     [] { PairingSecrets s; s.relay = relay_of("wss:/", 16); return Message(std::move(s)); }, E::out_of_range(1)},
    {"secrets relay 256-byte url",
     [] { PairingSecrets s; s.relay = relay_of("wss://" + std::string(250, 'r'), 16); return Message(std::move(s)); },
     E::length(1)},
    {"secrets relay 15-byte token",
     [] { PairingSecrets s; s.relay = relay_of("wss://r", 15); return Message(std::move(s)); }, E::length(2)},
    {"update relay with removal",
     [] { SecretsUpdate u; u.relay = relay_of("ws://bad", 1); u.relay_removed = true; return Message(std::move(u)); },
     E::inconsistent("relay_removed combined with relay config")},
    {"update relay 65-byte token",
     [] { SecretsUpdate u; u.relay = relay_of("wss://r", 65); return Message(std::move(u)); }, E::length(2)},
};

TEST(SessionMessages, ValidationRefusesWhatTheDecoderWouldRefuse) {
  for (const Invalid& c : invalid_messages) {
    SCOPED_TRACE(c.name);
    auto r = validate_message(c.make());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want) << r.error();
  }
}

TEST(SessionMessages, ValidationPassesBoundaryValues) {
  Hello h = good_hello();
  h.name = std::string(64, 'n');
  h.agent = std::string(128, 'a');
  // 0 and 65535 are the ends of the 16-bit range, and both are allowed as long as the list rises
  // strictly.
  h.supported_majors = {0, 1, 65535};
  EXPECT_TRUE(validate_message(h));
  EXPECT_TRUE(validate_message(ErrorMessage{2, false, std::string(512, 'e')}));
  // Error text may be empty, unlike a hello name or a display name, where an empty string is
  // refused.
  EXPECT_TRUE(validate_message(ErrorMessage{2, false, std::string()}));
  Message longest_token = PairingSecrets{Secret32{}, std::nullopt, relay_of("wss://", 64), std::nullopt};
  EXPECT_TRUE(validate_message(longest_token));
  Message longest_name = PairingSecrets{Secret32{}, std::nullopt, relay_of("wss://", 16), std::string(64, 'd')};
  EXPECT_TRUE(validate_message(longest_name));
}

TEST(SessionMessages, TypeTable) {
  int known = 0;
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
  // end.
  for (int t = 0; t < 256; ++t) known += is_message_type(static_cast<std::uint8_t>(t));
  // Adding a message type means raising this count, and the new type also belongs in ALL_TYPES so
  // that the loops over it cover it.
  EXPECT_EQ(known, 20);
  for (std::uint8_t t : ALL_TYPES) EXPECT_TRUE(is_message_type(t)) << int(t);
  for (std::uint8_t t : {0, 6, 35, 41, 47, 52, 63, 66, 255}) EXPECT_FALSE(is_message_type(t)) << int(t);
  // Checks both directions: types 48, 51 and 64 must be marked as carrying a secret, and the
  // others in ALL_TYPES must not be.
  for (std::uint8_t t : ALL_TYPES) EXPECT_EQ(carries_secret(t), t == 48 || t == 51 || t == 64) << int(t);
  // An empty map is a well-formed payload, so the refusal can only come from the type, and the
  // error carries the number 6 back.
  auto unknown = decode_payload(6, M());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), E::unknown_message_type(6));
}

}  // namespace

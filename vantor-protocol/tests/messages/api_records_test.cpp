/*
 * Holds the API records to their wire form: peers, policies, transfers, relays and pairing
 * sessions. Apart from the policy's, the encoders take the client's minor version and leave out
 * keys that are too new for it. The decoders take a value and the key it was stored under, which
 * is reported when the value as a whole has the wrong type. Fully filled records are the base for
 * most checks: they are sent there and back, compared by raw keys and codes, or changed in one key
 * to provoke a given error.
 */
#include "protocol/api_records.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "build_value.hpp"

namespace vantor::protocol::api {
namespace {

using namespace vantor::protocol::test;
using Keys = std::vector<std::uint64_t>;

// Peer ids are exactly 32 bytes; 31 and 33 are refused further down.
const std::string PEER_A(32, 'a');
const std::string PEER_B(32, 'b');

// Fills keys 1 to 6, so a dropped field shows in a round trip. The values cover a number, null,
// true and false, and 4294967295 is the largest pending count there can be, as 2^32 is refused.
PeerPolicy full_policy() {
  PeerPolicy p;
  p.accept_mode = AcceptMode::automatic;
  p.max_file_size = std::optional<std::uint64_t>(1ull << 40);
  p.max_incomplete_bytes = std::optional<std::uint64_t>();  // no limit: sent as null
  p.max_pending_transfers = 4294967295u;
  p.clip_send = true;
  p.clip_receive = false;
  return p;
}

// Fills the optional fields as well, so that keys 1 to 11 are written at minor 1 and above and the
// tests for minor 0 have something to lose.
PeerRecord full_peer() {
  PeerRecord r;
  r.peer_id = PEER_A;
  r.name = "Laptop";
  r.status = PeerStatus::needs_repair;
  r.fingerprint = "0123456789abcdef0123456789abcdef";
  r.paired_at = 1700000000;
  r.last_seen_at = 1700000100;
  r.link = PeerLink::relay;
  r.policy = full_policy();
  r.display_name = "laptop of ana";
  r.alias = "Laptop";
  r.platform = 3;
  return r;
}

TransferRecord full_transfer() {
  TransferRecord t;
  t.transfer_id.fill(0x11);
  t.direction = TransferDirection::outgoing;
  t.peer_id = PEER_B;
  t.file_name = "report.pdf";
  // Above 2^32, so a size cut to 32 bits would not survive the round trip.
  t.file_size = 5'000'000'000;
  t.offset = 4096;
  t.state = TransferState::queued;
  t.reason_code = 204;
  t.path = "/home/ana/report.pdf";
  t.created_at = 1;
  t.updated_at = 2;
  t.expires_at = 3;
  t.sender_paused = true;
  t.receiver_paused = false;
  t.receiver_pause_reason = PauseReason::space;
  t.sender_pause_reason = PauseReason::space;
  return t;
}

RelayRecord full_relay() {
  RelayRecord r;
  r.url = "wss://relay.example:443";
  r.shared = true;
  r.connection = RelayConnection::connected;
  r.supplied_by = PEER_A;
  r.failure_reason = RelayFailure::token_refused;
  r.provision_state = ProvisionState::ok;  // index 0 is a valid state
  return r;
}

PairingSession full_pairing() {
  PairingSession s;
  s.handle.fill(0x22);
  s.role = PairingRole::joiner;
  s.state = PairingState::sas;
  s.expires_at = 10;
  s.decision_deadline = 20;
  // Six digits with a leading zero, which would be lost if the code were ever handled as a number.
  s.sas = "012345";
  s.remote_fingerprint = "ffffffffffffffffffffffffffffffff";
  s.remote_name = "Phone";
  s.relay_class = RelayClass::handshake;
  return s;
}

// Minor 5 leaves out none of the filled fields, so the decoded record must equal the one that went
// in. The 1 is the key passed for error reports and plays no part when decoding succeeds.
TEST(ApiRecords, RoundTripAtTheNewestMinor) {
  auto peer = decode_peer(encode_peer(full_peer(), 5), 1);
  ASSERT_TRUE(peer) << peer.error();
  EXPECT_EQ(*peer, full_peer());

  auto transfer = decode_transfer(encode_transfer(full_transfer(), 5), 1);
  ASSERT_TRUE(transfer) << transfer.error();
  EXPECT_EQ(*transfer, full_transfer());

  auto relay = decode_relay(encode_relay(full_relay(), 5), 1);
  ASSERT_TRUE(relay) << relay.error();
  EXPECT_EQ(*relay, full_relay());

  auto pairing = decode_pairing_session(encode_pairing_session(full_pairing(), 5), 1);
  ASSERT_TRUE(pairing) << pairing.error();
  EXPECT_EQ(*pairing, full_pairing());
}

// A round trip would still pass if encoder and decoder shared the same wrong code, so this test
// compares the raw numbers.
TEST(ApiRecords, WireCodesOfEnumerations) {
  Value peer = encode_peer(full_peer(), 5);
  const cbor::Map& m = *peer.if_map();
  // The lambda returns a reference, so after a missing key it still needs an element to refer to.
  // The first one serves, and the failure is already recorded.
  auto at = [&](std::uint64_t k) -> const Value& {
    for (const auto& e : m) if (e.key == k) return e.value;
    ADD_FAILURE() << "no key " << k;
    return m.front().value;
  };
  EXPECT_EQ(at(3), U(3));  // needs_repair
  EXPECT_EQ(at(7), U(3));  // relay
  // The policy is nested whole under key 8. Its key 3 is written as null, not left out, because
  // that field is set to no limit.
  EXPECT_EQ(at(8), M(KV{1, U(2)}, KV{2, U(1ull << 40)}, KV{3, Null()}, KV{4, U(4294967295u)}, KV{5, Bool(true)},
                     KV{6, Bool(false)}));

  EXPECT_EQ(keys_of(encode_pairing_session(full_pairing(), 5)), (Keys{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Compared as encoded bytes, so key order counts too. The provision state goes out as 0, which
  // must not be mistaken for an unset field.
  EXPECT_EQ(enc(encode_relay(full_relay(), 5)),
            enc(M(KV{1, T(full_relay().url)}, KV{2, Bool(true)}, KV{3, U(2)}, KV{4, T(PEER_A)}, KV{5, U(3)},
                  KV{6, U(0)})));
  Value t = encode_transfer(full_transfer(), 5);
  // The length computed without encoding has to match the bytes really written.
  EXPECT_EQ(enc(t).size(), cbor::encoded_len(t));
  auto back = cbor::decode(enc(t), cbor::IPC_LIMITS);
  const cbor::Map& tm = *back->if_map();
  // The full transfer has keys 1 to 16 with no gaps, so index i holds key i + 1: tm[6] is the
  // state under key 7, and tm[14] is the receiver's pause reason under key 15.
  EXPECT_EQ(tm[1].value, U(2));   // outgoing
  EXPECT_EQ(tm[6].value, U(12));  // queued
  EXPECT_EQ(tm[14].value, U(2));  // space
}

// Keys 9 to 11 are missing at minor 0 and present at minor 1. Unset optionals are left out, not
// sent as null: without last seen, alias and platform, minor 1 gets no 6, 10 or 11 but still gets
// 9, the display name.
TEST(ApiRecords, PeerKeysFollowTheClientMinor) {
  PeerRecord r = full_peer();
  EXPECT_EQ(keys_of(encode_peer(r, 0)), (Keys{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(keys_of(encode_peer(r, 1)), (Keys{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  r.last_seen_at.reset();
  r.alias.reset();
  r.platform.reset();
  EXPECT_EQ(keys_of(encode_peer(r, 0)), (Keys{1, 2, 3, 4, 5, 7, 8}));
  EXPECT_EQ(keys_of(encode_peer(r, 1)), (Keys{1, 2, 3, 4, 5, 7, 8, 9}));
}

// The encoder swaps the value and keeps the key: minors 1 to 3 get 0, while 4 and 5 get 7. Minor 0
// isn't tried because it gets no platform key at all.
TEST(ApiRecords, AndroidTvReadsAsUnknownBelowMinorFour) {
  PeerRecord r = full_peer();
  r.platform = PLATFORM_ANDROIDTV;
  for (Minor minor : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE(minor);
    auto back = decode_peer(encode_peer(r, minor), 1);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->platform, minor >= 4 ? 7 : 0);
  }
  r.platform = 2;  // other platforms go to every client that knows the key
  EXPECT_EQ(decode_peer(encode_peer(r, 1), 1)->platform, 2);
}

// Newer keys start at their own minor: in a relay 5 comes with minor 1 and 6 with minor 2, in a
// transfer 16 comes with 1, and in a pairing session 9 comes with 3. With their optionals unset,
// relays and pairing sessions both shrink to keys 1 to 3.
TEST(ApiRecords, OtherRecordsFollowTheClientMinor) {
  EXPECT_EQ(keys_of(encode_relay(full_relay(), 0)), (Keys{1, 2, 3, 4}));
  EXPECT_EQ(keys_of(encode_relay(full_relay(), 1)), (Keys{1, 2, 3, 4, 5}));
  EXPECT_EQ(keys_of(encode_relay(full_relay(), 2)), (Keys{1, 2, 3, 4, 5, 6}));
  RelayRecord local = full_relay();
  local.supplied_by.reset();
  local.failure_reason.reset();
  local.provision_state.reset();
  EXPECT_EQ(keys_of(encode_relay(local, 5)), (Keys{1, 2, 3}));

  EXPECT_EQ(keys_of(encode_transfer(full_transfer(), 0)), (Keys{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(keys_of(encode_transfer(full_transfer(), 1)).back(), 16u);

  EXPECT_EQ(keys_of(encode_pairing_session(full_pairing(), 2)), (Keys{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(keys_of(encode_pairing_session(full_pairing(), 3)).back(), 9u);
  PairingSession bare;
  EXPECT_EQ(keys_of(encode_pairing_session(bare, 5)), (Keys{1, 2, 3}));
}

// One key of a valid record replaced (or removed, when `value` is empty).
struct Mutation {
  const char* name;
  std::uint64_t key;
  std::function<std::optional<Value>()> value;
  DecodeError want;
};
std::optional<Value> removed() { return std::nullopt; }

// Applies each change to its own clone of the valid value, so changes don't add up and a single
// fault explains the error. The 8 is passed as the key of the enclosing field, while the expected
// errors name keys inside the record. ASSERT_FALSE leaves the helper at the first case that
// decodes, since there is then no error to read.
template <class Decode>
void expect_refusals(const Value& valid, const std::vector<Mutation>& cases, Decode decode) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value v = cbor::clone_value(valid);
    set_key(v, c.key, c.value());
    auto got = decode(std::move(v), 8);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want) << got.error();
  }
}

TEST(ApiRecords, PeerRefusals) {
  // Status runs from 1 to 3, so both 0 and 4 are refused. A fault inside the policy is reported by
  // the policy's own key: accept mode 4 gives 1, not 8, while a policy that isn't a map gives 8.
  expect_refusals(encode_peer(full_peer(), 5),
                  {
                      {"31-character peer id", 1, [] { return Tn(31); }, DecodeError::length(1)},
                      {"peer id as bytes", 1, [] { return Bn(32); }, DecodeError::wrong_type(1)},
                      {"no name", 2, removed, DecodeError::missing_field(2)},
                      {"status 0", 3, [] { return U(0); }, DecodeError::unknown_enum(3)},
                      {"status 4", 3, [] { return U(4); }, DecodeError::unknown_enum(3)},
                      {"fingerprint as number", 4, [] { return U(1); }, DecodeError::wrong_type(4)},
                      {"no paired at", 5, removed, DecodeError::missing_field(5)},
                      {"last seen as text", 6, [] { return T("1"); }, DecodeError::wrong_type(6)},
                      {"link 4", 7, [] { return U(4); }, DecodeError::unknown_enum(7)},
                      {"no policy", 8, removed, DecodeError::missing_field(8)},
                      {"policy an array", 8, [] { return A(); }, DecodeError::wrong_type(8)},
                      {"accept mode 4 in the policy", 8, [] { return M(KV{1, U(4)}); }, DecodeError::unknown_enum(1)},
                      {"alias as bytes", 10, [] { return Bn(2); }, DecodeError::wrong_type(10)},
                      {"platform as text", 11, [] { return T("7"); }, DecodeError::wrong_type(11)},
                  },
                  decode_peer);
  // The first failure in key order wins.
  Value v = encode_peer(full_peer(), 5);
  set_key(v, 2, U(1));
  set_key(v, 7, U(9));
  EXPECT_EQ(decode_peer(std::move(v), 1).error(), DecodeError::wrong_type(2));
}

TEST(ApiRecords, PeerLenientAndUnknownKeys) {
  // Platform numbers that aren't known become 0 instead of an error, even 2^40, which doesn't fit
  // in 32 bits. Text under the same key is still refused as a wrong type.
  for (std::uint64_t n : {0ull, 8ull, 200ull, 1ull << 40}) {
    Value v = encode_peer(full_peer(), 5);
    set_key(v, 11, U(n));
    EXPECT_EQ(decode_peer(std::move(v), 1)->platform, 0) << n;
  }
  // A record from an engine of minor 0 has none of the newer keys.
  auto old = decode_peer(encode_peer(full_peer(), 0), 1);
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->display_name || old->alias || old->platform);

  Value v = encode_peer(full_peer(), 5);
  // Key 40 isn't part of the record, so it is skipped with the map it holds and the result equals
  // the plain record.
  set_key(v, 40, M(KV{1, T("later")}));
  EXPECT_EQ(decode_peer(std::move(v), 1).value(), full_peer());
  // With no map to look into, the error carries the caller's key, here 3.
  EXPECT_EQ(decode_peer(T("x"), 3).error(), DecodeError::wrong_type(3));
}

TEST(ApiRecords, PolicyDistinguishesAbsentNullAndNumber) {
  // Keys 1 and 4 are absent, 2 is null and 3 is zero, and the three cases must stay distinct after
  // decoding.
  auto p = decode_peer_policy(M(KV{2, Null()}, KV{3, U(0)}), 2);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->accept_mode);
  ASSERT_TRUE(p->max_file_size.has_value());
  EXPECT_FALSE(p->max_file_size->has_value());  // null: remove the limit
  // A limit of 0 is a set value: the outer and the inner optional are both filled, unlike the null
  // above.
  EXPECT_EQ(p->max_incomplete_bytes, fields::NullableU64(std::in_place, 0));
  EXPECT_FALSE(p->max_pending_transfers);

  auto empty = decode_peer_policy(M(), 2);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, PeerPolicy{});
  // Unset fields are left out, so a default policy encodes to a map with no keys.
  EXPECT_EQ(keys_of(encode_peer_policy(PeerPolicy{})), Keys{});
  EXPECT_EQ(decode_peer_policy(encode_peer_policy(full_policy()), 2).value(), full_policy());

  // An empty map is a valid policy, so each case adds its one bad key to nothing else. The pending
  // count takes no null, unlike the limits under 2 and 3.
  expect_refusals(M(),
                  {
                      {"accept mode 0", 1, [] { return U(0); }, DecodeError::unknown_enum(1)},
                      {"accept mode 4", 1, [] { return U(4); }, DecodeError::unknown_enum(1)},
                      {"max file size as bool", 2, [] { return Bool(true); }, DecodeError::wrong_type(2)},
                      {"pending 2^32", 4, [] { return U(1ull << 32); }, DecodeError::out_of_range(4)},
                      {"pending null", 4, [] { return Null(); }, DecodeError::wrong_type(4)},
                      {"clip receive as number", 6, [] { return U(1); }, DecodeError::wrong_type(6)},
                  },
                  decode_peer_policy);
  EXPECT_EQ(decode_peer_policy(A(), 2).error(), DecodeError::wrong_type(2));
}

TEST(ApiRecords, TransferRefusals) {
  // Several limits are probed just outside: ids of 15 and 17 bytes around 16, directions 0 and 3
  // around 1..2, and state 13 after 12. State 0 isn't in the list because it is accepted, as the
  // end of the test shows.
  expect_refusals(encode_transfer(full_transfer(), 5),
                  {
                      {"15-byte id", 1, [] { return Bn(15); }, DecodeError::length(1)},
                      {"17-byte id", 1, [] { return Bn(17); }, DecodeError::length(1)},
                      {"id as text", 1, [] { return Tn(16); }, DecodeError::wrong_type(1)},
                      {"direction 3", 2, [] { return U(3); }, DecodeError::unknown_enum(2)},
                      {"direction 0", 2, [] { return U(0); }, DecodeError::unknown_enum(2)},
                      {"33-byte peer id", 3, [] { return Tn(33); }, DecodeError::length(3)},
                      {"no file name", 4, removed, DecodeError::missing_field(4)},
                      {"no offset", 6, removed, DecodeError::missing_field(6)},
                      {"state 13", 7, [] { return U(13); }, DecodeError::unknown_enum(7)},
                      {"reason 2^32", 8, [] { return U(1ull << 32); }, DecodeError::out_of_range(8)},
                      {"path as bytes", 9, [] { return Bn(1); }, DecodeError::wrong_type(9)},
                      {"no updated at", 11, removed, DecodeError::missing_field(11)},
                      {"sender paused as number", 13, [] { return U(1); }, DecodeError::wrong_type(13)},
                      {"receiver pause reason 3", 15, [] { return U(3); }, DecodeError::unknown_enum(15)},
                      {"sender pause reason 0", 16, [] { return U(0); }, DecodeError::unknown_enum(16)},
                  },
                  decode_transfer);
  // State 0 is never sent but is accepted as an unknown state.
  Value v = encode_transfer(full_transfer(), 5);
  set_key(v, 7, U(0));
  EXPECT_EQ(decode_transfer(std::move(v), 1)->state, TransferState::unknown);
}

TEST(ApiRecords, RelayRefusals) {
  // Zero means different things here. Failure reasons run from 1 to 4, so 0 is refused, while
  // connection 0 decodes as unknown, as checked below. Provision states run from 0 to 5, with 0 as
  // an ordinary state.
  expect_refusals(encode_relay(full_relay(), 5),
                  {
                      {"no url", 1, removed, DecodeError::missing_field(1)},
                      {"shared as number", 2, [] { return U(1); }, DecodeError::wrong_type(2)},
                      {"connection 3", 3, [] { return U(3); }, DecodeError::unknown_enum(3)},
                      {"supplied by of 31 bytes", 4, [] { return Tn(31); }, DecodeError::length(4)},
                      {"failure reason 0", 5, [] { return U(0); }, DecodeError::unknown_enum(5)},
                      {"failure reason 5", 5, [] { return U(5); }, DecodeError::unknown_enum(5)},
                      {"provision state 6", 6, [] { return U(6); }, DecodeError::unknown_enum(6)},
                  },
                  decode_relay);
  Value v = encode_relay(full_relay(), 5);
  set_key(v, 3, U(0));
  EXPECT_EQ(decode_relay(std::move(v), 1)->connection, RelayConnection::unknown);
}

TEST(ApiRecords, PairingSessionRefusalsAndLenientRelayClass) {
  // The sas must be exactly six bytes long, so five and seven digits are both refused. A relay
  // class is refused for the wrong type only; its unknown numbers are handled below.
  expect_refusals(encode_pairing_session(full_pairing(), 5),
                  {
                      {"15-byte handle", 1, [] { return Bn(15); }, DecodeError::length(1)},
                      {"role 3", 2, [] { return U(3); }, DecodeError::unknown_enum(2)},
                      {"state 6", 3, [] { return U(6); }, DecodeError::unknown_enum(3)},
                      {"state 0", 3, [] { return U(0); }, DecodeError::unknown_enum(3)},
                      {"5-digit sas", 6, [] { return T("12345"); }, DecodeError::length(6)},
                      {"7-digit sas", 6, [] { return T("1234567"); }, DecodeError::length(6)},
                      {"relay class as text", 9, [] { return T("x"); }, DecodeError::wrong_type(9)},
                  },
                  decode_pairing_session);
  // Codes 1 and 7 are the ends of the known range. The numbers outside it, 0, 8 and 9, leave the
  // field empty and the rest of the session still decodes.
  const std::pair<std::uint64_t, std::optional<RelayClass>> classes[] = {
      {0, std::nullopt}, {1, RelayClass::not_found}, {7, RelayClass::handshake}, {8, std::nullopt}, {9, std::nullopt}};
  for (const auto& [code, want] : classes) {
    Value v = encode_pairing_session(full_pairing(), 5);
    set_key(v, 9, U(code));
    EXPECT_EQ(decode_pairing_session(std::move(v), 1)->relay_class, want) << code;
  }
}

}  // namespace
}  // namespace vantor::protocol::api

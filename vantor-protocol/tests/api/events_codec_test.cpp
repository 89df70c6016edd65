/*
 * Checks that engine events survive the trip to a client and that each payload fits the protocol
 * minor the client speaks. A fixture list holds one event for each of the twelve kinds. Tests
 * encode its entries for a given minor, pass the payload through canonical CBOR, and then either
 * decode it under the frame's kind or look at which keys were written. The list is addressed by
 * position, so all[8] is the event of kind 9. Other tests hand-build payloads for the decoder,
 * which reports unknown kinds without failing, tolerates a few odd values and otherwise returns an
 * error that carries a key number.
 */
#include <gtest/gtest.h>

#include "api_test_util.hpp"
#include "protocol/api_events.hpp"

namespace vantor::protocol::ipc {
namespace {

using namespace vantor::protocol::test;
using namespace vantor::protocol::api;
using E = DecodeError;
using Keys = std::vector<std::uint64_t>;

// Exactly 32 characters, the length the decoder demands of peer ids in kinds 3, 7 and 12; the
// refusal table below tries 30, 31 and 33.
const std::string PEER_A(32, 'a');
const std::string PEER_B(32, 'b');
// The round trip needs a recent minor: an older one leaves keys out, and the decoded event would
// then differ from the original.
constexpr Minor NEWEST = 5;

fields::Id16 id16(std::uint8_t fill) {
  fields::Id16 id;
  id.fill(fill);
  return id;
}

// The fields set here decide which record keys RecordsFollowTheClientMinor expects: 1 to 5, 7 and
// 8 at minor 0, with 9 and 11 added at minor 1. Setting or clearing an optional field changes
// those lists.
PeerRecord peer() {
  PeerRecord r;
  r.peer_id = PEER_A;
  r.name = "Phone";
  r.fingerprint = "00112233445566778899aabbccddeeff";
  r.paired_at = 1700000000000;
  r.policy.accept_mode = AcceptMode::ask;
  r.display_name = "phone";
  r.platform = 4;
  return r;
}

// Shared by the events of kinds 4 and 5. At minor 1 the record gains key 16, which a minor 0
// client is not sent.
TransferRecord transfer() {
  TransferRecord t;
  t.transfer_id = id16(3);
  t.direction = TransferDirection::incoming;
  t.peer_id = PEER_B;
  t.file_name = "photo.jpg";
  t.file_size = 123456;
  t.state = TransferState::pending_accept;
  t.created_at = 10;
  t.updated_at = 11;
  t.sender_pause_reason = PauseReason::user;
  return t;
}

// At minor 2 this record has keys 1, 2, 3 and 6; key 9 joins at minor 3, the same minor at which
// PairingFinished starts to carry its relay class.
PairingSession pairing() {
  PairingSession s;
  s.handle = id16(9);
  s.role = PairingRole::inviter;
  s.state = PairingState::sas;
  s.sas = "123456";
  s.relay_class = RelayClass::timeout;
  return s;
}

RelayRecord relay() {
  RelayRecord r;
  r.url = "wss://relay.example";
  r.connection = RelayConnection::not_connected;
  r.failure_reason = RelayFailure::unreachable;
  return r;
}

// The value is true whatever the id, which is enough where only the id decides whether a client
// gets the setting.
SettingItem setting(SettingId id) { return SettingItem{id, SettingValue(true), SettingSource::Stored}; }

// One event of every kind, in kind order, with every optional field set.
std::vector<Event> every_event() {
  // Append new kinds at the end: the tests pick events by index, and KindIsPositionPlusOne ties
  // each index to its kind.
  std::vector<Event> out;
  out.emplace_back(PeerChanged{peer()});
  out.emplace_back(PairingSas{id16(1), "042042", "ffeeddccbbaa99887766554433221100", "Kitchen laptop", 1700000060000});
  out.emplace_back(PairingFinished{id16(2), false, std::nullopt, 110, 6});  // expired, relay class 6
  out.emplace_back(TransferOffered{transfer()});
  out.emplace_back(TransferChanged{transfer()});
  out.emplace_back(TransferProgress{id16(4), PEER_A, TransferDirection::outgoing, 1000, 900, 50});
  // 4294967295 is the largest length that fits 32 bits; the refusal table shows that one more is
  // out of range.
  out.emplace_back(ClipboardReceived{PEER_A, 4294967295u, true, id16(5), 1700000000123});
  out.emplace_back(PairingSessionChanged{pairing()});
  out.emplace_back(RelayChanged{relay(), true});
  // The ids rise because settings travel as a map sorted by key, while the round trip compares the
  // lists in order.
  out.emplace_back(SettingsChanged{{setting(1), {5, SettingValue(std::string("/in")), SettingSource::Fixed}}});
  out.emplace_back(ConditionChanged{EngineCondition::storage_failure, true});
  // The second list is empty but still goes out as key 3; a payload without that key is refused.
  out.emplace_back(ClipboardSent{12, {PEER_A, PEER_B}, {}});
  return out;
}

TEST(Events, KindIsPositionPlusOne) {
  auto events = every_event();
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].kind(), i + 1);
    // The number in the frame must agree with kind(), since the decoder picks the payload's layout
    // from the frame alone.
    EXPECT_EQ(encode_event(events[i], NEWEST).kind, i + 1);
  }
}

TEST(Events, EveryKindRoundTripsForTheNewestClient) {
  for (const Event& e : every_event()) {
    SCOPED_TRACE(e.kind());
    EventFrame frame = encode_event(e, NEWEST);
    auto back = decode_event(frame.kind, map_of(wire(frame.payload)));
    ASSERT_TRUE(back);
    // An unknown kind also counts as a successful decode, so the held alternative has to be
    // checked before std::get, which would throw on the wrong one.
    ASSERT_TRUE(std::holds_alternative<Event>(*back));
    EXPECT_EQ(std::get<Event>(*back), e);
  }
}

TEST(Events, PayloadKeysPerClientMinor) {
  // These four leave optional fields unset or the removed flag false, so the table can tell a key
  // dropped for an old client from a key that had nothing to carry.
  PairingSas no_deadline{id16(1), "042042", "ff", "Kitchen laptop", std::nullopt};
  PairingFinished no_relay_class{id16(2), true, PEER_B, std::nullopt, std::nullopt};
  ClipboardReceived bare_clip{PEER_A, 5, false, std::nullopt, std::nullopt};
  RelayChanged kept{relay(), false};
  auto all = every_event();
  struct Case {
    const char* name;
    Event event;
    Minor minor;
    Keys keys;
  };
  // For example, all[2] is a failed pairing with no peer id, so key 3 is missing at any minor
  // shown; at minor 2 it yields 1, 2 and 4, and at minor 3 the relay class adds key 5.
  const Case cases[] = {
      {"sas, minor 0", all[1], 0, {1, 2, 3, 4}},
      {"sas, minor 1", all[1], 1, {1, 2, 3, 4, 5}},
      {"sas without a deadline, minor 1", no_deadline, 1, {1, 2, 3, 4}},
      {"pairing expired, minor 2: no relay class", all[2], 2, {1, 2, 4}},
      {"pairing expired, minor 3: the relay class", all[2], 3, {1, 2, 4, 5}},
      {"pairing finished without a relay class, minor 5", no_relay_class, 5, {1, 2, 3}},
      {"progress, minor 0", all[5], 0, {1, 2, 3, 4, 5, 6}},
      {"clipboard received, minor 0", all[6], 0, {1, 2, 3}},
      {"clipboard received, minor 1", all[6], 1, {1, 2, 3, 4, 5}},
      {"clipboard received without item keys, minor 1", bare_clip, 1, {1, 2, 3}},
      {"relay removed", all[8], 0, {1, 2}},
      {"relay kept", kept, 5, {1}},
      {"condition", all[10], 0, {1, 2}},
      {"clipboard sent", all[11], 0, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keys_of(wire(encode_event(c.event, c.minor).payload)), c.keys);
  }
}

// The client minor must also reach the record nested inside the event, not just the event's own
// keys.
TEST(Events, RecordsFollowTheClientMinor) {
  struct Case {
    const char* name;
    Event event;
    Minor minor;
    Keys record_keys;
  };
  auto all = every_event();
  const Case cases[] = {
      {"peer, minor 0", all[0], 0, {1, 2, 3, 4, 5, 7, 8}},
      {"peer, minor 1", all[0], 1, {1, 2, 3, 4, 5, 7, 8, 9, 11}},
      {"offer, minor 0", all[3], 0, {1, 2, 3, 4, 5, 6, 7, 10, 11}},
      {"offer, minor 1", all[3], 1, {1, 2, 3, 4, 5, 6, 7, 10, 11, 16}},
      {"pairing session, minor 2", all[7], 2, {1, 2, 3, 6}},
      {"pairing session, minor 3", all[7], 3, {1, 2, 3, 6, 9}},
      {"relay, minor 0", all[8], 0, {1, 2, 3}},
      {"relay, minor 1", all[8], 1, {1, 2, 3, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cbor::Map payload = map_of(wire(encode_event(c.event, c.minor).payload));
    // Canonical encoding sorts the keys, so the record under key 1 comes first; the assert guards
    // the index used on the next line.
    ASSERT_EQ(payload[0].key, 1u);
    EXPECT_EQ(keys_of(payload[0].value), c.record_keys);
  }
}

TEST(Events, WireCodesOfEnumsAndTimes) {
  // The peer id is absent, so the keys are 1, 2, 4 and 5, and index 3 is key 5. Relay classes are
  // sent one higher than they are held: 2 becomes 3.
  PairingFinished finished{id16(2), false, std::nullopt, 110, std::uint8_t{2}};  // relay class 2, sent as 3
  EXPECT_EQ(map_of(wire(encode_event(finished, 3).payload))[3].value, U(3));  // key 5

  TransferProgress progress{id16(4), PEER_A, TransferDirection::incoming, 0, 0, 0};
  EXPECT_EQ(map_of(wire(encode_event(progress, 0).payload))[2].value, U(1));

  // Without an item id the keys are 1, 2, 3 and 5, so index 3 is the time. A time before 1970 is
  // sent as 0 rather than as a negative number.
  ClipboardReceived before_1970{PEER_A, 1, true, std::nullopt, -5};
  EXPECT_EQ(map_of(wire(encode_event(before_1970, 1).payload))[3].value, U(0));

  ConditionChanged cleared{EngineCondition::key_store_unreachable, false};
  EXPECT_EQ(wire(encode_event(cleared, 0).payload), M(KV{1, U(1)}, KV{2, Bool(false)}));

  EXPECT_EQ(wire(encode_event(RelayChanged{relay(), true}, 0).payload).if_map()->at(1).value, Bool(true));
}

TEST(Events, SettingsEventKeepsWhatTheClientKnows) {
  // Minor 1 knows ids 2 and 6 of these four; 0 and 7 are dropped. Minor 0 knows none of them, and
  // 7 stays unknown even at minor 5.
  SettingsChanged mixed{{setting(7), setting(2), setting(0), setting(6)}};
  SettingsChanged unknown_only{{setting(7)}};
  SettingsChanged known_only{{setting(2)}};

  // An event is empty for a client when filtering leaves no setting; an event without settings,
  // such as ConditionChanged, is not empty even at minor 0.
  EXPECT_TRUE(Event(unknown_only).is_empty_for(0));
  EXPECT_TRUE(Event(unknown_only).is_empty_for(5));
  EXPECT_TRUE(Event(known_only).is_empty_for(0));
  EXPECT_FALSE(Event(known_only).is_empty_for(1));
  EXPECT_FALSE(Event(mixed).is_empty_for(1));
  EXPECT_FALSE(Event(ConditionChanged{}).is_empty_for(0));

  EXPECT_TRUE(filter_settings_for(mixed.settings, 0).empty());
  EXPECT_EQ(filter_settings_for(mixed.settings, 1), (std::vector<SettingItem>{setting(2), setting(6)}));

  cbor::Map payload = map_of(wire(encode_event(Event(mixed), 1).payload));
  EXPECT_EQ(keys_of(payload[0].value), (Keys{2, 6}));
}

TEST(Events, UnknownKindsAreIgnored) {
  // 13 is the first number past the known kinds and 65535 the largest a 16-bit kind can hold. The
  // payload does not matter: the decoder succeeds and hands the kind back.
  for (std::uint16_t kind : {0, 13, 65535}) {
    SCOPED_TRACE(kind);
    auto got = decode_event(kind, map_of(wire(M(KV{1, T("anything")}))));
    ASSERT_TRUE(got);
    ASSERT_TRUE(std::holds_alternative<UnknownEventKind>(*got));
    EXPECT_EQ(std::get<UnknownEventKind>(*got).kind, kind);
  }
}

TEST(Events, RemovedAbsentReadsAsKept) {
  // The encoder leaves key 2 out for a kept relay, so the decoder must read its absence as false.
  auto got = decode_event(9, map_of(wire(M(KV{1, encode_relay(relay(), 5)}))));
  ASSERT_TRUE(got);
  EXPECT_FALSE(std::get<RelayChanged>(std::get<Event>(*got)).removed);
}

TEST(Events, LenientRelayClassAndLateTimes) {
  // Relay class code 8 is read as absent instead of failing the whole event, so a client can still
  // learn that the pairing finished.
  auto finished = decode_event(3, map_of(wire(M(KV{1, Bn(16)}, KV{2, Bool(true)}, KV{5, U(8)}))));
  ASSERT_TRUE(finished);
  EXPECT_FALSE(std::get<PairingFinished>(std::get<Event>(*finished)).relay_class);

  // The largest unsigned 64-bit time does not fit the signed field and is capped at INT64_MAX, not
  // refused.
  auto clip = decode_event(7, map_of(wire(M(KV{1, T(PEER_A)}, KV{2, U(1)}, KV{3, Bool(true)}, KV{5, U(~0ull)}))));
  ASSERT_TRUE(clip);
  EXPECT_EQ(std::get<ClipboardReceived>(std::get<Event>(*clip)).received_at, INT64_MAX);
}

TEST(Events, RefusesMalformedPayloads) {
  struct Case {
    const char* name;
    std::uint16_t kind;
    Value payload;
    E want;
  };
  // The number in each expected error is the key at the level where decoding failed. An unknown
  // settings source gives 2, its key inside the entry, although the settings map itself sits under
  // key 1.
  Case cases[] = {
      {"peer: no record", 1, M(), E::missing_field(1)},
      {"peer: record not a map", 1, M(KV{1, T(PEER_A)}), E::wrong_type(1)},
      {"sas: short handle", 2, M(KV{1, Bn(15)}, KV{2, T("123456")}, KV{3, T("f")}, KV{4, T(PEER_A)}), E::length(1)},
      {"sas: five digits", 2, M(KV{1, Bn(16)}, KV{2, T("12345")}, KV{3, T("f")}, KV{4, T(PEER_A)}), E::length(2)},
      {"sas: no peer id", 2, M(KV{1, Bn(16)}, KV{2, T("123456")}, KV{3, T("f")}), E::missing_field(4)},
      {"sas: deadline as text", 2, M(KV{1, Bn(16)}, KV{2, T("123456")}, KV{3, T("f")}, KV{4, T("p")}, KV{5, T("1")}),
       E::wrong_type(5)},
      {"finished: no success flag", 3, M(KV{1, Bn(16)}), E::missing_field(2)},
      {"finished: short peer id", 3, M(KV{1, Bn(16)}, KV{2, Bool(true)}, KV{3, Tn(31)}), E::length(3)},
      {"finished: code above 32 bits", 3, M(KV{1, Bn(16)}, KV{2, Bool(false)}, KV{4, U(1ull << 32)}),
       E::out_of_range(4)},
      {"finished: platform as text", 3, M(KV{1, Bn(16)}, KV{2, Bool(true)}, KV{5, T("1")}), E::wrong_type(5)},
      {"offer: bad record", 4, M(KV{1, M()}), E::missing_field(1)},
      {"progress: direction 3", 6, M(KV{1, Bn(16)}, KV{2, T(PEER_A)}, KV{3, U(3)}, KV{4, U(0)}, KV{5, U(0)}, KV{6, U(0)}),
       E::unknown_enum(3)},
      {"progress: no rate", 6, M(KV{1, Bn(16)}, KV{2, T(PEER_A)}, KV{3, U(1)}, KV{4, U(0)}, KV{5, U(0)}),
       E::missing_field(6)},
      {"clip received: peer id of 33", 7, M(KV{1, Tn(33)}, KV{2, U(1)}, KV{3, Bool(true)}), E::length(1)},
      {"clip received: length above 32 bits", 7, M(KV{1, T(PEER_A)}, KV{2, U(1ull << 32)}, KV{3, Bool(true)}),
       E::out_of_range(2)},
      {"clip received: item id of 15", 7, M(KV{1, T(PEER_A)}, KV{2, U(1)}, KV{3, Bool(true)}, KV{4, Bn(15)}),
       E::length(4)},
      {"pairing session: record not a map", 8, M(KV{1, U(1)}), E::wrong_type(1)},
      {"relay: removed as number", 9, M(KV{1, encode_relay(relay(), 5)}, KV{2, U(1)}), E::wrong_type(2)},
      {"settings: no map", 10, M(), E::missing_field(1)},
      {"settings: unknown source", 10, M(KV{1, M(KV{2, M(KV{1, U(4096)}, KV{2, U(3)})})}), E::unknown_enum(2)},
      {"condition 4", 11, M(KV{1, U(4)}, KV{2, Bool(true)}), E::unknown_enum(1)},
      {"condition 0", 11, M(KV{1, U(0)}, KV{2, Bool(true)}), E::unknown_enum(1)},
      {"condition without state", 11, M(KV{1, U(2)}), E::missing_field(2)},
      {"sent: length above 32 bits", 12, M(KV{1, U(1ull << 32)}, KV{2, A()}, KV{3, A()}), E::out_of_range(1)},
      {"sent: no second list", 12, M(KV{1, U(1)}, KV{2, A()}), E::missing_field(3)},
      {"sent: short peer id", 12, M(KV{1, U(1)}, KV{2, A(Tn(30))}, KV{3, A()}), E::length(2)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed ASSERT inside expect_error returns from that helper only, so the remaining rows
    // still run.
    expect_error(decode_event(c.kind, map_of(wire(c.payload))), c.want);
  }
}

}  // namespace
}  // namespace vantor::protocol::ipc

/*
 * Checks how hello results, status snapshots and clipboard statuses become integer-keyed CBOR maps
 * and come back. Encoded values pass through wire() and are compared with hand-written maps or key
 * lists, so a renumbered key is caught even if encoder and decoder change together. The refusal
 * tests break one thing in a good map, or write a bad clipboard map out by hand, and expect one
 * exact DecodeError. hello() and full_status() supply the good values with the optional parts
 * filled in, and tests that need less clear fields on their own copy.
 */
#include <gtest/gtest.h>

#include "api_test_util.hpp"
#include "protocol/api_status.hpp"

namespace vantor::protocol::api {
namespace {

using namespace vantor::protocol::test;
using E = DecodeError;
using Keys = std::vector<std::uint64_t>;

// 32 characters is the length the decoders take: 33 is refused in a hello result and 31 in a
// status.
const std::string PEER_A(32, 'a');

HelloResult hello() {
  return HelloResult{1, 5, "0.8.6", PEER_A, "ana's laptop", true};
}

TEST(HelloResult, RoundTripsWithEveryKey) {
  Value v = wire(encode_hello_result(hello()));
  // Comparing with a literal map pins each key number and type; the round trip below would still
  // pass if both sides swapped two keys.
  EXPECT_EQ(v, M(KV{1, U(1)}, KV{2, U(5)}, KV{3, T("0.8.6")}, KV{4, T(PEER_A)}, KV{5, T("ana's laptop")},
                 KV{6, Bool(true)}));
  auto back = decode_hello_result(std::move(v));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, hello());
}

TEST(HelloResult, RefusesMalformedResults) {
  struct Case {
    const char* name;
    std::uint64_t key;
    std::optional<Value> replace;
    E want;
  };
  // Not const, because the loop moves each replacement out. A nullopt replacement takes the key
  // away, which is how the missing_field cases arise.
  Case cases[] = {
      {"major above 16 bits", 1, U(65536), E::out_of_range(1)},
      {"minor above 16 bits", 2, U(70000), E::out_of_range(2)},
      {"version as number", 3, U(86), E::wrong_type(3)},
      {"peer id of 33 characters", 4, Tn(33), E::length(4)},
      {"no name", 5, std::nullopt, E::missing_field(5)},
      {"no daemon flag", 6, std::nullopt, E::missing_field(6)},
      {"daemon flag as 1", 6, U(1), E::wrong_type(6)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value v = wire(encode_hello_result(hello()));
    set_key(v, c.key, std::move(c.replace));
    expect_error(decode_hello_result(std::move(v)), c.want);
  }
  expect_error(decode_hello_result(A()), E::not_a_map());
}

StatusSnapshot full_status() {
  StatusSnapshot s;
  s.peer_id = PEER_A;
  s.display_name = "ana's laptop";
  s.linked_peers = 2;
  s.relay_summary = RelaySummary::connected;
  s.unfinished_transfers = 7;
  s.fingerprint = "00112233445566778899aabbccddeeff";
  // These two go out as codes 1 and 3, in this order, which ConditionCodesOnTheWire relies on.
  s.conditions = {EngineCondition::key_store_unreachable, EngineCondition::clipboard_backend_failed};
  s.clipboard = ClipboardStatus{ClipboardMode::polling, true, ClipboardReason::unsupported_session, false};
  return s;
}

// Minor 0 gets keys 1 to 5 and minor 1 adds 6 to 8, with nothing further at minor 5. From minor 1
// on, an absent fingerprint drops its key, but empty conditions and an absent clipboard status are
// still written, under 7 and 8.
TEST(Status, KeysPerClientMinor) {
  const StatusSnapshot full = full_status();
  StatusSnapshot no_fingerprint = full_status();
  no_fingerprint.fingerprint.reset();
  StatusSnapshot quiet = full_status();
  quiet.conditions.clear();
  StatusSnapshot no_clipboard = full_status();
  no_clipboard.clipboard.reset();
  struct Case {
    const char* name;
    const StatusSnapshot* status;
    Minor minor;
    Keys keys;
  };
  const Case cases[] = {
      {"minor 0", &full, 0, {1, 2, 3, 4, 5}},
      {"minor 1", &full, 1, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"minor 1 without a fingerprint", &no_fingerprint, 1, {1, 2, 3, 4, 5, 7, 8}},
      {"minor 1 without conditions still says so", &quiet, 1, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"minor 1 always gets a clipboard status", &no_clipboard, 1, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"minor 0 never does", &no_clipboard, 0, {1, 2, 3, 4, 5}},
      {"minor 5", &full, 5, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keys_of(wire(encode_status(*c.status, c.minor))), c.keys);
  }
}

TEST(Status, RoundTripsAndReadsAnOldEnginesSnapshot) {
  auto back = decode_status(wire(encode_status(full_status(), 5)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full_status());

  // Minor 0 leaves out keys 6 to 8, so decoding must succeed with those fields empty instead of
  // reporting missing_field.
  auto old = decode_status(wire(encode_status(full_status(), 0)));
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->fingerprint);
  EXPECT_TRUE(old->conditions.empty());
  EXPECT_FALSE(old->clipboard);
}

TEST(Status, MissingClipboardStatusIsSentAsTheDefault) {
  StatusSnapshot s = full_status();
  s.clipboard.reset();
  auto back = decode_status(wire(encode_status(s, 1)));
  ASSERT_TRUE(back);
  // Absence does not survive the trip at minor 1: nullopt comes back as an engaged default,
  // whereas a minor 0 snapshot leaves it empty.
  EXPECT_EQ(back->clipboard, ClipboardStatus{});
}

TEST(Status, ConditionCodesOnTheWire) {
  cbor::Map m = map_of(wire(encode_status(full_status(), 1)));
  // Index 6 holds key 7 only while keys 1 to 6 are all present; without a fingerprint it would sit
  // at index 5.
  EXPECT_EQ(m[6].key, 7u);
  EXPECT_EQ(m[6].value, A(U(1), U(3)));
}

// The decoder refuses counts above 32 bits, so the encoder has to clamp. Plain truncation would
// turn both 2^40 and 2^32 into 0.
TEST(Status, CountsSaturateAt32Bits) {
  StatusSnapshot s = full_status();
  s.linked_peers = 1ull << 40;
  s.unfinished_transfers = 4294967296ull;
  auto back = decode_status(wire(encode_status(s, 1)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->linked_peers, 4294967295u);
  EXPECT_EQ(back->unfinished_transfers, 4294967295u);
}

TEST(Status, RefusesMalformedSnapshots) {
  struct Case {
    const char* name;
    std::uint64_t key;
    std::optional<Value> replace;
    E want;
  };
  Case cases[] = {
      {"short peer id", 1, Tn(31), E::length(1)},
      {"no name", 2, std::nullopt, E::missing_field(2)},
      {"relay connections above 32 bits", 3, U(4294967296), E::out_of_range(3)},
      {"relay summary 3", 4, U(3), E::unknown_enum(4)},
      {"unfinished transfers above 32 bits", 5, U(1ull << 33), E::out_of_range(5)},
      {"fingerprint as number", 6, U(1), E::wrong_type(6)},
      {"condition 0", 7, A(U(0)), E::unknown_enum(7)},
      {"condition 4", 7, A(U(1), U(4)), E::unknown_enum(7)},
      {"conditions not an array", 7, U(1), E::wrong_type(7)},
      {"clipboard status not a map", 8, A(), E::wrong_type(8)},
      {"clipboard mode 3", 8, M(KV{1, U(3)}, KV{2, Bool(true)}), E::unknown_enum(1)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Minor 5 puts keys 6 to 8 in the map, so the cases have them to replace. For clipboard mode 3
    // the error carries 1, the key inside the clipboard map, and not the outer 8.
    Value v = wire(encode_status(full_status(), 5));
    set_key(v, c.key, std::move(c.replace));
    expect_error(decode_status(std::move(v)), c.want);
  }
  expect_error(decode_status(A(T(PEER_A))), E::not_a_map());
}

// Keys 3 and 4 appear only when their optional is set, while the flag under key 2 is written even
// when false.
TEST(ClipboardStatus, OptionalKeysAndCodes) {
  const ClipboardStatus bare{ClipboardMode::event_driven, false, std::nullopt, std::nullopt};
  EXPECT_EQ(wire(encode_clipboard_status(bare)), M(KV{1, U(1)}, KV{2, Bool(false)}));
  const ClipboardStatus full{ClipboardMode::none, false, ClipboardReason::no_backend, true};
  EXPECT_EQ(wire(encode_clipboard_status(full)), M(KV{1, U(0)}, KV{2, Bool(false)}, KV{3, U(1)}, KV{4, Bool(true)}));
  for (const ClipboardStatus& s : {bare, full}) {
    auto back = decode_clipboard_status(wire(encode_clipboard_status(s)), 8);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
}

// Keys 1 and 2 are required. Keys 3 and 4 may be absent, yet a bad value there still fails the
// whole status rather than being dropped.
TEST(ClipboardStatus, RefusesMalformedStatus) {
  struct Case {
    const char* name;
    Value status;
    E want;
  };
  Case cases[] = {
      {"no mode", M(KV{2, Bool(true)}), E::missing_field(1)},
      {"mode 3", M(KV{1, U(3)}, KV{2, Bool(true)}), E::unknown_enum(1)},
      {"no apply flag", M(KV{1, U(0)}), E::missing_field(2)},
      {"reason 0", M(KV{1, U(0)}, KV{2, Bool(false)}, KV{3, U(0)}), E::unknown_enum(3)},
      {"reason 5", M(KV{1, U(0)}, KV{2, Bool(false)}, KV{3, U(5)}), E::unknown_enum(3)},
      {"concealed as number", M(KV{1, U(0)}, KV{2, Bool(false)}, KV{4, U(1)}), E::wrong_type(4)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(decode_clipboard_status(wire(c.status), 8), c.want);
  }
}

}  // namespace
}  // namespace vantor::protocol::api

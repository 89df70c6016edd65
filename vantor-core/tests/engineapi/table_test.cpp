// The method table, the version gate, the page cut, both cursors and the hello's
// compare-and-swap: the pure rules every API call passes through.
#include <atomic>
#include <set>

#include <gtest/gtest.h>

#include "engine/api/hello.hpp"
#include "engine/api/methods.hpp"
#include "engine/api/paging.hpp"
#include "engine/api_params.hpp"
#include "protocol/error_code.hpp"

namespace vantor::engine::api {
namespace {

using protocol::ErrorCode;
using protocol::cbor::Map;
using protocol::cbor::Value;

// The error carries no text, and the comparisons cover the whole ApiError, so a gate that began to
// explain its refusal would fail these tests.
const ApiError UNKNOWN{ErrorCode::IpcUnknownMethod, std::nullopt};
const ApiError SCHEMA = ApiError::invalid_params(PARAMS_SCHEMA_TEXT);
const ApiError BAD_CURSOR = ApiError::invalid_params("invalid cursor");

// The minimum is an int so that -1 can mean "no gate", which is different from a minimum of 0.
struct MethodCase {
  std::uint16_t id;
  const char* name;
  int min_minor;  // -1: not gated
};
// This list is kept by hand, apart from the engine's table. A new method needs a row here too, or
// both the size check and the sweep over unused ids fail.
const MethodCase METHODS[] = {
    {0, "session.hello", -1},      {1, "engine.status", -1},     {2, "device.set_name", -1},
    {3, "settings.get", 1},        {4, "settings.change", 1},    {10, "peers.list", -1},
    {11, "peers.get", -1},         {12, "peers.revoke", -1},     {13, "peers.set_policy", -1},
    {14, "peers.rename", -1},      {20, "pair.invite", -1},      {21, "pair.join", -1},
    {22, "pair.confirm", -1},      {23, "pair.cancel", -1},      {24, "pair.list", 1},
    {30, "transfer.send", -1},     {31, "transfer.list", -1},    {32, "transfer.accept", -1},
    {33, "transfer.cancel", -1},   {34, "transfer.pause", -1},   {35, "transfer.resume", -1},
    {36, "transfer.get", -1},      {37, "transfer.export", 1},   {40, "clip.push_local", -1},
    {41, "clip.get", -1},          {42, "clip.send_current", 5}, {50, "events.subscribe", -1},
    {51, "events.unsubscribe", -1}, {60, "daemon.stop", -1},     {70, "relays.list", -1},
    {71, "relays.add", -1},        {72, "relays.remove", -1},    {73, "relay.provision", 2},
};

// Equal sizes, with each expected id found, leave no room for an extra entry. The sweep then
// proves that lookup and gate agree on every id outside the list.
TEST(MethodTable, HoldsExactlyTheThirtyThreeMethods) {
  ASSERT_EQ(method_table().size(), std::size(METHODS));
  std::set<std::uint16_t> known;
  for (const auto& c : METHODS) {
    SCOPED_TRACE(c.name);
    known.insert(c.id);
    const MethodInfo* m = find_method(c.id);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->name, c.name);
    EXPECT_EQ(static_cast<std::uint16_t>(m->method), c.id);
    if (c.min_minor < 0)
      EXPECT_FALSE(m->min_minor);
    else
      EXPECT_EQ(m->min_minor, std::optional<std::uint16_t>(c.min_minor));
  }
  // The counter is wider than an id on purpose: a 16-bit one would wrap from 0xFFFF to 0 and the
  // loop would never end.
  for (std::uint32_t n = 0; n <= 0xFFFF; ++n) {
    if (known.count(static_cast<std::uint16_t>(n))) continue;
    ASSERT_EQ(find_method(static_cast<std::uint16_t>(n)), nullptr) << n;
    // Minor 5 satisfies the highest minimum in the list, so the refusal can come only from the id.
    // ASSERT stops at the first wrong id instead of reporting thousands.
    ASSERT_EQ(gate(static_cast<std::uint16_t>(n), 5).error(), UNKNOWN) << n;
  }
}

TEST(VersionGate, MinimumMinorPerMethod) {
  // The first two values stand for "no hello yet". MINOR_LIMIT is included because it is the first
  // value that no longer counts as a negotiated minor.
  const std::uint32_t minors[] = {MINOR_UNSET, MINOR_LIMIT, 0, 1, 2, 3, 4, 5};
  for (const auto& c : METHODS) {
    for (std::uint32_t negotiated : minors) {
      SCOPED_TRACE(std::string(c.name) + " at minor " + std::to_string(negotiated));
      auto got = gate(c.id, negotiated);
      const bool hello_done = negotiated < MINOR_LIMIT;
      // The hello test must come with the comparison: MINOR_UNSET as a plain number would pass a
      // minimum and open gated methods before any hello. Ungated methods stay open in that state.
      // For example, clip.send_current is shut at 4 and at MINOR_UNSET, and open at 5.
      const bool open = c.min_minor < 0 || (hello_done && negotiated >= static_cast<std::uint32_t>(c.min_minor));
      if (open) {
        ASSERT_TRUE(got);
        EXPECT_EQ(static_cast<std::uint16_t>(*got), c.id);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), UNKNOWN);  // and no text
      }
    }
  }
}

// Code that shapes records by minor gets 0 here, so the marker for "no hello" cannot pass as a
// very new client.
TEST(VersionGate, RecordMinorTreatsNoHelloAsZero) {
  EXPECT_EQ(record_minor(MINOR_UNSET), 0);
  EXPECT_EQ(record_minor(MINOR_LIMIT), 0);
  EXPECT_EQ(record_minor(3), 3);
}

// The caller asks admit for one record after another and ends the page at the first false. The
// first record is exempt from the byte cap, since otherwise a record larger than the cap could
// never be listed and paging would stick there.
TEST(PageCut, LimitAndByteCapButAlwaysTheFirstRecord) {
  {
    // Thirty bytes are far below the byte cap, so it is the limit of 2 that refuses the third
    // record. A refused record is not counted.
    PageCut cut(2);
    EXPECT_TRUE(cut.admit(10));
    EXPECT_TRUE(cut.admit(10));
    EXPECT_FALSE(cut.admit(10));
    EXPECT_EQ(cut.count(), 2u);
  }
  {
    PageCut cut(500);
    EXPECT_TRUE(cut.admit(LIST_PAGE_MAX_BYTES + 1));  // a giant first record still joins
    EXPECT_FALSE(cut.admit(1));
  }
  {
    PageCut cut(500);
    EXPECT_TRUE(cut.admit(LIST_PAGE_MAX_BYTES - 100));
    EXPECT_TRUE(cut.admit(100));  // exactly at the cap
    EXPECT_FALSE(cut.admit(1));
  }
  {
    PageCut cut(500);
    EXPECT_TRUE(cut.admit(~std::uint64_t{0}));
    EXPECT_FALSE(cut.admit(~std::uint64_t{0}));  // the total saturates, never wraps
  }
}

// A peer cursor is an 8-byte time followed by the peer id, so 1 to 7 bytes cannot hold even the
// time.
TEST(Cursors, PeerCursorLengthsAndOrder) {
  for (std::size_t n = 1; n < 8; ++n) {
    SCOPED_TRACE(n);
    Bytes b(n, 0);
    EXPECT_EQ(parse_peer_cursor(b).error(), BAD_CURSOR);
  }
  // The negative time checks that the sign survives encoding. The order is time first, then the id
  // byte by byte: -6 is earlier whatever the id, "b" sorts before "bb" as its prefix, and "bba"
  // after it. The cursor's own peer is not after itself, so the next page does not repeat it.
  auto c = parse_peer_cursor(cursor_encode(-5, as_bytes("bb")));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->paired_at, -5);
  EXPECT_EQ(as_text(c->peer_id), "bb");
  EXPECT_FALSE(after_peer_cursor(*c, -6, "zz"));
  EXPECT_FALSE(after_peer_cursor(*c, -5, "ba"));
  EXPECT_FALSE(after_peer_cursor(*c, -5, "bb"));
  EXPECT_FALSE(after_peer_cursor(*c, -5, "b"));
  EXPECT_TRUE(after_peer_cursor(*c, -5, "bba"));
  EXPECT_TRUE(after_peer_cursor(*c, -5, "c"));
  EXPECT_TRUE(after_peer_cursor(*c, -4, "a"));
  // An empty id sorts before any real one.
  auto time_only = parse_peer_cursor(cursor_encode(7, {}));
  ASSERT_TRUE(time_only);
  EXPECT_TRUE(after_peer_cursor(*time_only, 7, "a"));  // 8 bytes: every peer at that time
}

// The 25 bytes are 8 of time, 1 of direction and 16 of id. Besides the neighbours 24 and 26, the
// list holds 8, a length that the peer cursor accepts.
TEST(Cursors, TransferCursorIsExactlyTwentyFiveBytes) {
  for (std::size_t n : {1u, 8u, 24u, 26u, 64u}) {
    SCOPED_TRACE(n);
    Bytes b(n, 0);
    EXPECT_EQ(parse_transfer_cursor(b).error(), BAD_CURSOR);
  }
  protocol::api::TransferRecord r;
  // Every byte of the time differs, so a swapped or dropped byte would show after the round trip.
  r.created_at = 0x0102030405060708;
  r.direction = protocol::api::TransferDirection::outgoing;
  r.transfer_id.fill(0xAB);
  auto c = parse_transfer_cursor(cursor_encode_transfer(r));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->created_at, r.created_at);
  EXPECT_EQ(c->direction, 2);
  EXPECT_EQ(c->transfer_id, r.transfer_id);
}

// The parameters are Values rather than numbers and strings, so that a case can put the wrong type
// under a key.
Map hello_params(Value major, Value minor, Value name) {
  Map m;
  m.emplace_back();
  m.back().key = 1;
  m.back().value = std::move(major);
  m.emplace_back();
  m.back().key = 2;
  m.back().value = std::move(minor);
  m.emplace_back();
  m.back().key = 3;
  m.back().value = std::move(name);
  return m;
}

// The number case is one past the 16-bit range. The name cases sit just outside 1 to 64 bytes, and
// the map after the loop shows that 64 passes.
TEST(Hello, ParameterErrorsAreTheSchemaError) {
  struct Case {
    const char* name;
    Map params;
  };
  Case cases[] = {
      {"major above 65535", hello_params(Value::from_u64(65536), Value::from_u64(1), Value::from_text("ui"))},
      {"minor as text", hello_params(Value::from_u64(1), Value::from_text("1"), Value::from_text("ui"))},
      {"empty name", hello_params(Value::from_u64(1), Value::from_u64(1), Value::from_text(""))},
      {"65-byte name", hello_params(Value::from_u64(1), Value::from_u64(1), Value::from_text(std::string(65, 'n')))},
      {"no name", Map{}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(take_hello_params(c.params).error(), SCHEMA);
  }
  // Minor 9 is more than the engine speaks, yet parsing keeps it as sent. Lowering it is the work
  // of negotiate.
  Map ok = hello_params(Value::from_u64(1), Value::from_u64(9), Value::from_text(std::string(64, 'n')));
  auto got = take_hello_params(ok);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->minor, 9);
}

// The cell holds the agreed minor, and gate reads the same value. It changes once, from
// MINOR_UNSET to the result of the first hello that succeeds.
TEST(Hello, FirstSuccessfulHelloFixesTheMinor) {
  std::atomic<std::uint32_t> cell{MINOR_UNSET};
  // A wrong major must leave the cell unset, so that the client can still send a correct hello, as
  // it does below.
  auto wrong_major = negotiate(HelloParams{2, 3}, cell);
  ASSERT_FALSE(wrong_major);
  EXPECT_EQ(wrong_major.error(),
            ApiError::make(ErrorCode::IpcVersion, "the IPC major version of the client and the engine differ"));
  EXPECT_EQ(cell.load(), MINOR_UNSET);
  EXPECT_FALSE(gate(3, cell.load()));  // settings.get still gated

  EXPECT_EQ(*negotiate(HelloParams{1, 3}, cell), 3u);
  // The answer is the stored 3, not the 1 just asked for, so the client learns which minor is
  // really in force.
  EXPECT_EQ(*negotiate(HelloParams{1, 1}, cell), 3u);  // a later hello changes nothing
  EXPECT_EQ(cell.load(), 3u);

  std::atomic<std::uint32_t> high{MINOR_UNSET};
  // The result is the smaller of the two sides: min(9, 5) = 5.
  EXPECT_EQ(*negotiate(HelloParams{1, 9}, high), 5u);
  std::atomic<std::uint32_t> zero{MINOR_UNSET};
  // Zero is a real negotiated minor, distinct from unset, but it opens no more: settings.get needs
  // 1, while engine.status has no gate.
  EXPECT_EQ(*negotiate(HelloParams{1, 0}, zero), 0u);
  EXPECT_FALSE(gate(3, zero.load()));
  EXPECT_TRUE(gate(1, zero.load()));
}

}  // namespace
}  // namespace vantor::engine::api

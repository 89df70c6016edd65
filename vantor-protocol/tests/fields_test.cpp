/*
 * Checks the readers that take typed fields out of a decoded CBOR map by key, along with
 * capability entries, the top-level map check and the text of decode errors. Small helpers build
 * the inputs as hex, which is decoded into a Map and handed to a reader; a read removes its entry,
 * so what is left in the map is tested too. Refused input is compared by error kind and key. The
 * wiping tests find a value's heap block first, arm a FreeWatch on it, run the read and then ask
 * whether the block held zeros when it was freed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "free_watch.hpp"
#include "protocol/fields.hpp"
#include "util/encoding.hpp"

using namespace vantor;
using namespace vantor::protocol;
using namespace vantor::protocol::fields;
using E = DecodeError;

namespace {

// Hex of single values, to write maps in tables.
std::string u(std::uint64_t n) { return hex_encode(cbor::to_bytes(Value::from_u64(n))); }
std::string text(const std::string& s) { return hex_encode(cbor::to_bytes(Value::from_text(s))); }
// The fill is nonzero by default: the wiping tests would prove nothing on a buffer that held zeros
// from the start.
std::string bytes(std::size_t n, std::uint8_t fill = 0xab) {
  return hex_encode(cbor::to_bytes(Value::from_bytes(Bytes(n, fill))));
}
// Writes the head for major type 4 with the item count and appends the items as they are. They are
// already encoded hex, so arrays and maps can be nested by passing the result of one helper to
// another.
std::string array(std::initializer_list<std::string> items) {
  Bytes head;
  cbor::write_head(head, 4, items.size());
  std::string h = hex_encode(head);
  for (const auto& i : items) h += i;
  return h;
}
// One-byte CBOR encodings of true, false and null.
const std::string T = "f5", F = "f4", NUL = "f6";

// A map in encoded form; keys must be given ascending, as a peer's encoder would.
std::string map_hex(std::initializer_list<std::pair<std::uint64_t, std::string>> entries) {
  // Major type 5 counts pairs, not single items: two entries give the head a2, followed by four
  // encoded values.
  Bytes head;
  cbor::write_head(head, 5, entries.size());
  std::string h = hex_encode(head);
  for (const auto& [k, v] : entries) h += u(k) + v;
  return h;
}

// The decoded entry list, as every message decoder starts from.
Map decoded(const std::string& h) {
  // Bad input is recorded as a failure but doesn't stop the test, because the ASSERT macros return
  // void and can't be used in a function with a result. The caller then goes on with an empty map.
  auto bytes = hex_decode(h);
  if (!bytes) ADD_FAILURE() << "bad hex " << h;
  auto m = decode_top_map(bytes.value_or(Bytes{}), cbor::IPC_LIMITS);
  if (!m) {
    ADD_FAILURE() << "not a decodable map: " << m.error();
    return {};
  }
  return std::move(*m);
}

// Flattens a read to its error, or nullopt on success, so that results of different value types
// can share one function pointer type and one comparison.
template <class R>
std::optional<DecodeError> error_of(const R& r) {
  if (r) return std::nullopt;
  return r.error();
}

// A map that one reader must refuse. `read` is a plain function pointer, so its lambdas can't
// capture; key and bounds are written into each one. `want` is compared whole, so the right kind
// of error under the wrong key fails.
struct Refusal {
  const char* name;
  std::string map;
  std::optional<DecodeError> (*read)(Map&);
  DecodeError want;
};

const std::string text31_plus_two_byte = std::string(31, 'p') + "\xc3\xa9";  // 32 characters, 33 bytes
const std::string wss16 = "wss://relay.test";

// Built at start-up from the strings above, so it has to stay below them: within one source file
// these globals are initialised in the order they are defined. Several cases use the first value
// past a limit, such as 65536 for u16 or 13 for an enum of 0..12. In the relay cases the error
// names the key inside the nested map, 1 for the URL and 2 for the token; it is 3 only when the
// value under 3 is not a map.
const std::vector<Refusal> refusals = {
    {"u64 absent", map_hex({{1, u(5)}}), [](Map& m) { return error_of(take_u64(m, 2)); }, E::missing_field(2)},
    {"u64 from bool", map_hex({{2, T}}), [](Map& m) { return error_of(take_u64(m, 2)); }, E::wrong_type(2)},
    {"opt u64 from null", map_hex({{2, NUL}}), [](Map& m) { return error_of(take_opt_u64(m, 2)); }, E::wrong_type(2)},
    {"u32 above 2^32-1", map_hex({{4, u(0x100000000ull)}}), [](Map& m) { return error_of(take_u32(m, 4)); }, E::out_of_range(4)},
    {"u32 from text", map_hex({{4, text("1")}}), [](Map& m) { return error_of(take_u32(m, 4)); }, E::wrong_type(4)},
    {"opt u32 above 2^32-1", map_hex({{8, u(0x100000000ull)}}), [](Map& m) { return error_of(take_opt_u32(m, 8)); }, E::out_of_range(8)},
    {"u16 above 65535", map_hex({{2, u(65536)}}), [](Map& m) { return error_of(take_u16(m, 2)); }, E::out_of_range(2)},
    {"u16 absent", map_hex({}), [](Map& m) { return error_of(take_u16(m, 2)); }, E::missing_field(2)},
    {"nullable from bool", map_hex({{2, F}}), [](Map& m) { return error_of(take_nullable_u64(m, 2)); }, E::wrong_type(2)},
    {"bool from number", map_hex({{2, u(1)}}), [](Map& m) { return error_of(take_bool(m, 2)); }, E::wrong_type(2)},
    {"bool absent", map_hex({{1, T}}), [](Map& m) { return error_of(take_bool(m, 2)); }, E::missing_field(2)},
    {"opt bool from null", map_hex({{5, NUL}}), [](Map& m) { return error_of(take_opt_bool(m, 5)); }, E::wrong_type(5)},
    {"opt true given false", map_hex({{4, F}}), [](Map& m) { return error_of(take_opt_true(m, 4)); }, E::out_of_range(4)},
    {"opt true given a number", map_hex({{4, u(1)}}), [](Map& m) { return error_of(take_opt_true(m, 4)); }, E::wrong_type(4)},
    {"text from bytes", map_hex({{2, bytes(3)}}), [](Map& m) { return error_of(take_text(m, 2)); }, E::wrong_type(2)},
    {"text absent", map_hex({}), [](Map& m) { return error_of(take_text(m, 9)); }, E::missing_field(9)},
    {"opt text from number", map_hex({{4, u(4)}}), [](Map& m) { return error_of(take_opt_text(m, 4)); }, E::wrong_type(4)},
    {"text of 65 bytes, bound 64", map_hex({{3, text(std::string(65, 'n'))}}), [](Map& m) { return error_of(take_text_in(m, 3, 1, 64)); }, E::length(3)},
    {"empty text, bound 1..64", map_hex({{3, text("")}}), [](Map& m) { return error_of(take_text_in(m, 3, 1, 64)); }, E::length(3)},
    {"bounds count bytes", map_hex({{2, text(text31_plus_two_byte)}}), [](Map& m) { return error_of(take_text_in(m, 2, 32, 32)); }, E::length(2)},
    {"text in bounds absent", map_hex({}), [](Map& m) { return error_of(take_text_in(m, 4, 1, 128)); }, E::missing_field(4)},
    {"opt text of 5, exactly 6", map_hex({{6, text("12345")}}), [](Map& m) { return error_of(take_opt_text_in(m, 6, 6, 6)); }, E::length(6)},
    {"opt text in bounds from bytes", map_hex({{3, bytes(4)}}), [](Map& m) { return error_of(take_opt_text_in(m, 3, 0, 512)); }, E::wrong_type(3)},
    {"bytes from text", map_hex({{2, text("ab")}}), [](Map& m) { return error_of(take_bytes(m, 2)); }, E::wrong_type(2)},
    {"id of 15", map_hex({{1, bytes(15)}}), [](Map& m) { return error_of(take_id(m, 1)); }, E::length(1)},
    {"id of 17", map_hex({{1, bytes(17)}}), [](Map& m) { return error_of(take_id(m, 1)); }, E::length(1)},
    {"id as text of 16", map_hex({{1, text(std::string(16, 'i'))}}), [](Map& m) { return error_of(take_id(m, 1)); }, E::wrong_type(1)},
    {"id absent", map_hex({{2, bytes(16)}}), [](Map& m) { return error_of(take_id(m, 1)); }, E::missing_field(1)},
    {"opt id of 0", map_hex({{3, bytes(0)}}), [](Map& m) { return error_of(take_opt_id(m, 3)); }, E::length(3)},
    {"bytes32 of 31", map_hex({{5, bytes(31)}}), [](Map& m) { return error_of(take_bytes32(m, 5)); }, E::length(5)},
    {"opt bytes32 from text", map_hex({{2, text(std::string(32, 'k'))}}), [](Map& m) { return error_of(take_opt_bytes32(m, 2)); }, E::wrong_type(2)},
    {"enum code 13 of 0..12", map_hex({{7, u(13)}}), [](Map& m) { return error_of(take_enum(m, 7, 0, 12)); }, E::unknown_enum(7)},
    {"enum code 0 of 1..2", map_hex({{3, u(0)}}), [](Map& m) { return error_of(take_enum(m, 3, 1, 2)); }, E::unknown_enum(3)},
    {"enum code 3 of 1..2", map_hex({{3, u(3)}}), [](Map& m) { return error_of(take_enum(m, 3, 1, 2)); }, E::unknown_enum(3)},
    {"enum from bool", map_hex({{7, T}}), [](Map& m) { return error_of(take_enum(m, 7, 0, 3)); }, E::wrong_type(7)},
    {"enum absent", map_hex({}), [](Map& m) { return error_of(take_enum(m, 7, 0, 3)); }, E::missing_field(7)},
    {"opt enum code 5 of 1..4", map_hex({{5, u(5)}}), [](Map& m) { return error_of(take_opt_enum(m, 5, 1, 4)); }, E::unknown_enum(5)},
    {"opt enum code 6 of 0..5", map_hex({{6, u(6)}}), [](Map& m) { return error_of(take_opt_enum(m, 6, 0, 5)); }, E::unknown_enum(6)},
    {"opt code from text", map_hex({{5, text("1")}}), [](Map& m) { return error_of(take_opt_code(m, 5)); }, E::wrong_type(5)},
    {"platform from text", map_hex({{11, text("linux")}}), [](Map& m) { return error_of(take_platform(m, 11)); }, E::wrong_type(11)},
    {"map from array", map_hex({{2, array({})}}), [](Map& m) { return error_of(take_map(m, 2)); }, E::wrong_type(2)},
    {"map absent", map_hex({}), [](Map& m) { return error_of(take_map(m, 2)); }, E::missing_field(2)},
    {"opt map from number", map_hex({{3, u(1)}}), [](Map& m) { return error_of(take_opt_map(m, 3)); }, E::wrong_type(3)},
    {"u16 list item above 65535", map_hex({{7, array({u(1), u(70000)})}}), [](Map& m) { return error_of(take_u16_list(m, 7)); }, E::out_of_range(7)},
    {"u16 list item of text", map_hex({{7, array({u(1), text("a")})}}), [](Map& m) { return error_of(take_u16_list(m, 7)); }, E::wrong_type(7)},
    {"u16 list that is a number", map_hex({{1, u(1)}}), [](Map& m) { return error_of(take_u16_list(m, 1)); }, E::wrong_type(1)},
    {"u16 list absent", map_hex({}), [](Map& m) { return error_of(take_u16_list(m, 7)); }, E::missing_field(7)},
    {"enum list code 4 of 1..3", map_hex({{7, array({u(1), u(4)})}}), [](Map& m) { return error_of(take_opt_enum_list(m, 7, 1, 3)); }, E::unknown_enum(7)},
    {"enum list item of null", map_hex({{7, array({NUL})}}), [](Map& m) { return error_of(take_opt_enum_list(m, 7, 1, 3)); }, E::wrong_type(7)},
    {"enum list that is a map", map_hex({{7, map_hex({})}}), [](Map& m) { return error_of(take_opt_enum_list(m, 7, 1, 3)); }, E::wrong_type(7)},
    {"text32 list item of 31", map_hex({{2, array({text(std::string(32, 'a')), text(std::string(31, 'a'))})}}), [](Map& m) { return error_of(take_text32_list(m, 2)); }, E::length(2)},
    {"text32 list item of bytes", map_hex({{3, array({bytes(32)})}}), [](Map& m) { return error_of(take_text32_list(m, 3)); }, E::wrong_type(3)},
    {"opt text32 list that is text", map_hex({{3, text(std::string(32, 'a'))}}), [](Map& m) { return error_of(take_opt_text32_list(m, 3)); }, E::wrong_type(3)},
    {"bytes32 list item of 33", map_hex({{1, array({bytes(32), bytes(33)})}}), [](Map& m) { return error_of(take_bytes32_list(m, 1)); }, E::length(1)},
    {"bytes32 list item of text", map_hex({{1, array({text(std::string(32, 'a'))})}}), [](Map& m) { return error_of(take_bytes32_list(m, 1)); }, E::wrong_type(1)},
    {"bytes32 list that is bytes", map_hex({{1, bytes(32)}}), [](Map& m) { return error_of(take_bytes32_list(m, 1)); }, E::wrong_type(1)},
    {"relay config not a map", map_hex({{3, array({})}}), [](Map& m) { return error_of(take_opt_relay_config(m, 3)); }, E::wrong_type(3)},
    {"relay url ws://", map_hex({{3, map_hex({{1, text("ws://relay.test")}, {2, bytes(16)}})}}), [](Map& m) { return error_of(take_opt_relay_config(m, 3)); }, E::out_of_range(1)},
    {"relay url WSS://", map_hex({{3, map_hex({{1, text("WSS://relay.test")}, {2, bytes(16)}})}}), [](Map& m) { return error_of(take_opt_relay_config(m, 3)); }, E::out_of_range(1)},
    {"relay url shorter than the scheme", map_hex({{3, map_hex({{1, text("wss:/")}, {2, bytes(16)}})}}), [](Map& m) { return error_of(take_opt_relay_config(m, 3)); }, E::out_of_range(1)},
    {"relay url empty", map_hex({{3, map_hex({{1, text("")}, {2, bytes(16)}})}}), [](Map& m) { return error_of(take_opt_relay_config(m, 3)); }, E::length(1)},
    {"relay url of 256", map_hex({{3, map_hex({{1, text("wss://" + std::string(250, 'r'))}, {2, bytes(16)}})}}), [](Map& m) { return error_of(take_opt_relay_config(m, 3)); }, E::length(1)},
    {"relay url as bytes", map_hex({{3, map_hex({{1, bytes(16)}, {2, bytes(16)}})}}), [](Map& m) { return error_of(take_opt_relay_config(m, 3)); }, E::wrong_type(1)},
    {"relay url missing", map_hex({{3, map_hex({{2, bytes(16)}})}}), [](Map& m) { return error_of(take_opt_relay_config(m, 3)); }, E::missing_field(1)},
    {"relay token of 15", map_hex({{3, map_hex({{1, text(wss16)}, {2, bytes(15)}})}}), [](Map& m) { return error_of(take_opt_relay_config(m, 3)); }, E::length(2)},
    {"relay token of 65", map_hex({{3, map_hex({{1, text(wss16)}, {2, bytes(65)}})}}), [](Map& m) { return error_of(take_opt_relay_config(m, 3)); }, E::length(2)},
    {"relay token as text", map_hex({{3, map_hex({{1, text(wss16)}, {2, text(std::string(16, 't'))}})}}), [](Map& m) { return error_of(take_opt_relay_config(m, 3)); }, E::wrong_type(2)},
    {"relay token missing", map_hex({{3, map_hex({{1, text(wss16)}})}}), [](Map& m) { return error_of(take_opt_relay_config(m, 3)); }, E::missing_field(2)},
    {"record absent", map_hex({}), [](Map& m) { return error_of(take_record(m, 8, [](Value, std::uint64_t) -> Read<int> { return 0; })); }, E::missing_field(8)},
    {"record decoder's own error", map_hex({{8, array({})}}), [](Map& m) {
       // The caller's decoder gets the value and the key it was stored under. The array is
       // present, so the decoder runs, and the error it returns must come back unchanged.
       return error_of(take_opt_record(m, 8, [](Value v, std::uint64_t k) -> Read<int> {
         if (!v.if_map()) return unexpected(E::wrong_type(k));
         return 0;
       }));
     }, E::wrong_type(8)},
};

// Each case decodes a fresh map, since a reader may already have removed the entry by the time it
// refuses it.
TEST(FieldReaders, RefuseWithKindAndKey) {
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    Map m = decoded(c.map);
    EXPECT_EQ(c.read(m), c.want);
  }
}

TEST(FieldReaders, TakeFieldRemovesOneEntryAndKeepsTheRestInOrder) {
  Map m = decoded(map_hex({{1, u(10)}, {3, u(30)}, {5, u(50)}, {7, u(70)}, {9, u(90)}, {1000, u(1)}}));
  // Keys 4, 0 and 2000 miss between, below and above the stored keys, and a miss must leave the
  // six entries alone. After that a middle, the first and the last entry are taken, so removal is
  // tried at both ends as well.
  EXPECT_FALSE(take_field(m, 4));
  EXPECT_FALSE(take_field(m, 0));
  EXPECT_FALSE(take_field(m, 2000));
  EXPECT_EQ(m.size(), 6u);
  auto five = take_field(m, 5);
  ASSERT_TRUE(five);
  EXPECT_EQ(*five, Value::from_u64(50));
  EXPECT_TRUE(take_field(m, 1));
  EXPECT_TRUE(take_field(m, 1000));
  EXPECT_FALSE(take_field(m, 5));  // taken once only
  std::vector<std::uint64_t> left;
  for (const auto& e : m) left.push_back(e.key);
  EXPECT_EQ(left, (std::vector<std::uint64_t>{3, 7, 9}));
}

TEST(FieldReaders, ReadValuesAndEmptyTheMap) {
  Map m = decoded(map_hex({{1, u(5)}}));
  // In this test the fallback given to value_or differs from the expected value, so a refused read
  // can't pass for the right answer.
  EXPECT_EQ(take_u64(m, 1).value_or(0), 5u);
  EXPECT_TRUE(m.empty());

  m = decoded(map_hex({{1, u(0xffffffff)}, {2, u(65535)}, {3, T}, {4, T}, {5, F}, {6, text("")}}));
  EXPECT_EQ(take_u32(m, 1).value_or(0), 0xffffffffu);
  EXPECT_EQ(take_u16(m, 2).value_or(0), 65535u);
  EXPECT_EQ(take_bool(m, 3).value_or(false), true);
  EXPECT_EQ(take_opt_true(m, 4).value_or(false), true);
  // A present false is a value of its own; an absent key would give an empty optional instead.
  EXPECT_EQ(take_opt_bool(m, 5).value_or(std::optional<bool>()), std::optional<bool>(false));
  EXPECT_EQ(take_text(m, 6).value_or("x"), "");
  EXPECT_TRUE(m.empty());

  // Optional readers answer nothing for an absent key, and take nothing else.
  m = decoded(map_hex({{9, u(1)}}));
  EXPECT_EQ(take_opt_u64(m, 1).value_or(std::optional<std::uint64_t>(7)), std::nullopt);
  // For take_opt_true absence means false, not nullopt. The table above refuses an explicit false,
  // so on the wire the flag is either true or left out.
  EXPECT_EQ(take_opt_true(m, 4).value_or(true), false);
  EXPECT_EQ(take_opt_text_in(m, 8, 1, 127).value_or(std::optional<std::string>("x")), std::nullopt);
  EXPECT_FALSE(take_opt_relay_config(m, 3).value().has_value());
  EXPECT_EQ(m.size(), 1u);
}

TEST(FieldReaders, TextBoundsCountBytes) {
  Map m = decoded(map_hex({{2, text(text31_plus_two_byte)}, {3, text(std::string(64, 'n'))}}));
  // The same string is refused for 32..32 in the table: 31 letters plus one two-byte character
  // make 32 characters but 33 bytes, and the bounds apply to the bytes.
  EXPECT_EQ(take_text_in(m, 2, 33, 33).value_or(""), text31_plus_two_byte);
  EXPECT_EQ(take_opt_text_in(m, 3, 1, 64).value_or(std::nullopt), std::string(64, 'n'));
}

// Two nested optionals carry three states. No key leaves the outer one empty, null fills the outer
// one with an empty inner one, and a number fills both. Code that looked only for a number would
// mix up the first two.
TEST(FieldReaders, NullableDistinguishesKeepClearAndSet) {
  Map m = decoded(map_hex({{2, NUL}, {3, u(42)}}));
  auto keep = take_nullable_u64(m, 1);
  auto clear = take_nullable_u64(m, 2);
  auto set = take_nullable_u64(m, 3);
  ASSERT_TRUE(keep && clear && set);
  EXPECT_FALSE(keep->has_value());
  ASSERT_TRUE(clear->has_value());
  EXPECT_FALSE(clear->value().has_value());
  ASSERT_TRUE(set->has_value());
  EXPECT_EQ(set->value(), std::optional<std::uint64_t>(42));
}

// The enum readers check the wire code against the given range, then subtract its lower bound.
// Code 2 of 1..2 gives 1 and code 1 gives 0; with a range that starts at 0 the code comes back as
// it is, as with 12 of 0..12.
TEST(FieldReaders, EnumsReadAsVariantIndex) {
  Map m = decoded(map_hex({{2, u(2)}, {3, u(1)}, {6, u(0)}, {7, u(12)}}));
  EXPECT_EQ(take_enum(m, 2, 1, 2).value_or(9), 1u);
  EXPECT_EQ(take_enum(m, 3, 1, 2).value_or(9), 0u);
  EXPECT_EQ(take_opt_enum(m, 6, 0, 5).value_or(std::nullopt), std::optional<std::uint64_t>(0));
  EXPECT_EQ(take_enum(m, 7, 0, 12).value_or(0), 12u);

  m = decoded(map_hex({{7, array({u(3), u(1), u(1)})}}));
  // Items are mapped one by one, with order and repeats kept: 3, 1, 1 less the lower bound of 1
  // gives 2, 0, 0.
  EXPECT_EQ(take_opt_enum_list(m, 7, 1, 3).value_or(std::nullopt), (std::vector<std::uint64_t>{2, 0, 0}));
}

// These two readers accept numbers they don't know, so such a number doesn't fail the whole
// message. take_opt_code turns 1 into index 0 and 7 into index 6, and gives nullopt for 0 and for
// 8 and up. take_platform keeps 1 and 7 as sent and turns the unknown ones into 0.
TEST(FieldReaders, LenientCodesAndPlatforms) {
  struct Case {
    std::uint64_t wire;
    std::optional<std::uint8_t> code;
    std::uint8_t platform;
  };
  const Case cases[] = {{0, {}, 0}, {1, 0, 1}, {7, 6, 7}, {8, {}, 0}, {9, {}, 0}, {200, {}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    Map m = decoded(map_hex({{5, u(c.wire)}, {11, u(c.wire)}}));
    auto code = take_opt_code(m, 5);
    auto platform = take_platform(m, 11);
    ASSERT_TRUE(code && platform);
    EXPECT_EQ(*code, c.code);
    // An unknown platform is a present 0, while an absent key, read at the end of the test, gives
    // nullopt. A caller can tell the two apart.
    EXPECT_EQ(*platform, std::optional<std::uint8_t>(c.platform));
    EXPECT_TRUE(m.empty());
  }
  Map empty;
  EXPECT_EQ(take_platform(empty, 11).value(), std::nullopt);
}

TEST(FieldReaders, Lists) {
  Map m = decoded(map_hex({{1, array({})}, {7, array({u(1), u(65535), u(0)})}}));
  // The fallback holds a 9, so a refused empty array couldn't pass for an empty list.
  EXPECT_EQ(take_u16_list(m, 1).value_or(std::vector<std::uint16_t>{9}), std::vector<std::uint16_t>{});
  EXPECT_EQ(take_u16_list(m, 7).value_or(std::vector<std::uint16_t>{}), (std::vector<std::uint16_t>{1, 65535, 0}));

  std::string a(32, 'a'), b(32, 'b');
  m = decoded(map_hex({{2, array({text(a), text(b)})}}));
  EXPECT_EQ(take_text32_list(m, 2).value_or(std::vector<std::string>{}), (std::vector<std::string>{a, b}));
  // Key 2 went with the read before, so the optional reader finds nothing and gives nullopt, not
  // an empty list.
  EXPECT_EQ(take_opt_text32_list(m, 2).value_or(std::vector<std::string>{}), std::nullopt);

  // Different fills show that the items keep their order.
  m = decoded(map_hex({{1, array({bytes(32, 1), bytes(32, 2)})}}));
  auto list = take_bytes32_list(m, 1);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  Bytes32 ones, twos;
  ones.fill(1);
  twos.fill(2);
  EXPECT_EQ((*list)[0], ones);
  EXPECT_EQ((*list)[1], twos);
}

// Builds the map with relay_config_value, sends it through bytes and reads it back, so writer and
// reader must agree on the nested keys. The URL is the bare scheme, the shortest text with the
// needed prefix; with one character less, wss:/ is refused in the table.
TEST(FieldReaders, RelayConfigReadsAndBuildsTheSameMap) {
  Bytes token(16, 0x42);
  Value built = relay_config_value("wss://", token);
  Map outer;
  outer.push_back({3, std::move(built)});
  Map m = decoded(hex_encode(cbor::to_bytes(Value::from_map(std::move(outer)))));
  auto rc = take_opt_relay_config(m, 3);
  ASSERT_TRUE(rc) << rc.error();
  ASSERT_TRUE(rc->has_value());
  EXPECT_EQ((*rc)->url, "wss://");
  EXPECT_TRUE(ct_eq((*rc)->token.reveal(), token));
  EXPECT_TRUE(m.empty());

  // Unknown nested keys are ignored; a 64-byte token is the largest.
  m = decoded(map_hex({{3, map_hex({{1, text(wss16)}, {2, bytes(64)}, {9, text("later")}})}}));
  rc = take_opt_relay_config(m, 3);
  ASSERT_TRUE(rc) << rc.error();
  EXPECT_EQ((*rc)->token.size(), 64u);
}

// One bad capability entry. `id` is the entry's own key in the map, but the error must carry 6,
// the field key given to the cursor, whatever the id is.
struct CapabilityRefusal {
  const char* name;
  std::string entry_value;
  std::uint64_t id;
  DecodeError want;
};

TEST(Capabilities, RefuseEachBadEntryUnderTheFieldKey) {
  // An entry is an array of exactly two items, a critical flag and a value. A flag of the wrong
  // kind is a wrong type, while one or three items are a length error. The value may be a bool, a
  // number, text or a list of numbers; null, bytes and maps are refused.
  const CapabilityRefusal cases[] = {
      {"id above 65535", array({T, T}), 70000, E::out_of_range(6)},
      {"not an array", u(5), 1, E::wrong_type(6)},
      {"first item not a flag", array({u(1), u(5)}), 1, E::wrong_type(6)},
      {"one item", array({T}), 1, E::length(6)},
      {"three items", array({T, u(1), u(2)}), 1, E::length(6)},
      {"list with a text", array({F, array({u(1), text("a")})}), 1, E::wrong_type(6)},
      {"null value", array({F, NUL}), 1, E::wrong_type(6)},
      {"bytes value", array({F, bytes(2)}), 1, E::wrong_type(6)},
      {"map value", array({F, map_hex({})}), 1, E::wrong_type(6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Map caps = decoded(map_hex({{c.id, c.entry_value}}));
    MapCursor cursor(std::move(caps), 6);
    EXPECT_EQ(error_of(next_capability(cursor)), c.want);
  }
}

TEST(Capabilities, YieldEachKindOfValueInOrder) {
  Map caps = decoded(map_hex({{1, array({T, T})},
                              {2, array({F, u(7)})},
                              {3, array({F, text("zstd")})},
                              {65535, array({T, array({u(1), u(2)})})}}));
  MapCursor cursor(std::move(caps), 6);
  std::vector<Capability> got;
  for (;;) {
    // The result has two layers: the outer one fails on a bad entry, and the inner one is empty at
    // the end of the map. The outer has to be tested first, since a failed result holds no inner
    // one to look at.
    auto next = next_capability(cursor);
    ASSERT_TRUE(next) << next.error();
    if (!*next) break;
    got.push_back(std::move(**next));
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].id, 1);
  EXPECT_TRUE(got[0].critical);
  EXPECT_EQ(got[0].value, CapabilityValue(true));
  EXPECT_EQ(got[1].value, CapabilityValue(std::uint64_t{7}));
  EXPECT_FALSE(got[1].critical);
  EXPECT_EQ(got[2].value, CapabilityValue(std::string("zstd")));
  EXPECT_EQ(got[3].id, 65535);
  EXPECT_EQ(got[3].value, CapabilityValue(std::vector<std::uint64_t>{1, 2}));
}

// Decoding comes before the check for a map, so broken input gets the CBOR error. The byte a1
// announces one pair and then ends. 8101 is well formed, an array that holds 1, and fails only for
// not being a map. 9841 announces 65 array items (0x41) and the 130 zero digits supply 65 one-byte
// zeros, so it is the count that is refused, not missing data. a0 is an empty map, which is enough
// to pass.
TEST(MessageMap, TopLevelMustDecodeAndBeAMap) {
  auto bad = hex_decode("a1").value();
  EXPECT_EQ(error_of(decode_top_map(bad, cbor::SESSION_LIMITS)), E::from_cbor(cbor::CborError::Truncated));
  auto array_of_one = hex_decode("8101").value();
  EXPECT_EQ(error_of(decode_top_map(array_of_one, cbor::SESSION_LIMITS)), E::not_a_map());
  auto too_many = hex_decode("9841" + std::string(130, '0')).value();
  EXPECT_EQ(error_of(decode_top_map(too_many, cbor::SESSION_LIMITS)), E::from_cbor(cbor::CborError::TooManyEntries));
  auto ok = hex_decode("a0").value();
  EXPECT_TRUE(decode_top_map(ok, cbor::SESSION_LIMITS));
}

// Where a reader must zero a buffer before it is freed: watch the block the map holds.
const void* buffer_of(Map& m, std::uint64_t key, std::size_t& capacity) {
  for (auto& e : m) {
    if (e.key != key) continue;
    // The whole capacity is watched, not just the size, since the slack behind a value may hold
    // old bytes. The text cases use 40 and 65 characters because a short string may live inside
    // the std::string object and then has no heap block to watch.
    if (auto* b = e.value.if_bytes()) return capacity = b->capacity(), b->data();
    if (auto* s = e.value.if_text()) return capacity = s->capacity(), s->data();
  }
  ADD_FAILURE() << "no buffer under key " << key;
  return nullptr;
}

// `key` names the entry whose buffer is watched, which in the last case isn't the one that is
// read. `succeeds` is needed because a value that was copied out has to be wiped just like a
// refused one.
struct WipeCase {
  const char* name;
  std::string map;
  std::uint64_t key;
  bool (*read)(Map&);  // whether the read succeeded
  bool succeeds;
};

TEST(FieldWiping, RefusedAndCopiedOutBuffersHoldZerosWhenFreed) {
  const WipeCase cases[] = {
      {"text over its bound", map_hex({{3, text(std::string(65, 's'))}}), 3,
       [](Map& m) { return take_text_in(m, 3, 1, 64).has_value(); }, false},
      {"text where a number belongs", map_hex({{2, text(std::string(40, 's'))}}), 2,
       [](Map& m) { return take_u64(m, 2).has_value(); }, false},
      {"id taken", map_hex({{1, bytes(16)}}), 1, [](Map& m) { return take_id(m, 1).has_value(); }, true},
      {"id of 17 refused", map_hex({{1, bytes(17)}}), 1, [](Map& m) { return take_id(m, 1).has_value(); }, false},
      {"bytes where text belongs", map_hex({{2, bytes(40)}}), 2, [](Map& m) { return take_text(m, 2).has_value(); }, false},
      {"32 bytes taken", map_hex({{2, bytes(32)}}), 2, [](Map& m) { return take_bytes32(m, 2).has_value(); }, true},
      {"secret bytes over the bound", map_hex({{2, bytes(65)}}), 2,
       [](Map& m) { return expect_secret_bytes(*take_field(m, 2), 2, 16, 64).has_value(); }, false},
      {"left over at the end of a decode", map_hex({{1, u(1)}, {40, bytes(48)}}), 40,
       [](Map& m) {
         // The guard's destructor runs when the lambda returns, after the read. Key 40 was never
         // taken, so the guard has to wipe and free it while `m` itself is still alive in the
         // test.
         LeftoverWipe leftover(m);
         return take_u64(m, 1).has_value();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Map m = decoded(c.map);
    std::size_t capacity = 0;
    // The order matters: the block must be found and armed before the read, and checked while `m`
    // is still in scope. zero_when_freed is false for a block that hasn't been freed, so a reader
    // that leaves the buffer in the map fails too.
    const void* block = buffer_of(m, c.key, capacity);
    test::FreeWatch watch(block, capacity);
    EXPECT_EQ(c.read(m), c.succeeds);
    EXPECT_TRUE(watch.zero_when_freed());
  }
}

TEST(FieldWiping, RelayTokenOfTheWrongLengthHoldsZerosWhenFreed) {
  Map m = decoded(map_hex({{3, map_hex({{1, text(wss16)}, {2, bytes(15)}})}}));
  // The token sits one map deeper, so its block is looked up through the nested map before the
  // outer reader takes that map away. Moving a vector keeps its heap block, so the address still
  // names the same buffer afterwards.
  Map& nested = *m[0].value.if_map();
  std::size_t capacity = 0;
  const void* block = buffer_of(nested, 2, capacity);
  test::FreeWatch watch(block, capacity);
  EXPECT_EQ(error_of(take_opt_relay_config(m, 3)), E::length(2));
  EXPECT_TRUE(watch.zero_when_freed());
}

TEST(FieldWiping, ListItemsHoldZerosWhenFreed) {
  Map m = decoded(map_hex({{1, array({bytes(32), bytes(32)})}}));
  // The reference dangles once the list has been taken, so pointer and capacity are handed to the
  // watch first. Watching the second item shows that wiping doesn't stop after the first.
  const Bytes& second = *(*m[0].value.if_array())[1].if_bytes();
  test::FreeWatch watch(second.data(), second.capacity());
  EXPECT_TRUE(take_bytes32_list(m, 1));
  EXPECT_TRUE(watch.zero_when_freed());

  // An early bad item ends the list; the items after it are wiped too.
  m = decoded(map_hex({{1, array({bytes(31), bytes(32)})}}));
  const Bytes& after = *(*m[0].value.if_array())[1].if_bytes();
  // The program has a single watch state, so arming this one resets the result of the earlier one,
  // which therefore had to be checked before this point.
  test::FreeWatch watch_after(after.data(), after.capacity());
  EXPECT_EQ(error_of(take_bytes32_list(m, 1)), E::length(1));
  EXPECT_TRUE(watch_after.zero_when_freed());
}

struct Display {
  DecodeError e;
  const char* text;
};

TEST(DecodeErrorText, DisplaysEveryVariant) {
  // Message types print as two hex digits, so 7 becomes 0x07, while relay kinds and field keys
  // print in decimal. The key 18446744073709551615 is 2^64 - 1, and would come out wrong if it
  // passed through a signed or narrower type.
  const Display cases[] = {
      {E::from_cbor(cbor::CborError::DuplicateKey), "cbor: duplicate map key"},
      {E::unknown_message_type(7), "unknown message type 0x07"},
      {E::unknown_message_type(255), "unknown message type 0xff"},
      {E::unknown_relay_message_kind(300), "unknown relay message kind 300"},
      {E::not_a_map(), "payload is not a map"},
      {E::missing_field(2), "missing field 2"},
      {E::wrong_type(5), "field 5 has the wrong type"},
      {E::out_of_range(4), "field 4 is out of range"},
      {E::length(3), "field 3 violates its length constraint"},
      {E::unknown_enum(18446744073709551615ull), "field 18446744073709551615 has an unknown enumeration value"},
      {E::inconsistent("ACK offset present iff accepted"), "inconsistent fields: ACK offset present iff accepted"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.e), c.text);
}

}  // namespace

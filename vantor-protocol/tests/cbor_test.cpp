/*
 * Pins down the CBOR codec: what the decoder accepts, which error it gives first, where its limits
 * fall, and what bytes the encoder writes. Most inputs are hex strings that hex() turns into
 * bytes; refusal() reduces a decode to its error, and accepted inputs are encoded again and
 * compared. Limits are tested on both sides of the boundary, so an off-by-one shows up. The wipe
 * tests hang a FreeWatch on a live heap block before the wipe, because the block's contents cannot
 * be read once it is freed. The last tests cover ct_eq, the error texts and text lists.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "free_watch.hpp"
#include "protocol/api_text_list.hpp"
#include "protocol/cbor.hpp"
#include "util/encoding.hpp"

using namespace vantor;
using namespace vantor::protocol;
using cbor::CborError;
using cbor::Value;

namespace {

// ADD_FAILURE is used because the ASSERT macros need a function returning void. Bad hex is
// recorded as a failure and the caller carries on with empty input.
Bytes hex(std::string_view s) {
  auto b = hex_decode(s);
  if (!b) ADD_FAILURE() << "bad hex in test: " << s;
  return b.value_or(Bytes{});
}

// Depth 16 and 1024 entries per container, well above what the tables need, so that a refusal
// under these limits comes from the check being tested.
constexpr cbor::Limits ROOMY{16, 1024};

// The decode error, or none when the input decoded.
std::optional<CborError> refusal(std::string_view h, const cbor::Limits& lim) {
  // The bytes are a temporary that is gone after this statement; only the result is used from here
  // on.
  auto v = cbor::decode(hex(h), lim);
  if (v) return std::nullopt;
  return v.error();
}

struct Accepted {
  const char* name;
  const char* hex;
};
// The integers sit on both sides of each head size: 23 fits the initial byte, 24 needs one more,
// 256 two, 65536 four and 2^32 eight. The bytes c3 28 pass here as a byte string; the refused
// table has them as text.
const Accepted accepted[] = {
    {"zero", "00"},
    {"23 in the initial byte", "17"},
    {"24 in one byte", "1818"},
    {"255", "18ff"},
    {"256", "190100"},
    {"65535", "19ffff"},
    {"65536", "1a00010000"},
    {"2^32", "1b0000000100000000"},
    {"2^64-1", "1bffffffffffffffff"},
    {"empty bytes", "40"},
    {"bytes", "43010203"},
    {"bytes that are not UTF-8", "42c328"},
    {"24 bytes, length in one byte", "5818000102030405060708090a0b0c0d0e0f1011121314151617"},
    {"empty text", "60"},
    {"euro sign", "63e282ac"},
    {"four-byte character", "64f0908591"},
    {"empty array", "80"},
    {"nested arrays", "8201820203"},
    {"empty map", "a0"},
    {"map of scalars", "a300f401f502f6"},
    {"map with large ascending keys", "a3000017001b000000010000000000"},
    {"map inside array inside map", "a10181a1020a"},
    {"false", "f4"},
    {"true", "f5"},
    {"null", "f6"},
};

TEST(CborDecode, AcceptedInputReencodesToTheSameBytes) {
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    Bytes in = hex(c.hex);
    auto v = cbor::decode(in, ROOMY);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(hex_encode(cbor::to_bytes(*v)), c.hex);
    EXPECT_EQ(cbor::encoded_len(*v), in.size());
  }
}

TEST(CborDecode, ReadsTheValuesItWasGiven) {
  EXPECT_EQ(*cbor::decode(hex("1818"), ROOMY), Value::from_u64(24));
  EXPECT_EQ(*cbor::decode(hex("1b0000000100000000"), ROOMY), Value::from_u64(0x100000000ull));
  EXPECT_EQ(*cbor::decode(hex("f4"), ROOMY), Value::from_bool(false));
  EXPECT_EQ(*cbor::decode(hex("f5"), ROOMY), Value::from_bool(true));
  EXPECT_TRUE(cbor::decode(hex("f6"), ROOMY)->is_null());
  EXPECT_EQ(*cbor::decode(hex("63e282ac"), ROOMY), Value::from_text("\xe2\x82\xac"));

  // Reads as a2, then key 01 with text 6161, then key 1882 (0x82 = 130) with bytes 43010203. The
  // input is a temporary, so the tree has to own its strings to be compared below.
  auto m = cbor::decode(hex("a2016161188243010203"), ROOMY);
  ASSERT_TRUE(m);
  ASSERT_NE(m->if_map(), nullptr);
  ASSERT_EQ(m->if_map()->size(), 2u);
  EXPECT_EQ((*m->if_map())[0].key, 1u);
  EXPECT_EQ((*m->if_map())[0].value, Value::from_text("a"));
  EXPECT_EQ((*m->if_map())[1].key, 130u);
  EXPECT_EQ((*m->if_map())[1].value, Value::from_bytes({1, 2, 3}));
}

struct Refused {
  const char* name;
  const char* hex;
  CborError want;
};
// Several rows break more than one rule and fix which check wins: 3c is Negative although its low
// bits are reserved. In 83820000 the count 3 passes against three remaining bytes, but the inner
// array uses them all and the second item is missing. A text length of 2^64-1 must be compared
// with what remains, since adding it to the position would wrap.
const Refused refused[] = {
    {"empty input", "", CborError::Truncated},
    {"one-byte argument missing", "18", CborError::Truncated},
    {"two-byte argument cut", "1900", CborError::Truncated},
    {"four-byte argument cut", "1a000000", CborError::Truncated},
    {"eight-byte argument cut", "1b00000000000000", CborError::Truncated},
    {"byte string shorter than its length", "4301", CborError::Truncated},
    {"text length near 2^64", "7bffffffffffffffff61", CborError::Truncated},
    {"array count above the remaining bytes", "830102", CborError::Truncated},
    {"one-pair map with one byte left", "a100", CborError::Truncated},
    {"map count with nothing after it", "a1", CborError::Truncated},
    {"array item missing after the count check", "83820000", CborError::Truncated},
    {"two items", "0100", CborError::TrailingBytes},
    {"null then null", "f6f6", CborError::TrailingBytes},
    {"23 in one byte", "1817", CborError::NotShortest},
    {"255 in two bytes", "1900ff", CborError::NotShortest},
    {"65535 in four bytes", "1a0000ffff", CborError::NotShortest},
    {"2^32-1 in eight bytes", "1b00000000ffffffff", CborError::NotShortest},
    {"byte string length 0 in one byte", "5800", CborError::NotShortest},
    {"map key 1 in one byte", "a1180100", CborError::NotShortest},
    {"reserved 28", "1c", CborError::ReservedInfo},
    {"reserved 30 on bytes", "5e", CborError::ReservedInfo},
    {"reserved 29 on array", "9d", CborError::ReservedInfo},
    {"reserved on a map key", "a11c00", CborError::ReservedInfo},
    {"indefinite byte string", "5f", CborError::Indefinite},
    {"indefinite text", "7f", CborError::Indefinite},
    {"indefinite array", "9fff", CborError::Indefinite},
    {"indefinite map", "bfff", CborError::Indefinite},
    {"indefinite unsigned", "1f", CborError::Indefinite},
    {"negative", "20", CborError::Negative},
    {"negative with reserved info", "3c", CborError::Negative},
    {"tag", "c000", CborError::Tag},
    {"tag with reserved info", "dc", CborError::Tag},
    {"half float", "f90000", CborError::Float},
    {"single float", "fa00000000", CborError::Float},
    {"double float", "fb0000000000000000", CborError::Float},
    {"simple 0", "e0", CborError::SimpleValue},
    {"simple 19", "f3", CborError::SimpleValue},
    {"undefined", "f7", CborError::SimpleValue},
    {"simple in one byte", "f820", CborError::SimpleValue},
    {"reserved simple", "fc", CborError::SimpleValue},
    {"break", "ff", CborError::SimpleValue},
    {"text map key", "a1616100", CborError::MapKeyNotUnsigned},
    {"negative map key", "a12000", CborError::MapKeyNotUnsigned},
    {"null map key", "a1f600", CborError::MapKeyNotUnsigned},
    {"keys out of order", "a2020001 00", CborError::KeysUnsorted},
    {"repeated key", "a201000100", CborError::DuplicateKey},
    {"invalid UTF-8", "62c328", CborError::InvalidUtf8},
    {"overlong NUL", "62c080", CborError::InvalidUtf8},
    {"surrogate", "63eda080", CborError::InvalidUtf8},
    {"above U+10FFFF", "64f4908080", CborError::InvalidUtf8},
    {"bad UTF-8 deep inside", "a101816261ff", CborError::InvalidUtf8},
};

TEST(CborDecode, RefusesWithTheFirstFailingCheck) {
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    std::string h = c.hex;
    // Spaces in the table are only for reading and are removed before hex() sees the string.
    std::erase(h, ' ');
    EXPECT_EQ(refusal(h, ROOMY), c.want);
  }
}

// 81 is the head of an array with one item, so two levels around 00 give 818100.
std::string nested_arrays(int levels, std::string_view innermost) {
  std::string h;
  for (int i = 0; i < levels; ++i) h += "81";
  return h + std::string(innermost);
}

TEST(CborDecode, DepthLimitCountsContainersOnly) {
  // Four levels are allowed and the fifth container fails, whether it is an array or a map.
  const cbor::Limits lim{4, 64};
  EXPECT_TRUE(cbor::decode(hex(nested_arrays(4, "00")), lim));
  EXPECT_TRUE(cbor::decode(hex(nested_arrays(4, "4100")), lim));  // scalars add no level
  EXPECT_EQ(refusal(nested_arrays(5, "00"), lim), CborError::TooDeep);
  EXPECT_EQ(refusal(nested_arrays(4, "a10100"), lim), CborError::TooDeep);
  // The depth is judged before the head: an indefinite head at level 5 is too deep.
  EXPECT_EQ(refusal(nested_arrays(4, "9fff"), lim), CborError::TooDeep);
  EXPECT_TRUE(cbor::decode(hex("a101a101a101a10100"), lim));
  EXPECT_EQ(refusal("a101a101a101a101a10100", lim), CborError::TooDeep);
  EXPECT_TRUE(cbor::decode(hex("a101a101a101a101a10100"), cbor::Limits{5, 64}));
}

TEST(CborDecode, EntryLimitAppliesToEachContainer) {
  const cbor::Limits lim{4, 64};
  // 98 40 announces 64 items and each item is the single byte 00, hence 128 digits; 98 41
  // announces 65.
  std::string items64 = "9840" + std::string(128, '0');
  std::string items65 = "9841" + std::string(130, '0');
  EXPECT_TRUE(cbor::decode(hex(items64), lim));
  EXPECT_EQ(refusal(items65, lim), CborError::TooManyEntries);

  // Two arrays of 64 each: 128 in total is fine, the bound is per container.
  EXPECT_TRUE(cbor::decode(hex("82" + items64 + items64), lim));

  std::string map65 = "b841";
  // Keys must ascend and be in shortest form or another error would come first, so the encoder
  // writes them: 0 to 23 take one byte, 24 to 64 take two.
  for (int k = 0; k < 65; ++k) map65 += hex_encode(cbor::to_bytes(Value::from_u64(k))) + "00";
  EXPECT_EQ(refusal(map65, lim), CborError::TooManyEntries);
  // The same bytes pass with a bound of 65, which shows that the bound is inclusive and that
  // nothing else was wrong with the input.
  EXPECT_TRUE(cbor::decode(hex(map65), cbor::Limits{4, 65}));

  // The count is judged before the remaining length.
  EXPECT_EQ(refusal("9bffffffffffffffff", lim), CborError::TooManyEntries);
}

// The totals span the whole input, unlike the per-container entry bound: each value
// counts (containers and the top value included), and the tree's cost is each value's
// slot plus the contents of every non-empty string and its heap block.
TEST(CborDecode, TotalsBoundTheWholeTree) {
  // Taken from sizeof so that the expected costs follow the platform's layout. The 32 is charged
  // once for each non-empty string.
  const std::uint64_t slot = sizeof(Value), entry = sizeof(cbor::Entry), block = 32;
  struct Case {
    const char* name;
    std::string hex;
    std::uint64_t items;  // exactly what the input needs
    std::uint64_t bytes;
  };
  // Two arrays of three make 1 + 2 + 6 = 9 items. Map keys are not items: a map of two counts 3,
  // and each pair costs one entry, which already holds its value. The texts of 1 and 3 bytes add
  // 33 and 35 to three slots.
  const Case cases[] = {
      {"one unsigned", "00", 1, slot},
      {"two arrays of three", "82" "83000000" "83000000", 9, 9 * slot},
      {"a map of two", "a2" "0100" "0200", 3, slot + 2 * entry},
      {"an empty byte string costs its slot only", "40", 1, slot},
      {"a byte string of 5", "450102030405", 1, slot + 5 + block},
      {"texts inside an array", "82" "6161" "63616263", 3, 3 * slot + (1 + block) + (3 + block)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The exact need passes and one less of either total fails with its own error. For the single
    // unsigned, one less is a bound of 0 items, which therefore has to mean none and not
    // unlimited.
    const cbor::Limits exact{8, 64, c.items, c.bytes};
    EXPECT_TRUE(cbor::decode(hex(c.hex), exact));
    EXPECT_EQ(refusal(c.hex, cbor::Limits{8, 64, c.items - 1, c.bytes}), CborError::TooManyItems);
    EXPECT_EQ(refusal(c.hex, cbor::Limits{8, 64, c.items, c.bytes - 1}), CborError::TreeTooLarge);
  }
  // Many small containers, each within the entry bound, add up past the total.
  std::string many = "98" "40";
  for (int i = 0; i < 64; ++i) many += "98" "40" + std::string(128, '0');
  // The outer array, 64 inner arrays and 4096 numbers make 4161 items. The bound of 4096 below
  // would be enough only if containers were not counted.
  EXPECT_TRUE(cbor::decode(hex(many), cbor::Limits{4, 64, 1 + 64 + 64 * 64}));
  EXPECT_EQ(refusal(many, cbor::Limits{4, 64, 64 * 64}), CborError::TooManyItems);
}

TEST(CborDecode, HostileCountsReserveNothing) {
  // Counts of billions with no limit on entries: refused from the remaining length
  // before any storage is reserved (reserving would abort the test).
  const cbor::Limits lim{4, UINT64_MAX};
  // The count here is 2^32 with two bytes left. An item takes at least one byte, so the count
  // cannot be met.
  EXPECT_EQ(refusal("9b00000001000000000000", lim), CborError::Truncated);
  EXPECT_EQ(refusal("bbffffffffffffffff0000", lim), CborError::Truncated);
  EXPECT_EQ(refusal("5b00000001000000000000", lim), CborError::Truncated);
}

TEST(CborDecode, ReadHeadLeavesThePositionAfterTheArgument) {
  Bytes in = hex("1901000a");
  // Starts at 1, just past the initial byte 19, whose low five bits are the 25 given to read_head.
  // That selects a two-byte argument, 0100 = 256, and leaves the position at 3, where the next
  // item 0a begins.
  cbor::Decoder d{in, 1, ROOMY};
  auto arg = cbor::read_head(d, 25);
  ASSERT_TRUE(arg);
  EXPECT_EQ(*arg, 256u);
  EXPECT_EQ(d.pos, 3u);
  auto item = cbor::decode_item(d, 0);
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, Value::from_u64(10));
  EXPECT_EQ(d.pos, 4u);
}

TEST(CborEncode, WritesMapKeysAscendingWithoutReorderingTheMap) {
  cbor::Map m;
  m.push_back({5, Value::from_u64(50)});
  m.push_back({1, Value::from_text("a")});
  m.push_back({3, Value::from_bool(true)});
  Value v = Value::from_map(std::move(m));
  // Sorted output is 1, 3, 5 although the entries went in as 5, 1, 3; 1832 is the value 50. The
  // checks below show that the caller's map keeps its insertion order.
  EXPECT_EQ(hex_encode(cbor::to_bytes(v)), "a3016161" "03f5" "051832");
  const cbor::Map& after = *v.if_map();
  EXPECT_EQ(after[0].key, 5u);
  EXPECT_EQ(after[1].key, 1u);
  EXPECT_EQ(after[2].key, 3u);
}

TEST(CborEncode, WritesShortestHeads) {
  struct Case {
    std::uint64_t n;
    const char* hex;
  };
  const Case cases[] = {
      {0, "00"},           {23, "17"},           {24, "1818"},
      {255, "18ff"},       {256, "190100"},      {65535, "19ffff"},
      {65536, "1a00010000"}, {0xffffffffull, "1affffffff"}, {0x100000000ull, "1b0000000100000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    Value v = Value::from_u64(c.n);
    EXPECT_EQ(hex_encode(cbor::to_bytes(v)), c.hex);
    // Two hex digits make one byte, so 1a00010000 must give 5.
    EXPECT_EQ(cbor::encoded_len(v), std::string_view(c.hex).size() / 2);
  }
  Bytes out;
  // The first byte joins the major type and the low bits: 4 * 32 + 24 is 98, followed by 18 for
  // the count 24, and 3 * 32 + 3 is 63. Both calls append to the same buffer.
  cbor::write_head(out, 4, 24);
  cbor::write_head(out, 3, 3);
  EXPECT_EQ(hex_encode(out), "981863");
}

TEST(CborEncode, LengthMatchesTheEncodingOfATree) {
  cbor::Array items;
  // 300 bytes need a two-byte length, so this item takes 3 + 300; the key 70000 below is above
  // 65535 and takes 5.
  items.push_back(Value::from_bytes(Bytes(300, 7)));
  items.push_back(Value::from_text(std::string(30, 'x')));
  items.push_back(Value::null());
  cbor::Map m;
  m.push_back({70000, Value::from_array(std::move(items))});
  m.push_back({2, Value::from_bool(false)});
  Value v = Value::from_map(std::move(m));
  // This alone would miss an error that both functions share, which is why the total is also given
  // as a number.
  EXPECT_EQ(cbor::encoded_len(v), cbor::to_bytes(v).size());
  // 1 map head + (5 key + 1 array head + 303 + 32 + 1) + (1 key + 1)
  EXPECT_EQ(cbor::encoded_len(v), 345u);
}

TEST(CborEncode, RepeatedKeysAreWrittenAdjacentAndRefusedOnDecode) {
  cbor::Map m;
  m.push_back({2, Value::from_u64(1)});
  m.push_back({1, Value::from_u64(9)});
  m.push_back({2, Value::from_u64(2)});
  Bytes out = cbor::to_bytes(Value::from_map(std::move(m)));
  // Equal keys keep their insertion order, value 1 before value 2. The encoder does not reject the
  // repeat, so a caller that builds such a map gets bytes the decoder refuses.
  EXPECT_EQ(hex_encode(out), "a3010902010202");
  EXPECT_EQ(refusal(hex_encode(out), ROOMY), CborError::DuplicateKey);
}

TEST(CborValue, EntriesWithinChecksEveryContainer) {
  // A map of two whose second value is a three-item array with a two-item array inside. The widest
  // container decides, so 3 passes and 2 does not.
  auto v = cbor::decode(hex("a201820000028301820000" "00"), ROOMY);
  ASSERT_TRUE(v);
  EXPECT_TRUE(cbor::entries_within(*v, 3));
  EXPECT_FALSE(cbor::entries_within(*v, 2));  // the array under key 2 has 3 items
  EXPECT_TRUE(cbor::entries_within(Value::from_u64(5), 0));
  // The length of a string is not an entry count: 100 bytes pass a bound of 0.
  EXPECT_TRUE(cbor::entries_within(Value::from_bytes(Bytes(100)), 0));
  EXPECT_FALSE(cbor::entries_within(*cbor::decode(hex("a10100"), ROOMY), 0));
}

TEST(CborValue, CloneIsDeepAndIndependent) {
  auto original = cbor::decode(hex("a2014301020302826161f5"), ROOMY);
  ASSERT_TRUE(original);
  // The copy is then changed in both nested values, a byte string and an array; a clone sharing
  // either buffer would alter the original's encoding.
  Value copy = cbor::clone_value(*original);
  EXPECT_EQ(copy, *original);
  (*copy.if_map())[0].value.if_bytes()->at(0) = 9;
  (*copy.if_map())[1].value.if_array()->push_back(Value::null());
  EXPECT_EQ(hex_encode(cbor::to_bytes(*original)), "a2014301020302826161f5");
  EXPECT_NE(copy, *original);
}

// Both calls leave a value that can still be used and reads as null, not an emptied container.
TEST(CborValue, DropAndWipeLeaveNull) {
  auto v = cbor::decode(hex("82016161"), ROOMY);
  cbor::drop_value(*v);
  EXPECT_TRUE(v->is_null());
  auto w = cbor::decode(hex("a10143010203"), ROOMY);
  cbor::wipe_value(*w);
  EXPECT_TRUE(w->is_null());
}

TEST(CborWipe, WipeValueZeroesNestedBuffersBeforeFreeingThem) {
  cbor::Map m;
  m.push_back({1, Value::from_u64(7)});
  m.push_back({2, Value::from_bytes(Bytes(40, 0xab))});
  Value v = Value::from_map(std::move(m));
  Bytes& b = *(*v.if_map())[1].value.if_bytes();
  // Reserving may move the buffer, so it has to come before the watch takes the address. It also
  // leaves capacity beyond the 40 bytes in use, and the watch covers that too.
  b.reserve(64);
  test::FreeWatch watch(b.data(), b.capacity());
  cbor::wipe_value(v);
  EXPECT_TRUE(watch.freed());
  EXPECT_TRUE(watch.zero_when_freed());
  EXPECT_TRUE(v.is_null());
}

TEST(CborWipe, WipeEntriesZeroesTextsInsideArrays) {
  cbor::Array items;
  // 48 characters are more than the common standard libraries store inside the string object, so
  // the text has a heap block to watch.
  items.push_back(Value::from_text(std::string(48, 's')));
  cbor::Map m;
  m.push_back({4, Value::from_array(std::move(items))});
  std::string& s = *(*m[0].value.if_array())[0].if_text();
  test::FreeWatch watch(s.data(), s.capacity());
  cbor::wipe_entries(m);
  EXPECT_TRUE(watch.zero_when_freed());
  EXPECT_TRUE(m.empty());
  // The entries' own storage has to go as well; clearing alone would keep the capacity.
  EXPECT_EQ(m.capacity(), 0u);
}

TEST(CborWipe, ScratchValueWipesSecretsOnRelease) {
  Bytes key(32, 0x5a);
  const std::uint8_t* block = nullptr;
  {
    cbor::Map m;
    m.push_back({1, Value::from_bytes(std::move(key))});
    cbor::ScratchValue scratch(Value::from_map(std::move(m)), true);
    const Bytes& held = *(*scratch.value->if_map())[0].value.if_bytes();
    block = held.data();
    // The address is taken after the key has reached its place inside scratch, so the moves before
    // this point do not matter.
    test::FreeWatch watch(block, held.capacity());
    cbor::ScratchValue moved = std::move(scratch);
    EXPECT_FALSE(watch.freed());  // moving hands the buffer over, it does not free it
    // After this call the reference held no longer points at a live buffer, so only the watch may
    // be asked about it.
    moved.release();
    EXPECT_TRUE(watch.zero_when_freed());
    EXPECT_FALSE(moved.value);
  }
}

TEST(CborWipe, WipeBufferZeroesTheWholeCapacityAndKeepsIt) {
  Bytes b = {1, 2, 3};
  b.reserve(8);
  const std::uint8_t* data = b.data();
  std::fill(b.data() + 3, b.data() + b.capacity(), 0xee);  // poison the spare capacity
  // Read back instead of assuming 8, because reserve may allocate more than it was asked for.
  std::size_t cap = b.capacity();
  wipe_buffer(b);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.capacity(), cap);
  EXPECT_EQ(b.data(), data);
  // Size is 0 but the block still belongs to b, so the bytes are read through the raw pointer. A
  // wipe limited to the three used bytes would leave 0xee from index 3 on.
  for (std::size_t i = 0; i < cap; ++i) EXPECT_EQ(data[i], 0) << i;
}

TEST(CtEq, ComparesContentAndLength) {
  // d is a prefix of a, so a comparison of the shared bytes alone would wrongly call them equal.
  Bytes a = {1, 2, 3}, b = {1, 2, 3}, c = {1, 2, 4}, d = {1, 2};
  EXPECT_TRUE(ct_eq(a, b));
  EXPECT_FALSE(ct_eq(a, c));
  EXPECT_FALSE(ct_eq(a, d));
  EXPECT_TRUE(ct_eq(Bytes{}, Bytes{}));
}

TEST(CborError, DisplayTexts) {
  EXPECT_EQ(cbor::to_text(CborError::Truncated), "input ends inside a data item");
  EXPECT_EQ(cbor::to_text(CborError::SimpleValue), "undefined and unassigned simple values are not allowed");
  // The stream operator has to give the same kind of text, as the decode tests print v.error()
  // through it when they fail.
  std::ostringstream os;
  os << CborError::TooManyEntries;
  EXPECT_EQ(os.str(), "too many entries in a map or array");
}

TEST(TextList, EncodesInOrder) {
  std::vector<std::string> texts = {"wss://b.example", "", "wss://a.example"};
  Value v = api::encode_text_list(texts);
  // 6f heads a text of 15 bytes and 60 is the empty one. The list is neither sorted nor filtered:
  // b stays before a, and the empty text keeps its place.
  EXPECT_EQ(hex_encode(cbor::to_bytes(v)), "83" "6f7773733a2f2f622e6578616d706c65" "60" "6f7773733a2f2f612e6578616d706c65");
  EXPECT_EQ(hex_encode(cbor::to_bytes(api::encode_text_list({}))), "80");
}

}  // namespace

/*
 * Checks the helpers that API methods share for reading parameters and building paged results. One
 * group judges single values: URLs, absolute paths, and the limit and cursor keys, which are taken
 * out of the parameter map. The other group builds what goes back: a page of items with an
 * optional cursor, and the cursor bytes themselves. Refusals are compared with their exact text,
 * since a value of the wrong type and a number out of range are answered differently.
 */
#include "engine/api_params.hpp"

#include <gtest/gtest.h>

namespace vantor::engine::api {
namespace {

using protocol::cbor::Map;
using protocol::cbor::Value;

// The refusal text for a value of the wrong type or size, as opposed to a limit that is a number
// but out of range.
const std::string SCHEMA(PARAMS_SCHEMA_TEXT);

TEST(QueryOrFragment, FoundAnywhereByCharacter) {
  struct Case {
    const char* text;
    bool want;
  };
  // A bare '?' with nothing after it already counts. The two rows with multi-byte characters
  // differ only in the final "?x", so those bytes must neither hide the mark nor be taken for one.
  const Case cases[] = {
      {"wss://relay.example:443/ws", false},
      {"wss://relay.example/ws?token=1", true},
      {"wss://relay.example/ws?", true},
      {"wss://relay.example/#frag", true},
      {"wss://r\xc3\xa9lay.example/\xe2\x82\xac?x", true},  // multi-byte characters before '?'
      {"wss://r\xc3\xa9lay.example/\xe2\x82\xac", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(has_query_or_fragment(c.text), c.want);
  }
}

TEST(AbsolutePath, AcceptsRootedPathsOnly) {
  struct Case {
    const char* path;
    bool ok;
  };
  // Nothing is expanded or resolved against a current directory: "~/Downloads" and "./Downloads"
  // are refused like a plain relative name, and so is the empty string.
  const Case cases[] = {
      {"/home/ana/Downloads", true},
      {"/", true},
      {"Downloads", false},
      {"./Downloads", false},
      {"~/Downloads", false},
      {"C:Downloads", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = require_absolute_path(c.path, "path");
    if (c.ok) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->string(), c.path);
    } else {
      ASSERT_FALSE(got);
      // The second argument opens the message, so the client learns which parameter was refused.
      EXPECT_EQ(got.error(), ApiError::invalid_params("path must be an absolute path"));
    }
  }
}

TEST(AbsolutePath, DestinationDirectory) {
  // Leaving the directory out is no error: the call succeeds and holds an empty optional. Hence
  // two checks, one for the result and one for the path inside it.
  auto none = require_destination_dir(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto given = require_destination_dir("/srv/incoming");
  ASSERT_TRUE(given && given->has_value());
  EXPECT_EQ((*given)->string(), "/srv/incoming");

  auto relative = require_destination_dir("incoming");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), ApiError::invalid_params("destination directory must be an absolute path"));
}

// Puts the limit under key 10 and the cursor under 11, each only when given, between keys 1 and
// 12, which the code under test must leave alone.
Map params_with(std::optional<Value> limit, std::optional<Value> cursor) {
  Map m;
  m.push_back({1, Value::from_text("kept")});
  if (limit) m.push_back({10, std::move(*limit)});
  if (cursor) m.push_back({11, std::move(*cursor)});
  m.push_back({12, Value::from_u64(7)});
  return m;
}

TEST(LimitParam, DefaultsAndBounds) {
  struct Case {
    const char* name;
    std::optional<Value> limit;
    std::optional<Value> cursor;
    std::optional<std::uint32_t> want_limit;  // nothing: refused
    std::string want_text;
  };
  // A limit is first read as a 32-bit number and then checked for range: 4294967295 fits and gets
  // the range text, while 4294967296 does not fit and gets the schema text. A cursor must be a
  // byte string of 1 to 64 bytes. When both are bad, the limit's text is the one returned.
  Case cases[] = {
      {"no keys", std::nullopt, std::nullopt, 100, ""},
      {"1", Value::from_u64(1), std::nullopt, 1, ""},
      {"500", Value::from_u64(500), std::nullopt, 500, ""},
      {"0", Value::from_u64(0), std::nullopt, std::nullopt, "limit must be 1..=500"},
      {"501", Value::from_u64(501), std::nullopt, std::nullopt, "limit must be 1..=500"},
      {"2^32 - 1", Value::from_u64(4294967295), std::nullopt, std::nullopt, "limit must be 1..=500"},
      {"2^32", Value::from_u64(4294967296), std::nullopt, std::nullopt, SCHEMA},
      {"text", Value::from_text("5"), std::nullopt, std::nullopt, SCHEMA},
      {"cursor of 1 byte", std::nullopt, Value::from_bytes(Bytes(1, 9)), 100, ""},
      {"cursor of 64 bytes", Value::from_u64(20), Value::from_bytes(Bytes(64, 9)), 20, ""},
      {"empty cursor", std::nullopt, Value::from_bytes({}), std::nullopt, SCHEMA},
      {"cursor of 65 bytes", std::nullopt, Value::from_bytes(Bytes(65, 9)), std::nullopt, SCHEMA},
      {"cursor as text", std::nullopt, Value::from_text("abc"), std::nullopt, SCHEMA},
      {"bad limit and bad cursor", Value::from_u64(0), Value::from_text("abc"), std::nullopt, "limit must be 1..=500"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool had_cursor = c.cursor.has_value();
    std::optional<Bytes> cursor_bytes;
    // Copied now because the cursor is moved into the map just below. Without a cursor this stays
    // empty, which is also what the result must then hold.
    if (had_cursor && c.cursor->if_bytes()) cursor_bytes = *c.cursor->if_bytes();
    Map params = params_with(std::move(c.limit), std::move(c.cursor));
    auto got = take_limit_param(params);
    if (c.want_limit) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->limit, *c.want_limit);
      EXPECT_EQ(got->cursor, cursor_bytes);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), ApiError::invalid_params(c.want_text));
    }
    // Both keys leave the map whatever the outcome; the others stay.
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0].key, 1u);
    EXPECT_EQ(params[1].key, 12u);
  }
}

// The client can tell the last page by the missing cursor key, so the key must be absent there and
// not present with an empty value.
TEST(PageResult, CursorKeyOnlyWithAFurtherPage) {
  protocol::cbor::Array items;
  items.push_back(Value::from_u64(1));
  items.push_back(Value::from_u64(2));
  Value last = list_page_result(std::move(items), std::nullopt);
  ASSERT_EQ(last.if_map()->size(), 1u);
  EXPECT_EQ(last.if_map()->at(0).value.if_array()->size(), 2u);

  // A page without items may still carry a cursor, which is stored under key 2 as a byte string.
  Value more = page_result({}, Bytes{1, 2, 3});
  ASSERT_EQ(more.if_map()->size(), 2u);
  EXPECT_EQ(more.if_map()->at(1).key, 2u);
  EXPECT_EQ(*more.if_map()->at(1).value.if_bytes(), (Bytes{1, 2, 3}));
}

// The time takes 8 bytes and the id follows unchanged, so a 32-byte peer id makes a cursor of 8 +
// 32 = 40 bytes. With the highest byte first, cursors of non-negative times compare byte by byte
// in time order.
TEST(Cursor, TimeBigEndianThenId) {
  const std::string peer(32, 'p');
  Bytes c = cursor_encode(0x0102030405060708, as_bytes(peer));
  ASSERT_EQ(c.size(), 40u);
  EXPECT_EQ(Bytes(c.begin(), c.begin() + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(as_text(ByteView(c).subspan(8)), peer);
  // A time before 1970 keeps its two's-complement form.
  EXPECT_EQ(Bytes(cursor_encode(-1, {}).size(), 0xff), cursor_encode(-1, {}));
}

// Both cursors come from one record with only the direction changed, so the direction byte alone
// has to keep them apart. The layout is 8 bytes of time, 1 of direction and 16 of id, 25 in all.
TEST(Cursor, TransferCursorTellsDirectionsApart) {
  protocol::api::TransferRecord t;
  t.transfer_id.fill(0x5a);
  t.created_at = 1700000000000;  // 0x18BCFE56800
  t.direction = protocol::api::TransferDirection::incoming;
  Bytes in = cursor_encode_transfer(t);
  t.direction = protocol::api::TransferDirection::outgoing;
  Bytes out = cursor_encode_transfer(t);
  ASSERT_EQ(in.size(), TRANSFER_CURSOR_LEN);
  ASSERT_EQ(out.size(), TRANSFER_CURSOR_LEN);
  // Padded to 16 hex digits the time is 0000018BCFE56800, which gives these eight bytes with two
  // leading zeros.
  EXPECT_EQ(Bytes(in.begin(), in.begin() + 8), (Bytes{0, 0, 0x01, 0x8b, 0xcf, 0xe5, 0x68, 0x00}));
  EXPECT_EQ(in[8], 1);
  EXPECT_EQ(out[8], 2);
  EXPECT_EQ(Bytes(in.begin() + 9, in.end()), Bytes(16, 0x5a));
  EXPECT_NE(in, out);
}

}  // namespace
}  // namespace vantor::engine::api

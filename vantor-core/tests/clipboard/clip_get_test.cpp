/*
 * Runs clip_get against an engine without a backend and checks the reply map or error code for
 * combinations of stored item, requested id and protocol minor. The engine's received slot is
 * filled directly, so no peer or apply step is involved.
 */
#include <gtest/gtest.h>

#include "clipboard/clip_get.hpp"
#include "protocol/api_put.hpp"
#include "support.hpp"

namespace vantor::clipboard::engine {
namespace {

namespace cbor = protocol::cbor;
using testing::EngineFixture;

// Builds the request parameters with the id under key 1, the place where clip_get looks for it.
cbor::Map id_param(cbor::Value v) {
  cbor::Map m;
  protocol::api::put(m, 1, std::move(v));
  return m;
}

// Lists the keys in map order. The value must be a map, because the pointer from if_map() is used
// unchecked.
std::vector<std::uint64_t> keys_of(const cbor::Value& v) {
  std::vector<std::uint64_t> keys;
  for (const auto& e : *v.if_map()) keys.push_back(e.key);
  return keys;
}

TEST(ClipGet, AnswersTheLastReceivedItem) {
  rt::Runtime rt{1, 1};
  EngineFixture f{rt, nullptr};
  const ItemId id{7, 7};
  const Bytes id_bytes(id.begin(), id.end());
  const Bytes other(16, 1);
  const std::uint32_t not_found = 0x8005, invalid = 0x8004;
  struct Case {
    const char* name;
    bool item;
    std::optional<Bytes> asked;  // key 1
    protocol::api::Minor minor;
    std::optional<std::uint32_t> error;
    std::vector<std::uint64_t> keys;
  };
  // Having nothing to return is a success with an empty map unless a specific id was asked for.
  // With minor 0 a different id is ignored and the item is still returned.
  const Case cases[] = {
      {"nothing received, no id", false, std::nullopt, 1, std::nullopt, {}},
      {"nothing received, id asked", false, id_bytes, 1, not_found, {}},
      {"another id", true, other, 1, not_found, {}},
      {"the same id", true, id_bytes, 1, std::nullopt, {1, 2, 3, 4}},
      {"no id", true, std::nullopt, 1, std::nullopt, {1, 2, 3, 4}},
      {"minor 0: no id check, no key 4", true, other, 0, std::nullopt, {1, 2, 3}},
      {"id of the wrong length", true, Bytes(15, 1), 1, invalid, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *f.engine->received.lock_ignoring_poison() =
        c.item ? std::optional(ReceivedItem("text", "peer", -5, id)) : std::nullopt;
    // A row without an id sends an empty map, so key 1 is absent and not merely empty.
    auto got = clip_get(*f.engine, c.asked ? id_param(cbor::Value::from_bytes(*c.asked)) : cbor::Map{}, c.minor);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, *c.error);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(keys_of(*got), c.keys);
    // The entries are read by position, which is sound because the key comparison above has fixed
    // their order as 1, 2, 3.
    if (!c.keys.empty()) {
      const auto& m = *got->if_map();
      EXPECT_EQ(*m[0].value.if_text(), "text");
      EXPECT_EQ(*m[1].value.if_text(), "peer");
      EXPECT_EQ(*m[2].value.if_unsigned(), 0u);  // a time before 1970 reads as 0
    }
  }
}

}  // namespace
}  // namespace vantor::clipboard::engine

/*
 * Checks that new_state builds the clipboard state from the clock in the meta table, with nothing
 * remembered yet, and that clamp_hlc keeps clock values within the signed 64-bit range. MetaDb
 * supplies the database, and one DbClipboardStore over its handle fills both store arguments. The
 * last test removes the table to force the error path.
 */
#include <gtest/gtest.h>

#include <limits>

#include "clipboard/engine_state.hpp"
#include "settings/settings_fixture.hpp"

namespace vantor::clipboard::engine {
namespace {

using vantor::engine::settings::testing::MetaDb;

TEST(ClipboardState, StartsFromTheStoredClockWithEmptyMemory) {
  struct Case { const char* name; const char* stored; std::size_t capacity; std::uint64_t hlc; std::size_t want_capacity; };
  const Case cases[] = {
      {"no clock row", nullptr, SEEN_ID_CAPACITY, 0, 1024},
      {"stored value", "42", SEEN_ID_CAPACITY, 42, 1024},
      {"negative value reads as 0", "-3", SEEN_ID_CAPACITY, 0, 1024},
      {"largest stored value", "9223372036854775807", 7, 9223372036854775807u, 7},
      {"capacity 0 taken as 1", "5", 0, 5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetaDb m;
    // The value goes in as a bare SQL number. A null `stored` leaves the row out, which must read
    // as clock 0.
    if (c.stored) m.exec(std::string("INSERT INTO meta(key, value) VALUES ('clipboard_hlc', ") + c.stored + ")");
    auto store = std::make_shared<DbClipboardStore>(m.db);
    auto got = new_state("self", store, store, clock::system_clock(), c.capacity);
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_EQ(got->own_peer_id, "self");
    EXPECT_EQ(got->last_hlc, c.hlc);
    EXPECT_EQ(got->seen.capacity(), c.want_capacity);
    EXPECT_TRUE(got->seen.ring().empty());
    EXPECT_FALSE(got->winner);
    EXPECT_FALSE(got->last_received);
    EXPECT_FALSE(got->expected_echo);
  }
}

TEST(ClipboardState, ClockValueIsClampedToTheSignedRange) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::int64_t>::max();
  // MAX + 1 is 2^63, the first value a signed 64-bit integer cannot hold, so it must come back as
  // MAX.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 0}, {1, 1}, {MAX, MAX}, {MAX + 1, MAX}, {std::numeric_limits<std::uint64_t>::max(), MAX}};
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(clamp_hlc(in), want);
  }
}

TEST(ClipboardState, StoreErrorFailsAndReleasesEveryHandle) {
  MetaDb m;
  m.exec("DROP TABLE meta");
  auto store = std::make_shared<DbClipboardStore>(m.db);
  std::weak_ptr<DbClipboardStore> watched = store;
  auto got = new_state("self", store, store, clock::system_clock(), SEEN_ID_CAPACITY);
  // Drops the test's own reference, so `watched` expires only if the failed result keeps none
  // either.
  store.reset();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), state::StateErrc::Database);
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace vantor::clipboard::engine

#include <gtest/gtest.h>

#include <limits>

#include "clipboard/backend.hpp"
#include "clipboard/engine_state.hpp"
#include "settings/settings_fixture.hpp"

namespace vantor::clipboard::engine {
namespace {

using vantor::engine::settings::testing::MetaDb;

struct SilentBackend final : ClipboardBackend {
  std::uint64_t capabilities() const override { return 2; }  // no working backend
  TextRead get_text() override { return NoText{}; }
};

TEST(ClipboardState, StartsFromTheStoredClockWithEmptyMemory) {
  struct Case { const char* name; const char* stored; std::size_t capacity; std::uint64_t hlc; std::size_t want_capacity; };
  const Case cases[] = {
      {"no clock row", nullptr, SEEN_ID_CAPACITY, 0, 1024},
      {"stored value", "42", SEEN_ID_CAPACITY, 42, 1024},
      {"largest stored value", "9223372036854775807", 7, 9223372036854775807u, 7},
      {"capacity 0 taken as 1", "5", 0, 5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetaDb m;
    if (c.stored) m.exec(std::string("INSERT INTO meta(key, value) VALUES ('clipboard_hlc', ") + c.stored + ")");
    auto backend = std::make_shared<SilentBackend>();
    auto got = new_state(m.dir.path / "incoming", m.db, backend, c.capacity);
    ASSERT_TRUE(got) << got.error().fmt();
    const State& s = **got;
    EXPECT_EQ(s.incoming_dir, m.dir.path / "incoming");
    EXPECT_EQ(s.backend, backend);
    EXPECT_EQ(s.hlc, c.hlc);
    EXPECT_EQ(s.seen.capacity(), c.want_capacity);
    EXPECT_TRUE(s.seen.ring().empty());
    EXPECT_FALSE(s.current);
    EXPECT_FALSE(*(*got)->pending.lock_ignoring_poison());
  }
}

TEST(ClipboardState, ClockValueIsClampedToTheSignedRange) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::int64_t>::max();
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
  auto backend = std::make_shared<SilentBackend>();
  std::weak_ptr<SilentBackend> watched = backend;

  auto got = new_state(m.dir.path / "incoming", m.db, std::move(backend), SEEN_ID_CAPACITY);
  ASSERT_FALSE(got);
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace vantor::clipboard::engine

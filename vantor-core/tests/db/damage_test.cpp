// Damage that the start's probes cannot see: a later page of a table or index. The
// start still opens the file; the full check finds the damage, and the first query
// that meets it trips the latch, after which nothing more is read from or written
// into the file.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "db/db_fixture.hpp"
#include "db/page_damage.hpp"
#include "state/integrity.hpp"
#include "store/state_db.hpp"
#include "transfer/queries.hpp"

namespace vantor::testing {
namespace {

namespace fs = std::filesystem;

constexpr int ROWS = 800;

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A state.db as the engine leaves it, with a history of transfers; checkpointed and closed.
std::string saved_state(const DbDir& dir) {
  {
    auto db = state::open_state_db(dir.path(), key_of(7));
    EXPECT_TRUE(db) << db.error().fmt();
    exec(db->connection, damage::history_sql(ROWS));
  }
  for (const char* f : {"state.db-wal", "state.db-shm"}) fs::remove(dir.path() / f);
  return file_bytes(dir.db_path());
}

void restore(const DbDir& dir, const std::string& bytes) {
  for (const char* f : {"state.db-wal", "state.db-shm"}) fs::remove(dir.path() / f);
  std::ofstream(dir.db_path(), std::ios::binary | std::ios::trunc) << bytes;
}

// A leaf after the first, so the start's probe of the first row does not read it.
std::int64_t later_leaf(const fs::path& db, const std::string& name) {
  const auto leaves = damage::leaf_pages(db, name);
  EXPECT_GE(leaves.size(), 3u) << name;
  return leaves.empty() ? 0 : leaves[leaves.size() / 2];
}

TEST(StateDamage, TheFullCheckFindsWhatTheStartCannotSee) {
  struct Case {
    const char* name;
    const char* object;  // table or index whose later leaf is damaged
    damage::Kind kind;
  };
  const Case cases[] = {
      {"a later leaf of the table overwritten", "incoming_transfers", damage::Kind::whole_page},
      {"random bytes over a later leaf's cells", "incoming_transfers", damage::Kind::cell_bytes},
      {"random bytes over the cells of a listing index leaf", "incoming_by_listing", damage::Kind::cell_bytes},
      {"random bytes over the cells of a state index leaf", "incoming_by_state", damage::Kind::cell_bytes},
  };
  DbDir dir;
  const auto saved = saved_state(dir);
  std::atomic<bool> stop{false};
  {
    auto intact = state::check_integrity(dir.db_path(), stop);
    ASSERT_TRUE(intact) << intact.error().fmt();
    EXPECT_FALSE(*intact);
  }
  std::uint32_t seed = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    restore(dir, saved);
    damage::apply(dir.db_path(), later_leaf(dir.db_path(), k.object), k.kind, seed++);
    {
      // The start's own probes pass: the engine would come up on this file.
      auto opened = state::open_state_db(dir.path(), key_of(7));
      ASSERT_TRUE(opened) << opened.error().fmt();
    }
    auto found = state::check_integrity(dir.db_path(), stop);
    ASSERT_TRUE(found) << found.error().fmt();
    ASSERT_TRUE(*found) << "the check saw nothing";
    EXPECT_EQ((*found)->primary_code(), state::SQLITE_CODE_CORRUPT);
    EXPECT_EQ(state::StateError::database(**found).category(), 8) << (*found)->text();
  }
}

TEST(StateDamage, AStoppedCheckEndsWithoutAVerdict) {
  DbDir dir;
  (void)saved_state(dir);
  std::atomic<bool> stop{true};
  auto got = state::check_integrity(dir.db_path(), stop);
  EXPECT_FALSE(got);
}

TEST(StateDamage, TheFirstQueryThatMeetsTheDamageStopsEveryLaterOne) {
  DbDir dir;
  (void)saved_state(dir);
  damage::apply(dir.db_path(), later_leaf(dir.db_path(), "incoming_transfers"), damage::Kind::whole_page, 7);
  auto opened = state::open_state_db(dir.path(), key_of(7));
  ASSERT_TRUE(opened) << opened.error().fmt();
  store::StateDb db(std::move(*opened));
  ASSERT_FALSE(db.damage()->tripped());
  {
    // Rows the start reads are fine.
    auto held = db.lock();
    ASSERT_TRUE(held);
    transfer::store::Id16 id{};
    const std::string_view first_id = "t000000000000001";
    std::copy(first_id.begin(), first_id.end(), id.begin());
    auto first = transfer::store::get_incoming((*held)->connection, std::string(32, 'a'), id);
    ASSERT_TRUE(first) << first.error().fmt();
    EXPECT_TRUE(*first);
  }
  {
    // A batch that wrote before a later job met the damage commits nothing.
    store::StateDb::Batch batch(db);
    {
      auto held = db.lock();
      ASSERT_TRUE(held);
      exec((*held)->connection, "INSERT INTO meta(key, value) VALUES ('written_before', 1)");
    }
    {
      auto held = db.lock();
      ASSERT_TRUE(held);
      auto all = transfer::store::list_incoming_all((*held)->connection);
      ASSERT_FALSE(all) << "a list over the damaged page answered " << all->size() << " rows";
    }
    EXPECT_TRUE(db.damage()->tripped());
    auto refused_in_batch = db.lock();
    ASSERT_FALSE(refused_in_batch);
    auto committed = batch.commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().category(), 8);
  }
  const auto tripped_by = db.damage()->error();
  ASSERT_TRUE(tripped_by);
  EXPECT_EQ(tripped_by->category(), 8) << tripped_by->fmt();

  // Every later job is refused before it touches the file, with the same error.
  auto refused = db.lock();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(), tripped_by->fmt());
  {
    auto held = db.lock_ignoring_poison();  // as the engine's stop takes it
    auto st = held->connection.prepare("SELECT count(*) FROM meta");
    ASSERT_TRUE(st);
    auto row = st->step();
    ASSERT_FALSE(row) << "a statement ran on the damaged file";
  }

  auto reread = store::Connection::open(dir.db_path().string(), store::OpenMode::read_only);
  ASSERT_TRUE(reread);
  EXPECT_EQ(query_int(*reread, "SELECT count(*) FROM meta WHERE key = 'written_before'"), 0);
}

}  // namespace
}  // namespace vantor::testing

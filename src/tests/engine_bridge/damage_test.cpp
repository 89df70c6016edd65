// state.db damaged where the start's probes do not look: the engine comes up, and the
// first query that meets the damage, or the full check after the start, takes the
// desktop to the damaged-data page with the log line a damaged start gives.
#include "engine_bridge/bridge.hpp"
#include "engine_bridge/host.hpp"
#include "store/sqlite.hpp"
#include "support.hpp"
#include "../../../vantor-core/tests/db/page_damage.hpp"

namespace brindlex::engine_bridge::testing {
namespace {

namespace rt = vantor::rt;
namespace damage = vantor::testing::damage;

template <class T>
T run(rt::Runtime& r, boost::asio::awaitable<T> task) {
  return rt::block_on(r, std::move(task));
}

struct Host {
  explicit Host(const BridgeEnv& env) {
    sink = std::make_shared<RecordingSink>();
    handle = spawn_host(rt, env.host_config(), sink);
  }
  ~Host() {
    auto b = handle.bridge;
    run(rt, b->shutdown());
  }
  EngineBridge& bridge() { return *handle.bridge; }
  rt::Runtime rt{2, 2};
  std::shared_ptr<RecordingSink> sink;
  HostHandle handle;
};

void sql(const fs::path& db, const std::string& text) {
  auto c = vantor::store::Connection::open(db.string(), vantor::store::OpenMode::read_write_create);
  ASSERT_TRUE(c) << c.error().fmt();
  auto r = c->exec_batch(text);
  ASSERT_TRUE(r) << r.error().fmt();
}

// One peer and 300 ended incoming transfers: several leaf pages in the table and in
// each index of it.
void add_history(const fs::path& db) {
  const std::string peer(32, 'a');
  sql(db, "INSERT INTO peers(peer_id, static_public, display_name, status, paired_at) VALUES ('" + peer +
              "', zeroblob(32), 'Laptop', 'trusted', 1000);"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
              "INSERT INTO incoming_transfers(peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, "
              "chunk_size, part_id, state, created_at, updated_at, last_activity_at, expires_at) "
              "SELECT '" + peer + "', CAST(printf('t%015d', i) AS BLOB), printf('file-%04d-', i) || hex(zeroblob(60)), "
              "100, 1, zeroblob(32), 65536, CAST(printf('p%015d', i) AS BLOB), 'cancelled', 1000 + i, 1000 + i, "
              "1000 + i, 9000000000000 FROM n;"
              "PRAGMA wal_checkpoint(TRUNCATE);");
}

TEST(DamageWhileRunning, LeadsToTheDamagedDataPage) {
  struct Case {
    const char* name;
    const char* object;
    damage::Kind kind;
  };
  const Case cases[] = {
      {"a later leaf of incoming_transfers overwritten", "incoming_transfers", damage::Kind::whole_page},
      {"random bytes over the cells of a later leaf", "incoming_transfers", damage::Kind::cell_bytes},
      {"random bytes over a listing index leaf, which drops rows from the list", "incoming_by_listing",
       damage::Kind::cell_bytes},
  };
  BridgeEnv env;
  {
    Host first(env);
    ASSERT_TRUE(first.sink->wait_state(running_embedded));
  }
  const auto db = env.state_dir() / "state.db";
  add_history(db);
  for (const char* f : {"state.db-wal", "state.db-shm"}) fs::remove(env.state_dir() / f);
  const std::string saved = [&] {
    std::ifstream in(db, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  std::uint32_t seed = 11;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (const char* f : {"state.db-wal", "state.db-shm"}) fs::remove(env.state_dir() / f);
    std::ofstream(db, std::ios::binary | std::ios::trunc) << saved;
    const auto leaves = damage::leaf_pages(db, k.object);
    ASSERT_GE(leaves.size(), 3u);
    damage::apply(db, leaves[leaves.size() / 2], k.kind, seed++);

    BridgeLog log;
    Host host(env);
    ASSERT_TRUE(host.sink->wait_state([](const ev::EngineSnapshot& s) { return s.phase == ev::Phase::failed; }));
    // The start itself passed: the damage was met by the running engine.
    EXPECT_TRUE(log.has("the engine runs in this app")) << ::testing::PrintToString(log.lines());
    EXPECT_FALSE(log.has("the engine did not start")) << ::testing::PrintToString(log.lines());
    const auto failure = *host.bridge().snapshot().failure;
    EXPECT_EQ(failure.code, "E_STORAGE_FAILURE");
    EXPECT_EQ(failure.kind, ev::FailureKind::storage_failure);
    EXPECT_EQ(failure.recovery, std::optional<std::uint8_t>(8)) << "hint " << int(failure.recovery.value_or(255));
    EXPECT_TRUE(failure.reset_candidate);
    ASSERT_TRUE(failure.detail);
    EXPECT_NE(failure.detail->find("(restore a copy, or run `brindlex reset`)"), std::string::npos) << *failure.detail;
    EXPECT_TRUE(log.has("state.db is damaged path=" + db.string() + " error=database error: "))
        << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.has(" sqlite_code=")) << ::testing::PrintToString(log.lines());

    // No list answers from a damaged file any more, short or whole.
    auto list = run(host.rt, host.bridge().transfer_call(req::List{}));
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().kind, TransferCommandError::Kind::unavailable);
    // The engine let go of the directory: the reset the page offers can run.
    auto preview = run(host.rt, host.bridge().reset_preview(false));
    ASSERT_TRUE(preview) << preview.error().code << " " << preview.error().message;
    EXPECT_FALSE(preview->refusal);
  }
}

}  // namespace
}  // namespace brindlex::engine_bridge::testing

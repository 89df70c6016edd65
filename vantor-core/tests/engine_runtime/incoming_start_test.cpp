// Engine start and the incoming side: directories it refuses, a reconcile that fails,
// and two engines that share one incoming directory.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "db/db_fixture.hpp"
#include "engine_fixture.hpp"
#include "settings/settings.hpp"
#include "state/home_env.hpp"
#include "rt/task.hpp"
#include "transfer/engine.hpp"
#include "transfer/store_jobs.hpp"
#include "util/log.hpp"

namespace vantor::engine {
namespace {

using testing::options_for;
using testing::start_on;
using testing::stop;
using vantor::testing::TempDir;

void sql(const std::filesystem::path& state_dir, const std::string& text) {
  auto c = store::Connection::open((state_dir / "state.db").string(), store::OpenMode::read_write_create);
  ASSERT_TRUE(c) << c.error().fmt();
  auto r = c->exec_batch(text);
  ASSERT_TRUE(r) << r.error().fmt();
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A paused incoming row of peer 'a' with the given part id byte and destination text
// (an SQL expression).
std::string paused_row(std::uint8_t part, const std::string& destination, const std::string& part_path) {
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02x", part);
  std::string id;
  for (int i = 0; i < 16; ++i) id += hex;
  const std::string now = std::to_string(now_ms());
  return vantor::testing::insert_peer_sql('a', 1) +
         "INSERT INTO incoming_transfers(peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, "
         "chunk_size, part_id, destination_dir, part_path, state, created_at, updated_at, last_activity_at, "
         "expires_at) VALUES ('" +
         vantor::testing::peer_id_of('a') + "', x'" + id + "', 'in.bin', 100, 1, zeroblob(32), 65536, x'" + id +
         "', " + destination + ", " + part_path + ", 'paused', " + now + ", " + now + ", " + now + ", 9000000000000);";
}

TEST(IncomingStart, PathsThatAreNotUtf8AreRefusedBeforeAnythingIsStored) {
  rt::Runtime rt(2, 2);
  TempDir tmp;
  const auto bad_state = tmp.path / "st\xff" "ate";
  auto refused = start_on(rt, options_for(bad_state));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "I/O error: the state directory path is not valid UTF-8");
  EXPECT_FALSE(std::filesystem::exists(bad_state));

  auto o = options_for(tmp.path / "state");
  o.incoming_dir = tmp.path / "in\xfe";
  auto bad_incoming = start_on(rt, std::move(o));
  ASSERT_FALSE(bad_incoming);
  EXPECT_EQ(bad_incoming.error().display(), "I/O error: the incoming directory path is not valid UTF-8");
  auto retry = start_on(rt, options_for(tmp.path / "state"));
  ASSERT_TRUE(retry) << retry.error().display();
  stop(rt, *retry);
}

TEST(IncomingStart, AStorageErrorOfTheReconcileFailsTheStart) {
  rt::Runtime rt(2, 2);
  TempDir tmp;
  const auto dir = tmp.path / "state";
  auto first = start_on(rt, options_for(dir));
  ASSERT_TRUE(first) << first.error().display();
  stop(rt, *first);
  // A row that cannot be read back: every listing of the unfinished rows fails.
  sql(dir, paused_row(1, "CAST(x'2f696eff' AS TEXT)", "NULL"));
  auto failed = start_on(rt, options_for(dir));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, StartError::Kind::Transfer);
  EXPECT_NE(failed.error().display().find("not valid UTF-8"), std::string::npos) << failed.error().display();
  // The directory is free again, and a repaired row lets the engine start.
  sql(dir, "DELETE FROM incoming_transfers;");
  auto again = start_on(rt, options_for(dir));
  ASSERT_TRUE(again) << again.error().display();
  stop(rt, *again);
}

// Engine a receives into a shared directory; engine b, with a state directory of its
// own, starts on the same directory and must leave a's part file alone.
TEST(IncomingStart, TwoEnginesShareAnIncomingDirectory) {
  rt::Runtime rt(2, 2);
  TempDir tmp;
  const auto shared = tmp.path / "shared";
  const auto a_dir = tmp.path / "a", b_dir = tmp.path / "b";
  auto with_shared = [&](const std::filesystem::path& state) {
    auto o = options_for(state);
    o.incoming_dir = shared;
    return o;
  };
  auto a = start_on(rt, with_shared(a_dir));
  ASSERT_TRUE(a) << a.error().display();
  stop(rt, *a);
  const std::string part_name = ".brindlex-" + std::string(32, 'A') + ".part";
  const auto part = shared / part_name;
  sql(a_dir, paused_row(0xAA, "'" + shared.string() + "'", "'" + part.string() + "'"));
  vantor::testing::write_file(part, std::string(100, 'x'));

  // Part files nobody has written for a year: an engine's start-up sweep removes them,
  // after the start has returned. Their going shows that the sweep has run.
  auto stale_file = [&](char id) {
    const auto f = shared / (".brindlex-" + std::string(32, id) + ".part");
    vantor::testing::write_file(f, std::string(10, 'y'));
    std::filesystem::last_write_time(f, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365));
    return f;
  };
  auto swept = [](const std::filesystem::path& f) {
    for (int i = 0; i < 200 && std::filesystem::exists(f); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !std::filesystem::exists(f);
  };
  const auto stale_a = stale_file('B');
  a = start_on(rt, with_shared(a_dir));
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_TRUE(swept(stale_a));
  ASSERT_TRUE(std::filesystem::exists(part));
  const auto stale_b = stale_file('C');
  auto b = start_on(rt, with_shared(b_dir));
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_TRUE(swept(stale_b));
  EXPECT_TRUE(std::filesystem::exists(part)) << "b removed a's live part file";
  stop(rt, *b);
  stop(rt, *a);
}

// Received names may start with ".": the home folder and the folders of settings, data
// and state never receive files. A start option naming one ends the start; a stored
// choice gives way to the engine's own directory.
TEST(IncomingStart, ProtectedFoldersAreRefusedAsIncomingDirectory) {
  TempDir tmp;
  const auto home = tmp.path / "home";
  std::filesystem::create_directories(home / ".config");
  vantor::testing::HomeEnv env(home);
  rt::Runtime rt(2, 2);
  const auto dir = tmp.path / "state";
  for (const auto& refused_dir : {home, home / ".config"}) {
    auto o = options_for(dir);
    o.incoming_dir = refused_dir;
    auto refused = start_on(rt, std::move(o));
    ASSERT_FALSE(refused) << refused_dir;
    EXPECT_EQ(refused.error().display(),
              "I/O error: the incoming directory must not be the home folder, nor the configuration, data or state "
              "folder or a folder inside one");
  }

  auto first = start_on(rt, options_for(dir));
  ASSERT_TRUE(first) << first.error().display();
  stop(rt, *first);
  sql(dir, "INSERT INTO meta(key, value) VALUES ('setting.incoming_dir', '" + home.string() + "');");
  auto e = start_on(rt, options_for(dir));
  ASSERT_TRUE(e) << e.error().display();
  const auto& settings = *(*e)->parts->settings;
  EXPECT_EQ(settings.incoming_dir().path, (dir / "incoming").string());
  EXPECT_EQ(settings.get(settings::INCOMING_DIR)->second, settings::SettingSource::Default);
  EXPECT_EQ((*e)->parts->transfers->incoming_dir, (dir / "incoming").string());
  stop(rt, *e);
}

// The start-up sweeps of an engine stopped at once: their waits end, and nothing is
// logged as a failed sweep.
TEST(IncomingStart, ASweepCutShortByAStopIsNoFailure) {
  rt::Runtime rt(2, 2);
  TempDir tmp;
  auto e = start_on(rt, options_for(tmp.path / "a"));
  ASSERT_TRUE(e);
  log::init("info");
  std::mutex mutex;
  int failed = 0;
  log::Observer observer([&](const log::Record& r) {
    std::lock_guard l(mutex);
    if (r.message == "start-up sweep failed") ++failed;
  });
  // A job that holds the receiver half, so that the sweep's job waits behind it.
  auto transfers = (*e)->parts->transfers;
  std::promise<void> holding, release;
  auto released = release.get_future().share();
  auto hold = [&holding, released](transfer::receiver::ReceiverState&) -> Result<int, EngineError> {
    holding.set_value();
    released.wait();
    return 0;
  };
  auto holder = rt::spawn(rt.executor(), [](rt::Runtime& r, transfer::engine::TransferStorePtr store, decltype(hold) h)
                                             -> boost::asio::awaitable<void> {
    (void)co_await transfer::engine::run_receiver_job(r, store, std::move(h));  // only holds the half
  }(rt, transfers->store, hold), "hold receiver");
  holding.get_future().wait();

  auto sweeps = rt::spawn(rt.executor(), transfer::engine::start_sweeps_incoming(transfer::engine::start_handle(transfers)),
                          "incoming start sweeps");
  auto queued = [&] {
    std::lock_guard q(transfers->store->receiver_jobs.mutex);
    return !transfers->store->receiver_jobs.waiting.empty();
  };
  for (int i = 0; i < 500 && !queued(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!queued()) {
    release.set_value();
    FAIL() << "the sweep never queued its job";
  }
  sweeps.abort();
  EXPECT_TRUE(rt::block_on(rt, sweeps.finished()));
  release.set_value();
  EXPECT_TRUE(rt::block_on(rt, holder.finished()));
  {
    std::lock_guard l(mutex);
    EXPECT_EQ(failed, 0);
  }
  stop(rt, *e);
}

}  // namespace
}  // namespace vantor::engine

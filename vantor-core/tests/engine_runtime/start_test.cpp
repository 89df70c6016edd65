#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine_fixture.hpp"
#include "store/meta.hpp"
#include "store/sqlite.hpp"

namespace vantor::engine {
namespace {

using testing::options_for;
using testing::start_on;
using testing::stop;

TEST(EngineStart, StartsAndShutsDownSoTheDirectoryCanBeClaimedAgain) {
  rt::Runtime rt(2, 2);
  vantor::testing::TempDir tmp;
  const auto dir = tmp.path / "state";
  auto first = start_on(rt, options_for(dir));
  ASSERT_TRUE(first) << first.error().display();
  const Engine e = *first;
  EXPECT_EQ(e->peer_id.size(), 32u);
  EXPECT_EQ(*e->display_name.lock_ignoring_poison(), "test device");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "incoming"));
  EXPECT_GE(e->task_count(), 8u);  // hub, four pumps, reconcile, accept, relay refresh

  // While it runs, a second engine fails in the lock step and leaves the first alone.
  auto second = start_on(rt, options_for(dir));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().stage, static_cast<std::uint8_t>(state::ClaimStage::lock));

  auto ctx = start_helper(e);
  EXPECT_EQ(ctx.mask->load(), 0u);
  EXPECT_EQ(ctx.minor->load(), 0xFFFF'FFFFu);
  EXPECT_EQ(ctx.queue->queued_bytes(), 0u);

  stop(rt, e);
  EXPECT_EQ(e->task_count(), 0u);
  EXPECT_TRUE(e->shutting_down());
  // A job that still holds the database handle finds the empty in-memory database.
  auto job = [](state::OpenedDb& d) { return store::display_name(d.connection); };
  auto after = rt::block_on(rt, dbq::run(rt, e->parts->db, std::move(job)));
  EXPECT_FALSE(after && *after) << "a job after shutdown read the file";
  stop(rt, e);  // a second shutdown does nothing more

  // The directory is free at once; the stored name stays.
  auto again = start_on(rt, options_for(dir, "another name"));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ((*again)->peer_id, e->peer_id);
  EXPECT_EQ(*(*again)->display_name.lock_ignoring_poison(), "test device");
  stop(rt, *again);
}

TEST(EngineStart, AnEngineWatchingTheNetworkShutsDownCleanly) {
  rt::Runtime rt(2, 2);
  vantor::testing::TempDir tmp;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto o = options_for(tmp.path / "state");
    o.network_watch.kind = NetworkWatch::Kind::System;
    auto e = start_on(rt, std::move(o));
    ASSERT_TRUE(e) << e.error().display();
    stop(rt, *e);  // aborts the network pump, and with it the monitor it spawned
    EXPECT_EQ((*e)->task_count(), 0u);
  }
}

TEST(EngineStart, EachFailureReportsItsStageAndLeavesTheDirectoryFree) {
  rt::Runtime rt(2, 2);
  vantor::testing::TempDir tmp;

  // The state directory's parent is a file: the directory cannot be made.
  vantor::testing::write_file(tmp.path / "file", "x");
  auto not_dir = start_on(rt, options_for(tmp.path / "file" / "state"));
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().kind, StartError::Kind::State);
  EXPECT_EQ(not_dir.error().stage, static_cast<std::uint8_t>(state::ClaimStage::create_dir));

  // A directory open to others that holds someone else's files is refused.
  const auto shared = tmp.path / "shared";
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 0755);
  vantor::testing::write_file(shared / "notes.txt", "mine");
  auto open_dir = start_on(rt, options_for(shared));
  ASSERT_FALSE(open_dir);
  EXPECT_EQ(open_dir.error().stage, static_cast<std::uint8_t>(state::ClaimStage::check_dir));

  // Assembly fails (the endpoint cannot bind an address that is not ours): stage 255,
  // and state.db and engine.lock are given back.
  const auto dir = tmp.path / "state";
  auto o = options_for(dir);
  o.listen = *SocketAddr::parse("192.0.2.1:0");
  auto no_bind = start_on(rt, std::move(o));
  ASSERT_FALSE(no_bind);
  EXPECT_EQ(no_bind.error().kind, StartError::Kind::Transport);
  EXPECT_EQ(no_bind.error().stage, AFTER_CLAIM);
  auto retry = start_on(rt, options_for(dir));
  ASSERT_TRUE(retry) << retry.error().display();
  stop(rt, *retry);

  auto no_store = options_for(tmp.path / "other");
  no_store.key_store = nullptr;
  auto missing = start_on(rt, std::move(no_store));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().stage, AFTER_CLAIM);
}

// A UDP socket on loopback that takes datagrams and never answers: a peer address
// where a dial attempt waits for its whole limit.
struct BlackHole {
  BlackHole() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0)
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~BlackHole() { ::close(fd); }
  bool wait_datagram() {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 20000) == 1;
  }
  int fd = -1;
  std::uint16_t port = 0;
};

TEST(EngineShutdown, EndsADialTaskInTheMiddleOfAnAttempt) {
  rt::Runtime rt(2, 2);
  vantor::testing::TempDir tmp;
  auto e = start_on(rt, options_for(tmp.path / "state"));
  ASSERT_TRUE(e) << e.error().display();
  BlackHole hole;
  const std::string peer(32, 'd');
  const std::string sql = "INSERT INTO peers(peer_id, static_public, display_name, status, paired_at) VALUES ('" +
                          peer + "', zeroblob(32), 'silent', 'trusted', 1000);"
                          "INSERT INTO peer_addresses(peer_id, address, source) VALUES ('" +
                          peer + "', '127.0.0.1:" + std::to_string(hole.port) + "', 'observed');";
  auto insert = [sql](state::OpenedDb& db) -> store::DbResult<void> {
    auto tx = store::Transaction::begin(db.connection);
    if (!tx) return unexpected(tx.error());
    if (auto r = db.connection.exec_batch(sql); !r) return r;
    return tx->commit();
  };
  auto inserted = rt::block_on(rt, dbq::run(rt, (*e)->parts->db, std::move(insert)));
  ASSERT_TRUE(inserted);
  (*e)->parts->dialers->spawn(peer);
  auto task = (*e)->parts->dialers->task_of(peer);
  ASSERT_TRUE(task);
  ASSERT_TRUE(hole.wait_datagram());  // the attempt is under way, with 10 s to go
  stop(rt, *e);
  EXPECT_TRUE(task->is_finished());
}

}  // namespace
}  // namespace vantor::engine

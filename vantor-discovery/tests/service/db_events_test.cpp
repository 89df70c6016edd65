// Found and Lost reach the peer's stored mDNS addresses in state.db.
#include <gtest/gtest.h>

#include "db/db_fixture.hpp"
#include "discovery/engine_glue.hpp"
#include "store/addresses.hpp"
#include "store/state_db.hpp"

namespace vantor::discovery {
namespace {

// Runs the event pump twice over one database, first with two Found events and then with a Lost,
// and reads the rows back after each run.
TEST(DbEvents, FoundReplacesAndLostClearsTheMdnsAddresses) {
  rt::Runtime rt{1, 2};
  vantor::testing::DbDir dir;
  auto opened = state::open_state_db(dir.path(), vantor::testing::key_of(7));
  ASSERT_TRUE(opened);
  store::StateDb db(std::move(*opened));
  const auto peer = vantor::testing::peer_id_of('a');
  {
    // Kept in its own scope so that the lock is released before the pump and the read-back jobs
    // need the database.
    auto held = db.lock();
    ASSERT_TRUE(held);
    vantor::testing::exec((*held)->connection, vantor::testing::insert_peer_sql('a', 1));
    // This address comes from a recorded success, not from mDNS. It is the control row that
    // neither event may touch.
    ASSERT_TRUE(store::record_address_success((*held)->connection, peer, SocketAddr::v4(203, 0, 113, 9, 1), 5));
  }
  // The sends finish before the pump starts in the same coroutine, so the channel needs room for
  // both events; a full one would leave the send waiting forever.
  auto [tx, rx] = rt::channel<service::DiscoveryEvent>(rt.executor(), 64);
  // Read back the way the engine does: as a job on the blocking pool.
  auto mdns_rows = [&] {
    // The peer id is captured by value, since the job runs on another thread.
    auto job = [peer](state::OpenedDb& d) { return store::peer_addresses(d.connection, peer); };
    const engine::dbq::DbRunner runner{db, std::nullopt};
    auto rows = rt::block_on(rt, engine::dbq::run(rt, runner, std::move(job)));
    std::vector<SocketAddr> out;
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().fmt());
    if (!rows) return std::make_pair(out, std::size_t{0});
    for (const auto& r : *rows)
      if (r.source == store::AddressSource::mdns) out.push_back(r.address);
    // Sorted by text, so the comparison does not depend on the order in which the store returns
    // rows.
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.to_string() < b.to_string(); });
    return std::make_pair(out, rows->size());
  };
  rt::block_on(rt, [&]() -> boost::asio::awaitable<void> {
    // Found first brings .2, then .3 and .4. If the second were merged instead of replacing the
    // first, .2 would still be there.
    service::DiscoveryEvent first = service::event::Found{peer, {SocketAddr::v4(10, 251, 0, 2, 7000)}};
    service::DiscoveryEvent second =
        service::event::Found{peer, {SocketAddr::v4(10, 251, 0, 3, 7000), SocketAddr::v4(10, 251, 0, 4, 7000)}};
    EXPECT_TRUE(co_await tx.send(std::move(first)));
    EXPECT_TRUE(co_await tx.send(std::move(second)));
    tx = {};  // the last sender goes: the pump drains what was sent and ends
    const engine::dbq::DbRunner runner{db, std::nullopt};  // named: GCC 12 destroys a braced temporary in co_await twice
    // Returns once the pump has ended, so the rows can be read right after block_on.
    co_await db_events(rt, runner, std::move(rx));
  }());
  auto [after_found, total] = mdns_rows();
  EXPECT_EQ(after_found, (std::vector<SocketAddr>{SocketAddr::v4(10, 251, 0, 3, 7000), SocketAddr::v4(10, 251, 0, 4, 7000)}));
  // Two mDNS rows plus the recorded one.
  EXPECT_EQ(total, 3u) << "the observed address stays";

  // The first channel is used up: its sender was dropped and its receiver moved into the pump.
  auto [tx2, rx2] = rt::channel<service::DiscoveryEvent>(rt.executor(), 64);
  rt::block_on(rt, [&]() -> boost::asio::awaitable<void> {
    service::DiscoveryEvent lost = service::event::Lost{peer};
    EXPECT_TRUE(co_await tx2.send(std::move(lost)));
    tx2 = {};
    const engine::dbq::DbRunner runner{db, std::nullopt};
    co_await db_events(rt, runner, std::move(rx2));
  }());
  auto [after_lost, left] = mdns_rows();
  EXPECT_TRUE(after_lost.empty());
  // What remains is the address recorded at the start.
  EXPECT_EQ(left, 1u);
}

}  // namespace
}  // namespace vantor::discovery

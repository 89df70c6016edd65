// The dial tasks' host over a real state.db: what trust answers, and that a recorded
// success comes back as the address's success time.
#include <gtest/gtest.h>

#include "db/db_fixture.hpp"
#include "engine/dialer/store_host.hpp"
#include "store/addresses.hpp"
#include "store/state_db.hpp"

namespace vantor::engine::dialer {
namespace {

using boost::asio::awaitable;

// Member order matters. The database is opened inside dir, so dir is declared before db and is
// destroyed after it; rt comes first because the host runs on it.
struct Fixture {
  rt::Runtime rt{1, 2};
  testing::DbDir dir;
  store::StateDb db = open();
  std::shared_ptr<DialerHost> host;

  Fixture() {
    {
      // The inner block releases the database lock before the host is built and starts using the
      // same database.
      auto held = db.lock();
      EXPECT_TRUE(held);
      testing::exec((*held)->connection, testing::insert_peer_sql('a', 1));
      testing::exec((*held)->connection, testing::insert_peer_sql('b', 2, "revoked"));
    }
    // The empty network is why own_addresses comes back empty below.
    StoreHostSetup setup{dbq::DbRunner{db, std::nullopt}, net::make_local_interface_source(net::empty_network()),
                         {}, {}, {}, {}, {}};
    host = make_store_host(rt, std::move(setup));
  }
  store::StateDb open() {
    auto d = state::open_state_db(dir.path(), testing::key_of(7));
    EXPECT_TRUE(d);
    return store::StateDb(std::move(*d));
  }
  template <class T>
  T run(awaitable<T> a) {
    // Drives the coroutine to its end on the runtime while the test's thread waits, so the tests
    // can read as plain sequential code.
    return rt::block_on(rt, std::move(a));
  }
};

TEST(StoreHost, TrustAnswersFromThePeersRow) {
  Fixture f;
  EXPECT_EQ(f.run(f.host->trust(testing::peer_id_of('a'))), Trust::trusted);
  EXPECT_EQ(f.run(f.host->trust(testing::peer_id_of('b'))), Trust::not_trusted) << "revoked";
  EXPECT_EQ(f.run(f.host->trust(testing::peer_id_of('c'))), Trust::not_trusted) << "unknown";
}

TEST(StoreHost, RecordedSuccessComesBackWithTheAddress) {
  Fixture f;
  const auto peer = testing::peer_id_of('a');
  const auto at = SocketAddr::v4(10, 251, 0, 2, 7000);
  // The fixture inserts peers but no addresses, so the single row read back was created by this
  // call, with observed as its source.
  f.run(f.host->record_address_success(peer, at, 12345));
  auto rows = f.run(f.host->peer_addresses(peer));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].address, at);
  EXPECT_EQ((*rows)[0].source, store::AddressSource::observed);
  EXPECT_EQ((*rows)[0].last_success_at, 12345);
  EXPECT_TRUE(f.run(f.host->own_addresses()).empty());
  EXPECT_FALSE(f.run(f.host->relay_plan(peer))) << "no relay, no rendezvous key";
}

}  // namespace
}  // namespace vantor::engine::dialer

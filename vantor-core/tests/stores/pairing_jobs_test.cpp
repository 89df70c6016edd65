// The pairing store's own jobs: concurrent consumes, the commit job, and what each side
// of a pairing hands over.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>

#include "pairing/own_secrets.hpp"
#include "rt/runtime.hpp"
#include "store/relays.hpp"
#include "store_fixture.hpp"

namespace vantor::testing {
namespace {

using namespace pairing;

// Members are initialised in the order they are declared, so t has to come before store, which
// moves t.db out of it. After that the database is reached through store.db.lock(), not through t.
struct Jobs {
  StoreDb t;
  rt::Runtime rt{2, 4};
  sqlite_store::SqlitePairingStore store{store::StateDb(std::move(t.db)), nullptr};
};

TEST(PairingJobs, TwoConcurrentConsumesOfOneCodeAnswerTrueAndFalse) {
  Jobs j;
  CapHash h;
  h.fill(3);
  std::vector<std::future<bool>> answers;
  for (int i = 0; i < 2; ++i) {
    auto p = std::make_shared<std::promise<bool>>();
    answers.push_back(p->get_future());
    // co_spawn gets the lambda itself, not the result of calling it, so the captures live as long
    // as the coroutine does. The promise is shared because the loop iteration that made it ends
    // earlier.
    boost::asio::co_spawn(
        j.rt.executor(),
        [&j, h, p]() -> boost::asio::awaitable<void> {
          auto r = co_await sqlite_store::consume_pairing_code(j.rt, j.store, h, 10, 180'010);
          // An error counts as false here, so two failing jobs would give 0 wins, not 1.
          p->set_value(r && *r);
        },
        boost::asio::detached);
  }
  // Both get() calls wait for their job, so j is not destroyed while one still has to answer.
  // Either job may win.
  const int wins = int(answers[0].get()) + int(answers[1].get());
  EXPECT_EQ(wins, 1);
  EXPECT_TRUE(*rt::block_on(j.rt, store::pairing_code_used(j.rt, j.store, h, 11)));
}

TEST(PairingJobs, CommitJobAndAPoisonedMutex) {
  Jobs j;
  PairedPeer p;
  p.display_name = "n";
  p.static_public.fill(6);
  auto id = rt::block_on(j.rt, sqlite_store::commit_paired_peer(j.rt, j.store, std::move(p), 1, 4));
  ASSERT_TRUE(id) << id.error().fmt();
  EXPECT_EQ(*id, id_of(6));

  // A job that leaves by an exception poisons the mutex for every later pairing job.
  std::thread([&] {
    // The guard has to be destroyed while the exception is in flight, so it lives inside the try
    // block. The join makes sure the mutex is poisoned before the next job asks for it.
    try {
      auto held = j.store.db.lock();
      throw std::runtime_error("x");
    } catch (...) {
    }
  }).join();
  CapHash h{};
  auto r = rt::block_on(j.rt, sqlite_store::consume_pairing_code(j.rt, j.store, h, 1, 2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "I/O error: state.db mutex poisoned");
}

TEST(PairingJobs, InviterSendsRelayAndAFreshKeyJoinerOnlyItsSecret) {
  Jobs j;
  {
    // The inner block releases the lock before own_secrets works on the same store.
    auto held = j.store.db.lock();
    ASSERT_TRUE(store::add_relay(**held, "wss://shared", as_bytes("tok"), true, 1));
  }
  using exchange::PeerSuppliesRelay;
  // A relay is stored and shared, but a side whose peer supplies the relay hands over neither a
  // relay nor a key.
  auto joiner = rt::block_on(j.rt, exchange::own_secrets(j.rt, std::nullopt, j.store, PeerSuppliesRelay::yes));
  ASSERT_TRUE(joiner);
  EXPECT_FALSE(joiner->first.shared_relay);
  EXPECT_FALSE(joiner->first.relay_rendezvous_key);
  EXPECT_FALSE(joiner->second);

  auto a = rt::block_on(j.rt, exchange::own_secrets(j.rt, std::string("desk"), j.store, PeerSuppliesRelay::no));
  auto b = rt::block_on(j.rt, exchange::own_secrets(j.rt, std::string("desk"), j.store, PeerSuppliesRelay::no));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->first.shared_relay);
  EXPECT_EQ(a->first.shared_relay->url, "wss://shared");
  EXPECT_EQ(a->first.name, "desk");
  ASSERT_TRUE(a->first.relay_rendezvous_key && a->second && b->second);
  // The new key comes back twice, once among the secrets to send and once on its own, and both
  // copies must match. A second call makes a different key, while the discovery secret compared
  // below stays the same for both sides.
  const auto ka = a->first.relay_rendezvous_key->reveal(), ka2 = a->second->reveal(), kb = b->second->reveal();
  EXPECT_TRUE(std::equal(ka.begin(), ka.end(), ka2.begin()));
  EXPECT_FALSE(std::equal(ka.begin(), ka.end(), kb.begin()));
  const auto da = a->first.discovery_secret.reveal(), dj = joiner->first.discovery_secret.reveal();
  EXPECT_TRUE(std::equal(da.begin(), da.end(), dj.begin()));
}

}  // namespace
}  // namespace vantor::testing

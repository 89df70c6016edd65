/*
 * Builds the devices and invitations that pairing tests start from. A Device opens its own
 * database and derives its key pair from a seed byte, and make_invitation combines that device's
 * store, identity and settings with the caller's executor, capability and expiry. The identity is
 * shared by pointer between a device and its invitations.
 */
#pragma once
// Two devices for pairing tests: each with its own state.db in a temporary directory
// and its own static key; the inviter serves one QUIC endpoint on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "crypto/pairing_proofs.hpp"
#include "crypto/x25519.hpp"
#include "db/db_fixture.hpp"
#include "pairing/invitation.hpp"
#include "pairing/joiner.hpp"
#include "rt/runtime.hpp"
#include "state/open.hpp"
#include "store/state_db.hpp"

namespace vantor::pairing::testing {

namespace pm = engine::pairing_mgr;

struct Device {
  vantor::testing::DbDir dir;
  sqlite_store::SqlitePairingStore store;
  std::shared_ptr<const pm::Identity> identity;
  std::string name;

  // dir is declared before store, so it exists when open_db(dir) runs and outlives the open
  // database. The seed fixes the key pair: equal seeds give equal identities, so two devices in
  // one test need different ones.
  Device(std::uint8_t seed, std::string display_name) : store{open_db(dir), nullptr}, name(std::move(display_name)) {
    SecretArray<32> priv;
    for (auto& b : priv.reveal_mut()) b = seed;
    auto kp = crypto::x25519_keypair(priv);
    auto id = std::make_shared<pm::Identity>();
    id->private_key = kp->private_key;
    id->public_key = kp->public_key;
    identity = id;
  }
  static store::StateDb open_db(const vantor::testing::DbDir& d) {
    return store::StateDb(vantor::testing::open_state_db_or_throw(d.path(), vantor::testing::key_of(7)));
  }
  std::int64_t count(const std::string& sql) {
    // ref keeps the database locked until the query has returned.
    auto ref = store.db.lock();
    return vantor::testing::query_int((*ref)->connection, sql);
  }
  std::string text(const std::string& sql) {
    auto ref = store.db.lock();
    return vantor::testing::query_text((*ref)->connection, sql);
  }
  session::channel::ChannelConfig settings() const {
    session::channel::ChannelConfig c;
    c.name = name;
    c.pairing = true;
    return c;
  }
};

inline SecretArray<16> fixed_cap(std::uint8_t seed) {
  SecretArray<16> c;
  for (auto& b : c.reveal_mut()) b = seed;
  return c;
}

inline std::shared_ptr<pm::Invitation> make_invitation(const Device& d, const rt::Executor& ex, const SecretArray<16>& cap,
                                                       rt::Clock::time_point expires) {
  auto inv = std::make_shared<pm::Invitation>(d.store);
  inv->ex = ex;
  inv->settings = d.settings();
  inv->identity = d.identity;
  inv->cap = cap;
  inv->expires = expires;
  // Derived from the same cap as stored above. A joiner that holds another capability derives
  // another key, and its proof does not verify.
  inv->pair_proof_key = crypto::pair_proof_key(cap.reveal());
  return inv;
}

}  // namespace vantor::pairing::testing

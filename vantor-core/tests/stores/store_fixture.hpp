#pragma once
// A freshly created state.db opened as the engine opens it, and helpers to add peers.
#include <gtest/gtest.h>

#include "crypto/derive.hpp"
#include "db/db_fixture.hpp"
#include "pairing/sqlite_store.hpp"

namespace vantor::testing {

struct StoreDb {
  DbDir dir;
  state::OpenedDb db = open();

  state::OpenedDb open() { return open_state_db_or_throw(dir.path(), key_of(7)); }
  store::Connection& c() { return db.connection; }
  std::int64_t count(const std::string& sql) { return query_int(db.connection, sql); }
  std::string text(const std::string& sql) { return query_text(db.connection, sql); }
  void exec(const std::string& sql) { testing::exec(db.connection, sql); }

  // Commits a peer through the pairing store; its key is 32 bytes of `key_byte`.
  std::string pair(std::uint8_t key_byte, std::int64_t paired_at = 1000, std::vector<std::string> addresses = {},
                   std::optional<std::uint8_t> platform = std::nullopt) {
    pairing::PairedPeer p;
    p.display_name = "peer";
    p.static_public.fill(key_byte);
    for (auto& b : p.discovery_secret.reveal_mut()) b = key_byte;
    for (auto& b : p.relay_rendezvous_key.reveal_mut()) b = static_cast<std::uint8_t>(key_byte + 1);
    p.addresses = std::move(addresses);
    auto id = pairing::sqlite_store::commit_paired_peer_locked(db, p, paired_at, platform);
    EXPECT_TRUE(id) << id.error().fmt();
    return id ? *id : std::string();
  }
};

inline std::string id_of(std::uint8_t key_byte) {
  std::array<std::uint8_t, 32> k;
  k.fill(key_byte);
  return crypto::peer_id(k);
}

}  // namespace vantor::testing

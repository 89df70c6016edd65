// Peers: pairing commits and re-pairs, the used-code record, the peer store's reads,
// policy, alias and revocation, and the secrets a pairing hands over.
#include <gtest/gtest.h>

#include <limits>

#include "store/meta.hpp"
#include "store/peers.hpp"
#include "store/relays.hpp"
#include "store_fixture.hpp"

namespace vantor::testing {
namespace {

using pairing::sqlite_store::commit_paired_peer_locked;
using pairing::sqlite_store::consume_pairing_code_locked;
using pairing::sqlite_store::pairing_code_used_locked;
using state::StateErrc;

TEST(PairingStore, NewPeerIsTrustedWithDefaultsAndPairingAddresses) {
  StoreDb t;
  // The repeated address is stored once, so three entries give two rows.
  const auto id = t.pair(1, 1000, {"192.0.2.1:4000", "192.0.2.1:4000", "[2001:db8::1]:4000"}, 3);
  EXPECT_EQ(id, id_of(1));
  // Reads as trusted, ask, 8 pending transfers, clip_send 1, clip_receive 0, both update counters
  // 0 and platform 3, run together.
  EXPECT_EQ(t.text("SELECT status || accept_mode || max_pending_transfers || clip_send || clip_receive || "
                   "secrets_update_acked || peer_update_applied || platform FROM peers"),
            "trustedask810003");
  EXPECT_EQ(t.count("SELECT count(*) FROM peers WHERE alias IS NULL AND revoked_at IS NULL AND last_seen_at IS NULL "
                    "AND max_file_size IS NULL AND max_incomplete_bytes IS NULL"),
            1);
  EXPECT_EQ(t.count("SELECT count(*) FROM peer_addresses WHERE source = 'pairing'"), 2);
  EXPECT_EQ(t.count("SELECT length(discovery_secret_enc) FROM peers"), 73);
}

TEST(PairingStore, RepairResetsTheRowButKeepsAliasAndAddresses) {
  StoreDb t;
  const auto id = t.pair(1, 1000, {"192.0.2.1:4000"}, 2);
  // Moves the columns away from their defaults first, so that the reset by the second pairing can
  // be seen.
  t.exec("UPDATE peers SET alias = 'mine', status = 'revoked', revoked_at = 5, accept_mode = 'deny', max_file_size = 9, "
         "clip_receive = 1, secrets_update_acked = 4, peer_update_applied = 6, supplied_relay_url = 'wss://x', "
         "discovery_secret_enc = NULL WHERE peer_id = '" + id + "'");
  t.exec("INSERT INTO peer_addresses VALUES ('" + id + "', '192.0.2.9:1', 'mdns', 77)");
  t.pair(1, 2000, {"192.0.2.9:1"});
  // Reads as trusted, alias mine, ask, clip_receive and both counters 0, then the new pairing time
  // 2000. The alias is the one changed value that survives.
  EXPECT_EQ(t.text("SELECT status || alias || accept_mode || clip_receive || secrets_update_acked || peer_update_applied || paired_at FROM peers"),
            "trustedmineask0002000");
  EXPECT_EQ(t.count("SELECT count(*) FROM peers WHERE revoked_at IS NULL AND max_file_size IS NULL AND "
                    "supplied_relay_url IS NULL AND platform IS NULL AND discovery_secret_enc IS NOT NULL"),
            1);
  // The address was already known from mdns, so pairing with it again neither changes its source
  // nor clears its last success. The first pairing address stays too, which makes two rows.
  EXPECT_EQ(t.text("SELECT source || last_success_at FROM peer_addresses WHERE address = '192.0.2.9:1'"), "mdns77");
  EXPECT_EQ(t.count("SELECT count(*) FROM peer_addresses"), 2);
}

TEST(PairingStore, NamesAreStoredInNfcAndAFailedAddressLeavesNothing) {
  StoreDb t;
  pairing::PairedPeer p;
  p.display_name = "Cafe\xCC\x81 \xEF\xBC\xA1";  // e + combining acute, full-width A
  p.static_public.fill(4);
  ASSERT_TRUE(commit_paired_peer_locked(t.db, p, 1, std::nullopt));
  EXPECT_EQ(t.text("SELECT display_name FROM peers"), "Caf\xC3\xA9 \xEF\xBC\xA1");  // composed; compatibility forms kept

  // An address insert that fails takes the new peer row back with it.
  p.static_public.fill(5);
  // The trigger below rejects the second address, after the peer row and the first address have
  // been written. Both must disappear again; the one peer left is from the first commit, which had
  // no addresses.
  p.addresses = {"192.0.2.1:1", ""};
  t.exec("CREATE TRIGGER no_empty BEFORE INSERT ON peer_addresses WHEN NEW.address = '' BEGIN SELECT RAISE(ABORT, 'bad'); END");
  EXPECT_FALSE(commit_paired_peer_locked(t.db, p, 1, std::nullopt));
  EXPECT_EQ(t.count("SELECT count(*) FROM peers"), 1);
  EXPECT_EQ(t.count("SELECT count(*) FROM peer_addresses"), 0);
}

// A record counts until just before its expiry: with an expiry of T + 180000, the code is used at
// T + 179999 and free again at T + 180000.
TEST(PairingStore, FirstUseOfACodeWinsUntilItsRecordExpires) {
  StoreDb t;
  pairing::CapHash h;
  h.fill(9);
  const std::int64_t T = 1'000'000;
  EXPECT_TRUE(*consume_pairing_code_locked(t.c(), h, T, T + 180'000));
  EXPECT_FALSE(*consume_pairing_code_locked(t.c(), h, T + 1, T + 180'001));
  // The losing attempt must not extend the record, so the expiry is still that of the first use.
  EXPECT_EQ(t.count("SELECT expires_at FROM used_pairing_codes"), T + 180'000);
  EXPECT_TRUE(*pairing_code_used_locked(t.c(), h, T + 179'999));
  EXPECT_FALSE(*pairing_code_used_locked(t.c(), h, T + 180'000));
  EXPECT_EQ(t.count("SELECT count(*) FROM used_pairing_codes"), 1);  // only a consume purges
  EXPECT_TRUE(*consume_pairing_code_locked(t.c(), h, T + 180'000, T + 360'000));
  EXPECT_EQ(t.count("SELECT expires_at FROM used_pairing_codes"), T + 360'000);
}

TEST(PairingStore, SecretsToHandOverComeFromTheStore) {
  StoreDb t;
  // The first call also creates this device's discovery secret, and the read below has to give the
  // same one.
  auto first = pairing::sqlite_store::pairing_secrets_locked(t.db);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->shared_relay);
  EXPECT_EQ(t.count("SELECT length(value) FROM meta WHERE key = 'discovery_secret_enc'"), 73);
  auto stored = store::discovery_secret(t.db);
  EXPECT_TRUE(std::equal(stored->reveal().begin(), stored->reveal().end(), first->discovery_secret.reveal().begin()));

  ASSERT_TRUE(store::add_relay(t.db, "wss://shared", as_bytes("x"), true, 1));
  auto second = pairing::sqlite_store::pairing_secrets_locked(t.db);
  ASSERT_TRUE(second && second->shared_relay);
  EXPECT_EQ(second->shared_relay->url, "wss://shared");
  EXPECT_EQ(as_text(second->shared_relay->token.reveal()), "x");

  // Handing over secrets fails as a whole when the shared relay's token does not open;
  // relay_configuration would just leave that relay out.
  t.exec("UPDATE relays SET access_token_enc = x'00' WHERE shared = 1");
  auto broken = pairing::sqlite_store::pairing_secrets_locked(t.db);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code(), StateErrc::SecretAuthFailed);
}

TEST(PeerStore, RowsReadBackByTheDecodeRules) {
  StoreDb t;
  const auto a = t.pair(1, 5), b = t.pair(2, 5);
  struct Case { const char* set; std::function<void(const store::PeerRow&)> check; };
  // Values out of range are brought into range, not refused. An unknown platform such as 9 becomes
  // 0 while 7 is kept. The pending limit becomes 4294967295, the largest 32-bit number, for -1 and
  // for 5000000000, but a negative file size becomes 0.
  const Case cases[] = {
      {"platform = 9", [](const store::PeerRow& r) { EXPECT_EQ(r.platform, std::optional<std::uint8_t>(0)); }},
      {"platform = 7", [](const store::PeerRow& r) { EXPECT_EQ(r.platform, std::optional<std::uint8_t>(7)); }},
      {"platform = NULL", [](const store::PeerRow& r) { EXPECT_FALSE(r.platform); }},
      {"max_pending_transfers = -1", [](const store::PeerRow& r) { EXPECT_EQ(r.max_pending_transfers, 4294967295u); }},
      {"max_pending_transfers = 5000000000", [](const store::PeerRow& r) { EXPECT_EQ(r.max_pending_transfers, 4294967295u); }},
      {"max_pending_transfers = 4294967294", [](const store::PeerRow& r) { EXPECT_EQ(r.max_pending_transfers, 4294967294u); }},
      {"max_file_size = -5", [](const store::PeerRow& r) { EXPECT_EQ(r.max_file_size, std::optional<std::uint64_t>(0)); }},
      {"accept_mode = 'auto'", [](const store::PeerRow& r) { EXPECT_EQ(r.accept_mode, store::AcceptMode::auto_accept); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.set);
    t.exec(std::string("UPDATE peers SET ") + k.set + " WHERE peer_id = '" + a + "'");
    auto row = store::get_peer(t.c(), a);
    ASSERT_TRUE(row && *row);
    k.check(**row);
  }
  auto list = store::list_peers(t.c());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].peer_id, std::min(a, b));  // same paired_at: peer_id order
  EXPECT_FALSE(*store::get_peer(t.c(), "unknown"));

  // A status outside the three cannot be stored by the schema; a wrong-case one from a
  // damaged file is caught by the decoder. Simulate it through a view of the row.
  auto st = t.c().prepare("SELECT peer_id, static_public, display_name, alias, 'Revoked', paired_at, last_seen_at, "
                          "accept_mode, max_file_size, max_incomplete_bytes, max_pending_transfers, clip_send, "
                          "clip_receive, platform FROM peers");
  ASSERT_TRUE(*st->step());
  auto bad = store::decode_peer_row(*st);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), StateErrc::Database);
}

TEST(PeerStore, PolicyChangesAllOrNothing) {
  StoreDb t;
  const auto a = t.pair(1);
  store::PeerPolicyChange deny;
  deny.accept_mode = store::AcceptMode::deny;
  // An unknown peer is a success that holds false. An empty change to a known peer holds true.
  EXPECT_FALSE(*store::set_peer_policy(t.c(), "nobody", deny));
  EXPECT_TRUE(*store::set_peer_policy(t.c(), a, store::PeerPolicyChange{}));

  store::PeerPolicyChange too_big;
  too_big.accept_mode = store::AcceptMode::deny;
  // 2^63 is one more than SQLite's signed 64-bit integer can hold. The deny in the same change
  // must not be applied either, so the mode stays ask.
  too_big.max_file_size = store::ByteLimit{std::uint64_t{1} << 63};
  auto r = store::set_peer_policy(t.c(), a, too_big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "I/O error: value exceeds INTEGER");
  EXPECT_EQ(t.text("SELECT accept_mode FROM peers"), "ask");

  store::PeerPolicyChange ok;
  ok.accept_mode = store::AcceptMode::auto_accept;
  ok.max_file_size = store::ByteLimit{(std::uint64_t{1} << 63) - 1};
  // A limit that is set but empty writes NULL and so removes the limit; a field left unset would
  // not touch the column.
  ok.max_incomplete_bytes = store::ByteLimit{};
  ok.max_pending_transfers = 3;
  ok.clip_send = false;
  ok.clip_receive = true;
  ASSERT_TRUE(*store::set_peer_policy(t.c(), a, ok));
  // Reads as auto, 2^63 - 1, null, 3, clip_send 0 and clip_receive 1, run together.
  EXPECT_EQ(t.text("SELECT accept_mode || max_file_size || coalesce(max_incomplete_bytes, 'null') || max_pending_transfers || clip_send || clip_receive FROM peers"),
            "auto9223372036854775807null301");
  EXPECT_TRUE(*store::set_peer_alias(t.c(), a, "home"));
  EXPECT_TRUE(*store::set_peer_alias(t.c(), a, std::nullopt));
  EXPECT_EQ(t.text("SELECT typeof(alias) FROM peers"), "null");
  EXPECT_FALSE(*store::set_peer_alias(t.c(), "nobody", "x"));
}

TEST(PeerStore, RevokeForgetsSecretsAndRenewsTheOwnDiscoverySecret) {
  StoreDb t;
  const auto a = t.pair(1), b = t.pair(2, 2000);
  // A peer that needs repair is not trusted, so its secret is missing from the list below, yet it
  // can still be revoked.
  t.exec("UPDATE peers SET status = 'needs_repair' WHERE peer_id = '" + b + "'");
  auto secrets = store::trusted_discovery_secrets(t.db);
  ASSERT_EQ(secrets->size(), 1u);
  EXPECT_EQ((*secrets)[0].first, a);

  auto fresh = store::revoke_peer(t.db, b, 77);
  // Two checks in one: the call succeeded, and it holds a new secret because a peer really was
  // revoked.
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ(t.count("SELECT value FROM meta WHERE key = 'secrets_update_seq'"), 1);
  auto own = store::discovery_secret(t.db);
  // The secret returned is the one now stored, so a caller can use it without reading it again.
  EXPECT_TRUE(std::equal(own->reveal().begin(), own->reveal().end(), (*fresh)->reveal().begin()));
  EXPECT_EQ(t.text("SELECT status || revoked_at FROM peers WHERE peer_id = '" + b + "'"), "revoked77");
  EXPECT_EQ(t.count("SELECT count(*) FROM peers WHERE peer_id = '" + b + "' AND discovery_secret_enc IS NULL AND "
                    "relay_rendezvous_key_enc IS NULL AND supplied_relay_url IS NULL AND supplied_relay_token_enc IS NULL"),
            1);
  const auto before = t.text("SELECT hex(value) FROM meta WHERE key = 'discovery_secret_enc'");
  // Revoking a peer twice, or one that is unknown, gives an empty result. The own secret and the
  // sequence must then stay as they are, or peers would be told of a change that did not happen.
  EXPECT_FALSE(*store::revoke_peer(t.db, b, 78));
  EXPECT_FALSE(*store::revoke_peer(t.db, "unknown", 78));
  EXPECT_EQ(t.text("SELECT hex(value) FROM meta WHERE key = 'discovery_secret_enc'"), before);
  EXPECT_EQ(t.count("SELECT value FROM meta WHERE key = 'secrets_update_seq'"), 1);

  // A secret sealed for another peer id is left out of the trusted list.
  t.exec("UPDATE peers SET discovery_secret_enc = (SELECT discovery_secret_enc FROM peers WHERE peer_id = '" + a +
         "') WHERE peer_id = '" + a + "'");
  // Peer c is trusted but receives a's sealed secret, which does not open under c's id.
  const auto c = t.pair(3, 3000);
  t.exec("UPDATE peers SET discovery_secret_enc = (SELECT discovery_secret_enc FROM peers WHERE peer_id = '" + a +
         "') WHERE peer_id = '" + c + "'");
  secrets = store::trusted_discovery_secrets(t.db);
  ASSERT_EQ(secrets->size(), 1u);
  EXPECT_EQ((*secrets)[0].first, a);
  // Trust does not depend on the secret: a and c are both listed here although c's secret was left
  // out above.
  EXPECT_EQ(store::trusted_peer_ids(t.c())->size(), 2u);
}

}  // namespace
}  // namespace vantor::testing

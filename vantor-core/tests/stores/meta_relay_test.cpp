// Meta entries of this device, the relay store and provisioned relay tokens.
#include <gtest/gtest.h>

#include "protocol/cbor.hpp"
#include "store/meta.hpp"
#include "store/provisioned.hpp"
#include "store/relays.hpp"
#include "store_fixture.hpp"

namespace vantor::testing {
namespace {

using state::StateErrc;

// The inner SELECT is a scalar subquery, so a missing row becomes NULL and then 0. With coalesce
// inside a plain SELECT there would be no row to read at all.
std::int64_t seq(StoreDb& t) { return t.count("SELECT coalesce((SELECT value FROM meta WHERE key = 'secrets_update_seq'), 0)"); }

TEST(MetaStore, DisplayNameDefaultIsStoredOnceAndNeverReplaced) {
  StoreDb t;
  EXPECT_EQ(*store::display_name_with_default(t.c(), "first"), "first");
  // The first call stored its default, so the second call's default is ignored.
  EXPECT_EQ(*store::display_name_with_default(t.c(), "second"), "first");
  ASSERT_TRUE(store::set_display_name(t.c(), ""));
  // An empty name is stored as empty text, not as NULL.
  EXPECT_EQ(t.text("SELECT typeof(value) FROM meta WHERE key = 'display_name'"), "text");
  // A value that is not text must surface as an error; falling back to the default would hide the
  // damage.
  t.exec("UPDATE meta SET value = 5 WHERE key = 'display_name'");
  auto bad = store::display_name_with_default(t.c(), "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), StateErrc::Database);
}

TEST(MetaStore, DiscoverySecretIsMadeOnceAndMustOpenTo32Bytes) {
  StoreDb t;
  auto a = store::discovery_secret(t.db);
  ASSERT_TRUE(a);
  // The 32-byte secret takes 73 bytes once sealed, so sealing adds 41.
  EXPECT_EQ(t.count("SELECT length(value) FROM meta WHERE key = 'discovery_secret_enc'"), 73);
  auto b = store::discovery_secret(t.db);
  ASSERT_TRUE(b);
  EXPECT_TRUE(std::equal(a->reveal().begin(), a->reveal().end(), b->reveal().begin()));

  struct Case { const char* name; Bytes sealed; };
  // Each value differs from a good one in one respect: the key, the row name it was sealed for, or
  // the length. The 16-byte value opens correctly and is refused for its length, with the same
  // error code as the other two.
  const Case cases[] = {
      {"other key", *crypto::seal_secret(key_of(8).reveal(), "meta", "value", "discovery_secret_enc", Bytes(32, 1))},
      {"other row key", *crypto::seal_secret(key_of(7).reveal(), "meta", "value", "display_name", Bytes(32, 1))},
      {"16 bytes", *crypto::seal_secret(key_of(7).reveal(), "meta", "value", "discovery_secret_enc", Bytes(16, 1))},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto st = t.c().prepare("UPDATE meta SET value = ?1 WHERE key = 'discovery_secret_enc'");
    ASSERT_TRUE(st->bind(1, k.sealed));
    ASSERT_TRUE(st->execute());
    auto r = store::discovery_secret(t.db);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), StateErrc::SecretAuthFailed);
    // A failed read leaves the stored value in place. The 16-byte row shows this by length, since
    // a newly made secret would take 73 bytes.
    EXPECT_EQ(t.count("SELECT length(value) FROM meta WHERE key = 'discovery_secret_enc'"),
              static_cast<std::int64_t>(k.sealed.size()));
  }
}

TEST(MetaStore, ConfirmedRelaysKeepOnlyCanonicalTexts) {
  StoreDb t;
  EXPECT_TRUE(store::confirmed_relays(t.c())->empty());
  namespace cbor = protocol::cbor;
  cbor::Array items;
  // Two of these survive. The upper-case host is not in canonical form, the https address is not a
  // relay URL, the second b falls together with the first in the set, and the number added below
  // is not text.
  for (const char* s : {"wss://b.example", "wss://a.example:444", "wss://A.example", "wss://b.example", "https://x"})
    items.push_back(cbor::Value::from_text(s));
  items.push_back(cbor::Value::from_u64(3));
  auto blob = cbor::to_bytes(cbor::Value::from_array(std::move(items)));
  auto st = t.c().prepare("INSERT INTO meta VALUES ('confirmed_relays', ?1)");
  ASSERT_TRUE(st->bind(1, blob));
  ASSERT_TRUE(st->execute());
  EXPECT_EQ(*store::confirmed_relays(t.c()), (std::set<std::string>{"wss://a.example:444", "wss://b.example"}));
  // A blob that does not hold a proper list reads as no confirmed relays, whereas a value that is
  // not a blob, as in the next update, is a database error.
  t.exec("UPDATE meta SET value = x'ff00' WHERE key = 'confirmed_relays'");
  EXPECT_TRUE(store::confirmed_relays(t.c())->empty());
  t.exec("UPDATE meta SET value = 'wss://a' WHERE key = 'confirmed_relays'");
  EXPECT_EQ(store::confirmed_relays(t.c()).error().code(), StateErrc::Database);
}

TEST(RelayStore, SameRelayUnderAnotherTextUpdatesTheStoredRow) {
  StoreDb t;
  // The held value says whether something peers see has changed, hence false for a relay that is
  // not shared. In the loop below ASSERT_TRUE looks at the success of the call instead.
  ASSERT_FALSE(*store::add_relay(t.db, "wss://relay.example", as_bytes("t1"), std::nullopt, 10));
  // Host case, the default wss port 443 and a trailing slash do not make a different relay. The
  // row keeps its first text and its added_at of 10, not 99; just the token is replaced.
  for (const char* other : {"wss://RELAY.example", "wss://relay.example:443", "wss://relay.example/"}) {
    SCOPED_TRACE(other);
    ASSERT_TRUE(store::add_relay(t.db, other, as_bytes("t2"), std::nullopt, 99));
    EXPECT_EQ(t.count("SELECT count(*) FROM relays"), 1);
    EXPECT_EQ(t.text("SELECT url FROM relays"), "wss://relay.example");
    EXPECT_EQ(t.count("SELECT added_at FROM relays"), 10);
  }
  EXPECT_EQ(seq(t), 0);  // nothing shared changed
  auto config = store::relay_configuration(t.db);
  ASSERT_EQ(config->relays.size(), 1u);
  EXPECT_EQ(as_text(config->relays[0].access_token.reveal()), "t2");
}

// The optional flag has three meanings: true shares the relay, false does not, and nullopt leaves
// sharing as it is. At most one relay is shared at a time, and the answer of add_relay is true in
// the same calls that advance the sequence.
TEST(RelayStore, SharingMovesAndEveryChangePeersSeeAdvancesTheSequence) {
  StoreDb t;
  EXPECT_TRUE(*store::add_relay(t.db, "wss://a", as_bytes("ta"), true, 1));
  EXPECT_EQ(seq(t), 1);
  EXPECT_TRUE(*store::add_relay(t.db, "wss://b", as_bytes("tb"), true, 2));  // takes the flag from a
  EXPECT_EQ(seq(t), 2);
  EXPECT_EQ(t.text("SELECT url FROM relays WHERE shared = 1"), "wss://b");
  EXPECT_TRUE(*store::add_relay(t.db, "wss://b", as_bytes("tb2"), std::nullopt, 3));  // still shared, new token
  EXPECT_EQ(seq(t), 3);
  // Adding a relay that is not shared changes nothing for peers, so the sequence stays at 3.
  EXPECT_FALSE(*store::add_relay(t.db, "wss://c", as_bytes("tc"), false, 4));
  EXPECT_EQ(seq(t), 3);
  // The result holds an optional: empty when no relay matches, otherwise whether the removed relay
  // was the shared one.
  EXPECT_FALSE(store::remove_relay(t.c(), "wss://none")->has_value());
  EXPECT_EQ(**store::remove_relay(t.c(), "wss://a"), false);
  EXPECT_EQ(seq(t), 3);
  // Matched as the same relay despite the capital and the slash. It was the shared one, so peers
  // must hear of the removal and the sequence goes to 4.
  EXPECT_EQ(**store::remove_relay(t.c(), "wss://B/"), true);
  EXPECT_EQ(seq(t), 4);
}

TEST(RelayStore, DuplicatesMergeIntoTheLowestIdAndASharedDuplicateCounts) {
  StoreDb t;
  ASSERT_TRUE(store::add_relay(t.db, "wss://r.example", as_bytes("1"), false, 1));
  // A second text of the same relay, as an older release could leave behind.
  t.exec("INSERT INTO relays(url, access_token_enc, shared, added_at) VALUES ('wss://R.example', x'', 1, 2)");
  auto byurl = store::relay_by_url(t.c(), "wss://R.example");
  ASSERT_TRUE(*byurl);
  EXPECT_EQ((*byurl)->url, "wss://R.example");  // byte-equal wins over the lower id
  // Row 1 is not shared and its duplicate is. They merge into row 1, and since the duplicate's
  // flag counts, nullopt means still shared: the answer is true and the sequence goes from 0 to 1.
  EXPECT_TRUE(*store::add_relay(t.db, "wss://r.example:443", as_bytes("3"), std::nullopt, 3));
  EXPECT_EQ(t.count("SELECT count(*) FROM relays"), 1);
  EXPECT_EQ(t.count("SELECT id FROM relays"), 1);
  EXPECT_EQ(seq(t), 1);
}

// Entries that cannot be opened or are incomplete are left out one by one; they do not fail the
// whole call. Peer a is revoked, b has a bad rendezvous key but a good relay, and c has a good key
// but a relay without a token.
TEST(RelayStore, ConfigurationLeavesOutWhatDoesNotOpen) {
  StoreDb t;
  ASSERT_TRUE(store::add_relay(t.db, "wss://good", as_bytes("g"), false, 1));
  ASSERT_TRUE(store::add_relay(t.db, "wss://moved", as_bytes("m"), false, 2));
  // A token copied from another row does not open under this row's id.
  t.exec("UPDATE relays SET access_token_enc = (SELECT access_token_enc FROM relays WHERE url = 'wss://good') WHERE url = 'wss://moved'");
  const auto a = t.pair(1), b = t.pair(2, 2000), c = t.pair(3, 3000);
  // Peer b: a rendezvous key of 31 bytes, but a supplied relay.
  auto key31 = *crypto::seal_secret(key_of(7).reveal(), "peers", "relay_rendezvous_key_enc", b, Bytes(31, 1));
  auto token = *crypto::seal_secret(key_of(7).reveal(), "peers", "supplied_relay_token_enc", b, as_bytes("pt"));
  auto st = t.c().prepare("UPDATE peers SET relay_rendezvous_key_enc = ?1, supplied_relay_url = 'wss://peer', supplied_relay_token_enc = ?2 WHERE peer_id = ?3");
  ASSERT_TRUE(st->bind_all(key31, token, b));
  ASSERT_TRUE(st->execute());
  // Peer c supplied a URL without a token; peer a is revoked with a supplied URL.
  t.exec("UPDATE peers SET supplied_relay_url = 'wss://c-relay' WHERE peer_id = '" + c + "'");
  t.exec("UPDATE peers SET supplied_relay_url = 'wss://a-relay', status = 'revoked' WHERE peer_id = '" + a + "'");

  auto config = store::relay_configuration(t.db);
  ASSERT_TRUE(config);
  ASSERT_EQ(config->relays.size(), 1u);
  EXPECT_EQ(config->relays[0].url, "wss://good");
  ASSERT_EQ(config->peer_relays.size(), 1u);
  EXPECT_EQ(config->peer_relays[0].peer_id, b);
  EXPECT_EQ(as_text(config->peer_relays[0].relay.access_token.reveal()), "pt");
  ASSERT_EQ(config->rendezvous_keys.size(), 1u);  // c's; b's is 31 bytes, a is revoked
  EXPECT_EQ(config->rendezvous_keys[0].peer_id, c);

  // One peer's view: every relay of ours, nothing of the other peers.
  auto for_b = store::relay_configuration_for(t.db, b);
  ASSERT_TRUE(for_b);
  EXPECT_EQ(for_b->relays.size(), 1u);
  ASSERT_EQ(for_b->peer_relays.size(), 1u);
  // The length rule holds in the single-peer view too: b's 31-byte key is left out while its relay
  // is kept.
  EXPECT_TRUE(for_b->rendezvous_keys.empty());
  auto for_c = store::relay_configuration_for(t.db, c);
  EXPECT_TRUE(for_c->peer_relays.empty());
  ASSERT_EQ(for_c->rendezvous_keys.size(), 1u);
  EXPECT_EQ(for_c->rendezvous_keys[0].peer_id, c);
  EXPECT_TRUE(store::relay_configuration_for(t.db, a)->rendezvous_keys.empty());  // revoked

  auto overview = store::relay_overview(t.c());
  ASSERT_TRUE(overview);
  // The overview also lists relays whose token is missing or does not open: two of our own, then
  // b's and c's. The revoked peer's relay is not among them.
  ASSERT_EQ(overview->size(), 4u);
  EXPECT_EQ((*overview)[2].supplied_by, b);
  EXPECT_EQ((*overview)[3].url, "wss://c-relay");
}

TEST(ProvisionedTokens, AddReadAndRenewUnderTheOptimisticCheck) {
  StoreDb t;
  ASSERT_TRUE(*store::add_provisioned_relay(t.db, "wss://p.example", as_bytes("tok1"), 500, 7));
  // The same relay under another text: the answer is false and the first row stays as it was.
  EXPECT_FALSE(*store::add_provisioned_relay(t.db, "wss://p.example:443", as_bytes("x"), 1, 1));
  // Reads as shared 0, provisioned 1, expiry 500 and added_at 7, run together.
  EXPECT_EQ(t.text("SELECT shared || provisioned || token_expires_at || added_at FROM relays"), "015007");
  EXPECT_EQ(as_text((*store::relay_token(t.db, "wss://p.example"))->reveal()), "tok1");
  EXPECT_FALSE(*store::relay_token(t.db, "wss://none"));

  // The third argument must equal the token now stored. "stale" does not, so the answer is false
  // and the expiry stays at 500.
  EXPECT_FALSE(*store::update_provisioned_token(t.db, "wss://p.example", as_bytes("stale"), std::nullopt, 900));
  EXPECT_EQ(t.count("SELECT token_expires_at FROM relays"), 500);
  const std::string before = t.text("SELECT hex(access_token_enc) FROM relays");
  // Without a new token only the expiry moves; the sealed token stays the same byte for byte.
  EXPECT_TRUE(*store::update_provisioned_token(t.db, "wss://p.example", as_bytes("tok1"), std::nullopt, 900));
  EXPECT_EQ(t.count("SELECT token_expires_at FROM relays"), 900);
  EXPECT_EQ(t.text("SELECT hex(access_token_enc) FROM relays"), before);
  EXPECT_TRUE(*store::update_provisioned_token(t.db, "wss://p.example", as_bytes("tok1"), ByteView(as_bytes("tok1")), 950));
  EXPECT_NE(t.text("SELECT hex(access_token_enc) FROM relays"), before);  // a fresh nonce
  EXPECT_EQ(as_text((*store::relay_token(t.db, "wss://p.example"))->reveal()), "tok1");

  // A typed token turns it into a typed relay: no provisioned token any more.
  ASSERT_TRUE(store::add_relay(t.db, "wss://p.example", as_bytes("typed"), std::nullopt, 1));
  EXPECT_FALSE(*store::relay_token(t.db, "wss://p.example"));
  // The token given is the right one, yet the answer is false: a typed relay cannot be renewed as
  // a provisioned one.
  EXPECT_FALSE(*store::update_provisioned_token(t.db, "wss://p.example", as_bytes("typed"), std::nullopt, 1));
  EXPECT_EQ(t.text("SELECT typeof(token_expires_at) FROM relays"), "null");
}

TEST(ProvisionedTokens, AStoredTokenThatDoesNotOpenFailsTheRenewal) {
  StoreDb t;
  ASSERT_TRUE(*store::add_provisioned_relay(t.db, "wss://a", as_bytes("A"), 1, 1));
  ASSERT_TRUE(*store::add_provisioned_relay(t.db, "wss://b", as_bytes("B"), 1, 1));
  t.exec("UPDATE relays SET access_token_enc = (SELECT access_token_enc FROM relays WHERE url = 'wss://a') WHERE url = 'wss://b'");
  // Reading treats a token that does not open as no token, while the renewal below must report an
  // error, since it cannot compare the expected token with the stored one.
  EXPECT_FALSE(*store::relay_token(t.db, "wss://b"));
  auto r = store::update_provisioned_token(t.db, "wss://b", as_bytes("B"), std::nullopt, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), StateErrc::SecretAuthFailed);
  // The failed renewal wrote nothing: the expiry is still 1, not 5.
  EXPECT_EQ(t.count("SELECT token_expires_at FROM relays WHERE url = 'wss://b'"), 1);
}

}  // namespace
}  // namespace vantor::testing

// The session store with its adapter's notices, and the peer address store.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <limits>
#include <map>

#include "engine/stores/engine_stores.hpp"
#include "store/addresses.hpp"
#include "store/meta.hpp"
#include "store/relays.hpp"
#include "store_fixture.hpp"

namespace vantor::testing {
namespace {

using engine::stores::PeerStatus;
using engine::stores::PeerUpdate;
using state::StateErrc;

// The fixture's database behind a StateDb, as the engine holds it.
struct SessionDb {
  // Members are built in this order: the peers are paired while t.db still owns the open database,
  // which then moves into db. After that, t's own helpers have no connection to work on, so tests
  // use count and exec below. Being declared first, t and its directory outlive both db and the
  // store.
  StoreDb t;
  std::string a = t.pair(1), b = t.pair(2, 2000);
  store::StateDb db{std::move(t.db)};
  session::sqlite_store::SessionStore s{db};

  // Takes the StateDb lock for this one query and drops it on return.
  std::int64_t count(const std::string& sql) {
    auto held = db.lock();
    return query_int((*held)->connection, sql);
  }
  void exec(const std::string& sql) {
    auto held = db.lock();
    testing::exec((*held)->connection, sql);
  }
};

TEST(SessionStore, StatusDecidesWhatEachQuestionAnswers) {
  SessionDb t;
  t.exec("UPDATE peers SET status = 'needs_repair' WHERE peer_id = '" + t.b + "'");
  std::array<std::uint8_t, 32> kb;
  kb.fill(2);
  // The star unwraps the call's result, and the check is on the optional inside. Peer a is as
  // pairing left it and yields a key, while b, needing repair, yields none although its row is
  // still there.
  EXPECT_TRUE(*t.s.trusted_static_key(t.a));
  EXPECT_FALSE(*t.s.trusted_static_key(t.b));
  // The lookup by key does not filter on needs_repair: b is found by its 32 bytes of 2, and its
  // status comes back for the caller to judge.
  auto by = t.s.peer_by_static_key(kb);
  ASSERT_TRUE(by && *by);
  EXPECT_EQ((*by)->peer_id, t.b);
  EXPECT_EQ((*by)->status, PeerStatus::needs_repair);
  // No peer was paired with key byte 9. That is a successful call with an empty answer, not an
  // error.
  kb.fill(9);
  EXPECT_FALSE(*t.s.peer_by_static_key(kb));
  ASSERT_TRUE(t.s.mark_needs_repair(t.a));
  EXPECT_EQ(t.count("SELECT count(*) FROM peers WHERE status = 'needs_repair'"), 2);
  // An id without a row is accepted silently.
  ASSERT_TRUE(t.s.mark_needs_repair("unknown"));
  // Peer a already needs repair here, so these two writes are not limited to trusted peers. The
  // largest 64-bit value and a platform above 127 must come back unchanged, and the count of 1
  // shows that b was not touched.
  ASSERT_TRUE(t.s.touch_last_seen(t.a, std::numeric_limits<std::int64_t>::max()));
  ASSERT_TRUE(t.s.set_name_and_platform(t.a, "renamed", 200));
  EXPECT_EQ(t.count("SELECT count(*) FROM peers WHERE last_seen_at = 9223372036854775807 AND platform = 200 AND display_name = 'renamed'"), 1);
}

TEST(SessionStore, OwedUpdatesFollowTheSequenceAndAcknowledgements) {
  SessionDb t;
  EXPECT_FALSE(*t.s.secrets_update_state(t.a));  // no sequence yet, nothing owed
  {
    // The block ends the lock before the session store is called on the same StateDb.
    auto held = t.db.lock();
    ASSERT_TRUE(store::bump_secrets_update_seq((*held)->connection));
  }
  // The sequence is now 1 and a has acknowledged 0, so an update is owed. With no shared relay to
  // hand out, it says so through relay_removed and leaves relay empty.
  auto owed = t.s.secrets_update_state(t.a);
  ASSERT_TRUE(owed && *owed);
  EXPECT_EQ((*owed)->update_seq, 1u);
  EXPECT_TRUE((*owed)->relay_removed);
  EXPECT_FALSE((*owed)->relay);
  EXPECT_FALSE((*owed)->discovery_secret);  // never created here
  ASSERT_TRUE(t.s.ack_secrets_update(t.a, 2));  // beyond our own: ignored
  // Still owed: had the acknowledgement of 2 been stored, it would have covered sequence 1 and
  // this would be empty.
  EXPECT_TRUE(*t.s.secrets_update_state(t.a));
  ASSERT_TRUE(t.s.ack_secrets_update(t.a, 1));
  EXPECT_FALSE(*t.s.secrets_update_state(t.a));
  // A late, lower acknowledgement succeeds but does not move the stored value back from 1 to 0,
  // which would make the update owed again.
  ASSERT_TRUE(t.s.ack_secrets_update(t.a, 0));
  EXPECT_EQ(t.count("SELECT secrets_update_acked FROM peers WHERE peer_id = '" + t.a + "'"), 1);

  {
    auto held = t.db.lock();
    ASSERT_TRUE(store::add_relay(**held, "wss://shared", as_bytes("tok"), true, 1));
  }
  // Adding the shared relay moved the sequence from 1 to 2, past the acknowledged 1. The update
  // now carries the relay with its token opened, and relay_removed is false.
  owed = t.s.secrets_update_state(t.a);
  ASSERT_TRUE(owed && *owed && (*owed)->relay);
  EXPECT_EQ((*owed)->update_seq, 2u);
  EXPECT_EQ((*owed)->relay->url, "wss://shared");
  EXPECT_EQ(as_text((*owed)->relay->token.reveal()), "tok");
  EXPECT_FALSE((*owed)->relay_removed);

  // A stored own discovery secret that opens to 31 bytes fails the call.
  auto bad = *crypto::seal_secret(key_of(7).reveal(), "meta", "value", "discovery_secret_enc", Bytes(31, 1));
  {
    auto held = t.db.lock();
    // The value is sealed with key_of(7), the key StoreDb opens the database with, and for this
    // very table, column and row. Only its length is wrong: 31 bytes where 32 are needed.
    auto st = (*held)->connection.prepare("INSERT INTO meta VALUES ('discovery_secret_enc', ?1)");
    ASSERT_TRUE(st->bind(1, bad));
    ASSERT_TRUE(st->execute());
  }
  auto failed = t.s.secrets_update_state(t.a);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), StateErrc::SecretAuthFailed);
}

// Relay and removed together give three cases: a URL sets the relay, no URL with removed clears
// it, and no URL without removed keeps what is stored. The token is fixed, so two updates with the
// same URL carry the same relay.
PeerUpdate update_of(std::uint64_t seq, bool secret, std::optional<std::string> relay_url, bool removed) {
  PeerUpdate u;
  u.update_seq = seq;
  if (secret) u.discovery_secret = SecretArray<32>(Bytes(32, 0x42));
  if (relay_url) u.relay = engine::stores::SharedRelay{*relay_url, SecretBytes(as_bytes("rt"))};
  u.relay_removed = removed;
  return u;
}

TEST(SessionStore, PeerUpdatesApplyOnceInOrder) {
  SessionDb t;
  boost::asio::io_context io;
  // The io_context is not run in this test; the notices stay queued until try_receive drains them
  // at the end.
  auto inbox = engine::stores::TrustChangeInbox::unbounded(io.get_executor());
  auto session = std::make_shared<session::sqlite_store::SessionStore>(t.db);
  engine::stores::EngineStores stores(session, inbox);

  // Sequence 3 is applied on top of 0, so gaps are allowed; an update only has to be newer than
  // the last one applied.
  auto first = stores.apply_peer_update(t.a, update_of(3, true, "wss://r", false));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ack_seq, 3u);
  EXPECT_TRUE(first->relay_changed);
  auto same_url = stores.apply_peer_update(t.a, update_of(4, false, "wss://r", false));
  EXPECT_FALSE(same_url->relay_changed);
  // The same sequence 4 with different content, a secret and a removal. It is acknowledged as 4
  // again, yet the stored URL must survive.
  auto repeat = stores.apply_peer_update(t.a, update_of(4, true, std::nullopt, true));
  EXPECT_EQ(repeat->ack_seq, 4u);
  EXPECT_EQ(t.count("SELECT count(*) FROM peers WHERE supplied_relay_url = 'wss://r'"), 1);  // nothing written
  auto keep = stores.apply_peer_update(t.a, update_of(5, false, std::nullopt, false));
  ASSERT_TRUE(keep);
  EXPECT_EQ(t.count("SELECT count(*) FROM peers WHERE supplied_relay_url = 'wss://r'"), 1);
  ASSERT_TRUE(stores.apply_peer_update(t.a, update_of(6, false, std::nullopt, true)));
  EXPECT_EQ(t.count("SELECT count(*) FROM peers WHERE supplied_relay_url IS NULL AND peer_update_applied = 6"), 1);

  // 2^63 is one more than the largest SQLite INTEGER, 9223372036854775807, so it is refused
  // instead of wrapping to a negative number.
  auto huge = stores.apply_peer_update(t.a, update_of(std::uint64_t{1} << 63, false, std::nullopt, false));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().fmt(), "I/O error: value exceeds INTEGER");
  auto unknown = stores.apply_peer_update("nobody", update_of(1, false, std::nullopt, false));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().fmt(), "I/O error: unknown peer");

  // An update from a revoked peer is no error, but it is acknowledged as 0 and leaves the applied
  // sequence at 0.
  t.exec("UPDATE peers SET status = 'revoked' WHERE peer_id = '" + t.b + "'");
  auto revoked = stores.apply_peer_update(t.b, update_of(9, true, std::nullopt, false));
  EXPECT_EQ(revoked->ack_seq, 0u);
  EXPECT_EQ(t.count("SELECT peer_update_applied FROM peers WHERE peer_id = '" + t.b + "'"), 0);

  ASSERT_TRUE(stores.mark_needs_repair(t.b));  // not trusted: no change, still a notice
  ASSERT_TRUE(stores.set_name_and_platform(t.b, "n", 1));

  std::vector<std::uint8_t> kinds;
  while (auto c = inbox->try_receive()) kinds.push_back(c->kind);
  // Only the status notice: the hub sends the secret, record and relay notices itself,
  // and each must reach the engine once.
  EXPECT_EQ(kinds, (std::vector<std::uint8_t>{0}));
}

TEST(AddressStore, TextFormsRoundTrip) {
  struct Case { const char* text; bool ok; const char* canonical; };
  const Case cases[] = {
      {"192.0.2.7:40123", true, "192.0.2.7:40123"},
      {"[2001:db8::1]:40123", true, "[2001:db8::1]:40123"},
      {"[2001:0db8:0:0:0:0:0:1]:1", true, "[2001:db8::1]:1"},
      {"[fe80::1%12]:40123", true, "[fe80::1%12]:40123"},
      {"[::ffff:1.2.3.4]:5", true, "[::ffff:1.2.3.4]:5"},
      {"[2001:db8:0:1:1:1:1:1]:5", true, "[2001:db8:0:1:1:1:1:1]:5"},
      {"[::2:3]:5", true, "[::2:3]:5"},
      {"[::0.2.0.3]:5", true, "[::2:3]:5"},
      {"192.0.2.7", false, ""},
      {"host:80", false, ""},
      {"192.0.2.7:65536", false, ""},
      {"[fe80::1%x]:1", false, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    auto a = store::parse_address_text(k.text);
    ASSERT_EQ(a.has_value(), k.ok);
    if (a) {
      EXPECT_EQ(store::address_text(*a), k.canonical);
    }
  }
}

TEST(AddressStore, SourcesSuccessesAndMdnsReplacement) {
  StoreDb t;
  const auto a = t.pair(1, 1, {"192.0.2.1:1"});
  const auto ip = [](const char* s) { return *store::parse_address_text(s); };
  // An address already known from pairing gets the stamp and keeps its source; the unknown one
  // after it is added as observed.
  ASSERT_TRUE(store::record_address_success(t.c(), a, ip("192.0.2.1:1"), 50));
  ASSERT_TRUE(store::record_address_success(t.c(), a, ip("[fe80::1%12]:40123"), 60));
  EXPECT_EQ(t.text("SELECT source || last_success_at FROM peer_addresses WHERE address = '192.0.2.1:1'"), "pairing50");
  EXPECT_EQ(t.text("SELECT source || last_success_at FROM peer_addresses WHERE address = '[fe80::1%12]:40123'"), "observed60");

  // Three entries leave one mdns row: the first address already belongs to pairing, and the last
  // is a duplicate.
  ASSERT_TRUE(store::replace_mdns_addresses(t.c(), a, {ip("192.0.2.1:1"), ip("192.0.2.2:2"), ip("192.0.2.2:2")}));
  EXPECT_EQ(t.count("SELECT count(*) FROM peer_addresses WHERE source = 'mdns'"), 1);
  ASSERT_TRUE(store::record_address_success(t.c(), a, ip("192.0.2.2:2"), 70));
  // Replacing drops the old mdns rows first, so even an address that is listed again loses its
  // stamp of 70.
  ASSERT_TRUE(store::replace_mdns_addresses(t.c(), a, {ip("192.0.2.2:2")}));
  EXPECT_EQ(t.text("SELECT typeof(last_success_at) FROM peer_addresses WHERE address = '192.0.2.2:2'"), "null");

  // Written by SQL to get past the address parser. The table now has four rows, of which three can
  // be listed.
  t.exec("INSERT INTO peer_addresses VALUES ('" + a + "', 'not an address', 'mdns', NULL)");
  auto list = store::peer_addresses(t.c(), a);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);  // the word is left out
  std::map<std::string, store::AddressSource> sources;
  for (const auto& p : *list) sources[store::address_text(p.address)] = p.source;
  EXPECT_EQ(sources["192.0.2.1:1"], store::AddressSource::pairing);
  EXPECT_EQ(sources["[fe80::1%12]:40123"], store::AddressSource::observed);
  EXPECT_EQ(sources["192.0.2.2:2"], store::AddressSource::mdns);
  // Clearing goes by source, so the unparsable mdns row goes too: four rows become two.
  ASSERT_TRUE(store::clear_mdns_addresses(t.c(), a));
  EXPECT_EQ(t.count("SELECT count(*) FROM peer_addresses WHERE source = 'mdns'"), 0);
  EXPECT_EQ(t.count("SELECT count(*) FROM peer_addresses"), 2);

  // An empty list inserts nothing, so an unknown peer passes. One address is enough to break the
  // foreign key, and 19 is SQLITE_CONSTRAINT.
  EXPECT_TRUE(store::replace_mdns_addresses(t.c(), "nobody", {}));
  auto fk = store::replace_mdns_addresses(t.c(), "nobody", {ip("192.0.2.9:9")});
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error().db_error()->primary_code(), 19);
  EXPECT_TRUE(store::peer_addresses(t.c(), "nobody")->empty());
}

TEST(AddressStore, ObservedSourcesKeepOnlyTheNewestRows) {
  StoreDb t;
  const auto a = t.pair(1, 1, {"192.0.2.1:1"});
  const auto b = t.pair(2, 1, {});
  const auto ip = [](const std::string& s) { return *store::parse_address_text(s); };
  ASSERT_TRUE(store::replace_mdns_addresses(t.c(), a, {ip("192.0.2.5:5")}));
  // Stamp 1 is older than all of a's observed stamps, so a limit counted across peers would drop
  // this row first.
  ASSERT_TRUE(store::record_observed_source(t.c(), b, ip("198.51.100.1:1"), 1));
  // The peer came back from a new port each time; one old port succeeded again late.
  const std::size_t n = store::MAX_OBSERVED_ADDRESSES + 4;
  // Ports 1000 to 1000 + n - 1 get stamps 100 to 100 + n - 1, four rows more than the limit.
  for (std::size_t i = 0; i < n; ++i)
    ASSERT_TRUE(store::record_observed_source(t.c(), a, ip("198.51.100.7:" + std::to_string(1000 + i)),
                                              static_cast<std::int64_t>(100 + i)));
  ASSERT_TRUE(store::record_observed_source(t.c(), a, ip("198.51.100.7:1000"), 500));
  // A source that is the pairing address only gets its stamp.
  ASSERT_TRUE(store::record_observed_source(t.c(), a, ip("192.0.2.1:1"), 600));

  EXPECT_EQ(t.count("SELECT count(*) FROM peer_addresses WHERE peer_id = '" + a + "' AND source = 'observed'"),
            static_cast<std::int64_t>(store::MAX_OBSERVED_ADDRESSES));
  EXPECT_EQ(t.count("SELECT count(*) FROM peer_addresses WHERE address = '198.51.100.7:1000'"), 1);
  EXPECT_EQ(t.count("SELECT count(*) FROM peer_addresses WHERE address = '198.51.100.7:" + std::to_string(1000 + n - 1) +
                    "'"),
            1);
  // The oldest stamps went: ports 1001.. up to the cut.
  EXPECT_EQ(t.count("SELECT count(*) FROM peer_addresses WHERE address = '198.51.100.7:1001'"), 0);
  // Port 1000 with stamp 500 takes one place, leaving MAX_OBSERVED_ADDRESSES - 1 for the newest of
  // the loop. With n four above the limit the lowest stamp left is 105, so ports 1001 to 1004 are
  // gone.
  EXPECT_EQ(t.count("SELECT min(last_success_at) FROM peer_addresses WHERE source = 'observed' AND peer_id = '" + a +
                    "'"),
            static_cast<std::int64_t>(100 + n - (store::MAX_OBSERVED_ADDRESSES - 1)));
  EXPECT_EQ(t.text("SELECT source || last_success_at FROM peer_addresses WHERE address = '192.0.2.1:1'"), "pairing600");
  EXPECT_EQ(t.count("SELECT count(*) FROM peer_addresses WHERE source = 'mdns'"), 1);
  EXPECT_EQ(t.count("SELECT count(*) FROM peer_addresses WHERE peer_id = '" + b + "'"), 1);  // another peer's row stays

  auto fk = store::record_observed_source(t.c(), "nobody", ip("198.51.100.9:9"), 1);
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error().db_error()->primary_code(), 19);
}

}  // namespace
}  // namespace vantor::testing

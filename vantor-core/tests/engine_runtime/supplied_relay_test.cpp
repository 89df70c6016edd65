// A trusted peer's supplied relay in the assembled engine: used only on a host the
// user confirmed or one of our own relays uses, never just because a peer named it.
#include <gtest/gtest.h>

#include <mutex>

#include "clock/timestamp.hpp"
#include "engine/pumps.hpp"
#include "engine/relay/refresh.hpp"
#include "engine_fixture.hpp"
#include "pairing/sqlite_store.hpp"
#include "protocol/cbor.hpp"
#include "store/relays.hpp"
#include "util/log.hpp"

namespace vantor::engine {
namespace {

namespace cbor = protocol::cbor;

const std::string OWN = "wss://127.0.0.1:8";       // nothing listens there: a listener is only tried
const std::string SUPPLIED = "wss://127.0.0.1:9";  // a loopback host a peer named

// Our own relay, and a trusted peer whose pairing supplied another relay.
std::string add_own_relay_and_a_supplying_peer(rt::Runtime& rt, const Engine& e) {
  auto job = [](state::OpenedDb& db) -> store::DbResult<std::string> {
    const auto now = static_cast<std::int64_t>(clock::now_unix_ms() / 1000);
    auto added = store::add_relay(db, OWN, Bytes(32, 1), std::nullopt, now);
    if (!added) return unexpected(std::move(added).error());
    pairing::PairedPeer peer;
    peer.display_name = "Laptop";
    peer.supplied_relay = pairing::SuppliedRelay{SUPPLIED, SecretBytes(Bytes(24, 2))};
    peer.static_public.fill(0x42);
    peer.discovery_secret = store::SecretKey32(Bytes(32, 3));
    peer.relay_rendezvous_key = store::SecretKey32(Bytes(32, 4));
    return pairing::sqlite_store::commit_paired_peer_locked(db, peer, now * 1000, std::nullopt);
  };
  auto id = rt::block_on(rt, dbq::run_write(rt, e->parts->db, std::move(job)));
  EXPECT_TRUE(id) << id.error().fmt();
  return id ? *id : std::string();
}

void confirm_relay(rt::Runtime& rt, const Engine& e, const std::string& url) {
  cbor::Array items;
  items.push_back(cbor::Value::from_text(url));
  const auto blob = cbor::to_bytes(cbor::Value::from_array(std::move(items)));
  auto job = [blob](state::OpenedDb& db) -> store::DbResult<bool> {
    auto st = db.connection.prepare("INSERT OR REPLACE INTO meta VALUES ('confirmed_relays', ?1)");
    if (!st) return unexpected(std::move(st).error());
    if (!st->bind(1, blob) || !st->execute()) return unexpected(state::StateError::io_other("meta write"));
    return true;
  };
  auto done = rt::block_on(rt, dbq::run_write(rt, e->parts->db, std::move(job)));
  ASSERT_TRUE(done) << done.error().fmt();
}

std::size_t listeners_on(const Engine& e, const relay::RelayKey& key) {
  return e->parts->relays->relays.listeners->lock_ignoring_poison()->count(key);
}

TEST(SuppliedRelays, OnlyAConfirmedHostOrOneOfOurOwnIsListenedOn) {
  rt::Runtime rt(2, 2);
  vantor::testing::TempDir tmp;
  std::string peer;
  {
    auto e = testing::start_on(rt, testing::options_for(tmp.path / "a"));
    ASSERT_TRUE(e);
    peer = add_own_relay_and_a_supplying_peer(rt, *e);
    rt::block_on(rt, relay::refresh((*e)->parts->relays));
    EXPECT_EQ(listeners_on(*e, relay::RelayKey{OWN, std::nullopt}), 1u);
    EXPECT_EQ(listeners_on(*e, relay::RelayKey{SUPPLIED, peer}), 0u) << "a peer made this device listen on any host";
    confirm_relay(rt, *e, SUPPLIED);
    testing::stop(rt, *e);
  }
  // Confirmed hosts are read at start: the next start uses the supplied relay.
  auto e = testing::start_on(rt, testing::options_for(tmp.path / "a"));
  ASSERT_TRUE(e);
  rt::block_on(rt, relay::refresh((*e)->parts->relays));
  EXPECT_EQ(listeners_on(*e, relay::RelayKey{SUPPLIED, peer}), 1u);
  testing::stop(rt, *e);
}

TEST(SuppliedRelays, OnlyAHostOtherThanTheExpectedIsWarnedAbout) {
  rt::Runtime rt(2, 2);
  vantor::testing::TempDir tmp;
  auto e = testing::start_on(rt, testing::options_for(tmp.path / "a"));
  ASSERT_TRUE(e);
  log::init("info");
  std::mutex mutex;
  int warnings = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // the last warning's
  log::Observer observer([&](const log::Record& r) {
    std::lock_guard l(mutex);
    if (r.message != "a peer supplied a relay with a different host") return;
    ++warnings;
    fields = r.fields;
  });
  // A warning names the peer (its id's first 8 characters), the host it supplied and
  // the host or hosts expected instead.
  struct Case { char peer; const char* url; bool own_relay_before; int warned_after; const char* host; const char* expected; };
  const Case cases[] = {
      {'p', "wss://relay.example", false, 0, nullptr, nullptr},  // a first relay, none of our own: nothing expected
      {'p', "wss://relay.example", false, 0, nullptr, nullptr},  // the same again: a new token, another session
      {'p', "wss://RELAY.example:443", false, 0, nullptr, nullptr},  // the same host written otherwise
      {'p', "wss://second.example", false, 1, "wss://second.example", "wss://relay.example"},  // another host
      {'p', "wss://relay.example", false, 2, "wss://relay.example", "wss://second.example"},   // and back
      {'q', "wss://own.example", true, 2, nullptr, nullptr},  // a first relay on our own relay's host
      {'q', "wss://own.example/v1", false, 2, nullptr, nullptr},
      // A first relay on another host than ours.
      {'r', "wss://third.example:8443", false, 3, "wss://third.example:8443", "wss://own.example"},
      {'r', "wss://own.example", false, 3, nullptr, nullptr},  // moved to our own relay's host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.own_relay_before) {
      auto job = [](state::OpenedDb& db) {
        return store::add_relay(db, "wss://own.example", Bytes(32, 1), std::nullopt, 1);
      };
      auto added = rt::block_on(rt, dbq::run_write(rt, (*e)->parts->db, std::move(job)));
      ASSERT_TRUE(added) << added.error().fmt();
    }
    session::hub::SessionEvent ev = session::hub::ev::RelayChanged{std::string(32, c.peer), c.url};
    rt::block_on(rt, pump::on_session_event(*e, std::move(ev)));
    std::lock_guard l(mutex);
    EXPECT_EQ(warnings, c.warned_after);
    if (c.host) {
      const std::vector<std::pair<std::string, std::string>> want = {
          {"peer", std::string(8, c.peer)}, {"host", c.host}, {"expected", c.expected}};
      EXPECT_EQ(fields, want);
      fields.clear();
    }
  }
  testing::stop(rt, *e);
}

}  // namespace
}  // namespace vantor::engine

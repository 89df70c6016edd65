/*
 * Builds the surroundings for relay tests. World opens a state.db, starts two loopback relays with
 * different roots and joins them with a session device into one engine context. Tests write rows
 * through its helpers, let engine code read them through the context, and see the outcome in the
 * relays' records or in EventLog, which the context's publish hook fills. Because much of that
 * work happens on runtime threads, they poll with eventually(). dial_relay and then dial_session
 * play the remote peer. Teardown drops the listeners first and stops the runtime last.
 */
#pragma once
// The listening device's side of relay management on loopback: a real state.db, a
// loopback relay with a test CA, the device's session hub, and the relay context the
// engine would build, with an event sink that keeps what was published.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "db/db_fixture.hpp"
#include "engine/provision/refresh_map.hpp"
#include "engine/relay/context.hpp"
#include "engine/relay/status.hpp"
#include "engine/relay/tables.hpp"
#include "pairing/sqlite_store.hpp"
#include "relay_client/connect.hpp"
#include "relay_client/tls.hpp"
#include "transport/ws_stream.hpp"
#include "session/hub_fixture.hpp"
#include "store/relays.hpp"
#include "test_relay.hpp"

namespace vantor::relay_testing {

using namespace std::chrono_literals;
namespace api = protocol::api;

// Keeps the lowest minor the publisher named for the event. Nothing is filtered by it here, so a
// test also sees events meant for newer clients.
struct Published {
  protocol::ipc::Event event;
  api::Minor lowest = 0;
};

class EventLog {
 public:
  void add(const protocol::ipc::Event& e, api::Minor lowest) {
    std::lock_guard lock(mu_);
    events_.push_back({e, lowest});
  }
  std::vector<Published> all() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Does not take the mutex itself: all() does, and std::mutex is not recursive. The events are
  // filtered on the copy it returns.
  std::vector<std::pair<protocol::ipc::RelayChanged, api::Minor>> relay_events() const {
    std::vector<std::pair<protocol::ipc::RelayChanged, api::Minor>> out;
    for (auto& p : all())
      if (auto* r = std::get_if<protocol::ipc::RelayChanged>(&p.event)) out.emplace_back(*r, p.lowest);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Published> events_;
};

// Tests first and sleeps after, so a condition that already holds costs no wait. It blocks the
// calling thread and may call pred many times, so pred should only read. If pred stays false, the
// result is false once the limit has passed.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The dialing device's side of a relayed call: DIAL with the token, then wait until the
// relay has joined the call to the listening side.
inline boost::asio::awaitable<std::optional<relay_client::RelayConnection>> dial_relay(relay_client::RelayTls tls,
                                                                                      std::string url,
                                                                                      protocol::relay::Token token) {
  namespace connect = relay_client::connect;
  // No access token is set or sent: what the dialling side presents is the rendezvous token in its
  // Dial message.
  const relay_client::RelayTarget target{std::move(url), std::nullopt};
  const std::vector<std::string> offered{"vantor.v1"};
  auto conn = co_await connect::connect(tls, target, offered, relay_client::SendToken::no);
  if (!conn) co_return std::nullopt;
  const protocol::relay::RelayMessage dial{protocol::relay::Dial{std::move(token)}};
  if (!co_await connect::request(conn->stream, dial)) co_return std::nullopt;
  // Two replies follow the dial: one that the call is waiting, then one within ten seconds when
  // the other side has been joined. Returning between them would hand over a stream that still has
  // a relay message to come.
  if (!co_await connect::expect_waiting(conn->stream)) co_return std::nullopt;
  if (!co_await connect::expect_message(conn->stream, 10s)) co_return std::nullopt;
  co_return std::move(*conn);
}

// Runs the session handshake over a joined relayed connection.
inline session::testing::DialResult dial_session(rt::Runtime& rt, session::testing::Device& from,
                                                 const session::testing::Device& to,
                                                 relay_client::RelayConnection conn) {
  auto stream = std::make_unique<transport::ws::WsStream>(std::move(conn.stream), transport::ws::ExpectSelector::no,
                                                          transport::ws::SendSelector::yes);
  // The coroutine holds references to locals and parameters, which stay alive because block_on
  // returns only when it has finished.
  return rt::block_on(rt, [&]() -> boost::asio::awaitable<session::testing::DialResult> {
    auto ticket = co_await from.hub.handle.query(to.id);
    if (!ticket) co_return unexpected(session::hub::DialFailure{session::hub::DialFailure::Kind::HubGone, {}});
    co_return co_await from.hub.handle.dial_session(*ticket, std::move(stream), rt::Clock::now());
  }());
}

inline store::StateDb open_db(const testing::DbDir& dir) {
  auto d = state::open_state_db(dir.path(), testing::key_of(7));
  EXPECT_TRUE(d) << d.error().fmt();
  return store::StateDb(std::move(*d));
}

// A different root name keeps the two authorities apart; World therefore gives its TLS client both
// roots.
inline test_relay::Options second_relay() {
  test_relay::Options o;
  o.ca_name = "vantor second test root";
  return o;
}

struct World {
  explicit World(test_relay::Options relay_opts = {}) : relay(std::move(relay_opts)) {
    auto t = relay_client::tls::client_config({relay.ca().root_der, relay2.ca().root_der});
    EXPECT_TRUE(t);
    tls = std::move(*t);
    own_static.fill(0x42);
    auto [stop_tx, stop_rx] = rt::watch(rt.executor(), false);
    stop_sender.emplace(std::move(stop_tx));
    // The publish hook holds its own reference to the log, since relay tasks may publish from
    // runtime threads. Hooks left empty are for derived fixtures and tests to fill, as Refreshing
    // does with unix_seconds.
    ctx = std::make_shared<engine::relay::Context>(engine::relay::Context{
        .rt = rt,
        .static_public = own_static,
        .db = engine::dbq::DbRunner{db, std::nullopt},
        .relays = engine::start::RelayContext{tls, std::make_shared<engine::relay::ListenerTable>(),
                                              std::make_shared<engine::relay::StatusTable>()},
        .refresh_map = std::make_shared<engine::provision::RefreshMap>(),
        .wake = std::make_shared<engine::relay::RelayWake>(rt.executor()),
        .stop = std::move(stop_rx),
        .accept_permits = rt::Semaphore(rt.executor(), engine::relay::ACCEPT_PERMITS),
        .hub = listening.hub.handle,
        .publish = [log = events](const protocol::ipc::Event& e, api::Minor lowest) { log->add(e, lowest); },
        .keeps_relay_tokens = {},
        .supplied_filter = {},
        .timings = {},
        .unix_seconds = {},
        .mono_now = {},
    });
    // Back-off and pings at test speed; nothing in the tests waits for them.
    ctx->timings.listener.backoff_unit = 20ms;
  }
  ~World() {
    // The listeners are dropped while the runtime still runs. The devices are stopped next, as
    // their stop needs the runtime too.
    if (ctx) engine::relay::connections_clear(*ctx->relays.listeners);
    stop_sender.reset();
    listening.stop(rt);
    dialing.stop(rt);
    // A task may still be at work (an opening its aborted listener left, say): nothing
    // of the runtime runs while the members it uses go.
    rt.stop();
  }

  std::string own_id() const { return crypto::peer_id(own_static); }

  // A trusted peer in state.db whose rendezvous key is 32 bytes of `fill` + 1.
  std::string pair_peer(std::uint8_t fill, std::int64_t paired_at = 1000,
                        std::optional<std::string> supplies = std::nullopt) {
    pairing::PairedPeer p;
    // The access token repeats fill itself while the rendezvous key uses fill + 1, so a test can
    // tell which of the two ended up where.
    if (supplies) p.supplied_relay = pairing::SuppliedRelay{*supplies, SecretBytes(Bytes(32, fill))};
    p.display_name = "peer";
    p.static_public.fill(fill);
    for (auto& b : p.discovery_secret.reveal_mut()) b = fill;
    for (auto& b : p.relay_rendezvous_key.reveal_mut()) b = static_cast<std::uint8_t>(fill + 1);
    auto held = db.lock();
    EXPECT_TRUE(held);
    auto id = pairing::sqlite_store::commit_paired_peer_locked(**held, p, paired_at, std::nullopt);
    EXPECT_TRUE(id) << id.error().fmt();
    return id ? *id : std::string();
  }
  void add_relay(const std::string& url, ByteView token, bool shared = false) {
    auto held = db.lock();
    ASSERT_TRUE(held);
    ASSERT_TRUE(store::add_relay(**held, url, token, shared, 1));
  }
  void remove_relay(const std::string& url) {
    auto held = db.lock();
    ASSERT_TRUE(held);
    ASSERT_TRUE(store::remove_relay((*held)->connection, url));
  }
  void exec(const std::string& sql) {
    auto held = db.lock();
    ASSERT_TRUE(held);
    ASSERT_TRUE((*held)->connection.exec_batch(sql));
  }

  // Declared first so that it is built before, and destroyed after, the members that take it or
  // its executor.
  rt::Runtime rt{3, 2};
  test_relay::TestRelay relay;
  test_relay::TestRelay relay2{second_relay()};
  relay_client::RelayTls tls;
  testing::DbDir dir;
  // Must follow dir, whose path it opens, and is therefore destroyed before it.
  store::StateDb db = open_db(dir);
  session::testing::Device listening{rt, "listening", 2};
  session::testing::Device dialing{rt, "dialing", 1};
  std::array<std::uint8_t, 32> own_static{};
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::optional<rt::WatchSender<bool>> stop_sender;
  engine::relay::ContextPtr ctx;
};

}  // namespace vantor::relay_testing

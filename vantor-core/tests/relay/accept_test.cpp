// Relayed accepts through a loopback relay: the listening device's listener receives
// the announcement, the accept task takes it (or declines it), and the dialing
// device's session comes up through the relay.
#include "engine/relay/accept.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "relay_client/connect.hpp"
#include "relay_fixture.hpp"
#include "rt/memory_stream.hpp"
#include "transport/ws_stream.hpp"

namespace vantor::engine::relay {
namespace {

using namespace relay_testing;
namespace relay_proto = protocol::relay;
namespace connect = relay_client::connect;
using boost::asio::awaitable;
using session::testing::DialResult;

// Used both for the token list the listener registers and for the dials and announcements, so the
// two sides name the same rendezvous.
relay_proto::Token dial_token_bytes() { return relay_proto::Token(Bytes(32, 0x5e)); }

// A listener of the listening device at the loopback relay, registered under one token.
struct Listening : World {
  // Trust has to hold in both directions before a session can come up. The constructor returns
  // only after the status reads Registered, because an announcement sent earlier would have no
  // control connection to travel on.
  Listening() {
    listening.trust(dialing);
    dialing.trust(listening);
    listener = std::make_shared<relay_client::listener::ListenerHandle>(relay_client::listener::spawn(
        rt.executor(), tls, relay_client::RelayTarget{relay.url(), SecretBytes(Bytes(32, 3))}, tokens.subscribe(),
        ctx->timings.listener));
    EXPECT_TRUE(eventually([&] { return listener->status.get() == relay_client::listener::Status::Registered; }));
  }
  // The task is aborted before the members go away, since it was started with a subscription to
  // `tokens`.
  ~Listening() { listener->task.abort(); }

  // The next announcement the listener hands over.
  relay_client::listener::Announcement next_announcement() {
    // Both layers of the optional must be filled for there to be an announcement. The 5 s limit
    // turns a lost announcement into a failed expectation instead of a hanging test.
    auto got = rt::block_on(rt, [&]() -> awaitable<std::optional<std::optional<relay_client::listener::Announcement>>> {
      co_return co_await rt::receive_until(listener->incoming.inbox(), rt::Clock::now() + 5s);
    }());
    EXPECT_TRUE(got && *got);
    // After a failed expectation an empty announcement is returned, so the empty optional is not
    // dereferenced and the test can go on to report.
    return got && *got ? std::move(**got) : relay_client::listener::Announcement{};
  }
  // Plays the relay's part without a dialer by sending INCOMING straight down the control
  // connection. The fill byte is repeated through the connection id, so a later decline can be
  // matched by its first byte. The ASSERT leaves only this helper, not the calling test.
  void announce(std::uint8_t id_fill, std::string subprotocol) {
    relay_proto::Incoming inc;
    inc.connection_id.fill(id_fill);
    inc.token = dial_token_bytes();
    inc.text = std::move(subprotocol);
    ASSERT_TRUE(relay.send_control(relay_proto::RelayMessage{std::move(inc)}));
  }
  // Blocks until the accept coroutine has ended, which is why callers can check the permits right
  // afterwards without polling. The first test spawns the coroutine instead, as it has to drive
  // the dialing side meanwhile.
  void accept(relay_client::listener::Announcement a) { rt::block_on(rt, accept_relayed(std::move(a), ctx, listener)); }

  // Declared before `listener`, so it is ready when the constructor body subscribes to it and is
  // destroyed after the handle.
  rt::WatchSender<TokenList> tokens{rt.executor(), TokenList{dial_token_bytes()}};
  ListenerShare listener;
};

TEST(RelayedAccept, DialedSessionComesUpThroughTheRelay) {
  Listening w;
  // Started without waiting: the announcement this dial causes must be taken and accepted below
  // before the dial's result is collected.
  auto dialed = boost::asio::co_spawn(w.rt.make_strand(), dial_relay(w.tls, w.relay.url(), dial_token_bytes()),
                                      boost::asio::use_future);
  auto announced = w.next_announcement();
  EXPECT_EQ(announced.text, "vantor.v1");
  auto accepted = boost::asio::co_spawn(w.rt.make_strand(), accept_relayed(std::move(announced), w.ctx, w.listener),
                                        boost::asio::use_future);
  auto conn = dialed.get();
  ASSERT_TRUE(conn);
  // Runs the dialing device's half of the session over the joined connection, while the listening
  // half is run by the hub that took the other end.
  auto result = dial_session(w.rt, w.dialing, w.listening, std::move(*conn));
  accepted.get();  // it handed the stream to the hub's accept task and ended
  ASSERT_TRUE(result) << "dial failed";
  EXPECT_TRUE(*result);
  // The accept task gives the session no return path to the test, so success on the listening side
  // is read from the hub's event. It must name the dialing device and be marked as relayed.
  auto up = w.listening.wait_for<session::hub::ev::SessionUp>(w.rt);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->peer_id, w.dialing.id);
  EXPECT_TRUE(up->relayed);
  // The permit stays with the hub's accept task only while it runs.
  EXPECT_TRUE(eventually([&] { return w.ctx->accept_permits.available() == ACCEPT_PERMITS; }));
}

TEST(RelayedAccept, AnotherSubprotocolIsDeclinedWithoutADataConnection) {
  // The comparison is exact: a higher version, a trailing space and the control connection's own
  // subprotocol all miss "vantor.v1". Each case builds a new Listening, so its count of declines
  // starts at zero.
  for (const char* proto : {"vantor.v2", "vantor.v1 ", "vantor-relay-control.v1"}) {
    SCOPED_TRACE(proto);
    Listening w;
    // Taken after registration, so that the control connection does not count as a data connection
    // in the comparison below.
    const auto upgrades = w.relay.upgrades().size();
    w.announce(7, proto);
    w.accept(w.next_announcement());
    // The decline is polled for because the relay may see it only after the accept coroutine has
    // returned.
    ASSERT_TRUE(eventually([&] { return w.relay.declines().size() == 1; }));
    // Reason 2 is the answer to a subprotocol that is not spoken here. The test with all permits
    // held expects reason 1.
    EXPECT_EQ(w.relay.declines()[0].reason.wire(), 2u);
    EXPECT_EQ(w.relay.declines()[0].connection_id[0], 7);
    EXPECT_EQ(w.relay.upgrades().size(), upgrades);
  }
}

TEST(RelayedAccept, WithEveryPermitHeldTheCallIsDeclinedBusyUntilOneReturns) {
  Listening w;
  // Owning the permits keeps them out of the pool. Draining until try_acquire fails and then
  // comparing with ACCEPT_PERMITS also shows that none was in use beforehand.
  std::vector<rt::Permit> held;
  while (auto p = w.ctx->accept_permits.try_acquire()) held.push_back(std::move(*p));
  ASSERT_EQ(held.size(), ACCEPT_PERMITS);
  const auto upgrades = w.relay.upgrades().size();
  w.announce(1, "vantor.v1");
  w.accept(w.next_announcement());
  ASSERT_TRUE(eventually([&] { return w.relay.declines().size() == 1; }));
  EXPECT_EQ(w.relay.declines()[0].reason.wire(), 1u);
  EXPECT_EQ(w.relay.upgrades().size(), upgrades);

  // Destroying one Permit returns it, so the next announcement gets past the permit check that
  // declined the first one.
  held.pop_back();
  // The relay knows no connection 2, so the data connection's ACCEPT fails: it was taken.
  w.announce(2, "vantor.v1");
  w.accept(w.next_announcement());
  // Still the one decline from before, while one more upgrade shows that this time a data
  // connection was opened.
  EXPECT_EQ(w.relay.declines().size(), 1u);
  EXPECT_EQ(w.relay.upgrades().size(), upgrades + 1);
  EXPECT_EQ(w.ctx->accept_permits.available(), 1u);  // and given back when it failed
}

// The data connections the relay takes from now on run `script` (the listener's
// control connection is already up and stays as it is).
TEST(RelayedAccept, AnswersOtherThanPeerArrivedEndTheAttempt) {
  struct Case { const char* name; std::optional<relay_proto::RelayMessage> answer; };
  relay_proto::RelayError err;
  err.code = relay_proto::RelayErrorCode::not_found;
  const Case cases[] = {
      {"WAITING", relay_proto::RelayMessage{relay_proto::Waiting{1}}},
      {"RELAY_ERROR", relay_proto::RelayMessage{err}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listening w;
    auto saw_accept = std::make_shared<std::atomic<bool>>(false);
    auto closed_by_us = std::make_shared<std::atomic<bool>>(false);
    auto answer = std::make_shared<relay_proto::RelayMessage>(*c.answer);
    // The script reads the first message, notes whether it was ACCEPT, sends the case's answer and
    // then reads again. That second read coming back empty is taken as the accepting side having
    // closed. The flags and the answer are shared pointers captured by value, so a script still
    // running does not depend on this iteration's locals.
    w.relay.set_script([=](std::shared_ptr<test_relay::Conn> conn) -> awaitable<void> {
      auto first = co_await conn->receive();
      if (first) {
        auto msg = relay_proto::decode_message(first->data);
        *saw_accept = msg && std::holds_alternative<relay_proto::Accept>(*msg);
      }
      conn->send_binary(relay_proto::encode_message(*answer));
      auto next = co_await conn->receive();
      *closed_by_us = !next;
    });
    w.announce(3, "vantor.v1");
    w.accept(w.next_announcement());
    // Waiting for this flag first also settles `saw_accept`, which the same script run stores
    // earlier.
    EXPECT_TRUE(eventually([&] { return closed_by_us->load(); }));
    EXPECT_TRUE(saw_accept->load());
    // No polling is needed: the failed attempt hands nothing to the hub, so the permit is back by
    // the time the coroutine returns.
    EXPECT_EQ(w.ctx->accept_permits.available(), ACCEPT_PERMITS);
    EXPECT_TRUE(w.relay.declines().empty());  // nothing is sent back
  }
}

// The joined data connection carries what the "dialer" script sends after PEER_ARRIVED.
struct Scripted {
  std::vector<Bytes> then_send;  // binary messages after PEER_ARRIVED
  bool close_after = false;
};

// Joins the data connection and then acts as the dialer with the bytes in `s`. In each case the
// accept must end by itself and give its permit back.
void run_selector_case(const Scripted& s, bool expect_closed_by_us) {
  Listening w;
  auto closed_by_us = std::make_shared<std::atomic<bool>>(false);
  w.relay.set_script([=](std::shared_ptr<test_relay::Conn> conn) -> awaitable<void> {
    co_await conn->receive();  // ACCEPT
    // Connected is the answer that joins the two ends, so what follows on this connection stands
    // for the dialer's own traffic.
    conn->send_binary(relay_proto::encode_message(relay_proto::RelayMessage{relay_proto::Connected{}}));
    for (const auto& m : s.then_send) conn->send_binary(m);
    if (s.close_after) {
      // The relay's side ends the connection here and returns without touching `closed_by_us`, so
      // the case using this passes false for `expect_closed_by_us`.
      conn->close(std::nullopt);
      co_return;
    }
    auto next = co_await conn->receive();
    *closed_by_us = !next;
  });
  w.announce(4, "vantor.v1");
  w.accept(w.next_announcement());
  if (expect_closed_by_us) {
    EXPECT_TRUE(eventually([&] { return closed_by_us->load(); }));
  }
  EXPECT_EQ(w.ctx->accept_permits.available(), ACCEPT_PERMITS);
}

// The selector 0x01 arrives properly as a single byte but is not served over a relay, so our side
// closes the connection.
TEST(RelayedAccept, APairingSelectorIsDroppedAndThePermitReturned) { run_selector_case({{Bytes{0x01}}, false}, true); }

// The first byte, 0x02, would be a valid selector by itself. It is the second byte in the same
// message that makes the read fail.
TEST(RelayedAccept, AFirstMessageLongerThanOneByteFailsTheRead) {
  run_selector_case({{Bytes{0x02, 0x00}}, false}, true);
}

// The connection is joined and then closed with no byte sent, so the wait for the selector has to
// end on the close and not hold its permit.
TEST(RelayedAccept, ADialerThatLeavesBeforeTheSelectorReleasesThePermit) { run_selector_case({{}, true}, false); }

// read_selector on an in-memory stream, with the start placed in the past.
struct SelectorCase {
  rt::Runtime rt{1, 1};
  std::unique_ptr<rt::ByteStream> ours, theirs;
  SelectorCase() { std::tie(ours, theirs) = rt::memory_stream_pair(rt.executor(), 64); }
  // Moves `ours` into the call, so a case can read only once. On success the stream comes back
  // inside Selected. The 15 s are counted from `started`, not from the call, which lets tests
  // choose how much time is left.
  Result<Selected, SelectorFailure> read(Clock::time_point started) {
    return rt::block_on(rt, read_selector_from(std::move(ours), started, 15s));
  }
  void send(Bytes b) {
    rt::block_on(rt, [&]() -> awaitable<void> { EXPECT_TRUE(co_await rt::write_all(*theirs, b)); }());
  }
};

TEST(ReadSelector, ASelectorFourteenSecondsInStillCountsAndKeepsTheStart) {
  SelectorCase c;
  // With 14 of the 15 seconds gone, about one second remains, enough for bytes that are already
  // waiting.
  const auto started = Clock::now() - 14s;
  c.send({0x02, 0xaa});
  auto got = c.read(started);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->selector, 0x02);
  EXPECT_EQ(got->started, started);  // the handshake has what is left of the 15 s
  std::uint8_t again[2] = {0, 0};
  // The selector is looked at but not lost: reading two bytes from the returned stream gives 0x02
  // again and then 0xaa, so the next reader sees the dialer's bytes from the start.
  auto replay = rt::block_on(c.rt, rt::read_exact(*got->stream, std::span<std::uint8_t>(again, 2)));
  ASSERT_TRUE(replay);
  EXPECT_EQ(again[0], 0x02);
  EXPECT_EQ(again[1], 0xaa);
}

TEST(ReadSelector, NoByteBeforeTheDeadlineTimesOut) {
  SelectorCase c;
  // Starting 15 s in the past puts the deadline at the present, so the timeout is reached without
  // the test having to wait for it.
  auto got = c.read(Clock::now() - 15s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), SelectorFailure::timed_out);
}

TEST(ReadSelector, EndOfStreamIsAFailedRead) {
  SelectorCase c;
  // Dropping the far end closes the stream while plenty of time is left, which must be told apart
  // from a timeout.
  c.theirs.reset();
  auto got = c.read(Clock::now());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), SelectorFailure::read_failed);
}

}  // namespace
}  // namespace vantor::engine::relay

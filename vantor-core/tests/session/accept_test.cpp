// The accept task and the dialer's handshake step, with their 15-second budget taken
// from a start instant in the past so that no test waits for it.
#include <gtest/gtest.h>

#include <atomic>

#include "hub_fixture.hpp"

namespace vantor::session::testing {
namespace {

using Kind = hub::DialFailure::Kind;

// A permit whose release the test can observe.
std::shared_ptr<void> permit(std::shared_ptr<std::atomic<bool>> released) {
  // The deleter runs when the last copy of the permit goes. It holds its own share of the flag, so
  // a release after the test body has returned still writes to live memory.
  return std::shared_ptr<void>(new int(0), [released](void* p) {
    delete static_cast<int*>(p);
    released->store(true);
  });
}

// Polls every 20 ms for about 5 s, with one last look after the final sleep. Used for effects on
// other threads that no event announces.
bool wait_until(const std::function<bool()>& cond) {
  for (int i = 0; i < 250; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// Reads until the stream ends; true when it ended within the test's patience.
bool ends(rt::Runtime& rt, rt::ByteStream& s) {
  // The coroutine reads its captures out of the lambda object, which is a temporary that lives
  // until block_on returns.
  return rt::block_on(rt, [&]() -> awaitable<bool> {
    std::uint8_t buf[512];
    for (;;) {
      auto n = co_await s.read(buf);
      // An error counts as an end just like a clean close, and bytes that arrive first are thrown
      // away.
      if (!n || *n == 0) co_return true;
    }
  }());
}

// Two devices that trust each other on one runtime. The runtime is declared first, so it is
// destroyed last, and the destructor stops both hubs while it can still run their work. A test may
// already have stopped one, so stop gets called twice there.
struct Engines {
  rt::Runtime rt{2, 2};
  Device a{rt, "peer-a", 1};
  Device b{rt, "peer-b", 2};
  Engines() {
    a.trust(b);
    b.trust(a);
  }
  ~Engines() {
    a.stop(rt);
    b.stop(rt);
  }
};

TEST(AcceptTask, SilentPeerLosesStreamAtDeadline) {
  Engines s;
  auto [client, server] = loopback_pair(s.rt);
  auto released = std::make_shared<std::atomic<bool>>(false);
  // Leaves 100 ms of the 15 s budget.
  const auto started = rt::Clock::now() - 14900ms;
  hub::accept_task(s.rt, std::move(server), started, permit(released), s.b.hub.handle, {});
  // The selector that is accepted, as opposed to the 1 in the next test, so what ends this stream
  // is the silence after it.
  const std::uint8_t selector = 2;
  rt::block_on(s.rt, [&]() -> awaitable<void> { EXPECT_TRUE(co_await rt::write_all(*client, ByteView(&selector, 1))); }());
  EXPECT_TRUE(ends(s.rt, *client));
  // Guards against a close that comes too early, for instance on the selector byte.
  EXPECT_GE(rt::Clock::now() - started, 15s);
  // Polled, because the client can see the end before the task has dropped its permit.
  EXPECT_TRUE(wait_until([&] { return released->load(); }));
  // Gathers whatever the hub emits for 100 ms; a handshake that never finished must leave no event
  // behind.
  s.b.drain(s.rt, 100ms);
  EXPECT_TRUE(s.b.seen.empty());
}

TEST(AcceptTask, WrongSelectorClosesAtOnce) {
  Engines s;
  auto [client, server] = loopback_pair(s.rt);
  auto released = std::make_shared<std::atomic<bool>>(false);
  hub::accept_task(s.rt, std::move(server), rt::Clock::now(), permit(released), s.b.hub.handle, {});
  const std::uint8_t selector = 1;
  rt::block_on(s.rt, [&]() -> awaitable<void> { EXPECT_TRUE(co_await rt::write_all(*client, ByteView(&selector, 1))); }());
  EXPECT_TRUE(ends(s.rt, *client));
  EXPECT_TRUE(wait_until([&] { return released->load(); }));
}

// The accept task does the handshake without the hub, so the initiator still succeeds. Only
// handing the session to the stopped hub fails, and the task must then close the stream and
// release the permit.
TEST(AcceptTask, StoppedHubClosesFinishedHandshake) {
  Engines s;
  ASSERT_TRUE(s.b.stop(s.rt));
  auto [client, server] = loopback_pair(s.rt);
  auto released = std::make_shared<std::atomic<bool>>(false);
  hub::accept_task(s.rt, std::move(server), rt::Clock::now(), permit(released), s.b.hub.handle, {});
  auto out = rt::block_on(s.rt, channel::handshake_initiator(*client, s.a.identity->static_private,
                                                              s.b.identity->static_public));
  EXPECT_TRUE(out);
  EXPECT_TRUE(ends(s.rt, *client));
  EXPECT_TRUE(wait_until([&] { return released->load(); }));
}

TEST(AcceptTask, OnEstablishedRunsOnceWhenSessionIsUp) {
  Engines s;
  auto [client, server] = loopback_pair(s.rt);
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto who = std::make_shared<std::string>();  // written before SessionUp is emitted
  auto released = std::make_shared<std::atomic<bool>>(false);
  const auto started = rt::Clock::now();
  hub::accept_task(s.rt, std::move(server), started, permit(released), s.b.hub.handle,
                   [runs, who](const std::string& peer) {
                     ++*runs;
                     *who = peer;
                   });
  // The stream is moved into the lambda and on into dial_session, which is why the lambda is
  // mutable. The ticket from query has to come first, as dial_session takes it.
  auto r = rt::block_on(s.rt, [&, c = std::move(client)]() mutable -> awaitable<DialResult> {
    auto t = co_await s.a.hub.handle.query(s.b.id);
    if (!t) co_return unexpected(hub::DialFailure{});
    co_return co_await s.a.hub.handle.dial_session(*t, std::move(c), started);
  }());
  ASSERT_TRUE(r && *r);
  // Waiting for this event is also what makes the plain string in who readable here without a
  // lock.
  ASSERT_TRUE(s.b.wait_for<hub::ev::SessionUp>(s.rt));
  EXPECT_EQ(runs->load(), 1);
  EXPECT_EQ(*who, s.a.id);  // the authenticated dialer
  // The session is still up at this point: the permit covers the handshake, not the session's
  // life.
  EXPECT_TRUE(wait_until([&] { return released->load(); }));
}

TEST(DialSession, CancelledWhileResponderIsSilent) {
  Engines s;
  auto [client, server] = loopback_pair(s.rt);  // nobody answers on server
  auto r = rt::block_on(s.rt, [&, c = std::move(client)]() mutable -> awaitable<DialResult> {
    auto t = co_await s.a.hub.handle.query(s.b.id);
    if (!t) co_return unexpected(hub::DialFailure{});
    // Comes after query, so there is a ticket to cancel. The dial starts with its full budget, so
    // the error must be Cancelled and not Deadline.
    s.a.hub.handle.close_peer(s.b.id, 0);  // the hub stops wanting this dial
    co_return co_await s.a.hub.handle.dial_session(*t, std::move(c), rt::Clock::now());
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Cancelled);
}

TEST(DialSession, SilentResponderHitsDeadline) {
  Engines s;
  // server is kept to the end of the test so that the dialer meets silence and not a closed
  // stream.
  auto [client, server] = loopback_pair(s.rt);
  // Leaves 200 ms of the budget.
  const auto started = rt::Clock::now() - 14800ms;
  auto r = rt::block_on(s.rt, [&, c = std::move(client)]() mutable -> awaitable<DialResult> {
    auto t = co_await s.a.hub.handle.query(s.b.id);
    if (!t) co_return unexpected(hub::DialFailure{});
    co_return co_await s.a.hub.handle.dial_session(*t, std::move(c), started);
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Deadline);
  EXPECT_GE(rt::Clock::now() - started, 15s);
  // The unused ticket went back: the next dial gets a registration of its own.
  auto again = dial(s.rt, s.a, s.b);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

TEST(HubCommands, ClosePeerEndsAllItsSessions) {
  Engines s;
  ASSERT_TRUE(dial(s.rt, s.a, s.b));
  // The session must be up before close_peer, or there would be nothing for it to end.
  ASSERT_TRUE(s.a.wait_for<hub::ev::SessionUp>(s.rt));
  s.a.hub.handle.close_peer(s.b.id, 205);
  auto ended = s.b.wait_for<hub::ev::SessionEnded>(s.rt);
  ASSERT_TRUE(ended);
  // The code given to close_peer on a arrives at b as the peer's fatal reason, not as a local one.
  EXPECT_EQ(ended->reason, (hub::SessionEndReason{hub::SessionEndReason::Kind::PeerFatal, 205}));
}

TEST(HubCommands, ClipboardRefusalReachesPeerAsSoftError) {
  Engines s;
  ASSERT_TRUE(dial(s.rt, s.a, s.b));
  auto up = s.b.wait_for<hub::ev::SessionUp>(s.rt);
  ASSERT_TRUE(up);
  // The session id comes from b's own event because the task speaks to b's hub; the error then
  // shows up at a.
  hub::clipboard_request_task(s.rt, s.b.hub.handle, up->session_id);
  auto err = s.a.wait_for<hub::ev::PeerError>(s.rt);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, 6u);
  EXPECT_EQ(err->peer_id, s.b.id);
}

TEST(HubCommands, LocalParamsApplyToLaterSessions) {
  Engines s;
  hub::LocalParams renamed;
  renamed.name = "renamed";
  renamed.client = "brindlex test";
  // Set before the dial, since the name is sent when a session is set up; a then reads it from its
  // SessionUp.
  s.b.hub.handle.set_local_params(renamed);
  ASSERT_TRUE(dial(s.rt, s.a, s.b));
  auto up = s.a.wait_for<hub::ev::SessionUp>(s.rt);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->info.name, "renamed");
}

TEST(HubEvents, RevokedPeerIsClosedWith101) {
  Engines s;
  // Replaces the trust that Engines set up on b's side; a still trusts b.
  s.b.trust(s.a, "revoked");
  auto r = dial(s.rt, s.a, s.b);
  // The dial itself succeeds. The refusal follows the handshake, so a learns of it from
  // AttemptEnded, and b must never report the session as up.
  ASSERT_TRUE(r);
  auto ended = s.a.wait_for<hub::ev::AttemptEnded>(s.rt);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason.code, 101u);
  s.b.drain(s.rt, 100ms);
  EXPECT_EQ(s.b.count_seen<hub::ev::SessionUp>(), 0u);
}

TEST(HubEvents, UndecodableFrameEndsAttemptWithItsCode) {
  struct Case { const char* name; Bytes header; std::uint32_t code; };
  const Case cases[] = {
      {"payload over the limit", {1, 0, 0, 0, 0, 0, 0, 1, 0x11, 0x70}, 5},
      {"unknown type", {6, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 3},
      {"bad flags", {1, 2, 0, 0, 0, 0, 0, 0, 0, 0}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends its session, so each gets fresh devices.
    Engines s;
    auto [client, server] = loopback_pair(s.rt);
    hub::accept_task(s.rt, std::move(server), rt::Clock::now(), nullptr, s.b.hub.handle, {});
    // a's side played by hand: the handshake, then one bad frame.
    auto out = rt::block_on(s.rt, channel::handshake_initiator(*client, s.a.identity->static_private,
                                                                s.b.identity->static_public));
    ASSERT_TRUE(out);
    Bytes wire;
    // Sealed with the proper cipher state, so b opens it without trouble and fails only when
    // decoding the frame.
    ASSERT_TRUE(out->transport.encrypt_framed(c.header, wire));
    rt::block_on(s.rt, [&]() -> awaitable<void> {
      EXPECT_TRUE(co_await rt::write_all(*client, wire));
      EXPECT_TRUE(co_await client->shutdown());  // b need not wait out its close grace
    }());
    auto ended = s.b.wait_for<hub::ev::AttemptEnded>(s.rt);
    ASSERT_TRUE(ended);
    // Local, because b found the fault itself; compare PeerFatal in ClosePeerEndsAllItsSessions,
    // where the other side sent the code.
    EXPECT_EQ(ended->reason, (hub::SessionEndReason{hub::SessionEndReason::Kind::Local, c.code}));
  }
}

TEST(HubEvents, PeerNameIsNormalised) {
  // Built by hand because Engines has no way to pass local parameters, so the test also sets the
  // trust and stops both devices itself.
  rt::Runtime rt{2, 2};
  hub::LocalParams odd;
  odd.name = "Cafe\xCC\x81\x07 desk";  // decomposed accent and a control character
  odd.client = "brindlex test";
  Device a{rt, "peer-a", 1, odd};
  Device b{rt, "peer-b", 2};
  a.trust(b);
  b.trust(a);
  ASSERT_TRUE(dial(rt, a, b));
  ASSERT_TRUE(b.wait_for<hub::ev::SessionUp>(rt));
  // The e and the combining accent U+0301 become the single U+00E9, bytes C3 A9, and the 07 byte
  // is dropped while the space stays.
  EXPECT_EQ(b.store->row(a.id).display_name, "Caf\xC3\xA9 desk");
  a.stop(rt);
  b.stop(rt);
}

}  // namespace
}  // namespace vantor::session::testing

/*
 * Tests the part of a pairing in which both sides send their SAS decision and then their secrets,
 * over in-memory streams. established() opens a link at each end, then exchange::run works on one
 * side while the test holds the other end itself. That lets a test send messages in an order or
 * shape that run would refuse. Both the result of run and the close that reaches the peer are
 * checked.
 */
#include <gtest/gtest.h>

#include "memory_handshake.hpp"
#include "pair_fixture.hpp"
#include "pairing/exchange.hpp"
#include "rt/memory_stream.hpp"
#include "rt/task.hpp"

namespace vantor::pairing::testing {
namespace {

namespace asio = boost::asio;
namespace ps = protocol::session;
using asio::awaitable;
using rt::Clock;
using K = PairingError::Kind;
using LK = link::LinkEvent::Kind;

struct Pair {
  std::unique_ptr<link::PairingLink> joiner, inviter;
};

// Opens both ends and takes the first event off each link, so that a later recv sees only what the
// test has caused. The joiner gets ti and the inviter tr, with responder set on the inviter's
// channel alone.
awaitable<Pair> established(rt::Runtime& rt) {
  auto [a, b] = rt::memory_stream_pair(rt.executor(), 1 << 20);
  auto [ti, tr] = transports();
  session::channel::ChannelConfig cj, ci;
  cj.start = ci.start = Clock::now();
  ci.responder = true;
  Pair p;
  p.joiner = co_await link::PairingLink::open(std::move(a), std::move(ti), cj);
  p.inviter = co_await link::PairingLink::open(std::move(b), std::move(tr), ci);
  (void)co_await p.joiner->recv(std::nullopt);
  (void)co_await p.inviter->recv(std::nullopt);
  co_return p;
}

// A user who never answers within the test.
pm::SasHook silent_user() {
  return [](pm::RemoteInfo) -> awaitable<bool> {
    co_await rt::sleep_for(std::chrono::hours(1));
    co_return false;
  };
}
pm::SasHook accepting_user() {
  return [](pm::RemoteInfo) -> awaitable<bool> { co_return true; };
}

class Exchange : public ::testing::Test {
 protected:
  rt::Runtime rt{2, 2};
  Device dev{0x71, "Desk"};

  // The caller chooses start, so a test can place the beginning of the decision window in the past
  // instead of waiting for it to pass.
  exchange::RunInputs inputs(link::PairingLink& l, exchange::Role role, pm::SasHook hook, Clock::time_point start) {
    return exchange::RunInputs{l, "123456", std::nullopt, start, rt, dev.store, {}, std::nullopt, std::move(hook), role};
  }
};

TEST_F(Exchange, TheDecisionWindowEndsWithATimeoutOnBothSides) {
  rt::block_on(rt, [&]() -> awaitable<void> {
    auto p = co_await established(rt);
    // The window began 120 s ago (a made-up start), and nobody has decided.
    auto in = inputs(*p.inviter, exchange::Role::inviter, silent_user(), Clock::now() - exchange::SAS_DECISION_WINDOW);
    auto r = co_await exchange::run(std::move(in));  // named: no temporary inside co_await (GCC 12)
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::TimedOut);
    auto seen = co_await p.joiner->recv(Clock::now() + std::chrono::seconds(5));
    EXPECT_EQ(seen.kind, LK::Closed);
    // The peer learns of the timeout only through the close. step() turns that event into a
    // PeerError with number 7.
    auto mapped = co_await exchange::step(*p.joiner, std::move(seen));
    EXPECT_EQ(mapped.kind(), K::PeerError);
    EXPECT_EQ(mapped.number(), 7u);
  }());
}

using RunResult = Result<exchange::PeerSecrets, PairingError>;

// Runs one side as a task of its own and posts the result to out. Link, hook and inbox are passed
// by value so that the coroutine frame owns them; rt and dev are plain pointers and must outlive
// the task.
awaitable<void> run_side(std::shared_ptr<link::PairingLink> l, rt::Runtime* rt, const Device* dev, exchange::Role role,
                         pm::SasHook hook, std::shared_ptr<rt::Inbox<std::optional<RunResult>>> out) {
  exchange::RunInputs in{*l, "123456", std::nullopt, Clock::now(), *rt, dev->store, {}, std::nullopt, std::move(hook), role};
  std::optional<RunResult> r(co_await exchange::run(std::move(in)));
  (void)out->try_send(std::move(r));
}

// Each case must end run with Aborted and number 2, and the peer must see the link closed with
// that same code.
TEST_F(Exchange, SecretsOutOfTurnOrOfTheWrongShapeAreRefusedWithCode2) {
  struct Case {
    const char* name;
    exchange::Role role;  // of the side under test
    // False selects the silent user, so the peer's secrets arrive while the local decision is
    // still open.
    bool local_accepts;
    std::function<ps::PairingSecrets()> secrets;
  };
  auto plain = [] { return ps::PairingSecrets{}; };
  auto with_name = [] {
    ps::PairingSecrets s;
    s.display_name = "Mallory";
    return s;
  };
  // The first two cases send the same empty secrets: one is refused for its timing, the other for
  // lacking the rendezvous key. The third is refused for a name that was filled in.
  const Case cases[] = {
      {"secrets before the local user accepted", exchange::Role::inviter, false, plain},
      {"a joiner gets secrets without the rendezvous key", exchange::Role::joiner, true, plain},
      {"an inviter gets secrets with a name", exchange::Role::inviter, true, with_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::block_on(rt, [&]() -> awaitable<void> {
      auto p = co_await established(rt);
      // ours is the side under test and becomes shared because the task needs it too. The other
      // end stays in p and is driven by hand.
      std::shared_ptr<link::PairingLink> ours = std::move(c.role == exchange::Role::inviter ? p.inviter : p.joiner);
      auto& peer = *(c.role == exchange::Role::inviter ? p.joiner : p.inviter);
      auto ex = co_await asio::this_coro::executor;
      auto done = rt::Inbox<std::optional<RunResult>>::bounded(ex, 1);
      auto side = rt::spawn(ex, run_side(ours, &rt, &dev, c.role, c.local_accepts ? accepting_user() : silent_user(), done),
                            "exchange under test");
      // The peer accepts in every case, so a refusal can come only from the local decision or from
      // the secrets.
      ps::Message accept(ps::SasDecision{true});
      EXPECT_TRUE(co_await peer.send(std::move(accept)));
      if (c.local_accepts) {
        // Our secrets go out only after both acceptances; the peer's may come after them.
        for (bool seen = false; !seen;) {
          // Reads past our side's decision until its secrets arrive. Any event other than a
          // message, such as a close or a timeout, leaves the loop.
          auto ev = co_await peer.recv(Clock::now() + std::chrono::seconds(10));
          if (ev.kind != link::LinkEvent::Kind::Message) break;
          seen = std::holds_alternative<ps::PairingSecrets>(*ev.message);
        }
      }
      ps::Message secrets(c.secrets());
      EXPECT_TRUE(co_await peer.send(std::move(secrets)));
      auto got = co_await rt::receive_until(*done, Clock::now() + std::chrono::seconds(10));
      // The two outer layers come from receive_until and the inner one is the optional that
      // run_side sent, so three dereferences reach the result itself.
      EXPECT_TRUE(got && *got && **got);
      if (got && *got && **got) {
        const auto& r = ***got;
        EXPECT_FALSE(r);
        if (!r) {
          EXPECT_EQ(r.error().kind(), K::Aborted);
          EXPECT_EQ(r.error().number(), 2u);
        }
      }
      // Anything our side sent earlier was read in the loop above, and the silent user sent no
      // decision, so the next event must be the close.
      auto seen = co_await peer.recv(Clock::now() + std::chrono::seconds(10));
      EXPECT_EQ(seen.kind, LK::Closed);
      EXPECT_EQ(seen.reason.code, 2u);
      // The task uses the runtime and the device through plain pointers, so it is ended and
      // awaited before the next case begins.
      side.abort();
      (void)co_await side.finished();
    }());
  }
}

}  // namespace
}  // namespace vantor::pairing::testing

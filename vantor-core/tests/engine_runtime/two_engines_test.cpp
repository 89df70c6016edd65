#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/api/dispatch.hpp"
#include "engine/api/methods.hpp"
#include "engine/engine_hosts.hpp"
#include "engine/pairing_mgr/pairing_engine.hpp"
#include "engine_fixture.hpp"
#include "engineapi/event_log.hpp"
#include "protocol/api_put.hpp"
#include "protocol/ipc_frame.hpp"

namespace vantor::engine {
namespace {

namespace ipcp = protocol::ipc;
namespace pm = pairing_mgr;
using namespace std::chrono_literals;

// A local client of one engine at minor 5, subscribed to every kind as a client is:
// the subscription's own reconcile pass takes the rows as they stand, so a transfer
// made later is told as new. (A mask set behind the engine's back left that first pass
// to whenever the loop next woke, which could be after the send.)
struct Client {
  Client(rt::Runtime& rt, const Engine& e) : ctx(start_helper(e)) {
    ctx.minor->store(5);
    protocol::cbor::Array kinds;
    for (std::uint64_t k = 1; k <= 12; ++k) kinds.push_back(protocol::cbor::Value::from_u64(k));
    protocol::cbor::Map p;
    protocol::api::put(p, 1, protocol::cbor::Value::from_array(std::move(kinds)));
    const auto subscribe = static_cast<std::uint16_t>(api::Method::events_subscribe);
    auto subscribed = rt::block_on(rt, api::dispatch(api::Request{0, subscribe, std::move(p)}, ctx));
    EXPECT_TRUE(subscribed) << subscribed.error().message.value_or("");
  }
  // Waits (bounded) for the first event that matches; earlier ones are kept.
  template <class T>
  std::optional<T> wait_for(std::function<bool(const T&)> match = nullptr, std::chrono::seconds limit = 20s) {
    return events.wait_for<T>(ctx, match, limit);
  }
  api::RequestContext ctx;
  vantor::testing::EventLog events;
};

}  // namespace
}  // namespace vantor::engine

namespace vantor {
// Polls until the condition holds or 20 s pass.
inline bool e2e_wait(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}
}  // namespace vantor

namespace vantor::engine {
namespace {

TEST(TwoEngines, PairOnLoopbackAndOpenASession) {
  rt::Runtime rt(4, 4);
  vantor::testing::TempDir tmp;
  auto a = testing::start_on(rt, testing::options_for(tmp.path / "a", "device a"));
  auto b = testing::start_on(rt, testing::options_for(tmp.path / "b", "device b"));
  ASSERT_TRUE(a && b);
  Client ca(rt, *a), cb(rt, *b);
  auto pa = (*a)->parts->pairing;
  auto pb = (*b)->parts->pairing;

  auto invite = rt::block_on(rt, pm::create_invite(pa, 120, false));
  ASSERT_TRUE(invite) << invite.error().message.value_or("");
  auto joined = rt::block_on(rt, pm::join(pb, invite->link));
  ASSERT_TRUE(joined) << joined.error().message.value_or("");

  auto sas_a = ca.wait_for<ipcp::PairingSas>();
  auto sas_b = cb.wait_for<ipcp::PairingSas>();
  ASSERT_TRUE(sas_a && sas_b);
  EXPECT_EQ(sas_a->sas, sas_b->sas);
  EXPECT_EQ(sas_a->fingerprint, (*b)->fingerprint);
  EXPECT_TRUE(pa->manager->decide_sas(sas_a->handle, true));
  EXPECT_TRUE(pb->manager->decide_sas(sas_b->handle, true));

  auto done_a = ca.wait_for<ipcp::PairingFinished>();
  auto done_b = cb.wait_for<ipcp::PairingFinished>();
  ASSERT_TRUE(done_a && done_b);
  ASSERT_TRUE(done_a->success && done_b->success);
  EXPECT_EQ(done_a->peer_id, (*b)->peer_id);
  EXPECT_EQ(done_b->peer_id, (*a)->peer_id);

  // The new peers dial each other; each side sees the other come online.
  auto online = [](const std::string& id) {
    return std::function<bool(const ipcp::PeerChanged&)>([id](const ipcp::PeerChanged& c) {
      return c.peer.peer_id == id && c.peer.link == protocol::api::PeerLink::direct;
    });
  };
  EXPECT_TRUE(ca.wait_for<ipcp::PeerChanged>(online((*b)->peer_id)));
  EXPECT_TRUE(cb.wait_for<ipcp::PeerChanged>(online((*a)->peer_id)));
  EXPECT_TRUE(presence::is_connected(**a, (*b)->peer_id));

  // A file offered from a: a's client sees its outgoing transfer through a's
  // reconcile loop, and b holds the offer waiting for the user (the new peer asks).
  const auto file = tmp.path / "hello.txt";
  vantor::testing::write_file(file, "hello over the engine");
  auto sent = rt::block_on(rt, transfer::engine::send((*a)->parts->transfers, (*b)->peer_id, file.string()));
  ASSERT_TRUE(sent) << sent.error().fmt();
  (*a)->parts->reconcile->wake();
  EXPECT_TRUE(ca.wait_for<ipcp::TransferChanged>([&](const ipcp::TransferChanged& c) {
    return c.transfer.transfer_id == *sent && c.transfer.direction == protocol::api::TransferDirection::outgoing;
  }));
  EXPECT_TRUE(vantor::e2e_wait([&] {
    auto listed = rt::block_on(rt, transfer::engine::list_all((*b)->parts->transfers));
    return listed && listed->size() == 1 && (*listed)[0].state == protocol::api::TransferState::pending_accept &&
           (*listed)[0].file_name == "hello.txt";
  }));

  testing::stop(rt, *a);
  testing::stop(rt, *b);
}

}  // namespace
}  // namespace vantor::engine

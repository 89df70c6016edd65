// A drop of many small files under accept mode "ask", with a client on the receiver's
// local socket that accepts each offer the moment its event arrives, as the desktop
// does: every transfer must end completed on both sides, none left waiting.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "ipc/client.hpp"
#include "ipc/endpoint.hpp"
#include "ipc/server.hpp"
#include "rt/task.hpp"
#include "two_engines.hpp"
#include "../state/temp_dir.hpp"

namespace vantor::engine::e2e {
namespace {

using Tid = protocol::fields::Id16;
using boost::asio::awaitable;

// Far more than the receiver lets wait at once (8), and few enough that the drop takes
// under a minute on two cores with sixteen busy loops (2,000 took 66-73 s there).
constexpr std::size_t FILES = 1000;

const char* name_of(TransferState s) {
  static const char* const names[] = {"unknown",   "pending_accept", "receiving", "paused", "verifying",
                                      "completed", "cancelled",      "failed",    "hashing", "offered",
                                      "sending",   "awaiting_verify", "queued"};
  const auto i = static_cast<std::size_t>(s);
  return i < std::size(names) ? names[i] : "?";
}

// Reads the client's events and answers each offer from `from_id` with an accept, one
// at a time, in arrival order, until the connection ends.
awaitable<void> accept_each(ipc::client::Client& client, std::string from_id, std::string dest,
                            std::atomic<std::size_t>& done, std::atomic<std::size_t>& refused) {
  for (;;) {
    auto ev = co_await client.events().receive();
    if (!ev) co_return;
    auto* o = std::get_if<ipcp::TransferOffered>(&*ev);
    if (!o || o->transfer.peer_id != from_id) continue;
    Map p = params(kv(1, id(o->transfer.transfer_id)), kv(2, text(from_id)), kv(3, text(dest)));
    auto answer = co_await client.call(api::Method{TRANSFER_ACCEPT}, std::move(p));
    (answer ? done : refused).fetch_add(1);
  }
}

TEST(EngineInNamespaces, EveryOfferOfALargeDropAcceptedOnArrivalCompletes) {
  auto pair = netns::Pair::create();
  if (!pair) GTEST_SKIP() << "network namespaces unavailable: " << pair.error();
  vantor::testing::TempDir tmp;
  Node a((*pair)->a(), tmp.path / "a", "device a");
  Node b((*pair)->b(), tmp.path / "b", "device b");
  ASSERT_TRUE(a.engine && b.engine);
  const auto ids = pair_up(a, b);
  ASSERT_TRUE(ids);
  const auto& [b_id, a_id] = *ids;

  // The receiver's local socket and a client on it that has said hello and subscribed.
  const ipc::endpoint::Endpoint ep{(tmp.path / "b.sock").string()};
  auto server = ipc::server::start(b.engine, ep);
  ASSERT_TRUE(server);
  auto socket = rt::block_on(*b.rt, ipc::endpoint::open_client(ep));
  ASSERT_TRUE(socket);
  auto client =
      std::make_unique<ipc::client::Client>(ipc::client::Client::start(std::move(*socket), b.rt->executor()));
  ASSERT_TRUE(rt::block_on(*b.rt, client->hello()));
  protocol::cbor::Array kinds;
  for (std::uint64_t k = 1; k <= 12; ++k) kinds.push_back(u(k));
  Map every = params(kv(1, Value::from_array(std::move(kinds))));
  ASSERT_TRUE(rt::block_on(*b.rt, client->call(api::Method{SUBSCRIBE}, std::move(every))));
  std::atomic<std::size_t> accepted{0}, refused{0};
  const auto dest = (b.dir / "received").string();
  auto accepter = rt::spawn(b.rt->executor(), accept_each(*client, a_id, dest, accepted, refused), "accept each");

  std::map<Tid, std::size_t> sent;
  for (std::size_t i = 0; i < FILES; ++i) {
    const auto file = a.dir / ("f" + std::to_string(i) + ".bin");
    std::ofstream(file, std::ios::binary) << pattern(1 + i % 97, static_cast<std::uint32_t>(i));
    auto out = a.answer(TRANSFER_SEND, params(kv(1, text(b_id)), kv(2, text(file.string()))));
    const auto* tid = field(out, 1);
    ASSERT_TRUE(tid && tid->if_bytes() && tid->if_bytes()->size() == 16);
    Tid t{};
    std::copy(tid->if_bytes()->begin(), tid->if_bytes()->end(), t.begin());
    sent[t] = i;
  }

  // Waits until every row on both sides has ended, or until nothing moved for a while.
  auto states = [](Node& n) {
    std::map<Tid, std::pair<TransferState, std::uint64_t>> out;
    auto rows = rt::block_on(*n.rt, transfer::engine::list_all(n.engine->parts->transfers));
    EXPECT_TRUE(rows);
    if (rows)
      for (const auto& r : *rows) out[r.transfer_id] = {r.state, r.offset};
    return out;
  };
  auto ended = [](TransferState s) {
    return s == TransferState::completed || s == TransferState::failed || s == TransferState::cancelled;
  };
  std::size_t last_ended = 0;
  auto last_move = std::chrono::steady_clock::now();
  std::map<Tid, std::pair<TransferState, std::uint64_t>> at_a, at_b;
  for (;;) {
    at_a = states(a);
    at_b = states(b);
    std::size_t n = 0;
    for (const auto& [tid, i] : sent) {
      auto x = at_a.find(tid), y = at_b.find(tid);
      n += (x != at_a.end() && ended(x->second.first)) + (y != at_b.end() && ended(y->second.first));
    }
    if (n == 2 * FILES) break;
    if (n != last_ended) {
      last_ended = n;
      last_move = std::chrono::steady_clock::now();
    }
    // A stuck transfer shows as no row ending for this long. A live drop ends several a
    // second, but offers beyond the receiver's quota of waiting ones (8 by default) are
    // refused, and the sender then waits out a back-off of a minute.
    if (std::chrono::steady_clock::now() - last_move > 75s) break;
    std::this_thread::sleep_for(200ms);
  }
  std::size_t stuck = 0;
  for (const auto& [tid, i] : sent) {
    auto x = at_a.find(tid), y = at_b.find(tid);
    const bool out_done = x != at_a.end() && x->second.first == TransferState::completed;
    const bool in_done = y != at_b.end() && y->second.first == TransferState::completed;
    if (out_done && in_done) continue;
    ++stuck;
    std::ostringstream why;
    why << "f" << i << ".bin: sender ";
    if (x == at_a.end()) why << "no row"; else why << name_of(x->second.first) << " at " << x->second.second;
    why << ", receiver ";
    if (y == at_b.end()) why << "no row"; else why << name_of(y->second.first) << " at " << y->second.second;
    ADD_FAILURE() << why.str();
  }
  EXPECT_EQ(stuck, 0u) << accepted.load() << " accepts answered ok, " << refused.load() << " refused";
  for (const auto& [tid, i] : sent) {
    if (i % 199) continue;  // a sample of the contents
    EXPECT_EQ(read_all(b.dir / "received" / ("f" + std::to_string(i) + ".bin")),
              pattern(1 + i % 97, static_cast<std::uint32_t>(i)));
  }

  rt::block_on(*b.rt, client->close());
  rt::block_on(*b.rt, accepter.finished());
  client.reset();
  rt::block_on(*b.rt, std::move(*server).shutdown());
}

}  // namespace
}  // namespace vantor::engine::e2e

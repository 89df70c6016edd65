// The accept loop over a real socket, against the scripted service.
#include <set>

#include "ipc/client.hpp"
#include "ipc/server.hpp"
#include "ipc_support.hpp"
#include "../state/temp_dir.hpp"

namespace vantor::ipc::testing {
namespace {

using client::Client;
using client::Method;

struct Listening {
  vantor::testing::TempDir run;
  rt::Runtime rt{2, 1};
  ScriptedService script{rt};
  endpoint::Endpoint ep{(run.path / "brindlex.sock").string()};
  std::optional<server::Server> server;

  Listening() {
    auto s = server::start_with(rt.executor(), script.service(), ep);
    if (!s) {
      ADD_FAILURE() << s.error().display();
      return;
    }
    server.emplace(std::move(*s));
  }
  ~Listening() {
    for (int i = 0; i < 10; ++i) script.release->try_send(0);
    if (server) rt::block_on(rt, std::move(*server).shutdown());
  }
  Client connect() {
    auto stream = rt::block_on(rt, endpoint::open_client(ep));
    EXPECT_TRUE(stream);
    auto c = Client::start(std::move(*stream), rt.executor());
    EXPECT_TRUE(rt::block_on(rt, c.call(Method::session_hello, hello_map())));
    return c;
  }
};

TEST(Server, AClientKilledMidRequestLeavesTheOthersServed) {
  Listening l;
  ASSERT_TRUE(l.server);
  {
    auto stream = rt::block_on(l.rt, endpoint::open_client(l.ep));
    ASSERT_TRUE(stream);
    std::shared_ptr<rt::ByteStream> shared(std::move(*stream));
    rt::WriteHalf out(shared);
    ASSERT_TRUE(rt::block_on(l.rt, out.write_all(request(1, HELLO, hello_map()))));
    ASSERT_TRUE(rt::block_on(l.rt, out.write_all(request(2, SLOW))));
    ASSERT_TRUE(rt::block_on(l.rt, l.script.starts->receive()));
  }  // gone without a word, its request still running
  auto other = l.connect();
  Map p;
  protocol::api::put(p, 1, Value::from_u64(9));
  auto echoed = rt::block_on(l.rt, other.call(static_cast<Method>(ECHO), std::move(p)));
  ASSERT_TRUE(echoed);
  l.script.release->try_send(0);  // the dead client's request ends into a closed connection
  EXPECT_TRUE(rt::block_on(l.rt, other.call(static_cast<Method>(NO_RESULT), {})));
  rt::block_on(l.rt, other.close());
}

TEST(Server, ShutdownEndsConnectionsAndRemovesTheSocket) {
  Listening l;
  ASSERT_TRUE(l.server);
  auto c = l.connect();
  rt::block_on(l.rt, std::move(*l.server).shutdown());
  l.server.reset();
  EXPECT_FALSE(rt::block_on(l.rt, c.events().receive()));  // the connection ended
  EXPECT_FALSE(std::filesystem::exists(l.ep.name));
  auto again = server::start_with(l.rt.executor(), l.script.service(), l.ep);  // the name is free again
  ASSERT_TRUE(again);
  rt::block_on(l.rt, std::move(*again).shutdown());
  rt::block_on(l.rt, c.close());
}

std::unique_ptr<RawClient> raw_client(Listening& l) {
  auto stream = rt::block_on(l.rt, endpoint::open_client(l.ep));
  EXPECT_TRUE(stream);
  if (!stream) return nullptr;
  return std::make_unique<RawClient>(l.rt, std::move(*stream));
}

bool said_hello(RawClient& c) {
  c.send(request(1, HELLO, hello_map()));
  auto f = c.next();
  return f && std::holds_alternative<pi::ResponseFrame>(*f);
}

Map echo_params(std::size_t bytes) {
  Map p;
  protocol::api::put(p, 1, Value::from_bytes(Bytes(bytes, 0x5a)));
  return p;
}

// Many clients each send a frame of a million tiny items at once: every one of those
// connections ends unanswered, and a client that behaves is still served.
TEST(Server, FloodFramesEndOnlyTheirOwnConnections) {
  Listening l;
  ASSERT_TRUE(l.server);
  auto good = l.connect();
  Bytes flood;
  {
    Bytes payload = {0xa4, 0x00, 0x01, 0x01, 0x02, 0x02, 0x05, 0x03, 0xa1, 0x01};  // request 2, NO_RESULT
    protocol::cbor::write_head(payload, 4, 1020);
    for (int i = 0; i < 1020; ++i) {
      protocol::cbor::write_head(payload, 4, 1024);
      payload.insert(payload.end(), 1024, 0x00);
    }
    ASSERT_LE(payload.size(), pi::IPC_MAX_FRAME);
    for (int shift = 24; shift >= 0; shift -= 8) flood.push_back(static_cast<std::uint8_t>(payload.size() >> shift));
    flood.insert(flood.end(), payload.begin(), payload.end());
  }
  constexpr int FLOODERS = 32;
  std::vector<std::unique_ptr<RawClient>> flooders;
  for (int i = 0; i < FLOODERS; ++i) {
    flooders.push_back(raw_client(l));
    ASSERT_TRUE(flooders.back());
    ASSERT_TRUE(said_hello(*flooders.back()));
  }
  // All frames in flight at once.
  std::atomic<int> written{0};
  std::vector<rt::TaskHandle> sends;
  for (auto& f : flooders) {
    auto send = [](RawClient* c, const Bytes* b, std::atomic<int>* done) -> boost::asio::awaitable<void> {
      auto sent = co_await c->out->write_all(*b);
      if (sent) ++*done;
    };
    sends.push_back(rt::spawn(l.rt.executor(), send(f.get(), &flood, &written), "flood"));
  }
  for (auto& s : sends) ASSERT_TRUE(rt::block_on(l.rt, s.finished()));
  EXPECT_EQ(written.load(), FLOODERS);
  for (auto& f : flooders) EXPECT_TRUE(f->at_end());  // no answer to the flood: just the end

  Map p;
  protocol::api::put(p, 1, Value::from_u64(7));
  auto echoed = rt::block_on(l.rt, good.call(static_cast<Method>(ECHO), std::move(p)));
  ASSERT_TRUE(echoed);
  rt::block_on(l.rt, good.close());
}

// 64 clients are served at once; the 65th is closed without a byte, and once one of
// the 64 has gone another client gets in.
TEST(Server, SixtyFourClientsAtOnceAndNoMore) {
  Listening l;
  ASSERT_TRUE(l.server);
  std::vector<std::unique_ptr<RawClient>> served;
  for (std::size_t i = 0; i < server::IPC_MAX_CONNECTIONS; ++i) {
    served.push_back(raw_client(l));
    ASSERT_TRUE(served.back());
    ASSERT_TRUE(said_hello(*served.back())) << "client " << i;
  }
  auto turned_away = raw_client(l);
  ASSERT_TRUE(turned_away);
  EXPECT_TRUE(turned_away->at_end());
  turned_away.reset();

  served.erase(served.begin());
  // The server learns of the departure on its own time; each attempt is a full round
  // trip that either gets an answer or the end.
  bool admitted = false;
  for (int attempt = 0; attempt < 1000 && !admitted; ++attempt) {
    auto next = raw_client(l);
    ASSERT_TRUE(next);
    auto sent = rt::block_on(l.rt, next->out->write_all(request(1, HELLO, hello_map())));
    auto f = next->next();
    admitted = sent && f && std::holds_alternative<pi::ResponseFrame>(*f);
    if (admitted) served.push_back(std::move(next));
  }
  EXPECT_TRUE(admitted);
  EXPECT_EQ(served.size(), server::IPC_MAX_CONNECTIONS);
}

// A client that sends requests and never reads its answers: once more than the
// queue's limit waits for it, the server hangs up, although its writer is stuck in
// a write that would never finish. Meanwhile other clients are served.
TEST(Server, AClientThatNeverReadsIsHungUpOn) {
  Listening l;
  ASSERT_TRUE(l.server);
  auto deaf = raw_client(l);
  ASSERT_TRUE(deaf);
  ASSERT_TRUE(rt::block_on(l.rt, deaf->out->write_all(request(1, HELLO, hello_map()))));
  const Bytes echo = request(2, ECHO, echo_params(256 * 1024));
  // Far more than the queue holds, plus what the socket buffers take.
  const std::size_t enough = 4 * (DEFAULT_EVENT_BUFFER_LIMIT / (256 * 1024));
  bool hung_up = false;
  for (std::size_t i = 0; i < enough && !hung_up; ++i) hung_up = !rt::block_on(l.rt, deaf->out->write_all(echo));
  EXPECT_TRUE(hung_up);

  auto good = l.connect();
  Map p;
  protocol::api::put(p, 1, Value::from_u64(7));
  EXPECT_TRUE(rt::block_on(l.rt, good.call(static_cast<Method>(ECHO), std::move(p))));
  rt::block_on(l.rt, good.close());
}

// One client pipelines 64 requests whose params decode into about 1.2 MB each (30,000
// small numbers, some 40 times their 30 KB on the wire). Their trees together stay
// within the connection's bound: the next frame waits unread until an earlier request
// has finished. Another client is answered meanwhile, and every request in the end.
TEST(Server, PipelinedLargeRequestsHoldNoMoreThanTheBoundDecoded) {
  Listening l;
  ASSERT_TRUE(l.server);
  auto good = l.connect();
  auto big = raw_client(l);
  ASSERT_TRUE(big);
  ASSERT_TRUE(said_hello(*big));

  constexpr int REQUESTS = 64;
  constexpr std::size_t ROWS = 30;
  constexpr std::size_t PER_ROW = 1000;
  Bytes pipelined;
  for (int i = 0; i < REQUESTS; ++i) {
    protocol::cbor::Array rows;
    for (std::size_t r = 0; r < ROWS; ++r) {
      protocol::cbor::Array row;
      for (std::size_t k = 0; k < PER_ROW; ++k) row.push_back(Value::from_u64(k % 24));
      rows.push_back(Value::from_array(std::move(row)));
    }
    Map p;
    protocol::api::put(p, 1, Value::from_array(std::move(rows)));
    Bytes f = request(static_cast<std::uint32_t>(100 + i), SLOW, std::move(p));
    pipelined.insert(pipelined.end(), f.begin(), f.end());
  }
  auto send = [](RawClient* c, const Bytes* b) -> boost::asio::awaitable<void> {
    auto sent = co_await c->out->write_all(*b);
    EXPECT_TRUE(sent);
  };
  auto sending = rt::spawn(l.rt.executor(), send(big.get(), &pipelined), "pipelining client");

  // Requests start while the trees in flight leave room; then the next frame stays
  // unread. The first start is waited for however long decoding takes on a busy
  // machine. Nothing announces that the next frame stays unread: another start is
  // waited for a while, and one that comes later only shortens this count, which the
  // loop below makes up for. The bound itself is judged by the most that ran at once.
  ASSERT_TRUE(rt::block_on(l.rt, l.script.starts->receive()));
  int seen = 1;
  while (seen < REQUESTS) {
    auto started = rt::block_on(l.rt, rt::receive_until(*l.script.starts, rt::Clock::now() + 300ms));
    if (!started || !*started) break;
    ++seen;
  }
  EXPECT_LT(seen, REQUESTS);
  Map p;
  protocol::api::put(p, 1, Value::from_u64(7));
  EXPECT_TRUE(rt::block_on(l.rt, good.call(static_cast<Method>(ECHO_LATER), std::move(p))));
  // Each request that ends lets the next one in.
  for (int i = 0; i < REQUESTS; ++i) {
    l.script.release->try_send(0);
    if (seen == REQUESTS) continue;
    ASSERT_TRUE(rt::block_on(l.rt, l.script.starts->receive()));
    ++seen;
  }
  std::set<std::uint32_t> answered;
  for (int i = 0; i < REQUESTS; ++i) answered.insert(answer_id(big->expect_frame()));
  EXPECT_EQ(answered.size(), std::size_t{REQUESTS});
  ASSERT_TRUE(rt::block_on(l.rt, sending.finished()));

  const std::size_t tree_each = ROWS * (PER_ROW + 1) * sizeof(Value);
  EXPECT_LE(static_cast<std::size_t>(l.script.most_running.load()) * tree_each, serve::IPC_MAX_DECODED_IN_FLIGHT);
  rt::block_on(l.rt, good.close());
}

}  // namespace
}  // namespace vantor::ipc::testing

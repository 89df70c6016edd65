// The engine over its local socket, as another process of the user sees it: one client
// calling settings.get back to back, then eight clients at once (requests per second
// and the p50/p99 round trip), then progress events fanned out to 16 subscribed socket
// clients (events delivered per second).
//   bench_ipc_socket [--calls N] [--events E]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/events.hpp"
#include "engine_common.hpp"
#include "ipc/client.hpp"
#include "ipc/server.hpp"

using namespace vantor;
using namespace vantor::bench;
namespace asio = boost::asio;
using ipc::client::Client;
using ipc::client::Method;

namespace {

// Never returns, so callers can use a result right after testing it, with no else branch.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_ipc_socket: %s\n", what.c_str());
  std::exit(1);
}

// Opens the socket, then completes hello before the client is handed out, and keeps the answer in
// it as its engine info. A failure in either step ends the process, so callers need no check.
Client connect(rt::Runtime& rt, const ipc::endpoint::Endpoint& ep) {
  auto socket = rt::block_on(rt, ipc::endpoint::open_client(ep));
  if (!socket) fail("open " + ep.name);
  auto c = Client::start(std::move(*socket), rt.executor());
  auto hello = rt::block_on(rt, c.hello());
  if (!hello) fail("hello: " + hello.error().message);
  c.set_engine_info(*hello);
  return c;
}

// `calls` settings.get round trips in a row; each one's latency in microseconds.
asio::awaitable<void> call_loop(const Client& c, std::uint64_t calls, std::vector<double>& us) {
  // Reserved up front: growth would fall between two timed calls, not inside a latency, but would
  // still lengthen the run that the request rate is worked out from.
  us.reserve(calls);
  for (std::uint64_t i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    auto op = c.call(Method::settings_get, {});
    auto got = co_await std::move(op);
    if (!got) fail("settings.get: " + got.error().message);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
}

// Sorts `v` in place and picks index p * size, truncated and capped at the last element. With 8
// values p50 takes index 4 and p99 takes 7 (7.92 cut down); an empty vector gives 0.
double percentile(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void round_trips(rt::Runtime& rt, const ipc::endpoint::Endpoint& ep, unsigned clients, std::uint64_t calls) {
  std::vector<Client> list;
  for (unsigned i = 0; i < clients; ++i) list.push_back(connect(rt, ep));
  // One vector per client, all made before any loop starts: each coroutine appends to its own
  // without a lock, and the references handed out below stay valid.
  std::vector<std::vector<double>> us(clients);
  // Warm-up, not measured.
  for (auto& c : list) {
    std::vector<double> ignored;
    rt::block_on(rt, call_loop(c, 200, ignored));
  }
  const auto t0 = Clock::now();
  std::vector<std::future<void>> running;
  for (unsigned i = 0; i < clients; ++i)
    running.push_back(asio::co_spawn(rt.make_strand(), call_loop(list[i], calls / clients, us[i]), asio::use_future));
  for (auto& r : running) r.get();
  // Wall time from before the first spawn until the slowest client ends. Each client makes calls /
  // clients calls, rounded down (100 over 8 clients is 12 each, 96 in all), so the rate uses the
  // number of samples collected.
  const double s = ms_between(t0, Clock::now()) / 1000;
  std::vector<double> all;
  for (auto& v : us) all.insert(all.end(), v.begin(), v.end());
  std::printf("  %u client%s   %10.0f requests/s   p50 %6.1f us   p99 %6.1f us   (%zu calls, %.2f s)\n", clients,
              clients == 1 ? " " : "s", static_cast<double>(all.size()) / s, percentile(all, 0.50),
              percentile(all, 0.99), all.size(), s);
  for (auto& c : list) rt::block_on(rt, c.close());
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t calls = 100'000;
  std::uint64_t events = 20'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const unsigned long long v = std::strtoull(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--calls")) calls = v;
    else if (!std::strcmp(argv[i], "--events")) events = v;
    else {
      std::fprintf(stderr, "usage: %s [--calls N] [--events E]\n", argv[0]);
      return 2;
    }
  }

  rt::Runtime rt;
  TempDir dir("ipc-socket");
  TempDir run("ipc-run");
  auto e = start(rt, dir.path());
  const ipc::endpoint::Endpoint ep{(run.path() / "brindlex.sock").string()};
  auto server = ipc::server::start(e, ep);
  if (!server) fail(server.error().display());

  std::printf("settings.get over the local socket:\n");
  round_trips(rt, ep, 1, calls);
  round_trips(rt, ep, 8, calls);

  // Progress to 16 subscribers, then one condition event that each client waits for.
  constexpr unsigned SUBSCRIBERS = 16;
  std::vector<Client> subs;
  for (unsigned i = 0; i < SUBSCRIBERS; ++i) {
    subs.push_back(connect(rt, ep));
    protocol::cbor::Array kinds;
    // The subscription has to include 11, the kind on which the readers below return.
    kinds.push_back(Value::from_u64(6));
    kinds.push_back(Value::from_u64(11));
    Map p;
    p.push_back({1, Value::from_array(std::move(kinds))});
    if (!rt::block_on(rt, subs.back().call(Method::events_subscribe, std::move(p)))) fail("events.subscribe");
  }
  // Shared by all readers, which run on strands of their own, hence atomic. Relaxed order is
  // enough for a plain count, since main reads the total only after every reader's future is
  // ready.
  std::atomic<std::uint64_t> received{0};
  // The coroutine reaches `received` through this closure and the client through a reference, so
  // the lambda and `subs` must stay in place until the futures have been collected.
  auto reader = [&received](Client& c) -> asio::awaitable<void> {
    while (auto ev = co_await c.events().receive()) {
      if (ev->kind() == 11) co_return;
      received.fetch_add(1, std::memory_order_relaxed);
    }
  };
  std::vector<std::future<void>> readers;
  for (auto& c : subs) readers.push_back(asio::co_spawn(rt.make_strand(), reader(c), asio::use_future));

  protocol::ipc::TransferProgress progress;
  progress.transfer_id.fill(0x5A);
  progress.peer_id = std::string(32, 'a');
  progress.direction = protocol::api::TransferDirection::outgoing;
  // Started after every subscription is confirmed and stopped when the last reader ends, so the
  // time covers both publishing and draining the queues.
  const auto t0 = Clock::now();
  for (std::uint64_t n = 0; n < events; ++n) {
    progress.bytes_transferred = (n + 1) * 65536;
    progress.bytes_stored = progress.bytes_transferred;
    engine::events::publish(*e->events, protocol::ipc::Event{progress});
  }
  // Must be published last: a reader stops at this event and counts nothing after it.
  const protocol::ipc::Event end{protocol::ipc::ConditionChanged{protocol::api::EngineCondition::storage_failure, false}};
  engine::events::publish(*e->events, end);
  for (auto& r : readers) r.get();
  const double s = ms_between(t0, Clock::now()) / 1000;
  // What full delivery would be: 20,000 events to 16 clients make 320,000.
  const std::uint64_t expected = events * SUBSCRIBERS;
  std::printf("progress events to %u socket clients:\n", SUBSCRIBERS);
  std::printf("  delivered %10.0f events/s   (%llu of %llu; the rest shed by the queue limit; %.2f s)\n",
              static_cast<double>(received.load()) / s, static_cast<unsigned long long>(received.load()),
              static_cast<unsigned long long>(expected), s);

  // Taken down from the outside in while the runtime still runs: clients first, then the server,
  // which was started on the engine, and the engine last.
  for (auto& c : subs) rt::block_on(rt, c.close());
  subs.clear();
  rt::block_on(rt, std::move(*server).shutdown());
  stop(rt, e);
  return 0;
}

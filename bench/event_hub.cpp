// The engine's event hub with 64 local clients subscribed to transfer progress. Each
// client is a request context of its own (frame queue, hello at the engine's minor,
// events.subscribe) drained by its own task on the runtime, as a connection's writer
// would. One producer thread publishes progress events as fast as it can for a fixed
// count. Prints events published per second, frames delivered per second, and how
// many frames the queues' byte limit dropped.
//   bench_event_hub [--clients N] [--events E]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "engine/events.hpp"
#include "engine_common.hpp"

using namespace vantor;
using namespace vantor::bench;
namespace asio = boost::asio;

namespace {

struct Client {
  api::RequestContext ctx;
  std::atomic<std::uint64_t> frames{0};
  std::atomic<bool> done{false};
};

asio::awaitable<void> drain(std::shared_ptr<Client> c) {
  auto queue = c->ctx.queue;
  while (auto f = co_await queue->next()) {
    wipe(*f);
    c->frames.fetch_add(1, std::memory_order_relaxed);
  }
  c->done = true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned clients = 64;
  std::uint64_t events = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const unsigned long long v = std::strtoull(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--clients")) clients = static_cast<unsigned>(v);
    else if (!std::strcmp(argv[i], "--events")) events = v;
    else {
      std::fprintf(stderr, "usage: %s [--clients N] [--events E]\n", argv[0]);
      return 2;
    }
  }

  rt::Runtime rt;
  TempDir dir("event-hub");
  auto e = start(rt, dir.path());

  std::vector<std::shared_ptr<Client>> list;
  for (unsigned i = 0; i < clients; ++i) {
    auto c = std::make_shared<Client>();
    c->ctx = engine::start_helper(e);
    hello(rt, c->ctx);
    protocol::cbor::Array kinds;
    kinds.push_back(Value::from_u64(6));  // transfer.progress
    call(rt, c->ctx, 50, param(1, Value::from_array(std::move(kinds))));
    asio::co_spawn(rt.make_strand(), drain(c), rt.supervised("event hub reader"));
    list.push_back(std::move(c));
  }

  protocol::ipc::TransferProgress p;
  p.transfer_id.fill(0x5A);
  p.peer_id = std::string(32, 'a');
  p.direction = protocol::api::TransferDirection::outgoing;
  const std::uint64_t size = 10ULL << 30;
  std::uint64_t peak_queued = 0;

  const auto t0 = Clock::now();
  std::thread producer([&] {
    for (std::uint64_t n = 0; n < events; ++n) {
      p.bytes_transferred = size / events * (n + 1);
      p.bytes_stored = p.bytes_transferred;
      p.rate = 100'000'000 + n;
      engine::events::publish(*e->events, protocol::ipc::Event{p});
      if (n % 1024 == 0)
        for (const auto& c : list) peak_queued = std::max(peak_queued, c->ctx.queue->queued_bytes());
    }
  });
  producer.join();
  const auto t1 = Clock::now();

  // Until every queue is empty (bounded: a stuck reader must not hang the bench).
  const auto limit = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    bool empty = true;
    for (const auto& c : list) empty = empty && c->ctx.queue->queued_bytes() == 0;
    if (empty || Clock::now() > limit) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const auto t2 = Clock::now();

  std::uint64_t delivered = 0, closed = 0;
  for (const auto& c : list) {
    delivered += c->frames.load();
    closed += c->ctx.queue->closed() ? 1 : 0;
  }
  const std::uint64_t expected = events * clients;
  const double publish_s = ms_between(t0, t1) / 1000, drain_s = ms_between(t0, t2) / 1000;
  std::printf("event hub: %u subscribers, %llu progress events published\n", clients,
              static_cast<unsigned long long>(events));
  std::printf("  published      %10.0f events/s   (%.1f us an event, %.3f s)\n", static_cast<double>(events) / publish_s,
              publish_s * 1e6 / static_cast<double>(events), publish_s);
  std::printf("  delivered      %10.0f frames/s   (%llu of %llu frames, all drained after %.3f s)\n",
              static_cast<double>(delivered) / drain_s, static_cast<unsigned long long>(delivered),
              static_cast<unsigned long long>(expected), drain_s);
  std::printf("  dropped        %10llu frames     (queue limit %llu bytes; peak queued %llu bytes; %llu queues closed)\n",
              static_cast<unsigned long long>(expected - delivered),
              static_cast<unsigned long long>(e->event_buffer_limit), static_cast<unsigned long long>(peak_queued),
              static_cast<unsigned long long>(closed));

  for (const auto& c : list) c->ctx.queue->close();
  const auto until = Clock::now() + std::chrono::seconds(10);
  for (const auto& c : list)
    while (!c->done && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  list.clear();
  stop(rt, e);
  return 0;
}

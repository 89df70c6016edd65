// How often an idle program wakes, and what that costs a long handler's timers:
//   - an idle rt::Runtime(2) on its own: voluntary context switches a second over all
//     its threads;
//   - an engine paired with one peer (two engines, each in a network namespace of its
//     own), nothing moving: the voluntary switches a second of the threads inside the
//     first engine's namespace (its runtime, its blocking pool and whatever they start);
//   - a 10 ms timer armed by a handler that then holds its io thread for 200 ms, on an
//     idle Runtime(2): how late the timer fires (median and worst of the rounds);
//   - two paired engines holding transfers at rest, R rows of each kind (paused by the
//     sender, paused by the receiver, offers waiting for the receiver's person, offers
//     refused for the receiver's limits): each engine's wake-ups a second and the
//     transfer messages it sends, per row and ten minutes (from the window).
//   bench_idle_wakeups [--seconds N] [--rounds R] [--rows R]
//     (defaults: 60 s for the engines, 20 rounds, 100 rows of each kind; --rows 0 skips)
// Needs root for the namespaces; without them the engine figure is left out.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "clipboard/support.hpp"
#include "engine_e2e/two_engines.hpp"
#include "rt/runtime.hpp"

namespace {

using namespace vantor;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr std::uint16_t TRANSFER_PAUSE = 34;

unsigned long voluntary_switches(const std::filesystem::path& task) {
  std::ifstream status(task / "status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoul(line.substr(line.find(':') + 1));
  return 0;
}

// Voluntary switches so far of this process's threads for which `counts` holds; threads
// that ended meanwhile drop out, so the figure errs low only when threads come and go.
template <class Pred>
unsigned long switches_of(Pred counts) {
  unsigned long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    if (counts(task.path())) total += voluntary_switches(task.path());
  return total;
}

// Voluntary switches so far by thread name, of the threads for which `counts` holds.
template <class Pred>
std::map<std::string, unsigned long> switches_by_name(Pred counts) {
  std::map<std::string, unsigned long> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (!counts(task.path())) continue;
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out[name] += voluntary_switches(task.path());
  }
  return out;
}

// Wake-ups a second over the window, and where they were (thread names, busiest first).
template <class Pred>
double wakes_per_second(Pred counts, Clock::duration window, std::string* where = nullptr) {
  const auto before = switches_of(counts);
  const auto named_before = switches_by_name(counts);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  const auto after = switches_of(counts);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (where) {
    std::vector<std::pair<double, std::string>> rows;
    for (const auto& [name, n] : switches_by_name(counts)) {
      const auto it = named_before.find(name);
      const double rate = static_cast<double>(n - (it == named_before.end() ? 0 : it->second)) / secs;
      if (rate > 0) rows.emplace_back(rate, name);
    }
    std::sort(rows.rbegin(), rows.rend());
    for (const auto& [rate, name] : rows) *where += "  " + name + " " + std::to_string(rate).substr(0, 5) + "/s\n";
  }
  return static_cast<double>(after - before) / secs;
}

bool not_me(const std::filesystem::path& task) { return task.filename() != std::to_string(::gettid()); }

double idle_runtime(Clock::duration window) {
  rt::Runtime rt(2);
  rt::block_on(rt, []() -> rt::Task<void> { co_return; }());
  std::this_thread::sleep_for(100ms);  // past start-up
  return wakes_per_second(not_me, window);
}

std::optional<double> idle_paired_engine(Clock::duration window, std::string& where) {
  auto pair = netns::Pair::create();
  if (!pair) {
    std::fprintf(stderr, "engine figure left out: %s\n", pair.error().c_str());
    return std::nullopt;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("bench-idle-" + std::to_string(::getpid()));
  std::optional<double> out;
  {
    using engine::e2e::Node;
    Node a((*pair)->a(), dir / "a", "device a", std::make_shared<clipboard::testing::MemoryBackend>());
    Node b((*pair)->b(), dir / "b", "device b", std::make_shared<clipboard::testing::MemoryBackend>());
    if (a.engine && b.engine && engine::e2e::pair_up(a, b)) {
      const std::string ns_a = (*pair)->a().make([] {
        return std::filesystem::read_symlink("/proc/thread-self/ns/net").string();
      });
      auto in_a = [&ns_a](const std::filesystem::path& task) {
        std::error_code ec;
        return std::filesystem::read_symlink(task / "ns" / "net", ec).string() == ns_a;
      };
      std::this_thread::sleep_for(2s);  // past pairing's own traffic
      out = wakes_per_second(in_a, window, &where);
    } else {
      std::fprintf(stderr, "engine figure left out: the engines did not start or pair\n");
    }
  }
  std::filesystem::remove_all(dir);
  return out;
}

// The threads of this process inside the namespace of `side`.
std::function<bool(const std::filesystem::path&)> threads_in(const netns::Side& side) {
  auto ns = std::make_shared<std::string>(
      side.make([] { return std::filesystem::read_symlink("/proc/thread-self/ns/net").string(); }));
  return [ns](const std::filesystem::path& task) {
    std::error_code ec;
    return std::filesystem::read_symlink(task / "ns" / "net", ec).string() == *ns;
  };
}

std::uint64_t messages_of(const engine::e2e::Node& n) { return n.engine->parts->transfers->messages_sent.load(); }

// R transfers of each resting kind from a to b, set up through the API as people would:
// paused by a's person before b's accepted; accepted and at once paused by b's person;
// left waiting for b's person; and, with b's limit of unfinished transfers from a reached,
// refused (the sender backs off). False when a step did not happen.
bool rest_rows(engine::e2e::Node& a, engine::e2e::Node& b, const std::string& b_id, const std::string& a_id, int rows) {
  using namespace engine::e2e;
  namespace ipcp = protocol::ipc;
  std::filesystem::create_directories(a.dir / "drop");
  int made = 0;
  auto send_batch = [&](std::vector<protocol::fields::Id16>* offered) {
    std::vector<Bytes> ids;
    for (int i = 0; i < rows; ++i, ++made) {
      const auto file = a.dir / "drop" / ("rest" + std::to_string(made) + ".bin");
      std::ofstream(file, std::ios::binary) << pattern(65536, static_cast<std::uint32_t>(made));
      auto sent = a.answer(TRANSFER_SEND, params(kv(1, text(b_id)), kv(2, text(file.string()))));
      const auto* tid = field(sent, 1);
      if (!tid || !tid->if_bytes()) return false;
      ids.push_back(*tid->if_bytes());
    }
    if (!offered) return true;
    for (const auto& want : ids) {
      auto got = b.wait_for<ipcp::TransferOffered>([&](const ipcp::TransferOffered& o) {
        return Bytes(o.transfer.transfer_id.begin(), o.transfer.transfer_id.end()) == want;
      }, 60s);
      if (!got) return false;
      offered->push_back(got->transfer.transfer_id);
    }
    return true;
  };
  auto set_pending_limit = [&](std::uint64_t n) {
    Map policy;
    protocol::api::put(policy, 4, u(n));
    b.answer(PEERS_SET_POLICY, params(kv(1, text(a_id)), kv(2, Value::from_map(std::move(policy)))));
  };
  const auto all = static_cast<std::uint64_t>(3 * rows);
  set_pending_limit(all);
  const auto received = (b.dir / "received").string();
  std::vector<protocol::fields::Id16> by_sender, by_receiver, waiting;
  if (!send_batch(&by_sender)) return false;
  for (const auto& tid : by_sender) a.answer(TRANSFER_PAUSE, params(kv(1, id(tid)), kv(2, text(b_id)), kv(3, u(2))));
  for (const auto& tid : by_sender)
    b.answer(TRANSFER_ACCEPT, params(kv(1, id(tid)), kv(2, text(a_id)), kv(3, text(received))));
  if (!send_batch(&by_receiver)) return false;
  for (const auto& tid : by_receiver) {
    b.answer(TRANSFER_ACCEPT, params(kv(1, id(tid)), kv(2, text(a_id)), kv(3, text(received))));
    b.answer(TRANSFER_PAUSE, params(kv(1, id(tid)), kv(2, text(a_id)), kv(3, u(1))));
  }
  if (!send_batch(&waiting)) return false;
  // b now holds `all` unfinished transfers from a: the next offers are refused.
  return send_batch(nullptr);
}

void idle_rest_rows(Clock::duration window, int rows) {
  auto pair = netns::Pair::create();
  if (!pair) {
    std::fprintf(stderr, "rows figure left out: %s\n", pair.error().c_str());
    return;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("bench-rest-" + std::to_string(::getpid()));
  {
    using engine::e2e::Node;
    Node a((*pair)->a(), dir / "a", "device a", std::make_shared<clipboard::testing::MemoryBackend>());
    Node b((*pair)->b(), dir / "b", "device b", std::make_shared<clipboard::testing::MemoryBackend>());
    auto ids = a.engine && b.engine ? engine::e2e::pair_up(a, b) : std::nullopt;
    if (!ids || !rest_rows(a, b, ids->first, ids->second, rows)) {
      std::fprintf(stderr, "rows figure left out: the engines did not start, pair or take the rows\n");
    } else {
      std::this_thread::sleep_for(15s);  // past the set-up's own answers
      const auto in_a = threads_in((*pair)->a()), in_b = threads_in((*pair)->b());
      const auto sent_a = messages_of(a), sent_b = messages_of(b);
      const auto t0 = Clock::now();
      // Both engines over the same window: one sampler thread each.
      std::string where_a, where_b;
      double wakes_a = 0, wakes_b = 0;
      std::thread watch_b([&] { wakes_b = wakes_per_second(in_b, window, &where_b); });
      wakes_a = wakes_per_second(in_a, window, &where_a);
      watch_b.join();
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      const double per_row = 600.0 / secs / (4.0 * rows);
      std::printf("%d rows of each kind at rest (paused by sender, paused by receiver, offers waiting, refused for "
                  "quota), %.0f s:\n",
                  rows, secs);
      std::printf("  sender engine:   %.1f wake-ups/s, %.3f messages a row per 10 min (%llu sent)\n%s", wakes_a,
                  static_cast<double>(messages_of(a) - sent_a) * per_row,
                  static_cast<unsigned long long>(messages_of(a) - sent_a), where_a.c_str());
      std::printf("  receiver engine: %.1f wake-ups/s, %.3f messages a row per 10 min (%llu sent)\n%s", wakes_b,
                  static_cast<double>(messages_of(b) - sent_b) * per_row,
                  static_cast<unsigned long long>(messages_of(b) - sent_b), where_b.c_str());
    }
  }
  std::filesystem::remove_all(dir);
}

// Lateness of a 10 ms timer armed by a handler that then holds its io thread for 200 ms.
std::vector<double> long_handler_lateness(int rounds) {
  std::vector<double> late_ms;
  rt::Runtime rt(2);
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(50ms);  // idle again, helpers parked
    auto late = std::make_shared<std::promise<Clock::duration>>();
    auto got = late->get_future();
    auto ended = std::make_shared<std::promise<void>>();
    auto handler_ended = ended->get_future();
    asio::post(rt.executor(), [&rt, late, ended] {
      const auto due = Clock::now() + 10ms;
      auto timer = std::make_shared<asio::steady_timer>(rt.executor(), due);
      timer->async_wait([timer, late, due](boost::system::error_code ec) {
        if (!ec) late->set_value(Clock::now() - due);
      });
      std::this_thread::sleep_for(200ms);
      ended->set_value();
    });
    handler_ended.wait();  // the next round's handler must not meet this one
    if (got.wait_for(5s) != std::future_status::ready) {
      late_ms.push_back(5000);
      continue;
    }
    late_ms.push_back(std::chrono::duration<double, std::milli>(got.get()).count());
  }
  return late_ms;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60, rounds = 20, rows = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--seconds") seconds = std::atoi(argv[i + 1]);
    else if (arg == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (arg == "--rows") rows = std::atoi(argv[i + 1]);
  }
  const auto window = std::chrono::seconds(std::max(seconds, 1));
  auto late = long_handler_lateness(rounds);
  std::sort(late.begin(), late.end());
  std::printf("10 ms timer behind a 200 ms handler, %d rounds: late by median %.2f ms, worst %.2f ms\n", rounds,
              late[late.size() / 2], late.back());
  std::printf("idle Runtime(2), %d s: %.1f wake-ups/s\n", std::min(seconds, 10),
              idle_runtime(std::chrono::seconds(std::clamp(seconds, 1, 10))));
  std::string where;
  if (auto e = idle_paired_engine(window, where))
    std::printf("idle engine paired with one peer, %d s: %.1f wake-ups/s, by thread:\n%s", seconds, *e, where.c_str());
  if (rows > 0) idle_rest_rows(window, rows);
  return 0;
}

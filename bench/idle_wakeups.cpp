// How often an idle program wakes, and what that costs a long handler's timers:
//   - an idle rt::Runtime(2) on its own: voluntary context switches a second over all
//     its threads;
//   - an engine paired with one peer (two engines, each in a network namespace of its
//     own), nothing moving: the voluntary switches a second of the threads inside the
//     first engine's namespace (its runtime, its blocking pool and whatever they start);
//   - a 10 ms timer armed by a handler that then holds its io thread for 200 ms, on an
//     idle Runtime(2): how late the timer fires (median and worst of the rounds).
//   bench_idle_wakeups [--seconds N] [--rounds R]   (defaults: 60 s for the engine, 20 rounds)
// Needs root for the namespaces; without them the engine figure is left out.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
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
  int seconds = 60, rounds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--seconds") seconds = std::atoi(argv[i + 1]);
    else if (arg == "--rounds") rounds = std::atoi(argv[i + 1]);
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
  return 0;
}

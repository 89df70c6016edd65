// A drop of many small files between two in-process engines' transfer stacks over
// loopback QUIC: one `send` per file, awaited one after another as the desktop's send
// flow does, timed from the first send to the receiver's last completed verification.
// Every received file is compared byte for byte with its source afterwards. Prints
// files/s for each size of drop and the rate of the largest against the smallest.
//   bench_small_files [--counts 1000,10000] [--rounds N]   (defaults: those counts, 1)
//   bench_small_files --one N                              one drop of N files in this process
//   BENCH_DIR=/dev/shm ...                                 the engines' folders on a tmpfs
// Each drop runs in a fresh process, so one drop's heap and threads do not carry over.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/net/established_window.hpp"
#include "engine/net/peeked_stream.hpp"
#include "memory_store.hpp"
#include "noise/noise.hpp"
#include "state/open.hpp"
#include "transfer/engine.hpp"
#include "transport/quic.hpp"

namespace {

using namespace vantor;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace hub = session::hub;
namespace quic = transport::quic;
namespace te = transfer::engine;
using namespace std::chrono_literals;

std::string temp_dir() {
  const char* base = std::getenv("BENCH_DIR");
  std::string tmpl = std::string(base ? base : "/tmp") + "/bench-small-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_small_files: %s\n", what.c_str());
  std::exit(1);
}

// One engine: a session hub, a transfer engine on a state.db of its own, and the pump
// between them, as the engine runs them.
struct Engine {
  Engine(rt::Runtime& rt, std::string id, std::uint8_t key, const std::string& other, std::uint8_t other_key)
      : id(std::move(id)), dir(temp_dir()) {
    identity->static_private = noise::PrivateKey(Bytes(32, key));
    if (!noise::prim::x25519_public(identity->static_private.reveal(), identity->static_public)) std::abort();
    hub::LocalParams params;
    params.name = this->id;
    params.client = "bench";
    started = hub::start(rt, hub::HubSetup{params, this->id, store, identity, slot, {}});
    ::mkdir((dir + "/incoming").c_str(), 0700);
    state::StateKeyBytes k;
    for (auto& b : k.reveal_mut()) b = key;
    auto db = state::open_state_db(dir, std::move(k));
    if (!db) die("state.db: " + db.error().fmt());
    const std::string hex(64, "0123456789abcdef"[other_key & 0xF]);
    if (!db->connection.exec_batch("INSERT INTO peers (peer_id, static_public, display_name, status, paired_at, "
                                   "accept_mode) VALUES ('" + other + "', x'" + hex + "', 'o', 'trusted', 1, 'auto')"))
      std::abort();
    te::StartHandles h(store::StateDb(std::move(*db)));
    h.hub = started.handle;
    h.clock = te::system_clock();
    h.crash_points = te::never_crash();
    h.file_hook = transfer::fs::os_file_hook();
    h.free_space = te::os_free_space_probe();
    h.incoming_dir = dir + "/incoming";
    h.min_free_space_margin = 0;
    auto made = te::start(rt, std::move(h), te::StartSettings{});
    engine = std::move(made.engine);
    notices.emplace(std::move(made.notices));
    slot->fill(te::resync_hook(engine));
    std::weak_ptr<te::TransferEngine> weak = engine;
    asio::co_spawn(rt.executor(), pump(std::move(started.events), weak), rt.supervised("bench_pump"));
  }
  void trust(const Engine& other) {
    store->locked([&] {
      auto& row = store->peers[other.id];
      row.key = other.identity->static_public;
      return 0;
    });
  }
  static asio::awaitable<void> pump(rt::Receiver<hub::SessionEvent> events, std::weak_ptr<te::TransferEngine> w) {
    std::optional<hub::SessionEvent> next;
    for (;;) {
      std::optional<hub::SessionEvent> ev = std::move(next);
      next.reset();
      if (!ev) {
        auto got = co_await events.receive();
        if (!got) co_return;
        ev = std::move(got);
      }
      auto e = w.lock();
      if (!e) continue;
      if (te::is_stream_data(*ev)) {
        auto run = te::take_data_run(std::move(*ev), events, next);
        co_await te::on_data_run(e, std::move(run));
      } else {
        co_await te::on_session_event(e, std::move(*ev));
      }
    }
  }
  void stop() {
    started.handle.shutdown();
    engine.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string id, dir;
  std::shared_ptr<hub::DeviceIdentity> identity = std::make_shared<hub::DeviceIdentity>();
  std::shared_ptr<session::testing::MemoryStore> store = std::make_shared<session::testing::MemoryStore>();
  std::shared_ptr<hub::TransferSlot> slot = std::make_shared<hub::TransferSlot>();
  hub::StartedHub started;
  te::EnginePtr engine;
  std::optional<rt::Receiver<te::TransferNotice>> notices;
};

asio::awaitable<bool> accept_one(rt::Runtime& rt, quic::Endpoint ep, hub::HubHandle to) {
  auto in = co_await quic::next_incoming(ep);
  if (!in) co_return false;
  const auto started = rt::Clock::now();
  auto s = co_await quic::accept(std::move(*in));
  if (!s) co_return false;
  auto conn = s->connection();
  auto boxed = std::make_unique<quic::QuicStream>(std::move(*s));
  std::uint8_t selector = 0;
  const std::span<std::uint8_t> one(&selector, 1);
  if (!co_await rt::read_exact(*boxed, one)) co_return false;
  hub::accept_task(rt, std::make_unique<engine::net::PeekedStream>(std::move(boxed), selector), started, nullptr, to,
                   engine::net::raise_receive_window(conn));
  co_return true;
}

asio::awaitable<bool> dial(Engine& from, const std::string& to, SocketAddr addr) {
  const auto started = rt::Clock::now();
  auto ticket = co_await from.started.handle.query(to);
  if (!ticket) co_return false;
  auto s = co_await quic::connect(addr);
  if (!s) co_return false;
  auto r = co_await from.started.handle.dial_session(*ticket, std::make_unique<quic::QuicStream>(std::move(*s)), started);
  co_return r && *r;
}

// Sizes 1-16 KiB from a fixed sequence; contents differ from file to file.
std::vector<std::string> write_sources(const std::string& dir, std::size_t count) {
  std::vector<std::string> paths;
  std::uint64_t x = 0x2545F4914F6CDD1DULL;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::vector<char> buf(16384);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size = 1024 + next() % (16384 - 1024 + 1);
    for (std::size_t k = 0; k < size; ++k) buf[k] = static_cast<char>(next() >> 24);
    char name[32];
    std::snprintf(name, sizeof name, "/f%06zu.bin", i);
    paths.push_back(dir + name);
    std::ofstream out(paths.back(), std::ios::binary);
    out.write(buf.data(), static_cast<std::streamsize>(size));
  }
  return paths;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "\x01missing";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

asio::awaitable<std::size_t> send_all(te::EnginePtr e, std::string peer, std::vector<std::string> paths) {
  std::size_t refused = 0;
  for (auto& p : paths) {
    auto id = co_await te::send(e, peer, p);
    if (!id) ++refused;
  }
  co_return refused;
}

// Counts the receiver's completions until `count`; false on a failed or cancelled one.
asio::awaitable<bool> await_completions(rt::Receiver<te::TransferNotice>& notices, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    auto n = co_await notices.receive();
    if (!n) co_return false;
    if (n->kind == te::TransferNotice::IncomingCompleted) ++done;
    if (n->kind == te::TransferNotice::Failed || n->kind == te::TransferNotice::Cancelled) co_return false;
  }
  co_return true;
}

// One drop of `count` files; files/s from the first send to the last completion. Each
// engine has a runtime of its own, as two devices would.
double one_drop(std::size_t count) {
  rt::Runtime ra, rb;
  const std::string a_id(32, 'a'), b_id(32, 'b');
  Engine a(ra, a_id, 1, b_id, 2), b(rb, b_id, 2, a_id, 1);
  a.trust(b);
  b.trust(a);
  auto ep = quic::configure_server(rb.executor(), SocketAddr::v4_loopback(0));
  if (!ep) die("no endpoint");
  auto accepted = asio::co_spawn(rb.make_strand(), accept_one(rb, *ep, b.started.handle), asio::use_future);
  if (!rt::block_on(ra, dial(a, b_id, *quic::local_addr(*ep))) || !accepted.get()) die("no session");
  std::this_thread::sleep_for(200ms);  // both engines register the session
  const std::string src = a.dir + "/sources";
  std::filesystem::create_directory(src);
  const auto paths = write_sources(src, count);

  auto done = asio::co_spawn(rb.make_strand(), await_completions(*b.notices, count), asio::use_future);
  const auto t0 = Clock::now();
  auto sent = asio::co_spawn(ra.make_strand(), send_all(a.engine, b_id, paths), asio::use_future);
  const std::size_t refused = sent.get();
  const auto queued = Clock::now();
  if (refused) die(std::to_string(refused) + " sends refused");
  if (done.wait_for(600s) != std::future_status::ready || !done.get()) die("the drop did not complete");
  const auto t1 = Clock::now();
  const double secs = std::chrono::duration<double>(t1 - t0).count();
  std::printf("queueing %zu sends: %.1f ms (%.3f ms per file)\n", count,
              std::chrono::duration<double, std::milli>(queued - t0).count(),
              std::chrono::duration<double, std::milli>(queued - t0).count() / static_cast<double>(count));

  std::size_t wrong = 0;
  for (const auto& p : paths) {
    const auto name = std::filesystem::path(p).filename().string();
    if (read_all(p) != read_all(b.dir + "/incoming/" + name)) ++wrong;
  }
  a.stop();
  b.stop();
  if (wrong) die(std::to_string(wrong) + " files differ from their sources");
  return static_cast<double>(count) / secs;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string run(const std::string& cmd) {
  std::string out;
  if (std::FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  if (argc == 3 && std::string(argv[1]) == "--one") {
    const auto count = std::strtoull(argv[2], nullptr, 10);
    const double rate = one_drop(count);
    std::printf("drop of %llu files: %.1f files/s, all byte-exact\n", (unsigned long long)count, rate);
    return 0;
  }
  std::vector<std::size_t> counts{1000, 10000};
  int rounds = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (flag == "--counts" && i + 1 < argc) {
      counts.clear();
      std::string list = argv[++i];
      for (std::size_t at = 0; at < list.size();) {
        const auto comma = list.find(',', at);
        counts.push_back(std::strtoull(list.substr(at, comma - at).c_str(), nullptr, 10));
        at = comma == std::string::npos ? list.size() : comma + 1;
      }
    }
  }
  std::vector<std::vector<double>> rates(counts.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < counts.size(); ++i) {
      const auto out = run("'" + self + "' --one " + std::to_string(counts[i]));
      const auto at = out.find("files:");
      if (at == std::string::npos) {
        std::printf("round %d, %zu files: failed\n%s", r + 1, counts[i], out.c_str());
        return 1;
      }
      rates[i].push_back(std::atof(out.c_str() + at + 6));
      std::printf("round %d: %s", r + 1, out.c_str());
      std::fflush(stdout);
    }
  }
  std::printf("\nmedians of %d rounds\n", rounds);
  for (std::size_t i = 0; i < counts.size(); ++i)
    std::printf("%6zu files: %10.1f files/s\n", counts[i], median(rates[i]));
  if (counts.size() > 1 && median(rates.front()) > 0)
    std::printf("%zu / %zu:  %10.3f\n", counts.back(), counts.front(), median(rates.back()) / median(rates.front()));
  return 0;
}

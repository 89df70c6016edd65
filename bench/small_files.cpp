// A drop of many small files between two in-process engines' transfer stacks over
// loopback QUIC: one `send` per file, awaited one after another as the desktop's send
// flow does, timed from the first send to the receiver's last completed verification.
// Every received file is compared byte for byte with its source afterwards.
//
// Each engine may have a client subscribed to transfer events, as the desktop always
// is: the engine's reconcile pass runs on it, woken by the transfer notices (spaced as
// the engine's loop spaces them) and every 500 ms, and folds the rows into its events.
// Either side may hold finished rows of the other already (a week's earlier drops).
// One run prints files/s for
//   - drops of 1,000 and 10,000 files with a subscriber (and their ratio),
//   - 1,000 files with a subscriber and 10,000 finished rows stored for that peer on
//     both sides, against the same drop on fresh databases,
//   - 1,000 files without a subscriber, against the same with one,
//   - `cp -r` of the same 1,000 files in the same folder tree (it syncs nothing),
//   - `scp -r` of them to the ssh target BENCH_SCP names, when it is set (e.g.
//     BENCH_SCP='-P 2222 -i KEY -o UserKnownHostsFile=FILE root@127.0.0.1', a loopback sshd),
// and the sync calls (fsync, fdatasync, msync, sync_file_range, syncfs) per file of one
// more subscribed 1,000-file drop each round, counted by perf stat's syscall tracepoints,
// or by strace -c -f when perf cannot.
//   bench_small_files [--counts 1000,10000] [--rounds N]   (defaults: those counts, 1)
//   bench_small_files --one N [--subscribed] [--history K] one drop of N files in this process,
//                                                          with its own CPU-s and context switches
//   BENCH_DIR=/dev/shm ...                                 the engines' folders on a tmpfs
//   BENCH_SCP='[scp options] user@host' ...            also scp -r to that target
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
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/net/established_window.hpp"
#include "engine/reconcile.hpp"
#include "engine/net/peeked_stream.hpp"
#include "memory_store.hpp"
#include "noise/noise.hpp"
#include "state/open.hpp"
#include "transfer/engine.hpp"
#include "transport/quic.hpp"
#include "usage.hpp"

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

// A client subscribed to transfer events: the engine's reconcile pass on the transfer
// engine, run as the engine's reconcile loop runs it.
struct Subscriber {
  explicit Subscriber(const rt::Executor& ex) : wakeup(rt::Inbox<engine::reconcile::Nudge>::bounded(ex, 1)) {}
  std::shared_ptr<rt::Inbox<engine::reconcile::Nudge>> wakeup;
  engine::reconcile::State state;
  std::size_t events = 0;
};

asio::awaitable<std::vector<protocol::ipc::Event>> fold_pass(te::EnginePtr e, engine::reconcile::State& state) {
  co_return co_await engine::reconcile::fold(std::move(e), state);
}

asio::awaitable<void> subscriber_loop(te::EnginePtr e, std::shared_ptr<Subscriber> sub) {
  auto next_tick = Clock::now();
  auto last = Clock::time_point::min();
  for (;;) {
    auto got = co_await rt::receive_until(*sub->wakeup, next_tick);
    if (!got) co_return;
    if (*got) {
      // Woken within the spacing, the pass waits for its end, as the engine's loop does.
      const auto now = Clock::now();
      if (const auto at = engine::reconcile::woken_pass_at(now, last); at > now) {
        next_tick = std::min(next_tick, at);
        continue;
      }
    } else {
      next_tick = Clock::now() + engine::reconcile::PERIOD;
    }
    auto evs = co_await fold_pass(e, sub->state);
    last = Clock::now();
    sub->events += evs.size();
  }
}

// `count` finished rows of `peer` in the tables of both directions: the drops of the
// past week, as far as that peer's transfers go.
void seed_history(store::Connection& c, const std::string& peer, const std::string& dir, std::size_t count) {
  if (count == 0) return;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string n = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                        std::to_string(count) + ") ";
  const std::string at = std::to_string(now - 86'400'000) + " + i";
  const std::string expires = std::to_string(now + 6 * 86'400'000LL);
  const bool ok =
      c.exec_batch(n + "INSERT INTO incoming_transfers (peer_id, transfer_id, file_name, file_size, hash_alg, "
                   "expected_hash, chunk_size, part_id, destination_dir, final_path, received_offset, state, "
                   "created_at, updated_at, last_activity_at, expires_at) SELECT '" + peer +
                   "', randomblob(16), printf('old%06d.bin', i), 4096, 1, zeroblob(32), 65536, randomblob(16), '" +
                   dir + "/incoming', printf('" + dir + "/incoming/old%06d.bin', i), 4096, 'completed', " + at +
                   ", " + at + ", " + at + ", " + expires + " FROM n") &&
      c.exec_batch(n + "INSERT INTO outgoing_transfers (transfer_id, peer_id, source_path, file_name, file_size, "
                   "source_mtime_ns, hash_alg, file_hash, chunk_size, acked_offset, state, created_at, updated_at, "
                   "last_activity_at, expires_at) SELECT randomblob(16), '" + peer + "', printf('" + dir +
                   "/old/old%06d.bin', i), printf('old%06d.bin', i), 4096, 0, 1, zeroblob(32), 65536, 4096, "
                   "'completed', " + at + ", " + at + ", " + at + ", " + expires + " FROM n");
  if (!ok) die("seeding the finished rows failed");
}

// One engine: a session hub, a transfer engine on a state.db of its own, and the pump
// between them, as the engine runs them.
struct Engine {
  Engine(rt::Runtime& rt, std::string id, std::uint8_t key, const std::string& other, std::uint8_t other_key,
         std::size_t history = 0)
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
    seed_history(db->connection, other, dir, history);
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
  // Subscribes a client; every transfer notice wakes its pass from then on.
  void subscribe(rt::Runtime& rt) {
    subscriber = std::make_shared<Subscriber>(rt.executor());
    asio::co_spawn(rt.make_strand(), subscriber_loop(engine, subscriber), rt.supervised("bench_subscriber"));
  }
  void on_notice() const {
    if (subscriber) subscriber->wakeup->try_send(engine::reconcile::Nudge{});
  }
  void stop() {
    if (subscriber) subscriber->wakeup->shut();
    started.handle.shutdown();
    engine.reset();
  }

  std::string id, dir;
  std::shared_ptr<hub::DeviceIdentity> identity = std::make_shared<hub::DeviceIdentity>();
  std::shared_ptr<session::testing::MemoryStore> store = std::make_shared<session::testing::MemoryStore>();
  std::shared_ptr<hub::TransferSlot> slot = std::make_shared<hub::TransferSlot>();
  hub::StartedHub started;
  te::EnginePtr engine;
  std::optional<rt::Receiver<te::TransferNotice>> notices;
  std::shared_ptr<Subscriber> subscriber;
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
asio::awaitable<bool> await_completions(Engine& to, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    auto n = co_await to.notices->receive();
    if (!n) co_return false;
    to.on_notice();
    if (n->kind == te::TransferNotice::IncomingCompleted) ++done;
    if (n->kind == te::TransferNotice::Failed || n->kind == te::TransferNotice::Cancelled) co_return false;
  }
  co_return true;
}

// The sender's notices: each wakes its subscriber's pass, as the engine's pump does.
asio::awaitable<void> drain_notices(rt::Receiver<te::TransferNotice> rx, std::shared_ptr<Subscriber> sub) {
  while (auto n = co_await rx.receive())
    if (sub) sub->wakeup->try_send(engine::reconcile::Nudge{});
}

// One drop of `count` files; files/s from the first send to the last completion. Each
// engine has a runtime of its own, as two devices would.
double one_drop(std::size_t count, bool subscribed, std::size_t history) {
  // The engines' folders go once both runtimes are gone. state.db closes on a pool thread
  // after stop(), and a log file it deletes under remove_all made that give up, leaving
  // the folder behind.
  struct Folders {
    std::vector<std::string> dirs;
    ~Folders() {
      std::error_code ec;
      for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
    }
  } folders;
  rt::Runtime ra, rb;
  const std::string a_id(32, 'a'), b_id(32, 'b');
  Engine a(ra, a_id, 1, b_id, 2, history), b(rb, b_id, 2, a_id, 1, history);
  folders.dirs = {a.dir, b.dir};
  a.trust(b);
  b.trust(a);
  if (subscribed) {
    a.subscribe(ra);
    b.subscribe(rb);
  }
  asio::co_spawn(ra.make_strand(), drain_notices(std::move(*a.notices), a.subscriber), asio::detached);
  auto ep = quic::configure_server(rb.executor(), SocketAddr::v4_loopback(0));
  if (!ep) die("no endpoint");
  auto accepted = asio::co_spawn(rb.make_strand(), accept_one(rb, *ep, b.started.handle), asio::use_future);
  if (!rt::block_on(ra, dial(a, b_id, *quic::local_addr(*ep))) || !accepted.get()) die("no session");
  std::this_thread::sleep_for(200ms);  // both engines register the session
  const std::string src = a.dir + "/sources";
  std::filesystem::create_directory(src);
  const auto paths = write_sources(src, count);

  auto done = asio::co_spawn(rb.make_strand(), await_completions(b, count), asio::use_future);
  const bench::Usage u0 = bench::usage_of(RUSAGE_SELF);
  const auto t0 = Clock::now();
  auto sent = asio::co_spawn(ra.make_strand(), send_all(a.engine, b_id, paths), asio::use_future);
  const std::size_t refused = sent.get();
  const auto queued = Clock::now();
  if (refused) die(std::to_string(refused) + " sends refused");
  if (done.wait_for(600s) != std::future_status::ready || !done.get()) die("the drop did not complete");
  const auto t1 = Clock::now();
  const bench::Usage used = bench::since(u0, bench::usage_of(RUSAGE_SELF));
  const double secs = std::chrono::duration<double>(t1 - t0).count();
  std::printf("queueing %zu sends: %.1f ms (%.3f ms per file)\n", count,
              std::chrono::duration<double, std::milli>(queued - t0).count(),
              std::chrono::duration<double, std::milli>(queued - t0).count() / static_cast<double>(count));
  // The drop's own cost, without the engines' start, the sources' writing and the check.
  std::printf("the drop itself: %.2f CPU-s, %.0f context switches\n", used.cpu_s, used.voluntary + used.involuntary);

  if (subscribed) {
    // The passes' last events; their count shows the subscribers were fed.
    std::this_thread::sleep_for(engine::reconcile::PERIOD * 3);
    std::printf("events folded: sender %zu, receiver %zu\n", a.subscriber->events, b.subscriber->events);
  }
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

// "median (min..max)" of the rounds' figures.
std::string spread(const std::vector<double>& v, const char* format) {
  if (v.empty()) return "-";
  char buf[128], lo[32], hi[32], mid[32];
  std::snprintf(mid, sizeof mid, format, median(v));
  std::snprintf(lo, sizeof lo, format, *std::min_element(v.begin(), v.end()));
  std::snprintf(hi, sizeof hi, format, *std::max_element(v.begin(), v.end()));
  std::snprintf(buf, sizeof buf, "%s (%s..%s)", mid, lo, hi);
  return buf;
}

// Each round's a / b: a ratio taken inside one round, where both ran under the same load.
std::vector<double> per_round(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (b[i] > 0) out.push_back(a[i] / b[i]);
  return out;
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

// Files/s of a command that copies a tree like the drop's (`command(from, to)`), between
// fresh directories under BENCH_DIR; 0 when it fails.
template <class Command>
double command_rate(std::size_t count, Command command) {
  const std::string from = temp_dir(), to = temp_dir();
  write_sources(from, count);
  const auto t0 = Clock::now();
  const int rc = std::system(command(from, to).c_str());
  const auto t1 = Clock::now();
  std::error_code ec;
  std::filesystem::remove_all(from, ec);
  std::filesystem::remove_all(to, ec);
  if (rc != 0) return 0;
  return static_cast<double>(count) / std::chrono::duration<double>(t1 - t0).count();
}

// `cp -r` of a tree like the drop's.
double copy_rate(std::size_t count) {
  return command_rate(count, [](const std::string& from, const std::string& to) {
    return "cp -r '" + from + "' '" + to + "/copy'";
  });
}

// `scp -r` of the same files to the ssh target that BENCH_SCP names ("[scp options]
// user@host", a loopback sshd: the folder it writes is local too); 0 when BENCH_SCP is
// not set or the copy fails.
double scp_rate(std::size_t count) {
  const char* target = std::getenv("BENCH_SCP");
  if (!target || !*target) return 0;
  const std::string spec(target);
  const auto space = spec.rfind(' ');
  const std::string options = space == std::string::npos ? "" : spec.substr(0, space);
  const std::string host = space == std::string::npos ? spec : spec.substr(space + 1);
  return command_rate(count, [&](const std::string& from, const std::string& to) {
    return "scp -q -r -o BatchMode=yes " + options + " '" + from + "' " + host + ":'" + to + "/copy'";
  });
}

// The sync calls of one subscribed drop of `count` files, both engines together, per
// file, and what counted them; below zero when neither counter is there. The kernel's
// syscall tracepoints (perf stat) count without slowing the drop; strace stops the
// process at every call, which makes the drop several times slower and so changes how
// often completions fall together and share a flush.
std::pair<double, std::string> syncs_per_file(const std::string& self, std::size_t count) {
  const std::string log = temp_dir() + "/count.txt";
  const std::string drop = "'" + self + "' --one " + std::to_string(count) + " --subscribed 2>&1";
  double calls = -1;
  std::string by;
  if (std::system("perf stat -e syscalls:sys_enter_fsync true >/dev/null 2>&1") == 0) {
    by = "perf stat";
    run("perf stat -x, -o '" + log +
        "' -e syscalls:sys_enter_fsync,syscalls:sys_enter_fdatasync,syscalls:sys_enter_msync,"
        "syscalls:sys_enter_sync_file_range,syscalls:sys_enter_syncfs,syscalls:sys_enter_sync " +
        drop);
    std::ifstream in(log);
    std::string line;
    calls = 0;
    // "count,unit,event,...": one row per tracepoint.
    while (std::getline(in, line))
      if (line.find("sys_enter_") != std::string::npos) calls += std::strtod(line.c_str(), nullptr);
  } else if (std::system("strace -V >/dev/null 2>&1") == 0) {
    by = "strace -c";
    run("strace -f --seccomp-bpf -c -o '" + log + "' -e trace=fsync,fdatasync,msync,sync_file_range,syncfs,sync " + drop);
    std::ifstream in(log);
    std::string line;
    calls = 0;
    while (std::getline(in, line)) {
      // "% time  seconds  usecs/call  calls  errors  syscall": the calls column of each row.
      char name[64] = {};
      double pct = 0, secs = 0;
      unsigned long usecs = 0, n = 0;
      if (std::sscanf(line.c_str(), "%lf %lf %lu %lu %63s", &pct, &secs, &usecs, &n, name) == 5 &&
          std::string(name) != "total" && std::string(name).find("sync") != std::string::npos)
        calls += static_cast<double>(n);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(log).parent_path(), ec);
  return {calls < 0 ? calls : calls / static_cast<double>(count), by};
}

// One drop in a fresh process: its files/s, or 0 with its output printed.
double drop_in_child(const std::string& self, std::size_t count, bool subscribed, std::size_t history, int round) {
  std::string cmd = "'" + self + "' --one " + std::to_string(count);
  if (subscribed) cmd += " --subscribed";
  if (history) cmd += " --history " + std::to_string(history);
  const auto out = run(cmd);
  const auto at = out.find("files:");
  if (at == std::string::npos) {
    std::printf("round %d, %s: failed\n%s", round, cmd.c_str(), out.c_str());
    return 0;
  }
  std::printf("round %d (%s%s): %s", round, subscribed ? "subscribed" : "no subscriber",
              history ? (", " + std::to_string(history) + " finished rows").c_str() : "", out.c_str());
  std::fflush(stdout);
  return std::atof(out.c_str() + at + 6);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  if (argc >= 3 && std::string(argv[1]) == "--one") {
    const auto count = std::strtoull(argv[2], nullptr, 10);
    bool subscribed = false;
    std::size_t history = 0;
    for (int i = 3; i < argc; ++i) {
      const std::string flag = argv[i];
      if (flag == "--subscribed") subscribed = true;
      if (flag == "--history" && i + 1 < argc) history = std::strtoull(argv[++i], nullptr, 10);
    }
    const double rate = one_drop(count, subscribed, history);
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
  if (counts.empty()) return 1;
  constexpr std::size_t HISTORY = 10000;
  const std::size_t small = counts.front();
  std::vector<std::vector<double>> rates(counts.size());
  std::vector<double> bare, history, copies, scps, syncs;
  std::string counter;
  for (int r = 1; r <= rounds; ++r) {
    for (std::size_t i = 0; i < counts.size(); ++i) {
      rates[i].push_back(drop_in_child(self, counts[i], true, 0, r));
      if (rates[i].back() == 0) return 1;
    }
    history.push_back(drop_in_child(self, small, true, HISTORY, r));
    bare.push_back(drop_in_child(self, small, false, 0, r));
    copies.push_back(copy_rate(small));
    scps.push_back(scp_rate(small));
    std::printf("round %d: cp -r %.1f files/s, scp -r %.1f files/s, drop / scp -r %.3f\n", r, copies.back(),
                scps.back(), scps.back() > 0 ? rates.front().back() / scps.back() : 0.0);
    if (history.back() == 0 || bare.back() == 0) return 1;
    auto [n, by] = syncs_per_file(self, small);
    if (n >= 0) syncs.push_back(n);
    counter = by;
  }

  std::printf("\nmedians (min..max) of %d rounds (files of 1-16 KiB); ratios are taken inside each round\n", rounds);
  for (std::size_t i = 0; i < counts.size(); ++i)
    std::printf("%6zu files, subscribed:                  %s files/s\n", counts[i], spread(rates[i], "%.1f").c_str());
  std::printf("%6zu files, subscribed, %zu finished rows: %s files/s\n", small, HISTORY,
              spread(history, "%.1f").c_str());
  std::printf("%6zu files, no subscriber:               %s files/s\n", small, spread(bare, "%.1f").c_str());
  std::printf("%6zu files, cp -r:                       %s files/s\n", small, spread(copies, "%.1f").c_str());
  if (median(scps) > 0)
    std::printf("%6zu files, scp -r to BENCH_SCP:         %s files/s\n", small, spread(scps, "%.1f").c_str());
  const auto& fresh = rates.front();
  if (counts.size() > 1)
    std::printf("ratio %zu / %zu files:                    %s\n", counts.back(), small,
                spread(per_round(rates.back(), fresh), "%.3f").c_str());
  std::printf("ratio with finished rows / fresh:          %s\n", spread(per_round(history, fresh), "%.3f").c_str());
  std::printf("ratio subscribed / no subscriber:          %s\n", spread(per_round(fresh, bare), "%.3f").c_str());
  if (median(copies) > 0)
    std::printf("ratio drop / cp -r:                        %s\n", spread(per_round(fresh, copies), "%.3f").c_str());
  if (median(scps) > 0)
    std::printf("ratio drop / scp -r:                       %s\n", spread(per_round(fresh, scps), "%.3f").c_str());
  if (!syncs.empty())
    std::printf("sync calls per file (both engines):        %s (%s)\n", spread(syncs, "%.2f").c_str(), counter.c_str());
  else
    std::printf("sync calls per file: neither perf nor strace is installed\n");
  return 0;
}

// One file through two in-process engines' transfer stacks (session hubs, transfer
// engines, sender, receiver, file layer, state.db) over loopback QUIC, timed from the
// offer to the receiver's completed verification. Each round also runs
// bench_quic_throughput (the raw QUIC stream and TCP + TLS 1.3 over the same size), and
// the raw stream once more after about as many one-byte round trips as a session's opening
// exchange makes: the congestion controller keeps their idle round-trip time as the
// connection's least RTT and caps the window it grows to by it. The summary gives
// each rate's median over the rounds, their ratios to TCP + TLS,
// the peak RSS of the transferring process, its CPU time and context switches per GiB
// while the file moved, the cores each kind of thread (io threads, blocking pool,
// watcher) kept busy meanwhile with the busiest thread of each, and the sending QUIC
// connection's statistics. The BLAKE3 hash rate of our hasher (and b3sum's) comes first.
//   bench_transfer_throughput [--rounds N] [--mib M]   (defaults 3 and 1024)
//   bench_transfer_throughput --one MiB  one transfer in this process
//   bench_transfer_throughput --vs OTHER  each round also runs OTHER --one (another
//                                        build of this bench), the two in turn, and
//                                        gives this build's rate over the other's per
//                                        round (with --veth over veth too), and both
//                                        processes' CPU time and switches per GiB
//   BENCH_DIR=/dev/shm ...               the engines' folders on a tmpfs
//   bench_transfer_throughput --veth     also the transfer between two network namespaces
//                                        over a veth pair (root; the engines on runtimes
//                                        made in their namespaces)
//   bench_transfer_throughput --delay 1,5 [--loss 0.1]
//                                        instead of loopback: each round, over a path of its
//                                        own for each added round trip (ms; a delay line on
//                                        TUN devices between two namespaces, with that share
//                                        of packets lost in %), the raw QUIC stream, TCP +
//                                        TLS, the whole transfer (with --vs the other build's
//                                        too, which must know --one-path) and scp of the same
//                                        file to an sshd in the receiving namespace, in turn
//   bench_transfer_throughput --delay 1,5 --line-core 7
//                                        the delay lines' threads on core 7 alone, and every
//                                        stream's endpoints (raw QUIC, TCP + TLS, the transfer,
//                                        scp and its sshd) on the bench's other cores, as a real
//                                        network takes none of the endpoints' CPU
//   bench_transfer_throughput --delay 1,5 --rate 20 [--buffer 256] [--tcp-beside]
//                                        each way through a bottleneck of 20 Mbit/s with a
//                                        drop-tail buffer of that many KiB (default 64); with
//                                        --tcp-beside, a TCP Cubic flow a to b first alone, then
//                                        beside the transfer: the share of its own rate it keeps
//   bench_transfer_throughput --hold-path MS SECONDS [LOSS%]
//                                        makes such a path, prints its namespaces and the
//                                        receiver's address, and keeps it that long (to
//                                        run a profiler over --one-path by hand)
//   BENCH_IO_THREADS=n ...               the runtime's io thread count (default: its own), and
//                                        the raw QUIC stream's (default 4)
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/net/established_window.hpp"
#include "engine/net/peeked_stream.hpp"
#include "memory_store.hpp"
#include "netns.hpp"
#include "noise/noise.hpp"
#include "path.hpp"
#include "quic_stats.hpp"
#include "state/open.hpp"
#include "usage.hpp"
#include "transfer/engine.hpp"
#include "transfer/hash.hpp"
#include "transport/quic.hpp"
#include "transport/quic_testing.hpp"

namespace {

using namespace vantor;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace hub = session::hub;
namespace quic = transport::quic;
namespace te = transfer::engine;
using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1048576;
// Round trips of the raw stream before its bulk, standing for the session's opening.
constexpr int OPENING_ROUND_TRIPS = 4;
// How long --tcp-beside runs TCP alone on a path for its reference rate.
constexpr auto TCP_ALONE = std::chrono::milliseconds(10000);

using bench::Usage;
using bench::usage_of;
using bench::since;

// CPU seconds of each of this process's threads, by thread id, with its name: the io
// threads and the watcher name themselves; the blocking pool's threads (and any other
// unnamed one, counted with them as "pool") keep the process's name.
struct ThreadCpu {
  std::string name;
  double cpu_s = 0;
};
std::map<int, ThreadCpu> thread_cpu() {
  std::map<int, ThreadCpu> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // After the name: state, then 10 fields before utime and stime (fields 14 and 15).
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    for (int i = 0; i < 11 && rest >> field; ++i) {
    }
    double utime = 0, stime = 0;
    if (!(rest >> utime >> stime)) continue;
    out[std::atoi(e.path().filename().c_str())] = ThreadCpu{text.substr(open + 1, close - open - 1), (utime + stime) / tick};
  }
  return out;
}

// The cores each kind of thread kept busy over `wall_s`, and its busiest thread's share of
// one core: a thread near 1.00 is a limit that more cores beside it cannot lift.
std::string thread_busy(const std::map<int, ThreadCpu>& before, const std::map<int, ThreadCpu>& after,
                        double wall_s) {
  struct Kind {
    double sum = 0, top = 0;
    int n = 0;
  };
  std::map<std::string, Kind> kinds;
  const int main_tid = static_cast<int>(::getpid());
  for (const auto& [tid, t] : after) {
    auto b = before.find(tid);
    const double used = t.cpu_s - (b == before.end() ? 0 : b->second.cpu_s);
    const std::string kind = tid == main_tid ? "main" : t.name.rfind("rt-", 0) == 0 ? t.name : "pool";
    auto& k = kinds[kind];
    k.sum += used / wall_s;
    k.top = std::max(k.top, used / wall_s);
    ++k.n;
  }
  std::string out;
  for (const auto& [name, k] : kinds) {
    if (k.sum < 0.005) continue;
    char part[128];
    std::snprintf(part, sizeof part, "%s%s %.2f (%d thread%s, busiest %.2f)", out.empty() ? "" : ", ", name.c_str(),
                  k.sum, k.n, k.n == 1 ? "" : "s", k.top);
    out += part;
  }
  return out;
}

double mb_per_s(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// BENCH_DIR puts the engines' folders elsewhere (a tmpfs takes the disk out of it).
std::string temp_dir() {
  const char* base = std::getenv("BENCH_DIR");
  std::string tmpl = std::string(base ? base : "/tmp") + "/bench-transfer-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

void write_source(const std::string& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(MiB);
  std::uint32_t x = 2463534242u;
  for (std::uint64_t done = 0; done < bytes; done += block.size()) {
    for (auto& c : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), bytes - done)));
  }
}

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
    if (!db) std::abort();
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
    engine = te::start(rt, std::move(h), te::StartSettings{}).engine;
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
    // As the engine's pump: runs of queued DATA go to the receiver together.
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

asio::awaitable<bool> dial(Engine& from, const std::string& to, SocketAddr addr, quic::ConnectionHandle& conn) {
  const auto started = rt::Clock::now();
  auto ticket = co_await from.started.handle.query(to);
  if (!ticket) co_return false;
  auto s = co_await quic::connect(addr);
  if (!s) co_return false;
  conn = s->connection();
  auto r = co_await from.started.handle.dial_session(*ticket, std::make_unique<quic::QuicStream>(std::move(*s)), started);
  co_return r && *r;
}

unsigned io_threads() {
  const char* n = std::getenv("BENCH_IO_THREADS");
  return n ? static_cast<unsigned>(std::strtoul(n, nullptr, 10)) : 0;
}

// One transfer of `mib` MiB from engine a (on runtime ra) to engine b (on rb, whose
// QUIC endpoint make_endpoint opens); MB/s from the offer to the receiver's completed
// verification.
double transfer_between(rt::Runtime& ra, rt::Runtime& rb,
                        const std::function<std::optional<quic::Endpoint>()>& make_endpoint, std::uint64_t mib,
                        quic::ConnectionStats& stats, Usage& used) {
  const std::string a_id(32, 'a'), b_id(32, 'b');
  Engine a(ra, a_id, 1, b_id, 2), b(rb, b_id, 2, a_id, 1);
  a.trust(b);
  b.trust(a);
  auto ep = make_endpoint();
  if (!ep) return 0;
  auto accepted = asio::co_spawn(rb.make_strand(), accept_one(rb, *ep, b.started.handle), asio::use_future);
  quic::ConnectionHandle conn;
  if (!rt::block_on(ra, dial(a, b_id, *quic::local_addr(*ep), conn)) || !accepted.get()) return 0;
  std::this_thread::sleep_for(200ms);  // both engines register the session
  const std::string src = a.dir + "/source.bin";
  write_source(src, mib * MiB);
  auto id = rt::block_on(ra, te::send(a.engine, b_id, src));
  if (!id) return 0;
  // The clock starts at the offer: hashing the source comes before it and is timed
  // on its own above.
  auto state_of = [&](rt::Runtime& r, const te::EnginePtr& e) {
    auto all = rt::block_on(r, te::list_all(e));
    if (all)
      for (auto& row : *all)
        if (row.transfer_id == *id) return row.state;
    return protocol::api::TransferState::unknown;
  };
  for (;;) {
    const auto st = state_of(ra, a.engine);
    if (st != protocol::api::TransferState::hashing && st != protocol::api::TransferState::queued) break;
    std::this_thread::sleep_for(1ms);
  }
  const auto t0 = Clock::now();
  const Usage u0 = usage_of(RUSAGE_SELF);
  const auto threads0 = thread_cpu();
  double rate = 0;
  for (;;) {
    if (state_of(rb, b.engine) == protocol::api::TransferState::completed) {
      const auto took = Clock::now() - t0;
      rate = mb_per_s(mib * MiB, took);
      used = since(u0, usage_of(RUSAGE_SELF));
      used.wall_s = std::chrono::duration<double>(took).count();
      used.by_thread = thread_busy(threads0, thread_cpu(), used.wall_s);
      break;
    }
    if (Clock::now() - t0 > 600s) break;
    std::this_thread::sleep_for(5ms);
  }
  stats = rt::block_on(ra, quic::ConnectionAccess::stats(conn));
  a.stop();
  b.stop();
  return rate;
}

// Both engines in one runtime, over loopback.
double one_transfer(std::uint64_t mib, quic::ConnectionStats& stats, Usage& used) {
  rt::Runtime rt(io_threads());
  auto endpoint = [&]() -> std::optional<quic::Endpoint> {
    auto ep = quic::configure_server(rt.executor(), SocketAddr::v4_loopback(0));
    if (!ep) return std::nullopt;
    return *ep;
  };
  return transfer_between(rt, rt, endpoint, mib, stats, used);
}

// Each engine in a network namespace of its own (a to b), with a runtime made there;
// -1 when a namespace cannot be entered.
double between_transfer(const netns::Side& side_a, const netns::Side& side_b, std::uint64_t mib,
                        quic::ConnectionStats& stats, Usage& used) {
  const unsigned n = io_threads();
  auto ra = side_a.make([n] { return std::make_unique<rt::Runtime>(n); });
  auto rb = side_b.make([n] { return std::make_unique<rt::Runtime>(n); });
  if (!ra || !rb) return -1;
  auto endpoint = [&]() -> std::optional<quic::Endpoint> {
    // The socket belongs to the namespace of the thread that opens it.
    std::optional<quic::Endpoint> out;
    side_b.run_inside([&] {
      if (auto ep = quic::configure_server(rb->executor(), side_b.v4)) out = *ep;
    });
    return out;
  };
  return transfer_between(*ra, *rb, endpoint, mib, stats, used);
}

// Over a veth pair; -1 when namespaces cannot be made here (the reason on stderr).
double veth_transfer(std::uint64_t mib, quic::ConnectionStats& stats, Usage& used) {
  auto pair = netns::Pair::create();
  if (!pair) {
    std::fprintf(stderr, "veth: %s\n", pair.error().c_str());
    return -1;
  }
  return between_transfer((*pair)->a(), (*pair)->b(), mib, stats, used);
}

long peak_rss_kib() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The command's output; `used`, if given, gets what it cost as a whole process.
std::string run(const std::string& cmd, Usage* used = nullptr) {
  std::string out;
  const Usage before = usage_of(RUSAGE_CHILDREN);
  const auto t0 = Clock::now();
  if (std::FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  if (used) {
    *used = since(before, usage_of(RUSAGE_CHILDREN));
    used->wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  return out;
}

double field_after(const std::string& text, const std::string& label) {
  auto at = text.find(label);
  return at == std::string::npos ? 0 : std::atof(text.c_str() + at + label.size());
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string line_after(const std::string& text, const std::string& label) {
  auto at = text.find(label);
  if (at == std::string::npos) return "\n";
  auto end = text.find('\n', at);
  return text.substr(at + label.size(), end == std::string::npos ? std::string::npos : end - at - label.size() + 1);
}

// An sshd of our own in a path's receiving namespace, with keys made for it, for scp of
// the same file over the same path; stopped (by its pid) when the object goes.
struct Sshd {
  std::string dir, ns, ip;
  long pid = 0;
  static std::unique_ptr<Sshd> start(const std::string& ns, const std::string& ip) {
    if (::access("/usr/sbin/sshd", X_OK) != 0) return nullptr;
    auto d = std::make_unique<Sshd>();
    d->dir = temp_dir();
    d->ns = ns;
    d->ip = ip;
    const std::string& k = d->dir;
    {
      std::ofstream cfg(k + "/sshd_config");
      cfg << "ListenAddress " << ip << "\nHostKey " << k << "/host\nAuthorizedKeysFile " << k
          << "/client.pub\nPidFile " << k << "/sshd.pid\nPermitRootLogin prohibit-password\n"
          << "PasswordAuthentication no\nStrictModes no\nUsePAM no\nSubsystem sftp /usr/lib/openssh/sftp-server\n";
    }
    if (std::system(("mkdir -p /run/sshd && ssh-keygen -q -t ed25519 -N '' -f '" + k + "/host' && ssh-keygen -q -t "
                     "ed25519 -N '' -f '" + k + "/client' && ip netns exec " + ns + " /usr/sbin/sshd -f '" + k +
                     "/sshd_config' -E '" + k + "/sshd.log'").c_str()) != 0)
      return nullptr;
    for (int i = 0; i < 200 && d->pid == 0; ++i) {  // it writes its pid once it listens
      std::ifstream f(k + "/sshd.pid");
      f >> d->pid;
      if (d->pid == 0) std::this_thread::sleep_for(10ms);
    }
    return d->pid ? std::move(d) : nullptr;
  }
  // scp of `file` from namespace `from_ns` into a fresh folder; MB/s, 0 when it failed.
  double copy(const std::string& from_ns, const std::string& file, std::uint64_t bytes) const {
    const std::string to = temp_dir();
    const auto t0 = Clock::now();
    const int rc = std::system(("ip netns exec " + from_ns + " scp -q -i '" + dir + "/client' -o BatchMode=yes -o "
                                "StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null '" + file + "' root@" + ip +
                                ":'" + to + "/copy'").c_str());
    const auto took = Clock::now() - t0;
    std::error_code ec;
    std::filesystem::remove_all(to, ec);
    return rc == 0 ? mb_per_s(bytes, took) : 0;
  }
  ~Sshd() {
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  const bool one_path = argc == 6 && std::string(argv[1]) == "--one-path";
  if (one_path || (argc == 3 && (std::string(argv[1]) == "--one" || std::string(argv[1]) == "--one-veth"))) {
    // --one-path NS_A NS_B B_IP MiB: the namespaces of a path that another process made.
    const auto mib = std::strtoull(argv[one_path ? 5 : 2], nullptr, 10);
    quic::ConnectionStats stats;
    Usage used;
    double rate = 0;
    if (one_path) {
      netns::Side sa, sb;
      sa.ns = argv[2];
      sb.ns = argv[3];
      auto ip = SocketAddr::parse(std::string(argv[4]) + ":0");
      if (!ip) return 2;
      sb.v4 = *ip;
      rate = between_transfer(sa, sb, mib, stats, used);
    } else {
      rate = std::string(argv[1]) == "--one" ? one_transfer(mib, stats, used) : veth_transfer(mib, stats, used);
    }
    if (rate < 0) return 2;
    std::printf("transfer %llu MiB: %.1f MB/s, peak RSS %ld KiB\n", (unsigned long long)mib, rate, peak_rss_kib());
    const double gib = static_cast<double>(mib) / 1024;
    std::printf("while it moved, per GiB: cpu %.2f s, voluntary switches %.0f, involuntary %.0f; cores busy %.2f\n",
                used.cpu_s / gib, used.voluntary / gib, used.involuntary / gib, used.cores());
    std::printf("by thread, cores busy while it moved: %s\n", used.by_thread.c_str());
    std::printf("quic sender: %s", bench::stats_line(stats).c_str());
    return rate > 0 ? 0 : 1;
  }
  if (argc >= 4 && std::string(argv[1]) == "--hold-path") {
    netns::PathOptions o;
    o.round_trip_ms = std::atof(argv[2]);
    o.loss = argc >= 5 ? std::atof(argv[4]) / 100 : 0.0;
    auto line = netns::Path::create(o);
    if (!line) {
      std::fprintf(stderr, "path: %s\n", line.error().c_str());
      return 2;
    }
    std::printf("%s %s %s\n", (*line)->a().ns.c_str(), (*line)->b().ns.c_str(), (*line)->b_ip().c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[3])));
    return 0;
  }
  int rounds = 3;
  std::uint64_t mib = 1024;
  bool veth = false;
  std::string other;
  std::vector<double> delays;
  double loss_pct = 0;
  int line_core = -1;
  double rate_mbit = 0, buffer_kib = 64;
  bool tcp_beside = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--veth") veth = true;
    else if (flag == "--vs" && i + 1 < argc) other = argv[++i];
    else if (flag == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (flag == "--mib" && i + 1 < argc) mib = std::max<std::uint64_t>(1, std::strtoull(argv[++i], nullptr, 10));
    else if (flag == "--loss" && i + 1 < argc) loss_pct = std::atof(argv[++i]);
    else if (flag == "--line-core" && i + 1 < argc) line_core = std::atoi(argv[++i]);
    else if (flag == "--rate" && i + 1 < argc) rate_mbit = std::atof(argv[++i]);
    else if (flag == "--buffer" && i + 1 < argc) buffer_kib = std::atof(argv[++i]);
    else if (flag == "--tcp-beside") tcp_beside = true;
    else if (flag == "--delay" && i + 1 < argc) {
      const std::string list = argv[++i];
      for (std::size_t at = 0; at < list.size();) {
        const auto comma = list.find(',', at);
        delays.push_back(std::atof(list.substr(at, comma - at).c_str()));
        at = comma == std::string::npos ? list.size() : comma + 1;
      }
    }
  }
  const std::string dir = self.substr(0, self.find_last_of('/') + 1);

  // Hashing: our hasher over a 1 GiB file, and b3sum over the same file.
  const std::string tmp = temp_dir(), hashed = tmp + "/hash.bin";
  write_source(hashed, 1024 * MiB);
  {
    auto f = transfer::fs::os_file_hook()->open_read(hashed);
    if (!transfer::fs::hash_file(**f, 1024 * MiB)) return 1;  // warm the page cache for both
    const auto t0 = Clock::now();
    auto h = transfer::fs::hash_file(**f, 1024 * MiB);
    std::printf("BLAKE3 hash_file, 1 GiB:        %10.1f MB/s%s\n", mb_per_s(1024 * MiB, Clock::now() - t0),
                h ? "" : " (failed)");
    const auto t1 = Clock::now();
    const auto b3 = run("b3sum --num-threads 1 --no-names '" + hashed + "' 2>/dev/null");
    if (b3.empty()) {
      std::printf("b3sum:                          not installed\n");
    } else {
      std::printf("b3sum --num-threads 1, 1 GiB:  %10.1f MB/s\n", mb_per_s(1024 * MiB, Clock::now() - t1));
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);

  // A transfer by this build and, with --vs, by the other, in turn (which goes first
  // alternates, so a drift of the machine's speed favours neither).
  struct Side {
    std::vector<double> rate, cpu, voluntary, involuntary, ratio, cores, window_cores;
    std::string stats;
  };
  const double gib = static_cast<double>(mib) / 1024;
  auto pair_round = [&](const std::string& mode, int r, Side& mine, Side& theirs) {
    auto one = [&](const std::string& bin, Side& side) {
      Usage used;
      const auto out = run("'" + bin + "' " + mode + " " + std::to_string(mib), &used);
      side.rate.push_back(field_after(out, "MiB:"));
      side.cpu.push_back(used.cpu_s / gib);
      side.voluntary.push_back(used.voluntary / gib);
      side.involuntary.push_back(used.involuntary / gib);
      side.cores.push_back(used.cores());
      // Printed by builds that time it: the cores busy while the file moved.
      if (out.find("cores busy ") != std::string::npos) side.window_cores.push_back(field_after(out, "cores busy "));
      side.stats = line_after(out, "quic sender: ");
      return out;
    };
    std::string out;
    if (other.empty() || r % 2 == 0) {
      out = one(self, mine);
      if (!other.empty()) one(other, theirs);
    } else {
      one(other, theirs);
      out = one(self, mine);
    }
    if (!other.empty() && theirs.rate.back() > 0) mine.ratio.push_back(mine.rate.back() / theirs.rate.back());
    return out;
  };
  auto range = [](const std::vector<double>& v) {
    char out[96];
    if (v.empty()) return std::string("-");
    std::snprintf(out, sizeof out, "%.3f (%.3f .. %.3f)", median(v), *std::min_element(v.begin(), v.end()),
                  *std::max_element(v.begin(), v.end()));
    return std::string(out);
  };
  // Cores busy: CPU time over wall time, of the whole process (its set-up included) and,
  // where the build prints it, of the time the file moved.
  auto cores_text = [](const Side& side) {
    char out[96];
    if (side.window_cores.empty())
      std::snprintf(out, sizeof out, "cores busy %.2f (whole process)", median(side.cores));
    else
      std::snprintf(out, sizeof out, "cores busy %.2f while it moved, %.2f whole process", median(side.window_cores),
                    median(side.cores));
    return std::string(out);
  };
  auto usage_lines = [&](const Side& mine, const Side& theirs) {
    std::printf("  whole process, per GiB, medians: this build cpu %.2f s, voluntary switches %.0f, involuntary %.0f; %s\n",
                median(mine.cpu), median(mine.voluntary), median(mine.involuntary), cores_text(mine).c_str());
    if (!other.empty())
      std::printf("                                   other build cpu %.2f s, voluntary switches %.0f, involuntary %.0f; %s\n",
                  median(theirs.cpu), median(theirs.voluntary), median(theirs.involuntary), cores_text(theirs).c_str());
  };

  if (!delays.empty()) {
    // Over paths with a round trip: one per added round trip, kept for all the rounds.
    struct Path {
      std::unique_ptr<netns::Path> line;
      std::unique_ptr<Sshd> sshd;
      std::string file;
      Side mine, theirs;
      std::vector<double> raw, tls, scp, share, vs_scp, vs_tls, raw_other, raw_ratio, tcp_alone, tcp_beside, tcp_kept;
    };
    // With --vs, the other build's raw stream too (its QUIC bench beside it), without TCP.
    const std::string other_dir = other.empty() ? "" : other.substr(0, other.find_last_of('/') + 1);
    std::vector<Path> paths;
    if (line_core >= 0) {
      // What this thread starts from now on (the lines' threads before they are pinned,
      // sshd, every child) keeps off the line's core.
      cpu_set_t set;
      CPU_ZERO(&set);
      if (::sched_getaffinity(0, sizeof set, &set) != 0 || !CPU_ISSET(line_core, &set) || CPU_COUNT(&set) < 2) {
        std::fprintf(stderr, "--line-core %d: not one of at least two cores this bench may use\n", line_core);
        return 2;
      }
      CPU_CLR(line_core, &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) {
        std::fprintf(stderr, "--line-core: cannot keep off core %d\n", line_core);
        return 2;
      }
      std::string cores;
      for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cores += (cores.empty() ? "" : ",") + std::to_string(c);
      std::printf("delay line on core %d alone, the endpoints on cores %s\n", line_core, cores.c_str());
    }
    for (double d : delays) {
      netns::PathOptions o;
      o.round_trip_ms = d;
      o.loss = loss_pct / 100;
      o.rate_bps = static_cast<std::uint64_t>(rate_mbit * 1e6);
      o.buffer_bytes = static_cast<std::size_t>(buffer_kib * 1024);
      o.core = line_core;
      auto line = netns::Path::create(o);
      if (!line) {
        std::fprintf(stderr, "path: %s\n", line.error().c_str());
        return 2;
      }
      Path p;
      p.line = std::move(*line);
      p.sshd = Sshd::start(p.line->b().ns, p.line->b_ip());
      if (!p.sshd) std::printf("no sshd in the path's namespace: no scp figures\n");
      p.file = temp_dir() + "/scp-source.bin";
      write_source(p.file, mib * MiB);
      if (rate_mbit > 0) std::printf("bottleneck %.2f Mbit/s each way, buffer %.0f KiB\n", rate_mbit, buffer_kib);
      std::printf("path +%.1f ms, loss %.2f %%: ping %s", d, loss_pct,
                  run("ip netns exec " + p.line->a().ns + " ping -q -c 5 -i 0.2 " + p.line->b_ip() +
                      " | tail -1 | cut -d' ' -f4")
                      .c_str());
      paths.push_back(std::move(p));
    }
    for (int r = 0; r < rounds; ++r) {
      for (auto& p : paths) {
        const auto& a = p.line->a();
        const auto& b = p.line->b();
        const auto quic_out = run("'" + dir + "bench_quic_throughput' " + std::to_string(mib) + " --between " + a.ns +
                                  " " + b.ns + " " + p.line->b_ip());
        // TCP Cubic alone on the path, then beside the transfer from its start to its end.
        std::unique_ptr<netns::TcpFlow> beside;
        if (tcp_beside) {
          auto alone = netns::TcpFlow::start(a, b, b.v4, UINT64_MAX, TCP_ALONE);
          if (!alone) {
            std::fprintf(stderr, "tcp flow: %s\n", alone.error().c_str());
            return 2;
          }
          p.tcp_alone.push_back((*alone)->wait().bits_per_s() / 1e6);
          auto flow = netns::TcpFlow::start(a, b, b.v4, UINT64_MAX, 600s);
          if (!flow) {
            std::fprintf(stderr, "tcp flow: %s\n", flow.error().c_str());
            return 2;
          }
          beside = std::move(*flow);
        }
        const auto one = pair_round("--one-path " + a.ns + " " + b.ns + " " + p.line->b_ip(), r, p.mine, p.theirs);
        if (beside) {
          p.tcp_beside.push_back(beside->stop().bits_per_s() / 1e6);
          if (p.tcp_alone.back() > 0) p.tcp_kept.push_back(p.tcp_beside.back() / p.tcp_alone.back());
          std::printf("  tcp cubic alone %.2f Mbit/s, beside the transfer %.2f Mbit/s\n", p.tcp_alone.back(),
                      p.tcp_beside.back());
        }
        const double scp = p.sshd ? p.sshd->copy(a.ns, p.file, mib * MiB) : 0;
        if (!other.empty()) {
          const auto theirs = run("'" + other_dir + "bench_quic_throughput' " + std::to_string(mib) + " --between " +
                                  a.ns + " " + b.ns + " " + p.line->b_ip() + " --round-trips 1");
          p.raw_other.push_back(field_after(theirs, "quic (ngtcp2 + gnutls):"));
        }
        const double t = p.mine.rate.back();
        p.raw.push_back(field_after(quic_out, "quic (ngtcp2 + gnutls):"));
        p.tls.push_back(field_after(quic_out, "tcp + tls 1.3 (openssl):"));
        p.scp.push_back(scp);
        if (p.raw.back() > 0) p.share.push_back(t / p.raw.back());
        if (scp > 0) p.vs_scp.push_back(t / scp);
        if (p.tls.back() > 0) p.vs_tls.push_back(t / p.tls.back());
        if (!p.raw_other.empty() && p.raw_other.back() > 0) p.raw_ratio.push_back(p.raw.back() / p.raw_other.back());
        std::printf("round %d, +%.1f ms: transfer %.1f MB/s, raw quic %.1f, tcp+tls %.1f, scp %.1f; transfer / raw "
                    "%.3f, / scp %.3f%s\n",
                    r + 1, p.line->options().round_trip_ms, t, p.raw.back(), p.tls.back(), scp,
                    p.raw.back() > 0 ? t / p.raw.back() : 0.0, scp > 0 ? t / scp : 0.0,
                    other.empty() ? ""
                                  : (", other build's transfer " + std::to_string(p.theirs.rate.back()) + ", raw quic " +
                                     std::to_string(p.raw_other.back()))
                                        .c_str());
        std::printf("  load average %s", run("cut -d' ' -f1-3 /proc/loadavg").c_str());
        std::printf("  %s", line_after(one, "while it moved, ").c_str());
        if (one.find("by thread, ") != std::string::npos) std::printf("  %s", line_after(one, "by thread, ").c_str());
        std::printf("  transfer's connection: %s", p.mine.stats.c_str());
        std::printf("  raw stream's connection: %s", line_after(quic_out, "quic sender: ").c_str());
        std::fflush(stdout);
      }
    }
    std::printf("\n%llu MiB, %d rounds; median (min .. max)\n", (unsigned long long)mib, rounds);
    for (auto& p : paths) {
      std::printf("+%.1f ms, loss %.2f %%%s:\n", p.line->options().round_trip_ms, loss_pct,
                  p.line->overflows() ? (", line overflows " + std::to_string(p.line->overflows())).c_str() : "");
      std::printf("  whole transfer MB/s:  %s\n", range(p.mine.rate).c_str());
      std::printf("  raw quic MB/s:        %s\n", range(p.raw).c_str());
      std::printf("  tcp + tls MB/s:       %s\n", range(p.tls).c_str());
      std::printf("  scp MB/s:             %s\n", range(p.scp).c_str());
      std::printf("  transfer / raw quic:  %s\n", range(p.share).c_str());
      std::printf("  transfer / scp:       %s\n", range(p.vs_scp).c_str());
      std::printf("  transfer / tcp+tls:   %s\n", range(p.vs_tls).c_str());
      if (tcp_beside) {
        std::printf("  tcp cubic alone Mbit/s:   %s\n", range(p.tcp_alone).c_str());
        std::printf("  tcp cubic beside Mbit/s:  %s\n", range(p.tcp_beside).c_str());
        std::printf("  tcp beside / alone:       %s\n", range(p.tcp_kept).c_str());
      }
      if (!other.empty())
      {
        std::printf("  this / other build:   %s (other: %s MB/s)\n", range(p.mine.ratio).c_str(),
                    range(p.theirs.rate).c_str());
        std::printf("  raw quic, this / other: %s (other: %s MB/s)\n", range(p.raw_ratio).c_str(),
                    range(p.raw_other).c_str());
        std::vector<double> share_other;
        for (std::size_t i = 0; i < p.theirs.rate.size() && i < p.raw_other.size(); ++i)
          if (p.raw_other[i] > 0) share_other.push_back(p.theirs.rate[i] / p.raw_other[i]);
        std::printf("  other build's transfer / its raw quic: %s\n", range(share_other).c_str());
        std::vector<double> other_scp;
        for (std::size_t i = 0; i < p.theirs.rate.size() && i < p.scp.size(); ++i)
          if (p.scp[i] > 0) other_scp.push_back(p.theirs.rate[i] / p.scp[i]);
        std::printf("  other build's transfer / scp: %s\n", range(other_scp).c_str());
      }
      usage_lines(p.mine, p.theirs);
      std::error_code rm;
      std::filesystem::remove_all(std::filesystem::path(p.file).parent_path(), rm);
    }
    return 0;
  }

  std::vector<double> raw, tls, rss, share, window_cpu, window_switches, opened, opened_share;
  Side lo, lo_other;
  for (int r = 0; r < rounds; ++r) {
    const auto quic_out = run("'" + dir + "bench_quic_throughput' " + std::to_string(mib));
    const auto opened_out = run("'" + dir + "bench_quic_throughput' " + std::to_string(mib) + " --round-trips " +
                                std::to_string(OPENING_ROUND_TRIPS));
    const auto one = pair_round("--one", r, lo, lo_other);
    opened.push_back(field_after(opened_out, "quic (ngtcp2 + gnutls):"));
    opened_share.push_back(opened.back() > 0 ? lo.rate.back() / opened.back() : 0.0);
    raw.push_back(field_after(quic_out, "quic (ngtcp2 + gnutls):"));
    tls.push_back(field_after(quic_out, "tcp + tls 1.3 (openssl):"));
    rss.push_back(field_after(one, "peak RSS"));
    share.push_back(raw.back() > 0 ? lo.rate.back() / raw.back() : 0.0);
    window_cpu.push_back(field_after(one, "per GiB: cpu"));
    window_switches.push_back(field_after(one, "voluntary switches"));
    std::printf("round %d: transfer %.1f MB/s (%.3f of raw quic), raw quic %.1f MB/s, tcp+tls %.1f MB/s, peak RSS %.0f KiB\n",
                r + 1, lo.rate.back(), share.back(), raw.back(), tls.back(), rss.back());
    std::printf("  load average %s", run("cut -d' ' -f1-3 /proc/loadavg").c_str());
    if (!other.empty())
      std::printf("  other build: transfer %.1f MB/s, this / other %.3f\n", lo_other.rate.back(),
                  lo.ratio.empty() ? 0.0 : lo.ratio.back());
    std::printf("  %s", line_after(one, "while it moved, ").c_str());
    if (one.find("by thread, ") != std::string::npos) std::printf("  %s", line_after(one, "by thread, ").c_str());
    std::printf("  transfer's connection: %s", lo.stats.c_str());
    std::printf("  raw stream's connection: %s", line_after(quic_out, "quic sender: ").c_str());
    std::printf("  raw quic after %d round trips: %.1f MB/s (transfer / it %.3f), its connection: %s", OPENING_ROUND_TRIPS,
                opened.back(), opened_share.back(), line_after(opened_out, "quic sender: ").c_str());
    std::fflush(stdout);
  }
  const double t = median(lo.rate), q = median(raw), base = median(tls);
  std::printf("\n%llu MiB, medians of %d rounds\n", (unsigned long long)mib, rounds);
  std::printf("whole transfer:          %10.1f MB/s\n", t);
  std::printf("raw quic stream:         %10.1f MB/s\n", q);
  std::printf("tcp + tls 1.3:           %10.1f MB/s\n", base);
  std::printf("transfer / raw quic:     %s (per round: median, min .. max)\n", range(share).c_str());
  std::printf("raw quic after %d round trips: %5.1f MB/s; transfer / it: %s\n", OPENING_ROUND_TRIPS, median(opened),
              range(opened_share).c_str());
  std::printf("transfer / tcp+tls:      %10.3f\n", base > 0 ? t / base : 0.0);
  std::printf("raw quic / tcp+tls:      %10.3f\n", base > 0 ? q / base : 0.0);
  std::printf("peak RSS (transfer):     %10.0f KiB\n", median(rss));
  std::printf("while it moved, per GiB: cpu %.2f s, voluntary switches %.0f; cores busy %.2f\n", median(window_cpu),
              median(window_switches), median(lo.window_cores));
  usage_lines(lo, lo_other);
  if (!other.empty())
    std::printf("this / other build:      %s (median, min .. max of %zu pairs; other: %.1f MB/s)\n",
                range(lo.ratio).c_str(), lo.ratio.size(), median(lo_other.rate));
  std::printf("transfer's connection, last round: %s", lo.stats.c_str());
  if (veth) {
    // Two engines in namespaces of their own over a veth pair (needs root).
    Side v, v_other;
    for (int r = 0; r < rounds; ++r) {
      pair_round("--one-veth", r, v, v_other);
      std::fflush(stdout);
    }
    std::printf("whole transfer over veth: %9.1f MB/s (median of %d)\n", median(v.rate), rounds);
    usage_lines(v, v_other);
    if (!other.empty())
      std::printf("over veth, this / other: %s (median, min .. max of %zu pairs; other: %.1f MB/s)\n",
                  range(v.ratio).c_str(), v.ratio.size(), median(v_other.rate));
    std::printf("its connection, last round: %s", v.stats.c_str());
  }
  return t > 0 ? 0 : 1;
}

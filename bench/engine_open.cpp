// Engine start and shutdown on a state directory with a long history: 1,000 trusted
// peers and 100,000 transfer rows (mostly finished, a few open). Each run starts from
// a fresh copy of the seeded directory, times start_engine until it returns and until
// a client's first calls (session.hello, engine.status) are answered, then the
// shutdown; medians in milliseconds. The goal is below 100 ms to ready. The peers have
// no stored addresses and no relay is configured, so the start dials every peer but
// finds nothing to reach: the network plays no part.
//   bench_engine_open [--runs N] [--peers P] [--transfers T]
//   BENCH_DIR=/dev/shm ...   the state directories on a tmpfs
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine_common.hpp"

using namespace vantor;
using namespace vantor::bench;

int main(int argc, char** argv) {
  int runs = 7;
  SeedCounts counts;
  for (int i = 1; i + 1 < argc; i += 2) {
    const unsigned long v = std::strtoul(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--runs")) runs = static_cast<int>(v);
    else if (!std::strcmp(argv[i], "--peers")) counts.peers = static_cast<std::uint32_t>(v);
    else if (!std::strcmp(argv[i], "--transfers")) counts.transfers = static_cast<std::uint32_t>(v);
    else {
      std::fprintf(stderr, "usage: %s [--runs N] [--peers P] [--transfers T]\n", argv[0]);
      return 2;
    }
  }

  if (runs < 1) runs = 1;
  rt::Runtime rt;
  TempDir base("engine-open");
  // Seeded where every run opens it, so the stored paths point into its incoming
  // directory; the copy is what each run starts from.
  const auto dir = base.path() / "run", seeded = base.path() / "seeded";
  const auto seed_start = Clock::now();
  seed(rt, dir, counts);
  copy_state_dir(dir, seeded);
  std::printf("seeded %u peers and %u transfer rows in %.0f ms\n", counts.peers, counts.transfers,
              ms_between(seed_start, Clock::now()));

  std::vector<double> started, ready, stopped;
  for (int r = 0; r < runs; ++r) {
    copy_state_dir(seeded, dir);
    const auto t0 = Clock::now();
    auto e = start(rt, dir);
    const auto t1 = Clock::now();
    {
      auto ctx = engine::start_helper(e);
      hello(rt, ctx);
      (void)call(rt, ctx, 1);  // engine.status
    }
    const auto t2 = Clock::now();
    stop(rt, e);
    const auto t3 = Clock::now();
    e.reset();
    started.push_back(ms_between(t0, t1));
    ready.push_back(ms_between(t0, t2));
    stopped.push_back(ms_between(t2, t3));
  }

  auto line = [](const char* what, const std::vector<double>& v) {
    auto sorted = v;
    std::sort(sorted.begin(), sorted.end());
    std::printf("  %-28s median %8.1f ms   (min %.1f, max %.1f)\n", what, median(v), sorted.front(), sorted.back());
  };
  std::printf("engine open on %u peers and %u transfer rows, %d runs\n", counts.peers, counts.transfers, runs);
  line("start_engine returned", started);
  line("open to ready (first answer)", ready);
  line("shutdown", stopped);
  return 0;
}

// transfer.list through the engine API, finished rows included, paged with the cursor
// from the first row to the last of 100,000 (both directions, 1,000 peers): at the
// largest page (500) and at the default (100). Prints rows per second and the time
// per page.
//   bench_transfer_list [--peers P] [--transfers T]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "engine_common.hpp"
#include "protocol/api_put.hpp"

using namespace vantor;
using namespace vantor::bench;

namespace {

// Totals of one walk from first row to last; `ms` spans the whole loop, so building requests and
// counting rows are included.
struct Walk {
  std::uint64_t rows = 0, pages = 0;
  double ms = 0;
};

// Sends call 31 repeatedly, handing each reply's cursor (field 2) back as parameter 11 until a
// reply has none. With no `limit`, parameter 10 is left out and the engine picks the page size.
Walk walk(rt::Runtime& rt, const api::RequestContext& ctx, std::optional<std::uint64_t> limit) {
  Walk w;
  std::optional<Bytes> cursor;
  const auto t0 = Clock::now();
  for (;;) {
    Map p;
    protocol::api::put(p, 3, Value::from_bool(true));  // finished rows too
    if (limit) protocol::api::put(p, 10, Value::from_u64(*limit));
    // Moving out is fine here: `cursor` is either assigned again below or the loop ends.
    if (cursor) protocol::api::put(p, 11, Value::from_bytes(std::move(*cursor)));
    const Value page = call(rt, ctx, 31, std::move(p));
    ++w.pages;
    if (const Value* items = field(page, 1); items && items->if_array()) w.rows += items->if_array()->size();
    const Value* next = field(page, 2);
    // Only a missing cursor ends the walk; a page without rows that still carries one is followed.
    if (!next || !next->if_bytes()) break;
    // Copied, because `next` points into `page`, which dies with this iteration.
    cursor = *next->if_bytes();
  }
  w.ms = ms_between(t0, Clock::now());
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  SeedCounts counts;
  for (int i = 1; i + 1 < argc; i += 2) {
    const unsigned long v = std::strtoul(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--peers")) counts.peers = static_cast<std::uint32_t>(v);
    else if (!std::strcmp(argv[i], "--transfers")) counts.transfers = static_cast<std::uint32_t>(v);
    else {
      std::fprintf(stderr, "usage: %s [--peers P] [--transfers T]\n", argv[0]);
      return 2;
    }
  }

  rt::Runtime rt;
  TempDir base("transfer-list");
  seed(rt, base.path(), counts);
  auto e = start(rt, base.path());
  {
    // The inner block destroys `ctx` before `stop` is given the engine.
    auto ctx = engine::start_helper(e);
    hello(rt, ctx);
    std::printf("transfer.list over %u transfer rows (%u peers), finished included\n", counts.transfers, counts.peers);
    for (std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>(500), std::optional<std::uint64_t>()}) {
      const Walk w = walk(rt, ctx, limit);
      // The 100 is just a label for the run without a limit. `pages` is at least 1, as `walk`
      // counts a page before it can leave its loop; 100,000 rows in full pages of 500 make 200.
      std::printf("  pages of %-3llu %7llu rows in %5llu pages: %9.0f rows/s, %6.2f ms a page\n",
                  static_cast<unsigned long long>(limit.value_or(100)), static_cast<unsigned long long>(w.rows),
                  static_cast<unsigned long long>(w.pages), static_cast<double>(w.rows) / (w.ms / 1000),
                  w.ms / static_cast<double>(w.pages));
      // A mismatch is only printed; the exit status stays 0.
      if (w.rows != counts.transfers) std::printf("  (expected %u rows)\n", counts.transfers);
    }
  }
  stop(rt, e);
  return 0;
}

// Two engines in two namespaces, the sender's end of the link shaped to a phone's uplink:
// one DATA message takes longer to cross than the 30 s after which a silent peer counts
// as dead, yet the session holds while its bytes arrive and the file lands whole.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "two_engines.hpp"
#include "../state/temp_dir.hpp"

namespace vantor::engine::e2e {
namespace {

using protocol::api::PeerLink;

struct SlowCase {
  const char* name;
  const char* rate;
  std::size_t size;
  // A hang detector: several times what the rate needs for the file.
  std::chrono::seconds limit;
};

void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

class SlowLink : public ::testing::TestWithParam<SlowCase> {};

TEST_P(SlowLink, SessionHoldsWhileALargeMessageCrosses) {
  const auto& c = GetParam();
  auto pair = netns::Pair::create();
  if (!pair) GTEST_SKIP() << "network namespaces unavailable: " << pair.error();
  const auto& side_a = (*pair)->a();
  vantor::testing::TempDir tmp;
  Node a(side_a, tmp.path / "a", "device a");
  Node b((*pair)->b(), tmp.path / "b", "device b");
  ASSERT_TRUE(a.engine && b.engine);
  const auto ids = pair_up(a, b);
  ASSERT_TRUE(ids);
  const auto& [b_id, a_id] = *ids;

  if (!slow_link(side_a, c.rate, "8kb")) GTEST_SKIP() << "no token bucket qdisc here to slow the link";
  const auto file = a.dir / "slow.bin";
  const std::string bytes = pattern(c.size, 11);
  std::ofstream(file, std::ios::binary) << bytes;
  a.forget();
  b.forget();
  const auto tid = offer_and_accept(a, b, b_id, a_id, file);
  ASSERT_TRUE(tid);

  auto done = end_while_linked(a, b, *tid, a_id, b_id, PeerLink::direct, c.limit);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->transfer.state, TransferState::completed);
  const std::string got = read_all(received_path(b, *done, file));
  EXPECT_TRUE(got == bytes) << "b received " << got.size() << " bytes of " << bytes.size();
}

// 600 KiB at 64 kbit/s takes about 80 s, its first 512 KiB message over 60 s of it; 2 MiB at
// 128 kbit/s about 140 s, each of its 512 KiB messages about 30 s.
INSTANTIATE_TEST_SUITE_P(Rates, SlowLink,
                         ::testing::Values(SlowCase{"at_64kbit", "64kbit", 600 * 1024 + 7, std::chrono::seconds(600)},
                                           SlowCase{"at_128kbit", "128kbit", 2 * 1024 * 1024 + 13,
                                                    std::chrono::seconds(900)}),
                         [](const ::testing::TestParamInfo<SlowCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vantor::engine::e2e

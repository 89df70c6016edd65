// Two engines on a path narrower than Ethernet's 1,500 bytes, as a VPN or tunnel makes
// it: a veth pair of MTU 1,280, 1,400 or 1,420, and a 1,400 hop one router away from a
// sender whose own link is 1,500. Pairing, the session and a file each way must work;
// a socket that let the kernel fragment took the fragmented probes as the path's size
// and then lost every batch, so no file byte ever arrived.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "two_engines.hpp"
#include "../state/temp_dir.hpp"

namespace vantor::engine::e2e {
namespace {

struct NarrowPath {
  const char* name;
  int veth_mtu;    // 0: the router case
  int hop_mtu;     // the router - b link in the router case
};

class NarrowPathTransfer : public ::testing::TestWithParam<NarrowPath> {};

TEST_P(NarrowPathTransfer, FilesCrossWholeBothWays) {
  const auto& c = GetParam();
  std::unique_ptr<netns::Pair> pair;
  std::unique_ptr<netns::Routed> routed;
  if (c.veth_mtu) {
    auto p = netns::Pair::create(netns::PairOptions{c.veth_mtu});
    if (!p) GTEST_SKIP() << "network namespaces unavailable: " << p.error();
    pair = std::move(*p);
  } else {
    auto r = netns::Routed::create(netns::RoutedOptions{1500, c.hop_mtu});
    if (!r) GTEST_SKIP() << "network namespaces unavailable: " << r.error();
    routed = std::move(*r);
  }
  const netns::Side& side_a = pair ? pair->a() : routed->a();
  const netns::Side& side_b = pair ? pair->b() : routed->b();
  vantor::testing::TempDir tmp;
  Node a(side_a, tmp.path / "a", "device a");
  Node b(side_b, tmp.path / "b", "device b");
  ASSERT_TRUE(a.engine && b.engine);
  const auto ids = pair_up(a, b);
  ASSERT_TRUE(ids);
  const auto& [b_id, a_id] = *ids;

  const auto a_file = a.dir / "to-b.bin";
  const auto b_file = b.dir / "to-a.bin";
  const std::string a_bytes = pattern(3 * 1024 * 1024 + 7, 11), b_bytes = pattern(700 * 1024 + 3, 12);
  std::ofstream(a_file, std::ios::binary) << a_bytes;
  std::ofstream(b_file, std::ios::binary) << b_bytes;
  auto at_b = send_and_accept(a, b, b_id, a_file, 60s);
  ASSERT_TRUE(at_b);
  EXPECT_TRUE(*at_b == a_bytes) << "b received " << at_b->size() << " bytes of " << a_bytes.size();
  auto at_a = send_and_accept(b, a, a_id, b_file, 60s);
  ASSERT_TRUE(at_a);
  EXPECT_TRUE(*at_a == b_bytes) << "a received " << at_a->size() << " bytes of " << b_bytes.size();
}

INSTANTIATE_TEST_SUITE_P(Paths, NarrowPathTransfer,
                         ::testing::Values(NarrowPath{"veth1280", 1280, 0}, NarrowPath{"veth1400", 1400, 0},
                                           NarrowPath{"veth1420", 1420, 0}, NarrowPath{"hop1400", 0, 1400}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantor::engine::e2e

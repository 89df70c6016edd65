// The device that made the invitation stores no address of the device that joined it;
// it learns one from the sessions that device opens. Stopped mid-transfer and started
// again on another port with no LAN discovery, it must still find the other device
// and finish the transfer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "two_engines.hpp"
#include "../state/temp_dir.hpp"

namespace vantor::engine::e2e {
namespace {

constexpr std::uint16_t FIRST_PORT = 47101, SECOND_PORT = 47102;

TEST(EngineInNamespaces, InviterRestartedOnAnotherPortResumesItsTransfer) {
  auto pair = netns::Pair::create();
  if (!pair) GTEST_SKIP() << "network namespaces unavailable: " << pair.error();
  const auto& side_a = (*pair)->a();
  vantor::testing::TempDir tmp;
  // Discovery stays off (the options' default): only stored addresses lead anywhere.
  auto a = std::make_unique<Node>(side_a, tmp.path / "a", "device a", nullptr, std::vector<Bytes>{}, FIRST_PORT);
  Node b((*pair)->b(), tmp.path / "b", "device b");
  ASSERT_TRUE(a->engine && b.engine);
  const auto ids = pair_up(*a, b);  // a invites, b joins
  ASSERT_TRUE(ids);
  const auto& [b_id, a_id] = *ids;

  // 16 Mbit/s out of a: the file takes seconds, so the stop lands inside it.
  if (!slow_link(side_a, "16mbit", "32kbit")) GTEST_SKIP() << "no token bucket qdisc here to slow the link";
  const auto file = a->dir / "big.bin";
  const std::string bytes = pattern(8 * 1024 * 1024 + 11, 4);
  std::ofstream(file, std::ios::binary) << bytes;
  const auto tid = offer_and_accept(*a, b, b_id, a_id, file);
  ASSERT_TRUE(tid);
  ASSERT_TRUE(progress_of(b, *tid, [&](std::uint64_t n) { return n > 0 && n < bytes.size(); }));

  // a goes away mid-transfer and comes back on another port with the same state.
  a.reset();
  b.forget();
  a = std::make_unique<Node>(side_a, tmp.path / "a", "device a", nullptr, std::vector<Bytes>{}, SECOND_PORT);
  ASSERT_TRUE(a->engine);

  auto done = end_of(b, *tid, TransferDirection::incoming, 90s);
  ASSERT_TRUE(done) << "the restarted inviter and the joiner never met again";
  EXPECT_EQ(done->transfer.state, TransferState::completed);
  const std::string got = read_all(received_path(b, *done, file));
  EXPECT_TRUE(got == bytes) << "b received " << got.size() << " bytes of " << bytes.size();
}

}  // namespace
}  // namespace vantor::engine::e2e

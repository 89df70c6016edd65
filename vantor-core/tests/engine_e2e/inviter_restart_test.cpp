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
  if (!side_a.exec("tc qdisc add dev " + side_a.device + " root tbf rate 16mbit burst 32kbit latency 400ms"))
    GTEST_SKIP() << "no token bucket qdisc here to slow the link";
  const auto file = a->dir / "big.bin";
  const std::string bytes = pattern(8 * 1024 * 1024 + 11, 4);
  std::ofstream(file, std::ios::binary) << bytes;
  auto sent = a->answer(TRANSFER_SEND, params(kv(1, text(b_id)), kv(2, text(file.string()))));
  ASSERT_TRUE(field(sent, 1) && field(sent, 1)->if_bytes());
  const Bytes want = *field(sent, 1)->if_bytes();
  auto same = [&](const protocol::fields::Id16& t) { return Bytes(t.begin(), t.end()) == want; };
  auto offered = b.wait_for<ipcp::TransferOffered>([&](const auto& o) { return same(o.transfer.transfer_id); });
  ASSERT_TRUE(offered);
  b.answer(TRANSFER_ACCEPT, params(kv(1, id(offered->transfer.transfer_id)), kv(2, text(a_id)),
                                   kv(3, text((b.dir / "received").string()))));
  auto partway = b.wait_for<ipcp::TransferProgress>([&](const ipcp::TransferProgress& p) {
    return same(p.transfer_id) && p.bytes_transferred > 0 && p.bytes_transferred < bytes.size();
  });
  ASSERT_TRUE(partway);

  // a goes away mid-transfer and comes back on another port with the same state.
  a.reset();
  b.forget();
  a = std::make_unique<Node>(side_a, tmp.path / "a", "device a", nullptr, std::vector<Bytes>{}, SECOND_PORT);
  ASSERT_TRUE(a->engine);

  auto done = b.wait_for<ipcp::TransferChanged>([&](const ipcp::TransferChanged& c) {
    return same(c.transfer.transfer_id) && (c.transfer.state == TransferState::completed ||
                                            c.transfer.state == TransferState::failed ||
                                            c.transfer.state == TransferState::cancelled);
  }, 90s);
  ASSERT_TRUE(done) << "the restarted inviter and the joiner never met again";
  EXPECT_EQ(done->transfer.state, TransferState::completed);
  const std::filesystem::path at =
      done->transfer.path ? std::filesystem::path(*done->transfer.path) : b.dir / "received" / file.filename();
  const std::string got = read_all(at);
  EXPECT_TRUE(got == bytes) << "b received " << got.size() << " bytes of " << bytes.size();
}

}  // namespace
}  // namespace vantor::engine::e2e

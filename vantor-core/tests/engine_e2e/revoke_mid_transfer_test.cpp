// A receiver that revokes the sending peer halfway through a large file: the transfer
// ends on both sides instead of the sender pausing it for a session that never comes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "two_engines.hpp"
#include "../state/temp_dir.hpp"

namespace vantor::engine::e2e {
namespace {

constexpr std::uint64_t SIZE = 128ull * 1024 * 1024;

std::optional<TransferState> state_of(Node& n, const protocol::fields::Id16& tid, const std::string& peer,
                                      TransferDirection dir) {
  const std::uint64_t d = dir == TransferDirection::incoming ? 1 : 2;
  auto got = n.answer(TRANSFER_GET, params(kv(1, id(tid)), kv(2, text(peer)), kv(3, u(d))));
  const auto* s = field(got, 7);
  if (!s || !s->if_unsigned()) return std::nullopt;
  return static_cast<TransferState>(*s->if_unsigned());
}

TEST(EngineInNamespaces, RevokingTheSenderHalfwayEndsTheTransferOnBothSides) {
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

  // 100 Mbit/s out of a: the second half of the file takes seconds, so the revocation
  // lands inside the transfer whatever the machine's speed. The file stays small enough
  // that hashing it before the offer is quick on a loaded machine too.
  if (!slow_link(side_a, "100mbit", "256kbit")) GTEST_SKIP() << "no token bucket qdisc here to slow the link";
  // Sparse: costs no disk and no time to write.
  const auto file = a.dir / "huge.bin";
  { std::ofstream create(file, std::ios::binary); }
  std::filesystem::resize_file(file, SIZE);
  ASSERT_EQ(std::filesystem::file_size(file), SIZE);

  const auto accepted = offer_and_accept(a, b, b_id, a_id, file, 120s);
  ASSERT_TRUE(accepted);
  const auto tid = *accepted;
  auto halfway = progress_of(b, tid, [](std::uint64_t n) { return n >= SIZE / 2; }, 120s);
  ASSERT_TRUE(halfway) << "the transfer never reached its middle";
  ASSERT_LT(halfway->bytes_transferred, SIZE);

  a.forget();
  b.forget();
  b.answer(PEERS_REVOKE, params(kv(1, text(a_id))));

  // Each side reports its transfer's end; the sender must not sit in paused.
  auto at_b = end_of(b, tid, TransferDirection::incoming);
  ASSERT_TRUE(at_b) << "the revoking receiver never ended the transfer";
  EXPECT_EQ(at_b->transfer.state, TransferState::cancelled);
  auto at_a = end_of(a, tid, TransferDirection::outgoing);
  const auto a_now = state_of(a, tid, b_id, TransferDirection::outgoing);
  ASSERT_TRUE(at_a) << "the revoked sender never ended the transfer; it is in state "
                    << (a_now ? static_cast<int>(*a_now) : -1);
  // The cancel arrives before the close; a close seen first still fails it.
  EXPECT_TRUE(at_a->transfer.state == TransferState::cancelled || at_a->transfer.state == TransferState::failed)
      << "sender state " << static_cast<int>(at_a->transfer.state);
  EXPECT_EQ(a_now, at_a->transfer.state);
  EXPECT_EQ(state_of(b, tid, a_id, TransferDirection::incoming), TransferState::cancelled);
  EXPECT_FALSE(std::filesystem::exists(b.dir / "received" / file.filename())) << "a cut file kept its real name";
}

}  // namespace
}  // namespace vantor::engine::e2e

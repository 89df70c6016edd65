// Two engines in two namespaces: pairing, a file each way, clipboard text, revocation,
// and a transfer that resumes after the link was cut.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "clipboard/support.hpp"
#include "two_engines.hpp"
#include "../state/temp_dir.hpp"

namespace vantor::engine::e2e {
namespace {

TEST(EngineInNamespaces, PairSendEachWayShareTheClipboardThenRevoke) {
  auto pair = netns::Pair::create();
  if (!pair) GTEST_SKIP() << "network namespaces unavailable: " << pair.error();
  vantor::testing::TempDir tmp;
  Node a((*pair)->a(), tmp.path / "a", "device a", std::make_shared<clipboard::testing::MemoryBackend>());
  Node b((*pair)->b(), tmp.path / "b", "device b", std::make_shared<clipboard::testing::MemoryBackend>());
  ASSERT_TRUE(a.engine && b.engine);

  const auto ids = pair_up(a, b);
  ASSERT_TRUE(ids);
  const auto& [b_id, a_id] = *ids;

  // A file each way, in ask mode: the receiver accepts it through the API.
  const auto a_file = a.dir / "from-a.bin";
  const auto b_file = b.dir / "from-b.bin";
  const std::string a_bytes = pattern(300 * 1024 + 17, 1), b_bytes = pattern(200 * 1024 + 5, 2);
  std::ofstream(a_file, std::ios::binary) << a_bytes;
  std::ofstream(b_file, std::ios::binary) << b_bytes;
  auto at_b = send_and_accept(a, b, b_id, a_file);
  ASSERT_TRUE(at_b);
  EXPECT_TRUE(*at_b == a_bytes) << "b received " << at_b->size() << " bytes of " << a_bytes.size();
  auto at_a = send_and_accept(b, a, a_id, b_file);
  ASSERT_TRUE(at_a);
  EXPECT_TRUE(*at_a == b_bytes) << "a received " << at_a->size() << " bytes of " << b_bytes.size();

  // With clipboard sharing turned on for the pair, a text pushed on a reaches b, which
  // reads it back by the item's id.
  share_clipboard(a, b_id);
  share_clipboard(b, a_id);
  protocol::cbor::Array to_b;
  to_b.push_back(text(b_id));
  a.answer(CLIP_PUSH_LOCAL, params(kv(1, text("copied on a \xE2\x9C\x93")), kv(2, Value::from_array(std::move(to_b)))));
  auto clip = b.wait_for<ipcp::ClipboardReceived>();
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->peer_id, a_id);
  EXPECT_EQ(clip->length, std::string("copied on a \xE2\x9C\x93").size());
  ASSERT_TRUE(clip->item_id);
  auto item = b.answer(CLIP_GET, params(kv(1, id(*clip->item_id))));
  ASSERT_TRUE(field(item, 1) && field(item, 1)->if_text());
  EXPECT_EQ(*field(item, 1)->if_text(), "copied on a \xE2\x9C\x93");

  // Revoking b on a ends the session at once: b sees a leave the direct path without
  // waiting for the connection to time out.
  b.forget();
  a.answer(PEERS_REVOKE, params(kv(1, text(b_id))));
  EXPECT_TRUE(b.wait_for<ipcp::PeerChanged>([&](const ipcp::PeerChanged& c) {
    return c.peer.peer_id == a_id && c.peer.link != protocol::api::PeerLink::direct;
  })) << "b still holds a session with a";
}

TEST(EngineInNamespaces, TransferResumesAfterTheLinkIsCut) {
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

  // a's end sends at 16 Mbit/s, so the file takes seconds and the cut lands inside it.
  if (!slow_link(side_a, "16mbit", "32kbit")) GTEST_SKIP() << "no token bucket qdisc here to slow the link";
  const auto file = a.dir / "big.bin";
  const std::string bytes = pattern(8 * 1024 * 1024 + 3, 3);
  std::ofstream(file, std::ios::binary) << bytes;
  const auto tid = offer_and_accept(a, b, b_id, a_id, file);
  ASSERT_TRUE(tid);
  ASSERT_TRUE(progress_of(b, *tid, [&](std::uint64_t n) { return n > 0 && n < bytes.size(); }));

  // The link is down for two seconds: nothing can finish meanwhile, and the receiver
  // has reported no completion when it comes back.
  ASSERT_TRUE(side_a.set_link_up(false));
  std::this_thread::sleep_for(2s);
  b.forget();
  auto early = b.answer(TRANSFER_GET, params(kv(1, id(*tid)), kv(2, text(a_id)), kv(3, u(1))));
  ASSERT_TRUE(field(early, 7) && field(early, 7)->if_unsigned());
  EXPECT_NE(*field(early, 7)->if_unsigned(), static_cast<std::uint64_t>(TransferState::completed));
  ASSERT_TRUE(side_a.set_link_up(true));

  auto done = end_of(b, *tid, TransferDirection::incoming);
  ASSERT_TRUE(done) << "the transfer never finished after the link came back";
  EXPECT_EQ(done->transfer.state, TransferState::completed);
  const std::string got = read_all(received_path(b, *done, file));
  EXPECT_TRUE(got == bytes) << "b received " << got.size() << " bytes of " << bytes.size();
}

}  // namespace
}  // namespace vantor::engine::e2e

// Two engines over a slow link while a large file streams: what comes later (a clipboard
// text, a small file) must not queue behind everything the large transfer has handed on.
// Measured in the large file's own bytes, not in seconds: the later item must arrive
// before the large file has moved more than a few MiB further, whatever the machine's
// speed. Without the bound on what a session hands its stream, they waited behind tens
// of MiB.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "clipboard/support.hpp"
#include "two_engines.hpp"
#include "../state/temp_dir.hpp"

namespace vantor::engine::e2e {
namespace {

constexpr std::uint64_t MiB = 1 << 20;
// At 16 Mbit/s, 2 MB/s: the clipboard aim of 1 s is 2 MiB, the small file's of 3 s 6 MiB.
// The receiver reports its offset at checkpoints 4 MiB apart, and the small file's offer,
// answer and flushes take seconds of their own on a loaded machine with a busy disk (22 MiB
// seen once at load 30), so the bounds leave room for both. Queued behind the large file,
// the later items waited for all of what remained of it. The times are recorded for the
// reader, not checked.
constexpr std::uint64_t CLIPBOARD_BOUND = 12 * MiB;
constexpr std::uint64_t SMALL_FILE_BOUND = 32 * MiB;

long long ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// How far the large transfer has got on `n` now: its next progress report.
std::optional<std::uint64_t> offset_now(Node& n, const protocol::fields::Id16& tid) {
  n.forget();
  auto p = progress_of(n, tid, [](std::uint64_t) { return true; });
  if (!p) return std::nullopt;
  return p->bytes_transferred;
}

TEST(EngineInNamespaces, LaterItemsDoNotWaitBehindALargeTransferOnASlowLink) {
  auto pair = netns::Pair::create();
  if (!pair) GTEST_SKIP() << "network namespaces unavailable: " << pair.error();
  const auto& side_a = (*pair)->a();
  vantor::testing::TempDir tmp;
  Node a(side_a, tmp.path / "a", "device a", std::make_shared<clipboard::testing::MemoryBackend>());
  Node b((*pair)->b(), tmp.path / "b", "device b", std::make_shared<clipboard::testing::MemoryBackend>());
  ASSERT_TRUE(a.engine && b.engine);
  const auto ids = pair_up(a, b);
  ASSERT_TRUE(ids);
  const auto& [b_id, a_id] = *ids;
  share_clipboard(a, b_id);
  share_clipboard(b, a_id);

  if (!slow_link(side_a, "16mbit", "32kbit")) GTEST_SKIP() << "no token bucket qdisc here to slow the link";
  const auto large = a.dir / "large.bin";
  const std::string large_bytes = pattern(64 * MiB + 11, 7);
  std::ofstream(large, std::ios::binary) << large_bytes;
  const auto large_start = std::chrono::steady_clock::now();
  const auto tid = offer_and_accept(a, b, b_id, a_id, large);
  ASSERT_TRUE(tid);
  // Streaming steadily, with the windows open, before anything else is asked of the link.
  ASSERT_TRUE(progress_of(b, *tid, [](std::uint64_t n) { return n >= 4 * MiB; }, 60s));

  // A clipboard text.
  const auto before_clip = offset_now(b, *tid);
  ASSERT_TRUE(before_clip);
  protocol::cbor::Array to_b;
  to_b.push_back(text(b_id));
  const auto clip_start = std::chrono::steady_clock::now();
  a.answer(CLIP_PUSH_LOCAL, params(kv(1, text("while the large file moves")), kv(2, Value::from_array(std::move(to_b)))));
  ASSERT_TRUE(b.wait_for<ipcp::ClipboardReceived>(nullptr, 60s)) << "the clipboard text never arrived";
  RecordProperty("clipboard_ms", static_cast<int>(ms_since(clip_start)));
  const auto after_clip = offset_now(b, *tid);
  ASSERT_TRUE(after_clip) << "the large transfer ended before the clipboard text arrived";
  EXPECT_LT(*after_clip - *before_clip, CLIPBOARD_BOUND)
      << "the clipboard text waited behind " << (*after_clip - *before_clip) << " bytes of the large file";

  // A small file: offered, accepted and completed while the large one goes on.
  const auto small = a.dir / "small.bin";
  const std::string small_bytes = pattern(5000, 8);
  std::ofstream(small, std::ios::binary) << small_bytes;
  const auto before_small = offset_now(b, *tid);
  ASSERT_TRUE(before_small);
  const auto small_start = std::chrono::steady_clock::now();
  const auto small_tid = offer_and_accept(a, b, b_id, a_id, small, 60s);
  ASSERT_TRUE(small_tid);
  auto small_done = end_of(b, *small_tid, TransferDirection::incoming, 60s);
  ASSERT_TRUE(small_done) << "the small file never finished";
  RecordProperty("small_file_ms", static_cast<int>(ms_since(small_start)));
  EXPECT_EQ(small_done->transfer.state, TransferState::completed);
  EXPECT_TRUE(read_all(received_path(b, *small_done, small)) == small_bytes);
  const auto after_small = offset_now(b, *tid);
  ASSERT_TRUE(after_small) << "the large transfer ended before the small file did";
  EXPECT_LT(*after_small - *before_small, SMALL_FILE_BOUND)
      << "the small file waited behind " << (*after_small - *before_small) << " bytes of the large file";

  auto done = end_of(b, *tid, TransferDirection::incoming, 240s);
  ASSERT_TRUE(done) << "the large file never finished";
  RecordProperty("large_file_kBps", static_cast<int>(large_bytes.size() / std::max<long long>(ms_since(large_start), 1)));
  EXPECT_EQ(done->transfer.state, TransferState::completed);
  EXPECT_TRUE(read_all(received_path(b, *done, large)) == large_bytes);
}

}  // namespace
}  // namespace vantor::engine::e2e

// The data path: DATA rules, durable acknowledgements, checkpoints and FIN.
#include <gtest/gtest.h>

#include "receiver/receiver_fixture.hpp"
#include "state/command_output.hpp"

namespace vantor::testing {
namespace {

// The fixtures offer transfer 1 on this key, session 1 and stream 3; tests that install their own
// peer limits insert them under the same session id, or the offer would not meet them.
const StreamKey S1{1, 3};

// Leaves transfer 1 accepted and receiving before the test body starts, since auto mode is set
// before the offer goes in. With the defaults, 10,000 bytes arrive as chunks of 4096, 4096 and
// 1808.
struct Started : ReceiverFixture {
  std::string content;
  explicit Started(std::size_t size = 10'000, std::uint32_t chunk = 4096) : content(bytes_of(size)) {
    set_mode("auto");
    offer(S1, offer_of(1, content, chunk));
  }
};

// The whole path in one go: the last acknowledgement covers the full size before the FIN is
// answered, and completion clears both the row's part path and the live entry, so nothing is left
// to resume.
TEST(Data, ReceivesVerifiesAndPlacesTheFile) {
  Started f(10'000);
  auto fx = f.send_all(S1, 1, f.content);
  auto s = sent_of(fx);
  ASSERT_FALSE(s.acks.empty());
  EXPECT_EQ(s.acks.back().second.offset, 10'000u);
  ASSERT_EQ(s.fins.size(), 1u);
  EXPECT_EQ(s.fins[0], S1);
  const auto r = f.row(1);
  EXPECT_EQ(r.state, IncomingState::completed);
  EXPECT_EQ(r.final_path, f.incoming() + "/file.bin");
  EXPECT_EQ(r.part_path, std::nullopt);
  EXPECT_EQ(read_file(*r.final_path), f.content);
  EXPECT_EQ(f.rs.streams.live().size(), 0u);
  EXPECT_EQ(fx.notices.back().kind, 2);
}

// Two kinds of fault with different reach. A chunk of impossible size (empty, or above the agreed
// chunk) closes the whole session and leaves the row receiving, while a well-sized chunk at the
// wrong place cancels this one transfer with 202. A chunk already received is neither: it is
// dropped without an answer.
TEST(Data, MessagesOutOfPlace) {
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::size_t len;
    const char* want;  // "violation", "cancel202", "ignored", "written"
  };
  // Chunk 4096, file 10,000; 4096 bytes already received.
  const Case cases[] = {
      {"empty", 4096, 0, "violation"},
      {"one byte over the chunk", 4096, 4097, "violation"},
      {"not on a chunk boundary", 4000, 4096, "cancel202"},
      {"a gap", 8192, 1808, "cancel202"},
      {"short but not last", 4096, 1808, "cancel202"},
      {"past the end", 8192, 4096, "cancel202"},
      {"a repeat", 0, 4096, "ignored"},
      {"next chunk", 4096, 4096, "written"},
  };
  for (const auto& c : cases) {
    Started f(10'000);
    f.data(S1, 0, std::string_view(f.content).substr(0, 4096));
    // Real content is used where the range lies inside the file, filler where it runs over the
    // end. For offset 8192 and length 4096 just 1808 bytes remain, so 4096 filler bytes are sent.
    // Clamping the offset to the size keeps the unsigned subtraction from wrapping and substr from
    // throwing.
    const std::string bytes = c.len <= f.content.size() - std::min<std::size_t>(c.offset, f.content.size())
                                  ? f.content.substr(std::min<std::size_t>(c.offset, f.content.size()), c.len)
                                  : std::string(c.len, 'x');
    auto fx = f.data(S1, c.offset, bytes);
    const std::string want = c.want;
    // Looked up after the message was handled, so a cancelled transfer gives null here; the
    // ignored and written cases rely on the entry still being live.
    auto* ls = f.rs.streams.find({f.peer, id16(1)});
    if (want == "violation") {
      ASSERT_EQ(fx.session_closes.size(), 1u) << c.name;
      EXPECT_EQ(fx.session_closes[0].code, 2u);
      EXPECT_EQ(f.row(1).state, IncomingState::receiving) << c.name;
    } else if (want == "cancel202") {
      EXPECT_EQ(sent_of(fx).cancels.at(0).second.code, 202u) << c.name;
      EXPECT_EQ(f.row(1).state, IncomingState::cancelled) << c.name;
      EXPECT_EQ(f.row(1).reason_code, 202u);
      // Cancelling drops the live entry as well as changing the row, so later data finds no stream
      // to write to.
      EXPECT_EQ(ls, nullptr);
      EXPECT_TRUE(std::filesystem::is_empty(f.incoming())) << c.name;  // the part file is gone
    } else if (want == "ignored") {
      EXPECT_TRUE(fx.outbox.empty()) << c.name;
      // The offset neither moves back to the end of the repeat nor forward by its length.
      EXPECT_EQ(ls->received_offset, 4096u);
    } else {
      EXPECT_EQ(ls->received_offset, 8192u) << c.name;
    }
  }
}

// 8192 + 1808 = 10,000: a chunk below the agreed size is valid when it ends exactly at the file's
// size. The test then stops between FIN and verification to see what the row and the request each
// hold.
TEST(Data, TheLastShortChunkIsAcceptedAndAcknowledged) {
  Started f(10'000);
  f.data(S1, 0, std::string_view(f.content).substr(0, 4096));
  f.data(S1, 4096, std::string_view(f.content).substr(4096, 4096));
  auto fx = f.data(S1, 8192, std::string_view(f.content).substr(8192));
  EXPECT_EQ(sent_of(fx).acks.back().second.offset, 10'000u);
  // Acknowledged once recorded. A file received whole in one go: its row names no part
  // file, which is found by its staging name.
  EXPECT_EQ(f.row(1).received_offset, 10'000u);
  EXPECT_FALSE(f.row(1).part_path);
  // The verification is returned as work to do and is not run here, which is why the row can be
  // seen in its verifying state. The request carries the part path itself, because the row has
  // none to give.
  auto done = f.fin(S1, 1);
  ASSERT_EQ(done.verifications.size(), 1u);
  const auto row = f.row(1);
  EXPECT_EQ(row.state, IncomingState::verifying);
  EXPECT_EQ(row.received_offset, 10'000u);
  EXPECT_FALSE(row.part_path);
  ASSERT_TRUE(done.verifications[0].part_path);
  EXPECT_EQ(std::filesystem::file_size(*done.verifications[0].part_path), 10'000u);
}

// A stream that recorded an offset before its last byte records the last one as before.
TEST(Data, TheLastByteOfAStreamThatRecordedBeforeIsStoredAtItsCheckpoint) {
  Started f(10'000);
  f.data(S1, 0, std::string_view(f.content).substr(0, 4096));
  ASSERT_TRUE(f.rs.streams.find({f.peer, id16(1)}));
  // Records 4096 in the row by a direct call, so that the checkpoint for the last bytes meets a
  // row that already holds an offset.
  ASSERT_TRUE(transfer::receiver::persist_offset(f.rs, {f.peer, id16(1)}));
  EXPECT_EQ(f.row(1).received_offset, 4096u);
  f.data(S1, 4096, std::string_view(f.content).substr(4096, 4096));
  auto fx = f.data(S1, 8192, std::string_view(f.content).substr(8192));
  EXPECT_EQ(sent_of(fx).acks.back().second.offset, 10'000u);
  EXPECT_EQ(f.row(1).received_offset, 10'000u);
}

// Counts flush requests without running them. For a large window the limit is 8 MiB: 15 chunks of
// 524,288 make 7,864,320 bytes and ask for nothing, the 16th makes 8,388,608 and asks once.
TEST(Acks, DueAfterEightMebibytesOrTheWindowOrTheEnd) {
  {
    Started f(64 << 20, 524'288);
    std::size_t requests = 0;
    for (int i = 0; i < 16; ++i) {
      // The final false leaves the checkpoint request in the returned effects; otherwise the
      // fixture would carry it out and there would be nothing to count.
      auto fx = f.data(S1, std::uint64_t(i) * 524'288, std::string_view(f.content).substr(i * 524'288, 524'288), false);
      requests += fx.receive_progress.size();
      if (i == 14) {
        EXPECT_EQ(requests, 0u);
      }
    }
    EXPECT_EQ(requests, 1u);
  }
  {
    ReceiverFixture f;
    f.set_mode("auto");
    // A window of 1 MiB brings the request forward, since a sender may not run 8 MiB ahead of its
    // acknowledgements here. It comes with the third chunk, at 3 x 262,144 = 786,432, three
    // quarters of the window.
    f.rs.streams.insert(1, transfer::PeerLimits{1'048'576, 4, 1'048'576, true});
    const auto content = bytes_of(4 << 20);
    f.offer(S1, ReceiverFixture::offer_of(1, content, 262'144));
    std::size_t at = 0;
    // Stops at the first request, whose offset becomes non-zero; if none came, the value would
    // stay 0 and the check below would fail.
    for (int i = 0; i < 4 && at == 0; ++i) {
      auto fx = f.data(S1, std::uint64_t(i) * 262'144, std::string_view(content).substr(i * 262'144, 262'144), false);
      if (!fx.receive_progress.empty()) at = fx.receive_progress[0].offset;
    }
    EXPECT_EQ(at, 786'432u);
  }
}

// At most one checkpoint is under way for a stream. It acknowledges the offset it was requested
// for, not what has arrived since: 9 MiB are received by the end, but 8 MiB were asked for and 8
// MiB are acknowledged.
TEST(Acks, AcknowledgedOffsetsAreStoredFirstAndAnInFlightCheckpointBatchesTheRest) {
  Started f(64 << 20, 524'288);
  Effects pending;
  for (int i = 0; i < 16; ++i)
    pending.merge(f.data(S1, std::uint64_t(i) * 524'288, std::string_view(f.content).substr(i * 524'288, 524'288), false));
  ASSERT_EQ(pending.receive_progress.size(), 1u);
  // Two more chunks arrive while the flush runs: no second request.
  for (int i = 16; i < 18; ++i) {
    auto fx = f.data(S1, std::uint64_t(i) * 524'288, std::string_view(f.content).substr(i * 524'288, 524'288), false);
    EXPECT_TRUE(fx.receive_progress.empty());
  }
  EXPECT_EQ(f.row(1).received_offset, 0u);  // nothing acknowledged, nothing stored
  auto item = std::move(pending.receive_progress[0]);
  // The flush comes before the checkpoint, which takes its outcome: the offset may be stored and
  // acknowledged once the bytes are on disk, not earlier. It is also run before the item is moved
  // away.
  auto outcome = transfer::engine::sync_part_file(item);
  auto fx = transfer::receiver::checkpoint(f.rs, std::move(item), outcome);
  ASSERT_TRUE(fx);
  EXPECT_EQ(sent_of(*fx).acks.at(0).second.offset, 8u << 20);
  EXPECT_EQ(f.row(1).received_offset, 8u << 20);
  EXPECT_EQ(f.row(1).part_path, f.incoming() + "/" + transfer::fs::staging_name(f.row(1).part_id, transfer::fs::StagingKind::part));
  EXPECT_TRUE(fx->receive_progress.empty());  // 1 MiB behind: not yet due
}

// A checkpoint can finish after the world has moved on. If the transfer now belongs to another
// stream, the result is dropped without a message; if the row is no longer receiving, the offset
// cannot be recorded and the transfer fails with 302.
TEST(Acks, StaleCheckpointsChangeNothingAndAPausedRowFailsTheTransfer) {
  {
    Started f(64 << 20, 524'288);
    Effects pending;
    for (int i = 0; i < 16; ++i)
      pending.merge(f.data(S1, std::uint64_t(i) * 524'288, std::string_view(f.content).substr(i * 524'288, 524'288), false));
    // The transfer moves to a new stream before the flush finishes.
    f.offer(StreamKey{1, 9}, ReceiverFixture::offer_of(1, f.content, 524'288));
    auto item = std::move(pending.receive_progress.at(0));
    // The outcome is made by hand, so no flush runs and the test turns on the stream check alone.
    auto fx = transfer::receiver::checkpoint(f.rs, std::move(item), transfer::engine::DurabilityOutcome{});
    ASSERT_TRUE(fx);
    EXPECT_TRUE(fx->outbox.empty());
  }
  {
    Started f(64 << 20, 524'288);
    Effects pending;
    for (int i = 0; i < 16; ++i)
      pending.merge(f.data(S1, std::uint64_t(i) * 524'288, std::string_view(f.content).substr(i * 524'288, 524'288), false));
    // Changes the row behind the live stream's back, so that memory and database disagree when the
    // checkpoint arrives.
    f.exec("UPDATE incoming_transfers SET state = 'paused'");
    auto item = std::move(pending.receive_progress.at(0));
    auto fx = transfer::receiver::checkpoint(f.rs, std::move(item), transfer::engine::DurabilityOutcome{});
    ASSERT_TRUE(fx);
    EXPECT_EQ(sent_of(*fx).cancels.at(0).second.code, 302u);
    EXPECT_EQ(f.row(1).state, IncomingState::failed);
  }
}

// 4096 of 100,000 bytes reach neither the size limit nor the end, so time alone makes this
// acknowledgement due. The bound is inclusive: nothing at 1999 ms, one request at 2000 ms.
TEST(Acks, AnIdleStreamIsAcknowledgedTwoSecondsLater) {
  Started f(100'000);
  f.data(S1, 0, std::string_view(f.content).substr(0, 4096));
  auto early = transfer::receiver::start_due_work(f.rs, f.t0 + std::chrono::milliseconds(1999));
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->receive_progress.empty());
  auto due = transfer::receiver::start_due_work(f.rs, f.t0 + std::chrono::seconds(2));
  ASSERT_TRUE(due);
  ASSERT_EQ(due->receive_progress.size(), 1u);
  // Carries out the request and adds the resulting acknowledgement to the same effects, which the
  // next line reads.
  f.run_checkpoints_of(*due);
  EXPECT_EQ(sent_of(*due).acks.at(0).second.offset, 4096u);
}

// FIN is judged by durable bytes, not received ones. The first stream lacks bytes altogether; the
// second has all 10,000, but the flush of the last 1808 has not finished, and it is cancelled just
// the same.
TEST(Fin, BeforeEveryByteIsDurableCancelsWith202) {
  Started f(10'000);
  f.data(S1, 0, std::string_view(f.content).substr(0, 4096));
  auto fx = f.fin(S1, 1);
  EXPECT_EQ(sent_of(fx).cancels.at(0).second.code, 202u);
  EXPECT_EQ(f.row(1).state, IncomingState::cancelled);

  Started g(10'000);
  for (std::uint64_t off = 0; off < 10'000; off += 4096)
    g.data(S1, off, std::string_view(g.content).substr(off, 4096), off < 8192);  // the last flush still runs
  auto early = g.fin(S1, 1);
  EXPECT_EQ(sent_of(early).cancels.at(0).second.code, 202u);
}

// A FIN must name the transfer its stream carries; one for id 2 changes nothing for transfer 1. An
// empty file has no data to write, so its FIN leads straight to a verification without a part
// path, and placement still has to produce an empty file.
TEST(Fin, ForAnotherTransferIsIgnoredAndAnEmptyFileNeedsNoPartFile) {
  Started f(10'000);
  EXPECT_TRUE(f.fin(S1, 2).outbox.empty());
  EXPECT_EQ(f.row(1).state, IncomingState::receiving);

  ReceiverFixture e;
  e.set_mode("auto");
  e.offer(S1, ReceiverFixture::offer_of(1, ""));
  auto fx = e.fin(S1, 1);
  ASSERT_EQ(fx.verifications.size(), 1u);
  EXPECT_EQ(fx.verifications[0].part_path, std::nullopt);
  e.run_verifications(fx);
  EXPECT_EQ(e.row(1).state, IncomingState::completed);
  EXPECT_EQ(read_file(*e.row(1).final_path), "");
}

TEST(Data, AStaleFileAtThePartPathIsReplacedByTheFirstChunk) {
  Started f(10'000);
  // The live entry knows its part path from the offer on, before any data has arrived, which lets
  // the test put a file there first.
  const auto part = f.rs.streams.find({f.peer, id16(1)})->part_path;
  write_file(part, "stale bytes from an earlier attempt, longer than one chunk? no.");
  f.send_all(S1, 1, f.content);
  EXPECT_EQ(read_file(*f.row(1).final_path), f.content);
}

// Part files whose writes or flushes fail with a chosen errno from a chosen point on.
class FaultyPartFiles final : public transfer::fs::ForwardingFileHook {
 public:
  // An errno of 0 switches that kind of fault off. The two counters are used up as the test runs,
  // so one set of faults describes a sequence of calls rather than a fixed answer.
  struct Faults {
    int write_errno = 0;
    std::uint64_t write_from = 0;  // offsets at or past this fail
    int write_times = -1;          // how many writes fail; -1: every one
    int sync_errno = 0;
    int syncs_ok = 0;  // flushes that succeed before every later one fails
  };
  // Copies the faults into shared state, so counting down leaves the caller's table of cases
  // unchanged.
  explicit FaultyPartFiles(Faults f)
      : ForwardingFileHook(transfer::fs::os_file_hook()), faults_(std::make_shared<Faults>(f)) {}
  // Files made here are wrapped; what the class does not override goes to the real file hook. A
  // failure to create is passed on as it is.
  Result<std::unique_ptr<transfer::fs::HookFile>, IoError> create_new(const std::filesystem::path& p) override {
    auto f = inner_->create_new(p);
    if (!f) return f;
    return std::unique_ptr<transfer::fs::HookFile>(std::make_unique<File>(std::move(*f), faults_));
  }

 private:
  struct File final : transfer::fs::HookFile {
    File(std::unique_ptr<transfer::fs::HookFile> f, std::shared_ptr<Faults> faults)
        : f(std::move(f)), faults(std::move(faults)) {}
    std::unique_ptr<transfer::fs::HookFile> f;
    std::shared_ptr<Faults> faults;  // shared by duplicates
    Result<std::size_t, IoError> read_at(std::uint64_t o, std::span<std::uint8_t> b) override { return f->read_at(o, b); }
    Result<std::size_t, IoError> write_all_at(std::uint64_t o, std::span<const std::uint8_t> b) override {
      // A count of -1 never reaches 0, so those writes keep failing. With 2, two writes fail and
      // the third goes through.
      if (faults->write_errno && o >= faults->write_from && faults->write_times != 0) {
        if (faults->write_times > 0) --faults->write_times;
        // Some bytes got through before the failure, as with a real short write.
        (void)f->write_all_at(o, b.first(b.size() / 2));
        return unexpected(IoError::from_errno(faults->write_errno));
      }
      return f->write_all_at(o, b);
    }
    Result<std::uint64_t, IoError> len() override { return f->len(); }
    Result<void, IoError> set_len(std::uint64_t n) override { return f->set_len(n); }
    Result<void, IoError> sync() override {
      // With syncs_ok at 1 the first flush sees 1 and passes, the second sees 0 and fails, and the
      // count then stays negative, so later ones fail too. Without an errno the counter is not
      // touched.
      if (faults->sync_errno && faults->syncs_ok-- <= 0) return unexpected(IoError::from_errno(faults->sync_errno));
      return f->sync();
    }
    std::optional<std::int64_t> modified() override { return f->modified(); }
    // The copy is wrapped again with the same counters; a bare duplicate would let writes and
    // flushes slip past the faults.
    std::unique_ptr<transfer::fs::HookFile> duplicate() override {
      auto d = f->duplicate();
      if (!d) return d;
      return std::make_unique<File>(std::move(d), faults);
    }
  };
  std::shared_ptr<Faults> faults_;
};

// ENOSPC and EDQUOT pause for space and keep the durable prefix, whether the write or
// the flush meets them.
TEST(Data, AFullDiskPausesForSpaceOnWriteAndOnFlush) {
  using Faults = FaultyPartFiles::Faults;
  struct Case {
    const char* name;
    Faults faults;
  };
  // Each case lets the first chunk through and fails on the second: writes fail from offset 4096,
  // or one flush succeeds before the rest fail. The durable prefix is therefore 4096 bytes in all
  // four.
  const Case cases[] = {
      {"write ENOSPC", Faults{ENOSPC, 4096, -1, 0, 0}},
      {"write EDQUOT", Faults{EDQUOT, 4096, -1, 0, 0}},
      {"flush ENOSPC", Faults{0, 0, -1, ENOSPC, 1}},
      {"flush EDQUOT", Faults{0, 0, -1, EDQUOT, 1}},
  };
  for (const auto& c : cases) {
    ReceiverFixture f;
    f.set_mode("auto");
    // A window of two chunks: every chunk is flushed and acknowledged.
    f.rs.streams.insert(S1.session_id, transfer::PeerLimits{1'048'576, 4, 8192, true});
    const auto content = bytes_of(40'000);
    f.offer(S1, ReceiverFixture::offer_of(1, content));
    // Put in place before the first chunk, in time for the part file to be created through it.
    f.rs.file_hook = std::make_shared<FaultyPartFiles>(c.faults);
    std::uint64_t durable = 0;
    Effects fx;
    for (std::uint64_t off = 0; off < content.size() && sent_of(fx).pauses.empty(); off += 4096) {
      const auto* ls = f.rs.streams.find({f.peer, id16(1)});
      ASSERT_TRUE(ls) << c.name << " at " << off;
      // Sampled before each chunk, so after the loop it holds what was durable just before the
      // failing one. The paused row must not fall below that.
      durable = ls->durable_offset;
      fx = f.data(S1, off, std::string_view(content).substr(off, 4096));
    }
    ASSERT_EQ(sent_of(fx).pauses.size(), 1u) << c.name;
    EXPECT_TRUE(sent_of(fx).cancels.empty()) << c.name;
    EXPECT_EQ(fx.notices.at(0).kind, 1) << c.name;
    const auto r = f.row(1);
    EXPECT_EQ(r.state, IncomingState::paused) << c.name;
    EXPECT_EQ(r.receiver_pause_reason, transfer::store::ReceiverPauseReason::space) << c.name;
    EXPECT_GE(r.received_offset, 4096u) << c.name;
    EXPECT_GE(r.received_offset, durable) << c.name;
    ASSERT_TRUE(r.part_path) << c.name;
    ASSERT_TRUE(std::filesystem::exists(*r.part_path)) << c.name;
    // Compares just the recorded prefix, since a failed write may have left half a chunk beyond
    // it.
    EXPECT_EQ(read_file(*r.part_path).substr(0, r.received_offset), content.substr(0, r.received_offset)) << c.name;
  }
}

// A signal that interrupts a write neither fails the transfer nor shifts its bytes.
TEST(Data, AnInterruptedWriteIsRepeated) {
  Started f(40'000);
  // The third chunk, at 8192, is interrupted twice with half its bytes written each time. The
  // retry must write to the same offset again, or the finished file would differ from the content.
  f.rs.file_hook = std::make_shared<FaultyPartFiles>(FaultyPartFiles::Faults{EINTR, 8192, 2, 0, 0});
  auto fx = f.send_all(S1, 1, f.content);
  EXPECT_TRUE(sent_of(fx).cancels.empty());
  EXPECT_EQ(f.row(1).state, IncomingState::completed);
  EXPECT_EQ(read_file(*f.row(1).final_path), f.content);
}

// The first 16 chunks have their checkpoints run, the last four do not: 10 MiB are received and 8
// MiB durable. The lower figure is reported, because a sender told 10 MiB could skip bytes that a
// crash would lose.
TEST(Status, ReportsTheDurableOffsetOfALiveStream) {
  Started f(64 << 20, 524'288);
  Effects pending;
  for (int i = 0; i < 20; ++i)
    pending.merge(f.data(S1, std::uint64_t(i) * 524'288, std::string_view(f.content).substr(i * 524'288, 524'288), i < 16));
  auto st = transfer::receiver::load_for_message(f.rs, f.peer, id16(1));
  // Two levels to check: the lookup itself can fail, and a lookup that works can find no transfer.
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->code, 2);
  EXPECT_EQ((*st)->offset, 8u << 20);
  // Transfers are found by peer and id together, so another peer asking for the same id learns
  // nothing.
  EXPECT_EQ(*transfer::receiver::load_for_message(f.rs, f.other_peer, id16(1)), std::nullopt);
}

}  // namespace
}  // namespace vantor::testing

namespace vantor::testing {
namespace {

// Checks the placed files against an independent BLAKE3 program, at sizes just below, at and above
// 1024 (the hash's own chunk) and 4096 (the transfer's), where a split or a tail is easiest to get
// wrong.
TEST(Data, ReceivedFilesMatchB3sumAroundChunkAndKibBoundaries) {
  if (command_output("command -v b3sum").empty()) GTEST_SKIP() << "b3sum is not installed (Debian package b3sum)";
  for (std::size_t n : {0UL, 1UL, 1023UL, 1024UL, 1025UL, 4095UL, 4096UL, 4097UL, 8192UL, 12'289UL}) {
    ReceiverFixture f;
    f.set_mode("auto");
    // The size also seeds the content, so the samples are not simply prefixes of one another.
    const auto content = bytes_of(n, static_cast<std::uint32_t>(n));
    f.offer(StreamKey{1, 1}, ReceiverFixture::offer_of(1, content));
    f.send_all(StreamKey{1, 1}, 1, content);
    ASSERT_EQ(f.row(1).state, IncomingState::completed) << n;
    const auto path = *f.row(1).final_path;
    EXPECT_EQ(b3sum(path), hex_encode(f.row(1).expected_hash)) << n;
  }
}

}  // namespace
}  // namespace vantor::testing

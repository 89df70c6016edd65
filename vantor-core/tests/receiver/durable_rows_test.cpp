// Which of the receiver's commits flush state.db's log when they run as the engine runs
// them, in a batch of jobs: a recorded offset, which the peer is acknowledged and a
// resume starts from (the last one with the final name the placement will take), and a
// completed row, which the peer and the user are told of. The offer and the verifying
// save flush nothing: a power cut that loses them leaves an earlier step, which the next
// start takes up as after a crash. Counted where SQLite writes, since a killed process
// keeps the page cache.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "db/counting_vfs.hpp"
#include "receiver/receiver_fixture.hpp"

namespace vantor::testing {
namespace {

const StreamKey S1{1, 3};

struct Size {
  const char* name;
  std::size_t bytes;
};

// The flushes of one job run as the engine's job runner runs it.
template <class F>
long flushes_of(ReceiverFixture& f, F&& step) {
  CountingVfs::reset();
  {
    store::StateDb::Batch batch(f.db);
    step();
    EXPECT_TRUE(batch.commit());
  }
  return CountingVfs::log_flushes();
}

TEST(DurableRows, TheOffsetsAcknowledgedAndTheCompletionFlushAndNothingElse) {
  CountingVfs::install();
  CountingVfs::watch("/");
  constexpr std::uint32_t CHUNK = 262'144;
  for (const Size s : {Size{"arrives whole", 100'000}, Size{"acknowledged in steps", 3 << 20}}) {
    SCOPED_TRACE(s.name);
    ReceiverFixture f;
    f.set_mode("auto");
    f.rs.streams.insert(1, transfer::PeerLimits{1'048'576, 4, 1 << 20, true});
    const auto content = bytes_of(s.bytes);

    EXPECT_EQ(flushes_of(f, [&] { f.offer(S1, ReceiverFixture::offer_of(1, content, CHUNK)); }), 0) << "the offer";

    std::size_t acks = 0;
    for (std::uint64_t off = 0; off < content.size(); off += CHUNK) {
      const auto before = f.row(1).received_offset;
      Effects fx;
      const long n = flushes_of(f, [&] { fx = f.data(S1, off, std::string_view(content).substr(off, CHUNK)); });
      acks += sent_of(fx).acks.size();
      // An offset the row now holds was flushed before its acknowledgement went out.
      const bool recorded = f.row(1).received_offset != before;
      EXPECT_EQ(n, recorded ? 1 : 0) << "the data at " << off;
    }
    EXPECT_GE(acks, 1u);
    EXPECT_EQ(f.row(1).received_offset, content.size()) << "acknowledged whole, recorded whole";
    ASSERT_TRUE(f.row(1).final_path) << "the placement's intent, with the last offset";
    EXPECT_EQ(*f.row(1).final_path, transfer::fs::join_path(f.incoming(), "file.bin"));

    Effects fx;
    EXPECT_EQ(flushes_of(f, [&] { fx = f.fin(S1, 1); }), 0) << "the verifying save";
    EXPECT_EQ(flushes_of(f, [&] { f.run_verifications(fx); }), 1) << "the completion";
    EXPECT_EQ(f.row(1).state, IncomingState::completed);
    EXPECT_EQ(sent_of(fx).fins.size(), 1u);
  }
}

// Each folder flush, with the log flushes SQLite had made when it ran.
class FolderFlushes final : public transfer::fs::ForwardingFileHook {
 public:
  using ForwardingFileHook::ForwardingFileHook;
  Result<void, IoError> sync_dir(const std::filesystem::path& p) override {
    {
      std::lock_guard held(mutex_);
      at_.push_back(CountingVfs::log_flushes());
    }
    return ForwardingFileHook::sync_dir(p);
  }
  std::vector<long> take() {
    std::lock_guard held(mutex_);
    return std::exchange(at_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<long> at_;
};

// No row names a file before the file's name is on disk: a row written to the log may
// reach the disk at any time after its write, not only with the log's flush. A file that
// arrives whole: its row takes the offset and the final name but names no part file, so
// no folder is flushed for it then; the promotion flushes the folder of the new name
// before the completion is written.
TEST(DurableRows, EachFolderReachesTheDiskBeforeAnyRowThatNamesItsFilesIsWritten) {
  CountingVfs::install();
  CountingVfs::watch("/");
  ReceiverFixture f;
  auto folders = std::make_shared<FolderFlushes>(f.hook);
  f.rs.file_hook = folders;
  f.set_mode("auto");
  f.rs.streams.insert(1, transfer::PeerLimits{1'048'576, 4, 1 << 20, true});
  const auto content = bytes_of(100'000);

  EXPECT_EQ(flushes_of(f, [&] { f.offer(S1, ReceiverFixture::offer_of(1, content, 262'144)); }), 0);
  Effects fx;
  {
    CountingVfs::reset();
    store::StateDb::Batch batch(f.db);
    fx = f.data(S1, 0, content, false);
    ASSERT_EQ(fx.receive_progress.size(), 1u);
    auto item = std::move(fx.receive_progress[0]);
    fx.receive_progress.clear();
    auto outcome = transfer::engine::sync_part_file(item);
    EXPECT_TRUE(folders->take().empty()) << "a folder flushed that no row names a file in";
    auto more = transfer::receiver::checkpoint(f.rs, std::move(item), outcome);
    ASSERT_TRUE(more);
    fx.merge(std::move(*more));
    EXPECT_TRUE(batch.commit());
    EXPECT_EQ(CountingVfs::log_flushes(), 1);
  }
  EXPECT_EQ(sent_of(fx).acks.size(), 1u);
  EXPECT_FALSE(f.row(1).part_path);
  EXPECT_EQ(flushes_of(f, [&] { fx = f.fin(S1, 1); }), 0) << "the verifying save, whose intent is on disk";
  EXPECT_TRUE(folders->take().empty()) << "a folder flushed that nothing new was put in";

  CountingVfs::reset();
  {
    store::StateDb::Batch batch(f.db);
    f.run_verifications(fx);
    EXPECT_EQ(folders->take(), std::vector<long>{0}) << "the final name's folder, before the completion is written";
    EXPECT_TRUE(batch.commit());
  }
  EXPECT_EQ(CountingVfs::log_flushes(), 1);
  EXPECT_EQ(f.row(1).state, IncomingState::completed);
  EXPECT_EQ(sent_of(fx).fins.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(*f.row(1).final_path));
}

}  // namespace
}  // namespace vantor::testing

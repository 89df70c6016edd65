// Which of the receiver's commits flush state.db's log when they run as the engine runs
// them, in a batch of jobs: a recorded offset, which the peer is acknowledged and a
// resume starts from, and a completed row, which the peer and the user are told of. The
// offer and the verifying save flush nothing: a power cut that loses them leaves an
// earlier step, which the next start takes up as after a crash. Counted where SQLite
// writes, since a killed process keeps the page cache.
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

// A file that arrives whole: its part file's folder is not flushed on its own, yet it
// is on disk before any flush of the log that holds the verifying row naming the part
// file (SQLite's own checkpoint included), and the completion flushes the folder once,
// with its new name, before the log.
TEST(DurableRows, AWholeArrivalsFolderReachesTheDiskBeforeAnyLogThatNamesItsFiles) {
  CountingVfs::install();
  CountingVfs::watch("/");
  struct Case {
    const char* name;
    bool checkpoint_before_completion;
  };
  for (const Case k : {Case{"the completion's flush is the first", false}, Case{"a checkpoint comes first", true}}) {
    SCOPED_TRACE(k.name);
    ReceiverFixture f;
    auto folders = std::make_shared<FolderFlushes>(f.hook);
    f.rs.file_hook = folders;
    f.set_mode("auto");
    f.rs.streams.insert(1, transfer::PeerLimits{1'048'576, 4, 1 << 20, true});
    const auto content = bytes_of(100'000);

    EXPECT_EQ(flushes_of(f, [&] { f.offer(S1, ReceiverFixture::offer_of(1, content, 262'144)); }), 0);
    Effects fx;
    EXPECT_EQ(flushes_of(f, [&] { fx = f.data(S1, 0, content); }), 0);
    EXPECT_EQ(sent_of(fx).acks.size(), 1u);
    EXPECT_EQ(flushes_of(f, [&] { fx = f.fin(S1, 1); }), 0) << "the verifying save";
    EXPECT_TRUE(folders->take().empty()) << "a folder flushed before anything needed it";
    ASSERT_EQ(f.row(1).state, IncomingState::verifying);

    if (k.checkpoint_before_completion) {
      CountingVfs::reset();
      f.exec("PRAGMA wal_checkpoint(PASSIVE)");
      EXPECT_GE(CountingVfs::log_flushes(), 1);
      EXPECT_EQ(folders->take(), std::vector<long>{0}) << "the part file's folder, before the log";
    }

    CountingVfs::reset();
    {
      store::StateDb::Batch batch(f.db);
      f.run_verifications(fx);
      EXPECT_TRUE(folders->take().empty()) << "the promotion flushed its folder by itself";
      EXPECT_TRUE(batch.commit());
    }
    // After a checkpoint SQLite also flushes the restarted log's header.
    if (!k.checkpoint_before_completion) EXPECT_EQ(CountingVfs::log_flushes(), 1);
    EXPECT_EQ(folders->take(), std::vector<long>{0}) << "the final name's folder, before the log";
    EXPECT_EQ(f.row(1).state, IncomingState::completed);
    EXPECT_EQ(sent_of(fx).fins.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(*f.row(1).final_path));
  }
}

}  // namespace
}  // namespace vantor::testing

// Which of the receiver's commits flush state.db's log when they run as the engine runs
// them, in a batch of jobs: a recorded offset, which the peer is acknowledged and a
// resume starts from, and a completed row, which the peer and the user are told of. The
// offer and the verifying save flush nothing: a power cut that loses them leaves an
// earlier step, which the next start takes up as after a crash. Counted where SQLite
// writes, since a killed process keeps the page cache.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vantor::testing

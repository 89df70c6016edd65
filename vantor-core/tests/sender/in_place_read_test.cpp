// Where a transfer's data is read: a small source in the job that plans the read, which
// lets the read go when it reached the end of the file; a larger one by a second handle
// outside the sender half's lock, however short the read.
#include <unistd.h>

#include "protocol/error_code.hpp"
#include "sender_fixture.hpp"

namespace vantor::transfer::sender::testing {
namespace {

using protocol::ErrorCode;

// The bytes of the DATA messages in `fx`, in order, with their first offset.
struct Sent {
  std::uint64_t from = 0;
  std::string bytes;
  std::size_t messages = 0;
};
Sent data_of(const Effects& fx) {
  Sent out;
  for (const auto& o : fx.outbox) {
    const auto* d = std::get_if<ps::TransferData>(&o.message);
    if (!d) continue;
    if (out.messages++ == 0) out.from = d->offset;
    out.bytes.append(d->data.begin(), d->data.end());
  }
  return out;
}

std::string content_of(const std::string& path) { return ::vantor::testing::read_file(path); }

// Offered to peer a on stream {1, 1} and accepted from offset 0.
struct Answered {
  SenderFixture f;
  std::string path;
  TransferId id{};
  const StreamKey key{1, 1};

  Answered(std::size_t size, std::uint64_t chunk, std::uint64_t window) {
    path = f.source("s.bin", size);
    id = f.queued(f.a, path);
    f.connect(f.a, 1, chunk + 32, 4, window);
    Effects fx;
    EXPECT_TRUE(pump_queue(f.s, f.a, f.t0, false, fx));
    f.bind(id, key);
    EXPECT_TRUE(on_answer(f.s, f.t0, f.a, key, f.accept(id, 0)));
  }
  const InFlight& entry() { return *f.s.in_flight.find(id); }
};

TEST(InPlaceRead, ASmallSourceIsSentByThePlanAndItsLastReadLetGo) {
  constexpr std::uint64_t CHUNK = 4096;
  struct Case {
    const char* name;
    std::size_t size;
    std::uint64_t window;
    std::size_t messages;  // DATA the plan sends
    bool released;         // the read reached the end of the file
  };
  const Case cases[] = {
      {"one chunk", 3000, 8 * 1048576, 1, true},
      {"several chunks", 3 * CHUNK + 100, 8 * 1048576, 4, true},
      {"as large as may be read in place", MAX_IN_PLACE_SOURCE, 8 * 1048576, 16, true},
      {"window shorter than the file", 3 * CHUNK + 100, 2 * CHUNK, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answered t(c.size, CHUNK, c.window);
    auto plan = read_chunk(t.f.s, t.id);
    ASSERT_TRUE(plan) << plan.error().fmt();
    auto* done = std::get_if<Emitted>(&*plan);
    ASSERT_NE(done, nullptr) << "a small source's read went to a second handle";
    EXPECT_EQ(done->read_released, c.released);
    EXPECT_EQ(t.entry().read_pending, !c.released);
    const auto sent = data_of(done->effects);
    EXPECT_EQ(sent.messages, c.messages);
    EXPECT_EQ(sent.from, 0u);
    EXPECT_EQ(sent.bytes, content_of(t.path).substr(0, sent.bytes.size()));
    EXPECT_EQ(t.entry().sent_offset, sent.bytes.size());
    for (const auto& o : done->effects.outbox) EXPECT_EQ(std::get<StreamKey>(o.target), t.key);
    // A read still held stops the next plan; one let go leaves nothing to plan.
    auto next = read_chunk(t.f.s, t.id);
    ASSERT_TRUE(next);
    EXPECT_TRUE(std::holds_alternative<Idle>(*next));
    EXPECT_EQ(t.entry().read_pending, !c.released);
  }
}

// Past the bound every read goes by a second handle, the short read at the end too.
TEST(InPlaceRead, ALargerSourceIsReadByASecondHandleToItsLastByte) {
  constexpr std::uint64_t CHUNK = 65504;
  const std::size_t size = 3 * CHUNK + 3488;
  Answered t(size, CHUNK, 3 * CHUNK);
  std::uint64_t acked = 0;
  std::vector<std::size_t> reads;
  for (int i = 0; i < 4 && t.entry().sent_offset < size; ++i) {
    auto plan = read_chunk(t.f.s, t.id);
    ASSERT_TRUE(plan);
    auto* req = std::get_if<ReadRequest>(&*plan);
    ASSERT_NE(req, nullptr) << "read " << i << " of a source past the bound was made in place";
    ASSERT_NE(req->file, nullptr);
    std::size_t total = 0;
    for (auto len : req->lengths) total += len;
    reads.push_back(total);
    auto bytes = fs::read_exact_at(*req->file, req->offset, req->lengths);
    ASSERT_TRUE(bytes);
    const auto generation = req->generation;
    ASSERT_TRUE(apply_chunk_read(t.f.s, std::move(*req), std::move(*bytes)));
    t.f.s.in_flight.end_read(t.id, generation);
    acked = t.entry().sent_offset;
    ASSERT_TRUE(on_answer(t.f.s, t.f.t0, t.f.a, t.key, t.f.accept(t.id, acked)));
  }
  EXPECT_EQ(reads, (std::vector<std::size_t>{3 * CHUNK, 3488}));
  EXPECT_EQ(acked, size);
}

// A small source that shrank before its read: the plan sends nothing and changes nothing,
// and the read tried again by a second handle ends as any failed read does.
TEST(InPlaceRead, AFailedSmallReadEndsAsAFailedReadByASecondHandle) {
  Answered t(5000, 4096, 8 * 1048576);
  ASSERT_EQ(::truncate(t.path.c_str(), 100), 0);
  auto plan = read_chunk(t.f.s, t.id);
  ASSERT_TRUE(plan) << plan.error().fmt();
  auto* req = std::get_if<ReadRequest>(&*plan);
  ASSERT_NE(req, nullptr) << "the failed read was not left to a job of its own";
  EXPECT_EQ(req->offset, 0u);
  EXPECT_EQ(t.f.row(t.id).state, OutgoingState::sending);
  EXPECT_EQ(t.entry().sent_offset, 0u);
  EXPECT_TRUE(t.entry().read_pending);
  auto bytes = fs::read_exact_at(*req->file, req->offset, req->lengths);
  ASSERT_FALSE(bytes);
  auto failed = apply_chunk_read(t.f.s, std::move(*req), std::nullopt);
  ASSERT_TRUE(failed) << failed.error().fmt();
  const ps::TransferCancel* cancel = nullptr;
  for (const auto& o : failed->outbox)
    if (auto* c = std::get_if<ps::TransferCancel>(&o.message)) cancel = c;
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->code, ErrorCode::SourceChanged);
  EXPECT_EQ(t.f.row(t.id).state, OutgoingState::cancelled);
  EXPECT_FALSE(t.f.s.in_flight.contains(t.id));
  EXPECT_EQ(failed->sends.size(), 1u) << "the changed source is not sent again";
}

}  // namespace
}  // namespace vantor::transfer::sender::testing

// A FIN that ends a fully received file goes on to the file's placement from the thread
// that finished its job (after its commit's flush), not through an io thread; a FIN job
// whose flush failed places nothing and is answered with the refusal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <variant>

#include "engine_fixture.hpp"
#include "transfer/engine_internal.hpp"

namespace vantor::testing {
namespace {

namespace te = transfer::engine;
namespace rx = transfer::receiver;
using transfer::store::IncomingState;

constexpr std::uint32_t CHUNK = 4096;

std::atomic<bool> log_flushes_fail{false};
int log_sync(int fd) {
  if (log_flushes_fail.load()) {
    errno = EIO;
    return -1;
  }
  return ::fdatasync(fd);
}

struct Finishing : EngineFixture {
  const StreamKey key{1, 1};
  const std::string content;

  // The whole file received on the engine's receiver half, its checkpoints recorded: a
  // FIN now ends it.
  explicit Finishing(std::string c) : content(std::move(c)) {
    store::LogBarrier::set_log_sync(&log_sync);
    auto held = engine->store->receiver.lock_ignoring_poison();
    ReceiverState& rs = *held;
    rs.streams.insert(key.session_id, transfer::PeerLimits{});
    EXPECT_TRUE(rx::on_offer(rs, f.t0, f.peer, key, ReceiverFixture::offer_of(1, content, CHUNK)));
    for (std::uint64_t off = 0; off < content.size(); off += CHUNK) {
      ps::TransferData d;
      d.offset = off;
      const auto part = std::string_view(content).substr(off, CHUNK);
      d.data.assign(part.begin(), part.end());
      auto fx = rx::on_data(rs, f.t0, key, d);
      EXPECT_TRUE(fx);
      while (fx && !fx->receive_progress.empty()) {
        auto item = std::move(fx->receive_progress.back());
        fx->receive_progress.pop_back();
        auto outcome = te::sync_part_file(item);
        auto more = rx::checkpoint(rs, std::move(item), outcome);
        EXPECT_TRUE(more);
        if (more) fx->merge(std::move(*more));
      }
    }
  }
  ~Finishing() {
    log_flushes_fail.store(false);
    engine.reset();
    store::LogBarrier::set_log_sync(nullptr);
  }

  std::future<te::detail::FinOutcome> start_fin() {
    return boost::asio::co_spawn(rt.executor(), te::detail::fin_job(engine, key, ps::TransferFin{id16(1)}),
                                 boost::asio::use_future);
  }
  std::string placed_path() const { return f.incoming() + "/file.bin"; }
  IncomingState state() { return f.row(1).state; }
};

// An empty file's FIN records where the file goes, and its commit waits for the group
// commit's flush: the flusher's thread hands it on. A file whose last checkpoint
// recorded that already commits without one: the pool thread that ran it hands it on.
TEST(FinPlacement, TheFileIsPlacedAndRecordedWhileTheIoThreadIsBusy) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  const Case cases[] = {{"empty file, after the FIN's flush", 0},
                        {"one DATA", CHUNK - 900},
                        {"several DATA", 3 * CHUNK + 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Finishing t(bytes_of(c.size, 7));
    std::promise<void> release_io;
    auto io_may_go = release_io.get_future().share();
    auto out = t.start_fin();
    // The runtime's one io thread runs the FIN task up to its job's queueing, then stays
    // busy: a placement that needed it after the FIN's commit would wait here.
    boost::asio::post(t.rt.executor(), [io_may_go] { io_may_go.wait(); });
    bool recorded = false;
    for (int i = 0; i < 5000 && !recorded; ++i) {
      recorded = std::filesystem::exists(t.placed_path()) && t.state() == IncomingState::completed;
      if (!recorded) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    release_io.set_value();
    EXPECT_TRUE(recorded) << "the placement waited for the io thread";
    auto got = out.get();
    ASSERT_TRUE(got.fin) << got.fin.error().fmt();
    EXPECT_TRUE(got.fin->verifications.empty()) << "the verification was left to the effects runner too";
    ASSERT_TRUE(got.placed);
    ASSERT_TRUE(*got.placed) << got.placed->error().fmt();
    // The placement's own Effects carry the word to the sender: FIN ending the stream.
    bool fin_sent = false;
    for (const auto& o : (*got.placed)->outbox)
      fin_sent |= std::holds_alternative<ps::TransferFin>(o.message) && o.end_stream;
    EXPECT_TRUE(fin_sent);
    EXPECT_EQ(read_file(t.placed_path()), t.content);
  }
}

TEST(FinPlacement, AFailedFlushOfTheFinsCommitPlacesNothingAndAnswersWithTheRefusal) {
  Finishing t("");  // its FIN's commit is the one that waits for a flush
  log_flushes_fail.store(true);
  auto got = t.start_fin().get();
  EXPECT_FALSE(got.placed) << "a placement started on a FIN whose row may not be on disk";
  ASSERT_FALSE(got.fin);
  const auto* db = got.fin.error().db_error();
  ASSERT_NE(db, nullptr) << got.fin.error().fmt();
  EXPECT_TRUE(db->write_refused()) << got.fin.error().fmt();
  t.io_caught_up();
  EXPECT_FALSE(std::filesystem::exists(t.placed_path()));
}

}  // namespace
}  // namespace vantor::testing

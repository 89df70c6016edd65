// Files of one chunk received whole: the note a fresh stream leaves, the part file made
// early for it, the write outside the half's lock, and the job that takes it in.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "receiver/receiver_fixture.hpp"
#include "transfer/whole_file.hpp"

namespace vantor::testing {
namespace {

namespace rx = transfer::receiver;
const StreamKey S1{1, 3};
const StreamKey S2{1, 5};

// The engine's pool, held: what is posted runs when the test says, on the test's thread
// or one of its own.
struct HeldRunner final : rx::WholeFileRunner {
  std::mutex m;
  std::vector<std::function<void()>> posted;
  std::vector<rx::WholeFileStep> carried;
  std::vector<rx::WholeFileHint> disposed;
  void post(std::function<void()> fn) override {
    std::lock_guard held(m);
    posted.push_back(std::move(fn));
  }
  void carry_on(rx::WholeFileStep step) override {
    std::lock_guard held(m);
    carried.push_back(std::move(step));
  }
  void dispose(rx::WholeFileHint hint, std::unique_ptr<transfer::fs::HookFile> file) override {
    file.reset();
    std::lock_guard held(m);
    disposed.push_back(std::move(hint));
  }
  void run_posted() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard held(m);
      now.swap(posted);
    }
    for (auto& fn : now) fn();
  }
};

// Counts creates, fails the next one when told, and holds them while `hold` is set.
class GatedCreates final : public transfer::fs::ForwardingFileHook {
 public:
  GatedCreates() : ForwardingFileHook(transfer::fs::os_file_hook()) {}
  std::atomic<int> creates{0};
  std::atomic<int> fail_next{0};  // errno of the next create, once
  void hold() {
    std::lock_guard l(m_);
    held_ = true;
  }
  void release() {
    std::lock_guard l(m_);
    held_ = false;
    cv_.notify_all();
  }
  void wait_entered() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return entered_; });
  }
  Result<std::unique_ptr<transfer::fs::HookFile>, IoError> create_new(const std::filesystem::path& p) override {
    ++creates;
    {
      std::unique_lock l(m_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return !held_; });
    }
    if (const int e = fail_next.exchange(0)) return unexpected(IoError::from_errno(e));
    return inner_->create_new(p);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false, entered_ = false;
};

enum class Early : std::uint8_t { none, made };

struct Whole : ReceiverFixture {
  std::string content;
  std::shared_ptr<HeldRunner> runner = std::make_shared<HeldRunner>();
  std::shared_ptr<GatedCreates> creates = std::make_shared<GatedCreates>();
  explicit Whole(std::size_t size = 3000, std::uint32_t chunk = 4096, Early early = Early::none)
      : content(bytes_of(size)) {
    rs.whole_files = std::make_shared<rx::WholeFiles>();
    if (early == Early::made) {
      rs.whole_files->lend(runner);
      rs.file_hook = creates;
    }
    set_mode("auto");
    offer(S1, offer_of(1, content, chunk));
  }
  static ps::TransferData data_of(std::string_view bytes, std::uint64_t offset = 0) {
    ps::TransferData d;
    d.offset = offset;
    d.data.assign(bytes.begin(), bytes.end());
    return d;
  }
  rx::WholeFiles::Took take(StreamKey s, std::string_view bytes, rx::WholeFileStep& step, std::uint64_t offset = 0) {
    auto d = data_of(bytes, offset);
    return rs.whole_files->take(s, d, step);
  }
  std::optional<rx::WholeFileStep> take(StreamKey s, std::string_view bytes, std::uint64_t offset = 0) {
    rx::WholeFileStep step;
    if (take(s, bytes, step, offset) != rx::WholeFiles::Took::step) return std::nullopt;
    return step;
  }
  // The engine's task: the write on the pool, then the job under the half's lock.
  rx::R<Effects> arrive(rx::WholeFileStep step) {
    auto w = rx::write_whole_file(step.hint, std::move(step.file), step.data->data);
    auto fx = rx::on_whole_file(rs, t0, step.hint, std::move(w), *step.data);
    if (fx) run_checkpoints_of(*fx);  // when it went the data path's way
    return fx;
  }
  // Acknowledged whole, then verified and placed byte-exact as the only file.
  void arrives_whole(rx::WholeFileStep step, StreamKey s = S1) {
    auto fx = arrive(std::move(step));
    ASSERT_TRUE(fx) << fx.error().fmt();
    ASSERT_EQ(sent_of(*fx).acks.size(), 1u);
    EXPECT_EQ(sent_of(*fx).acks[0].second.offset, content.size());
    auto done = fin(s, 1);
    run_verifications(done);
    EXPECT_EQ(row(1).state, IncomingState::completed);
    EXPECT_EQ(read_file(incoming() + "/file.bin"), content);
    EXPECT_EQ(files_in_incoming(), 1u);
  }
  std::size_t files_in_incoming() const {
    std::size_t n = 0;
    std::error_code ec;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(incoming(), ec)) ++n;
    return n;
  }
};

TEST(WholeFile, AFileOfOneChunkIsAcknowledgedOnceItsRowClaimsItAndThenPlaced) {
  Whole f;
  auto step = f.take(S1, f.content);
  ASSERT_TRUE(step);
  EXPECT_FALSE(step->file) << "nothing is made early without a pool";
  EXPECT_FALSE(f.take(S1, f.content)) << "a note is taken once";
  auto fx = f.arrive(std::move(*step));
  ASSERT_TRUE(fx) << fx.error().fmt();
  auto s = sent_of(*fx);
  ASSERT_EQ(s.acks.size(), 1u);
  EXPECT_EQ(s.acks[0].second.offset, f.content.size());
  // The row claims the whole file and names where it goes, before anything is placed.
  auto r = f.row(1);
  EXPECT_EQ(r.state, IncomingState::receiving);
  EXPECT_EQ(r.received_offset, f.content.size());
  EXPECT_EQ(r.final_path, f.incoming() + "/file.bin");
  EXPECT_EQ(r.part_path, std::nullopt);  // a file received whole is found by its staging name
  auto fin = f.fin(S1, 1);
  f.run_verifications(fin);
  r = f.row(1);
  EXPECT_EQ(r.state, IncomingState::completed);
  EXPECT_EQ(read_file(f.incoming() + "/file.bin"), f.content);
  EXPECT_EQ(f.files_in_incoming(), 1u);
  EXPECT_EQ(sent_of(fin).fins.size(), 1u);
}

TEST(WholeFile, OnlyAFreshStreamOfOneChunkIsNotedAndOnlyItsWholeDataTakesTheNote) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint32_t chunk;
    std::uint64_t offset, length;
    bool want;
  };
  const Case cases[] = {
      {"the whole file", 3000, 4096, 0, 3000, true},
      {"exactly one chunk", 4096, 4096, 0, 4096, true},
      {"shorter than the file", 3000, 4096, 0, 2999, false},
      {"not from the start", 3000, 4096, 1, 3000, false},
      {"a file of two chunks", 5000, 4096, 0, 4096, false},
      {"an empty file", 0, 4096, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Whole f(c.size, c.chunk);
    EXPECT_EQ(f.take(S1, std::string(c.length, 'x'), c.offset).has_value(), c.want);
  }
  // A stream that resumes a part file expects the rest of it, not a whole file.
  Whole paused(3000, 4096);
  ASSERT_TRUE(rx::on_sender_pause(paused.rs, paused.peer, S1, id16(1)));
  std::filesystem::create_directories(paused.incoming());
  std::ofstream(paused.incoming() + "/" + transfer::fs::staging_name(paused.row(1).part_id,
                                                                      transfer::fs::StagingKind::part))
      << paused.content.substr(0, 1000);
  paused.exec("UPDATE incoming_transfers SET part_path = destination_dir || '/' || '" +
              transfer::fs::staging_name(paused.row(1).part_id, transfer::fs::StagingKind::part) + "'");
  paused.offer(S2, Whole::offer_of(1, paused.content, 4096));
  EXPECT_FALSE(paused.take(S2, paused.content));
}

TEST(WholeFile, NotesAreBoundedOldestFirst) {
  auto notes = std::make_shared<rx::WholeFiles>();
  std::vector<std::shared_ptr<rx::WholeFileClaim>> claims;
  for (std::uint32_t i = 0; i <= rx::WholeFiles::KEPT; ++i) {
    rx::WholeFileHint h;
    h.stream = StreamKey{1, i};
    h.file_size = 10;
    claims.push_back(notes->expect(std::move(h)));
  }
  auto took = [&](std::uint32_t i) {
    rx::WholeFileStep step;
    auto d = Whole::data_of(std::string(10, 'x'));
    return notes->take(StreamKey{1, i}, d, step) == rx::WholeFiles::Took::step;
  };
  EXPECT_FALSE(took(0));
  EXPECT_TRUE(took(1));
  EXPECT_TRUE(took(rx::WholeFiles::KEPT));
  // A live entry that ends forgets its note.
  claims[2].reset();
  EXPECT_FALSE(took(2));
}

// The stream ended while its file was being written: nothing is acknowledged or claimed,
// and no part file is left unless a later stream of the transfer may own it.
TEST(WholeFile, AStreamThatEndedWhileItsFileWasWrittenTakesNothing) {
  struct Case {
    const char* name;
    void (*end)(Whole&);
    IncomingState state;
    std::size_t files_left;
  };
  const Case cases[] = {
      {"cancelled here", [](Whole& f) { ASSERT_TRUE(rx::cancel(f.rs, f.peer, id16(1))); }, IncomingState::cancelled, 0},
      {"paused by the sender",
       [](Whole& f) { ASSERT_TRUE(rx::on_sender_pause(f.rs, f.peer, S1, id16(1))); }, IncomingState::paused, 0},
      {"offered again on a new stream",
       [](Whole& f) {
         ASSERT_TRUE(rx::on_sender_pause(f.rs, f.peer, S1, id16(1)));
         f.offer(S2, Whole::offer_of(1, f.content));
       },
       IncomingState::receiving, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Whole f;
    auto step = f.take(S1, f.content);
    ASSERT_TRUE(step);
    auto w = rx::write_whole_file(step->hint, nullptr, step->data->data);
    ASSERT_TRUE(w);
    c.end(f);
    auto fx = rx::on_whole_file(f.rs, f.t0, step->hint, std::move(w), *step->data);
    ASSERT_TRUE(fx) << fx.error().fmt();
    EXPECT_TRUE(sent_of(*fx).acks.empty());
    EXPECT_EQ(f.row(1).state, c.state);
    EXPECT_EQ(f.row(1).received_offset, 0u);
    EXPECT_EQ(f.files_in_incoming(), c.files_left);
  }
}

TEST(WholeFile, TheLaterStreamOfTheTransferStillReceivesItWhole) {
  Whole f;
  auto old = f.take(S1, f.content);
  ASSERT_TRUE(old);
  auto w = rx::write_whole_file(old->hint, nullptr, old->data->data);
  ASSERT_TRUE(rx::on_sender_pause(f.rs, f.peer, S1, id16(1)));
  f.offer(S2, Whole::offer_of(1, f.content));
  ASSERT_TRUE(rx::on_whole_file(f.rs, f.t0, old->hint, std::move(w), *old->data));
  // The new stream's own data finds the old stream's file in its place and replaces it.
  auto step = f.take(S2, f.content);
  ASSERT_TRUE(step);
  f.arrives_whole(std::move(*step), S2);
}

TEST(WholeFile, ALateWriteOfAnEndedStreamLeavesTheBytesALaterRowClaims) {
  Whole f;
  auto old = f.take(S1, f.content);
  ASSERT_TRUE(old);
  auto w = rx::write_whole_file(old->hint, nullptr, old->data->data);
  ASSERT_TRUE(w);
  // Meanwhile: paused, offered again, the file came whole on the new stream's data path
  // and was recorded, and that stream was paused before its FIN.
  ASSERT_TRUE(rx::on_sender_pause(f.rs, f.peer, S1, id16(1)));
  f.offer(S2, Whole::offer_of(1, f.content));
  auto got = f.data(S2, 0, f.content);
  ASSERT_EQ(sent_of(got).acks.size(), 1u);
  ASSERT_TRUE(rx::on_sender_pause(f.rs, f.peer, S2, id16(1)));
  ASSERT_EQ(f.row(1).state, IncomingState::paused);
  ASSERT_EQ(f.row(1).received_offset, f.content.size());
  // The first stream's job comes last, with no live entry left.
  ASSERT_TRUE(rx::on_whole_file(f.rs, f.t0, old->hint, std::move(w), *old->data));
  EXPECT_TRUE(std::filesystem::exists(old->hint.part_path));
  // Resumed, nothing is left to send: its FIN places the file the row claims.
  const StreamKey S3{1, 7};
  f.offer(S3, Whole::offer_of(1, f.content));
  auto done = f.fin(S3, 1);
  f.run_verifications(done);
  EXPECT_EQ(f.row(1).state, IncomingState::completed);
  EXPECT_TRUE(read_file(f.incoming() + "/file.bin") == f.content);
}

TEST(WholeFile, WhatTheWriteCannotSettleGoesTheDataPathsWay) {
  Whole f;
  auto step = f.take(S1, f.content);
  ASSERT_TRUE(step);
  // A part file of an earlier attempt is in the way: the write outside leaves it.
  std::filesystem::create_directories(f.incoming());
  std::ofstream(step->hint.part_path) << "stale";
  auto w = rx::write_whole_file(step->hint, nullptr, step->data->data);
  EXPECT_FALSE(w);
  auto fx = rx::on_whole_file(f.rs, f.t0, step->hint, std::move(w), *step->data);
  ASSERT_TRUE(fx) << fx.error().fmt();
  f.run_checkpoints_of(*fx);
  EXPECT_EQ(sent_of(*fx).acks.at(0).second.offset, f.content.size());
  auto fin = f.fin(S1, 1);
  f.run_verifications(fin);
  EXPECT_EQ(read_file(f.incoming() + "/file.bin"), f.content);
}

TEST(WholeFile, ACrashPointOnTheWayStopsBeforeAnythingIsClaimed) {
  for (auto point : {engine::CrashPoint::MidChunk, engine::CrashPoint::BeforeAckPersistence}) {
    for (auto early : {Early::none, Early::made}) {
      SCOPED_TRACE(static_cast<int>(point) * 10 + static_cast<int>(early));
      Whole f(3000, 4096, early);
      f.runner->run_posted();
      f.crash->at = point;
      auto step = f.take(S1, f.content);
      ASSERT_TRUE(step);
      auto fx = f.arrive(std::move(*step));
      ASSERT_FALSE(fx);
      EXPECT_EQ(fx.error().kind(), engine::EngineError::Kind::InjectedCrash);
      EXPECT_EQ(f.row(1).received_offset, 0u);
    }
  }
}

// --- the part file made early ---

TEST(EarlyFile, IsMadeWhenTheStreamStartsAndTheDataOnlyWritesIntoIt) {
  Whole f(3000, 4096, Early::made);
  EXPECT_EQ(f.creates->creates.load(), 0) << "made on the pool, never inside the job";
  ASSERT_EQ(f.runner->posted.size(), 1u);
  f.runner->run_posted();
  EXPECT_EQ(f.creates->creates.load(), 1);
  EXPECT_EQ(f.files_in_incoming(), 1u);
  auto step = f.take(S1, f.content);
  ASSERT_TRUE(step);
  ASSERT_TRUE(step->file) << "the DATA takes the file made for it";
  EXPECT_EQ(read_file(step->hint.part_path), "");
  f.arrives_whole(std::move(*step));
  EXPECT_EQ(f.creates->creates.load(), 1) << "the DATA's step made a second file";
}

TEST(EarlyFile, ADataBeforeTheCreateRanMakesTheFileItselfAndTheCreateStandsDown) {
  Whole f(3000, 4096, Early::made);
  auto step = f.take(S1, f.content);
  ASSERT_TRUE(step);
  EXPECT_FALSE(step->file);
  f.runner->run_posted();  // too late: the note is taken
  EXPECT_EQ(f.creates->creates.load(), 0);
  f.arrives_whole(std::move(*step));
  EXPECT_EQ(f.creates->creates.load(), 1);
}

// The DATA comes while the open still runs: it is handed to that thread, which goes on
// with it, and it is written once, into that file.
TEST(EarlyFile, ADataThatComesWhileTheCreateRunsIsCarriedOnByTheCreatingThread) {
  Whole f(3000, 4096, Early::made);
  f.creates->hold();
  std::thread pool([&] { f.runner->run_posted(); });
  f.creates->wait_entered();
  rx::WholeFileStep none;
  EXPECT_EQ(f.take(S1, f.content, none), rx::WholeFiles::Took::handed_over);
  EXPECT_EQ(f.take(S1, f.content, none), rx::WholeFiles::Took::no) << "a second DATA goes the data path's way";
  EXPECT_TRUE(f.runner->carried.empty()) << "carried on before the file was there";
  f.creates->release();
  pool.join();
  ASSERT_EQ(f.runner->carried.size(), 1u);
  auto step = std::move(f.runner->carried[0]);
  ASSERT_TRUE(step.file);
  EXPECT_EQ(std::string(step.data->data.begin(), step.data->data.end()), f.content);
  f.arrives_whole(std::move(step));
  EXPECT_EQ(f.creates->creates.load(), 1);
}

// The stream ends before its DATA, with its file made or still being made: no part file
// stays unless a later stream of the transfer owns the path.
TEST(EarlyFile, AStreamThatEndsBeforeItsDataLeavesNoPartFile) {
  struct Case {
    const char* name;
    void (*end)(Whole&);
    IncomingState state;
    bool offered_again;
  };
  const Case cases[] = {
      {"cancelled here", [](Whole& f) { ASSERT_TRUE(rx::cancel(f.rs, f.peer, id16(1))); }, IncomingState::cancelled,
       false},
      {"paused by the sender", [](Whole& f) { ASSERT_TRUE(rx::on_sender_pause(f.rs, f.peer, S1, id16(1))); },
       IncomingState::paused, false},
      {"offered again on a new stream",
       [](Whole& f) {
         ASSERT_TRUE(rx::on_sender_pause(f.rs, f.peer, S1, id16(1)));
         f.offer(S2, Whole::offer_of(1, f.content));
       },
       IncomingState::receiving, true},
  };
  for (const auto& c : cases) {
    for (const bool while_made : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (while_made ? ", while the file was made" : ", once it was made"));
      Whole f(3000, 4096, Early::made);
      std::thread pool;
      if (while_made) {
        f.creates->hold();
        pool = std::thread([&] { f.runner->run_posted(); });
        f.creates->wait_entered();
      } else {
        f.runner->run_posted();
      }
      c.end(f);
      if (while_made) {
        f.creates->release();
        pool.join();
        ASSERT_EQ(f.runner->disposed.size(), 1u) << "a file made for a note that went is handed back";
        ASSERT_TRUE(rx::remove_unowned_whole_file(f.rs, f.runner->disposed[0]));
      }
      EXPECT_EQ(f.row(1).state, c.state);
      if (!c.offered_again) {
        EXPECT_EQ(f.files_in_incoming(), 0u);
        continue;
      }
      // The new stream's file: made early where the old one went, else made by its DATA
      // or the data path in place of the old one.
      f.runner->run_posted();
      EXPECT_EQ(f.files_in_incoming(), 1u);
      auto step = f.take(S2, f.content);
      ASSERT_TRUE(step);
      EXPECT_EQ(static_cast<bool>(step->file), !while_made);
      f.arrives_whole(std::move(*step), S2);
    }
  }
}

TEST(EarlyFile, AFailedCreateStillLetsTheFileArriveWholeAndExact) {
  struct Case {
    const char* name;
    void (*fault)(Whole&);
  };
  const Case cases[] = {
      {"no room", [](Whole& f) { f.creates->fail_next = ENOSPC; }},
      {"an I/O error", [](Whole& f) { f.creates->fail_next = EIO; }},
      {"the name taken",
       [](Whole& f) {
         std::filesystem::create_directories(f.incoming());
         write_file(f.incoming() + "/" + transfer::fs::staging_name(f.row(1).part_id, transfer::fs::StagingKind::part),
                    "stale");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Whole f(3000, 4096, Early::made);
    c.fault(f);
    f.runner->run_posted();
    auto step = f.take(S1, f.content);
    ASSERT_TRUE(step);
    EXPECT_FALSE(step->file);
    f.arrives_whole(std::move(*step));
  }
}

// A DATA that is not the whole file forgets the note: the stream's data goes the data
// path's way from then on, which ends the stream and its files.
TEST(EarlyFile, ADataThatIsNotTheWholeFileForgetsTheNote) {
  Whole f(3000, 4096, Early::made);
  f.runner->run_posted();
  const std::string_view head = std::string_view(f.content).substr(0, 1000);
  rx::WholeFileStep none;
  ASSERT_EQ(f.take(S1, head, none), rx::WholeFiles::Took::no);
  EXPECT_EQ(f.take(S1, f.content, none), rx::WholeFiles::Took::no) << "the note outlived a DATA it did not fit";
  f.runner->run_posted();  // the file made early is closed on the pool
  f.data(S1, 0, head);
  EXPECT_NE(f.row(1).state, IncomingState::receiving);
  EXPECT_EQ(f.files_in_incoming(), 0u);
}

// A file made early whose row never reached the disk (a cut before the offer's commit)
// is a stray part file, empty as it is: the sweep at start removes it.
TEST(EarlyFile, OneWhoseRowWasLostIsRemovedByTheSweepAtStart) {
  Whole f(3000, 4096, Early::made);
  f.runner->run_posted();
  ASSERT_EQ(f.files_in_incoming(), 1u);
  f.exec("DELETE FROM incoming_transfers");
  f.rs.whole_files = nullptr;
  f.rs.streams = {};
  ASSERT_TRUE(rx::reconcile_at_start(f.rs));
  EXPECT_EQ(f.files_in_incoming(), 0u);
}

}  // namespace
}  // namespace vantor::testing

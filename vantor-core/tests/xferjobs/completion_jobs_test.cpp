// The receiver tells each completion twice (FIN at the end of the data stream, and the
// completed state on the control stream): the word heard second runs no job once the
// first one's job recorded the completion and came back, and runs one whenever that
// recording did not happen.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <variant>

#include "engine_fixture.hpp"
#include "transfer/sender.hpp"

namespace vantor::testing {
namespace {

namespace te = transfer::engine;
namespace sx = transfer::sender;
using transfer::store::OutgoingState;

constexpr std::uint8_t RX_COMPLETED = 5;

struct Completing : EngineFixture {
  const StreamKey key{1, 1};
  te::Id16 id{};
  std::string content = bytes_of(5000, 9);

  // A transfer of ours to f.peer, sent in full and acknowledged: it waits for the
  // receiver's word that the file is in place.
  Completing() {
    const auto path = (f.dir.path / "src.bin").string();
    write_file(path, content);
    auto held = engine->store->sender.lock_ignoring_poison();
    sx::SenderState& s = *held;
    s.peer_sessions.register_session(f.peer, key.session_id, transfer::PeerLimits{});
    auto made = sx::create(s, f.peer, path);
    EXPECT_TRUE(made) << made.error().fmt();
    id = made->first;
    EXPECT_TRUE(sx::finish_hashing(s, f.t0, id, transfer::fs::hash_source(*s.file_hook, std::nullopt, path)));
    EXPECT_TRUE(sx::bind_offer(s, id, s.in_flight.find(id)->generation, key));
    EXPECT_TRUE(sx::on_answer(s, f.t0, f.peer, key, answer(0)));
    EXPECT_TRUE(sx::read_chunk(s, id));
    EXPECT_TRUE(sx::on_answer(s, f.t0, f.peer, key, answer(content.size())));
  }

  ps::TransferAccept answer(std::uint64_t offset) const {
    ps::TransferAccept a;
    a.transfer_id = id;
    a.offset = offset;
    return a;
  }

  enum class Word { fin, completed_state };
  te::MessageIn word(Word w, const std::string& from) const {
    if (w == Word::fin) return te::MessageIn{from, ps::Message(ps::TransferFin{id}), key, true, 0};
    ps::TransferStatus st;
    st.transfer_id = id;
    st.known = ps::TransferStatus::Known{RX_COMPLETED, content.size()};
    return te::MessageIn{from, ps::Message(st), StreamKey{key.session_id, 0}, false, 0};
  }

  void hear(Word w) { rt::block_on(rt, te::handle_message(engine, word(w, f.peer))); }

  OutgoingState state() {
    auto held = engine->store->sender.lock_ignoring_poison();
    auto row = sx::load(*held, id);
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->state : OutgoingState::failed;
  }

  void refuse_writes(bool on) { f.exec(std::string("PRAGMA query_only = ") + (on ? "ON" : "OFF")); }
};

TEST(CompletionJobs, TheWordHeardSecondRunsNoJob) {
  using Word = Completing::Word;
  struct Case {
    const char* name;
    Word first, second;
  };
  const Case cases[] = {
      {"FIN, then the completed state", Word::fin, Word::completed_state},
      {"the completed state, then FIN", Word::completed_state, Word::fin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Completing t;
    t.hear(c.first);
    ASSERT_EQ(t.state(), OutgoingState::completed);
    // With the sender half held here, a word that needs a job cannot finish.
    std::future<void> second;
    {
      auto held = t.engine->store->sender.lock();
      ASSERT_TRUE(held);
      second = boost::asio::co_spawn(t.rt.executor(), te::handle_message(t.engine, t.word(c.second, t.f.peer)),
                                     boost::asio::use_future);
      EXPECT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready)
          << "the word heard second waited for a job";
    }
    second.get();
    EXPECT_EQ(t.state(), OutgoingState::completed);
  }
}

// The first word's record was refused: nothing is noted, and the word after it records
// the completion in a job of its own once writes work again.
TEST(CompletionJobs, ACompletionWhoseRecordWasRefusedIsTakenFromTheNextWord) {
  using Word = Completing::Word;
  for (const auto& [first, second] : {std::pair(Word::fin, Word::completed_state),
                                      std::pair(Word::completed_state, Word::fin)}) {
    SCOPED_TRACE(first == Word::fin ? "FIN refused" : "completed state refused");
    Completing t;
    t.refuse_writes(true);
    t.hear(first);
    t.refuse_writes(false);
    ASSERT_EQ(t.state(), OutgoingState::awaiting_verify) << "the refused write was kept";
    EXPECT_FALSE(t.engine->completions.contains(t.f.peer, t.id));
    t.hear(second);
    EXPECT_EQ(t.state(), OutgoingState::completed) << "the word after the refused one ran no job";
    EXPECT_TRUE(t.engine->completions.contains(t.f.peer, t.id));
  }
}

// Another peer's word about our transfer is not ours to skip, nor a word whose job
// found no completion to record.
TEST(CompletionJobs, OnlyTheRecordingPeersCompletionIsNoted) {
  using Word = Completing::Word;
  Completing t;
  rt::block_on(t.rt, te::handle_message(t.engine, t.word(Word::fin, t.f.other_peer)));
  EXPECT_EQ(t.state(), OutgoingState::awaiting_verify);
  EXPECT_FALSE(t.engine->completions.contains(t.f.other_peer, t.id));
  EXPECT_FALSE(t.engine->completions.contains(t.f.peer, t.id));
  t.hear(Word::fin);
  EXPECT_TRUE(t.engine->completions.contains(t.f.peer, t.id));
  EXPECT_FALSE(t.engine->completions.contains(t.f.other_peer, t.id));
}

TEST(CompletionsRecorded, KeepsTheNewestPairsAndForgetsTheOldestFirst) {
  te::CompletionsRecorded note;
  auto id_of = [](std::size_t n) {
    te::Id16 id{};
    id[0] = static_cast<std::uint8_t>(n);
    id[1] = static_cast<std::uint8_t>(n >> 8);
    id[2] = 1;
    return id;
  };
  note.add("a", id_of(0));
  note.add("a", id_of(0));  // heard again: still one place
  for (std::size_t i = 1; i < te::CompletionsRecorded::KEPT; ++i) note.add("a", id_of(i));
  EXPECT_TRUE(note.contains("a", id_of(0)));
  EXPECT_FALSE(note.contains("b", id_of(0)));
  note.add("b", id_of(0));
  EXPECT_FALSE(note.contains("a", id_of(0))) << "the oldest pair was kept past the bound";
  EXPECT_TRUE(note.contains("a", id_of(1)));
  EXPECT_TRUE(note.contains("a", id_of(te::CompletionsRecorded::KEPT - 1)));
  EXPECT_TRUE(note.contains("b", id_of(0)));
}

}  // namespace
}  // namespace vantor::testing

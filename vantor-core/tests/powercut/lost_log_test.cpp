// A receiver whose log flush fails, once, for a while or for good, in the middle of a
// drop. While the log is lost nothing is promised: no ACK, no FIN, no state answered to
// the sender's TRANSFER_STATUS, no settling; once a checkpoint has brought the log back
// the drop finishes. What the sender was told must hold on the disk a power cut leaves,
// with the pages each failed flush was to write dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "checks.hpp"
#include "failing_flush.hpp"

namespace vantor::testing::powercut {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t STATE_COMPLETED = 5;  // as answered to TRANSFER_STATUS

struct Hold {
  const char* name;
  int count;                        // log flushes failed in a row
  std::chrono::milliseconds lasts;  // how long the engine's passes run meanwhile
  bool clears;                      // the failures end after that
};

struct Figures {
  std::size_t shown_completed = 0, shown_failed = 0, waiting = 0, completed_without_row = 0, answers_while_lost = 0;
  std::uint64_t retries = 0;
};

// The sender's TRANSFER_STATUS for file i, answered as the engine's routing does.
std::optional<std::uint8_t> ask_status(Life& life, const transfer::store::Id16& id) {
  auto op = [peer = life.site.peer, id](ReceiverState& rs) { return rcv::load_for_message(rs, peer, id); };
  auto got = life.wait(te::run_receiver_job(life.rt, life.store, std::move(op)));
  if (!got || !*got) return std::nullopt;
  return (*got)->code;
}

Figures run(const Hold& hold, const std::vector<FileSpec>& files, int first_failed) {
  Figures out;
  Site site;
  std::vector<Told> told(files.size());
  Base base;
  std::vector<Op> ops;
  {
    Life life(site, std::make_shared<FailingHook>(std::make_shared<RecordingHook>()));
    base = DiskLog::get().start(site.tmp.path);
    life.on_told = [](std::size_t file, const char* what, std::uint64_t offset) {
      DiskLog::get().told(file, what, offset);
    };
    FlushFaults::get().fail(FlushKind::log, first_failed, hold.count);
    for (std::size_t i = 0; i < files.size(); ++i) life.wait(life.send_file(files, i, 1, told));
    const auto until = std::chrono::steady_clock::now() + hold.lasts;
    // As the engine while the trouble lasts: a settling pass and the sender's question
    // about each file it waits on, every two seconds.
    for (;;) {
      for (std::size_t i = 0; i < files.size(); ++i) {
        if (told[i].fin || told[i].cancelled) continue;
        const auto code = ask_status(life, id16(static_cast<std::uint8_t>(i + 1)));
        if (code && life.db.log_lost()) ++out.answers_while_lost;
        if (code == STATE_COMPLETED) {
          told[i].fin = true;  // the sender shows it completed
          DiskLog::get().told(i, "fin", 0);
        }
      }
      if (life.settle(told) && !life.db.log_lost() && hold.lasts == 0ms) break;
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(hold.lasts == 0ms ? 300ms : 2s);
    }
    if (hold.clears) {
      FlushFaults::get().clear();
      // Settled and brought back within a few of its back-off's longest waits.
      for (int pass = 0; pass < 40 && (!life.settle(told) || life.db.log_lost()); ++pass)
        std::this_thread::sleep_for(500ms);
      EXPECT_FALSE(life.db.log_lost()) << "the log was not brought back after the failures ended";
      for (std::size_t i = 0; i < files.size(); ++i)
        if (!told[i].fin && !told[i].cancelled && told[i].acked < files[i].content.size())
          life.wait(life.send_file(files, i, 2, told));
      for (std::size_t i = 0; i < files.size(); ++i) {
        if (told[i].fin || told[i].cancelled) continue;
        if (ask_status(life, id16(static_cast<std::uint8_t>(i + 1))) == STATE_COMPLETED) {
          told[i].fin = true;
          DiskLog::get().told(i, "fin", 0);
        }
      }
    }
    out.retries = life.db.log_barrier()->recovery_attempts();
    ops = DiskLog::get().stop();
    FlushFaults::get().clear();
  }
  for (const auto& t : told) {
    if (t.fin) ++out.shown_completed;
    else if (t.cancelled) ++out.shown_failed;
    else ++out.waiting;
  }
  // A power cut at any point, the receiver started again on what it leaves.
  for (const auto cut : cut_points(ops)) {
    auto before = told_before(ops, cut, files.size());
    for (std::size_t i = 0; i < files.size(); ++i)
      if (told[i].cancelled) before[i].cancelled = true;
    const auto found = check_image(site, build_image(base, ops, cut, ImageKind::flushed, 0), files, before, false);
    if (found.empty()) continue;
    for (const auto& l : found)
      if (l.find("told it completed") != std::string::npos) ++out.completed_without_row;
    std::ostringstream msg;
    msg << "cut " << cut << " of " << ops.size() << ":";
    for (const auto& l : found) msg << "\n  " << l;
    ADD_FAILURE() << msg.str();
    break;
  }
  return out;
}

// Each log flush of a one-file drop in turn starts failures that last: a sender left
// waiting (its FIN refused with the flush) that asks what became of the file gets no
// answer while the log is lost, though the row that says completed is committed, and a
// settling pass meanwhile tells nothing; once the log is back the FIN goes and the
// question is answered.
TEST(LostLog, ASenderAskingWhileTheLogIsLostIsAnsweredOnlyOnceItIsBack) {
  FlushFaults::install();
  const std::vector<FileSpec> files = {FileSpec{"one.bin", bytes_of(2 * 4096 + 77, 9), 4096, 0}};
  const auto id = id16(1);
  std::size_t asked = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("from log flush " + std::to_string(n));
    FlushFaults::get().clear();
    Site site;
    Life life(site, std::make_shared<FailingHook>(std::make_shared<RecordingHook>()));
    std::vector<Told> told(1);
    const int before = FlushFaults::get().failed();
    FlushFaults::get().fail(FlushKind::log, n, FlushFaults::FOR_GOOD);
    life.wait(life.send_file(files, 0, 1, told));
    if (FlushFaults::get().failed() == before) break;  // the drop took fewer flushes
    if (told[0].fin || told[0].cancelled) continue;
    ++asked;
    EXPECT_EQ(ask_status(life, id), std::nullopt) << "answered from rows that may not be on disk";
    // A settling pass meanwhile is refused too, and keeps what it owes.
    EXPECT_FALSE(life.settle(told));
    EXPECT_FALSE(told[0].fin);
    FlushFaults::get().clear();
    for (int pass = 0; pass < 40 && (!life.settle(told) || life.db.log_lost()); ++pass)
      std::this_thread::sleep_for(500ms);
    ASSERT_FALSE(life.db.log_lost());
    const auto answer = ask_status(life, id);
    ASSERT_TRUE(answer);
    const auto rows = life.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(*answer == STATE_COMPLETED, rows[0].state == IncomingState::completed);
    // The settling pass once the log is back told the FIN it owed.
    EXPECT_EQ(told[0].fin, rows[0].state == IncomingState::completed);
  }
  FlushFaults::get().clear();
  EXPECT_GT(asked, 0u) << "no run left the sender waiting";
}

TEST(LostLog, NothingIsPromisedWhileTheLogIsLostAndTheDropFinishesOnceItIsBack) {
  FlushFaults::install();
  std::vector<FileSpec> files;
  for (std::uint8_t i = 0; i < 6; ++i)
    files.push_back(FileSpec{"f" + std::to_string(i) + ".bin", bytes_of(900 + 2500u * i, 40 + i), 4096, 0});
  const Hold holds[] = {
      {"once", 1, 0ms, true},
      {"for 10 s", FlushFaults::FOR_GOOD, 10s, true},
      {"for good", FlushFaults::FOR_GOOD, 10s, false},
  };
  for (const auto& hold : holds) {
    SCOPED_TRACE(hold.name);
    const bool for_good = !hold.clears;
    // The fourth log flush fails: some files are through by then, the others not.
    const auto f = run(hold, files, 4);
    std::printf(
        "log flush failing %s: sender shows %zu completed, %zu failed, %zu waiting; %zu completed without a row "
        "after a restart; %zu status answers while lost; %llu recovery attempts\n",
        hold.name, f.shown_completed, f.shown_failed, f.waiting, f.completed_without_row, f.answers_while_lost,
        static_cast<unsigned long long>(f.retries));
    EXPECT_EQ(f.completed_without_row, 0u);
    EXPECT_EQ(f.answers_while_lost, 0u);
    if (!for_good) EXPECT_EQ(f.waiting, 0u) << "a file neither completed nor failed";
    if (for_good) EXPECT_GT(f.retries, 3u) << "the lost log was not tried again";
  }
}

}  // namespace
}  // namespace vantor::testing::powercut

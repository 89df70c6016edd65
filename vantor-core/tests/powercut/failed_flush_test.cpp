// A flush that fails (a part file's data, a folder, state.db's log) is a refused write:
// nothing it was to make durable is promised, and the settling pass that a refused
// write brings finishes what it can once flushes work again. Each flush of each kind in
// a small drop is failed in turn; every disk a power cut could leave at any point of
// such a run must hold what the sender was told.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <sstream>

#include "checks.hpp"
#include "failing_flush.hpp"

namespace vantor::testing::powercut {
namespace {

bool refused(const engine::EngineError& e) {
  const auto* db = e.db_error();
  return db && db->write_refused();
}

TEST(FailedFlush, EachFlushOfEachKindFailedInTurnPromisesNothingItDidNotMakeDurable) {
  FlushFaults::install();
  const std::vector<FileSpec> files = {FileSpec{"one.bin", bytes_of(3 * 4096 + 10, 31), 4096, 0},
                                       FileSpec{"two.txt", bytes_of(900, 32), 4096, 0}};
  std::size_t runs = 0, images = 0;
  for (const FlushKind kind : {FlushKind::data, FlushKind::folder, FlushKind::log}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::string(flush_name(kind)) + ", flush " + std::to_string(n));
      Site site;
      std::vector<Told> told(files.size());
      Base base;
      std::vector<Op> ops;
      bool failed = false;
      {
        Life life(site, std::make_shared<FailingHook>(std::make_shared<RecordingHook>()));
        base = DiskLog::get().start(site.tmp.path);
        life.on_told = [](std::size_t file, const char* what, std::uint64_t offset) {
          DiskLog::get().told(file, what, offset);
        };
        const int before = FlushFaults::get().failed();
        FlushFaults::get().fail(kind, n);
        for (std::size_t i = 0; i < files.size(); ++i) life.wait(life.send_file(files, i, 1, told));
        failed = FlushFaults::get().failed() != before;
        FlushFaults::get().clear();
        if (!failed) {
          DiskLog::get().stop();
          break;  // fewer flushes of this kind than n
        }
        ++runs;
        // A refused write is said as one, which is what makes the settling pass due.
        if (kind != FlushKind::data && !told[0].cancelled && !told[1].cancelled) {
          EXPECT_TRUE(std::any_of(life.errors.begin(), life.errors.end(), refused))
              << "the failed flush did not refuse a write";
        }
        // The settling pass. A sender acknowledged whole has sent its FIN and waits on the
        // stream for the outcome; another offers again what it has not finished.
        life.settle(told);
        for (std::size_t i = 0; i < files.size(); ++i)
          if (!told[i].fin && !told[i].cancelled && told[i].acked < files[i].content.size())
            life.wait(life.send_file(files, i, 2, told));
        // No transfer is left waiting: each completes, or its sender is told it failed.
        for (std::size_t i = 0; i < files.size(); ++i)
          EXPECT_TRUE(told[i].fin || told[i].cancelled) << files[i].name << " neither completed nor failed";
        // A placed file whose folder could not be flushed is completed by the settling
        // pass (each file's second folder flush is its placement's).
        if (kind == FlushKind::folder && n % 2 == 0)
          for (std::size_t i = 0; i < files.size(); ++i) EXPECT_TRUE(told[i].fin) << files[i].name << " was not completed";
        ops = DiskLog::get().stop();
      }
      // At every point of the run, a cut leaving only what was flushed holds every
      // promise made before it. A transfer that ends failed here is left out: its end
      // removes the part file in the job that records the end, before that record is
      // on disk, so a cut before its CANCEL goes may leave it resuming below an offset
      // it had acknowledged (the sender accepts a lower offset; nothing is lost).
      for (const auto cut : cut_points(ops)) {
        ++images;
        auto before = told_before(ops, cut, files.size());
        for (std::size_t i = 0; i < files.size(); ++i)
          if (told[i].cancelled) before[i].cancelled = true;
        const auto found = check_image(site, build_image(base, ops, cut, ImageKind::flushed, 0), files, before, false);
        if (found.empty()) continue;
        std::ostringstream msg;
        msg << "cut " << cut << " of " << ops.size() << ":";
        for (const auto& l : found) msg << "\n  " << l;
        ADD_FAILURE() << msg.str();
        break;
      }
    }
  }
  std::printf("failed flushes: %zu runs, %zu images\n", runs, images);
  EXPECT_GT(runs, 6u);
}

// A batch whose switch back to flushed commits fails leaves the connection relaxed:
// until the switch succeeds, nothing outside a batch may commit unflushed.
TEST(FailedFlush, AFailedSwitchBackToFlushedCommitsRefusesLaterWritesUntilItSucceeds) {
  Site site;
  store::StateDb db(site.open());
  static std::atomic<bool> deny{false};
  auto authorize = [](void*, int action, const char* a, const char* b, const char*, const char*) {
    const bool full = b && (std::string(b) == "FULL" || std::string(b) == "full" || std::string(b) == "2");
    if (deny.load() && action == SQLITE_PRAGMA && a && std::string(a) == "synchronous" && full) return SQLITE_DENY;
    return SQLITE_OK;
  };
  {
    auto held = db.lock();
    ASSERT_TRUE(held);
    ::sqlite3_set_authorizer((**held).connection.raw(), authorize, nullptr);
  }
  {
    store::StateDb::Batch batch(db);
    auto held = db.lock();
    ASSERT_TRUE(held);
    testing::exec((**held).connection, "UPDATE peers SET accept_mode = 'ask'");
    deny = true;  // the switch back at the batch's end fails
    ASSERT_TRUE(batch.commit());
  }
  auto refused_now = db.lock();
  ASSERT_FALSE(refused_now) << "a commit outside a batch would go unflushed";
  ASSERT_TRUE(refused_now.error().db_error() && refused_now.error().db_error()->write_refused());
  deny = false;
  auto held = db.lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE((**held).connection.commits_relaxed());
  ::sqlite3_set_authorizer((**held).connection.raw(), nullptr, nullptr);
}

}  // namespace
}  // namespace vantor::testing::powercut

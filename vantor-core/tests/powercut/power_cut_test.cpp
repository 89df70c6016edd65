// Power cuts at every point of a drop: one recorded run of a receiver, then, for every
// cut point and every kind of image a cut may leave, the receiver started again on that
// image. Each must open its database, hold no row that claims more than its file
// holds, hold every offset and completion the sender was told, and finish the drop
// byte for byte with no second copy of any file.
#include <gtest/gtest.h>

#include <sstream>

#include "checks.hpp"

namespace vantor::testing::powercut {
namespace {

struct Scenario {
  const char* name;
  std::vector<FileSpec> files;
  bool log_checkpoint = false;  // state.db's log checkpointed into the database halfway
  bool names_taken = false;     // the folder holds someone else's file at every offered name
};

std::vector<FileSpec> small_files(std::size_t n) {
  std::vector<FileSpec> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(FileSpec{"small-" + std::to_string(i) + ".txt", bytes_of(1000 + 700 * i, 100 + i), 4096, 0});
  return out;
}

struct Tally {
  std::size_t cuts = 0, images = 0, bad = 0;
};

void run_scenario(const Scenario& sc, Tally& tally) {
  RecordingVfs::install();
  Site site;
  const auto& files = sc.files;
  std::vector<Told> told(files.size());
  Base base;
  std::vector<Op> ops;
  if (sc.names_taken)
    for (const auto& f : files) std::ofstream(site.in / f.name, std::ios::binary) << taken_content(f.name);
  {
    auto hook = std::make_shared<RecordingHook>();
    Life life(site, hook);
    base = DiskLog::get().start(site.tmp.path);
    life.on_told = [](std::size_t file, const char* what, std::uint64_t offset) {
      DiskLog::get().told(file, what, offset);
    };
    // Every file at once, as a drop offers them; a file that pauses is resumed after.
    std::vector<std::future<void>> running;
    for (std::size_t i = 0; i < files.size(); ++i)
      running.push_back(boost::asio::co_spawn(life.rt.executor(), life.send_file(files, i, 1, told),
                                              boost::asio::use_future));
    for (std::size_t i = 0; i < running.size(); ++i) {
      running[i].get();
      if (sc.log_checkpoint && i == running.size() / 2) {
        auto held = life.db.lock();
        ASSERT_TRUE(held);
        testing::exec((**held).connection, "PRAGMA wal_checkpoint(TRUNCATE)");
      }
    }
    for (std::size_t i = 0; i < files.size(); ++i)
      if (files[i].pause_after) life.wait(life.send_file(files, i, 2, told));
    ops = DiskLog::get().stop();
    for (std::size_t i = 0; i < files.size(); ++i) ASSERT_TRUE(told[i].fin) << files[i].name << " did not arrive";
  }

  const auto cuts = cut_points(ops);
  tally.cuts += cuts.size();
  std::size_t shown = 0;
  for (std::size_t c = 0; c < cuts.size(); ++c) {
    const auto before = told_before(ops, cuts[c], files.size());
    const std::pair<ImageKind, std::uint32_t> images[] = {
        {ImageKind::flushed, 0},    {ImageKind::everything, 0}, {ImageKind::data_only, 0},
        {ImageKind::names_only, 0}, {ImageKind::random, 2 * static_cast<std::uint32_t>(c) + 1},
        {ImageKind::random, 2 * static_cast<std::uint32_t>(c) + 2}};
    for (const auto& [kind, seed] : images) {
      ++tally.images;
      const auto found =
          check_image(site, build_image(base, ops, cuts[c], kind, seed), files, before, true, sc.names_taken);
      if (found.empty()) continue;
      ++tally.bad;
      if (shown++ < 8) {
        std::ostringstream msg;
        msg << sc.name << ", cut " << cuts[c] << " of " << ops.size() << " calls, " << kind_name(kind) << ":";
        for (const auto& l : found) msg << "\n  " << l;
        ADD_FAILURE() << msg.str();
      }
    }
  }
}

TEST(PowerCut, EveryImageOfEveryCutPointKeepsEveryFileOnceAndWhole) {
  const Scenario table[] = {
      {"a drop of small files", small_files(6), false},
      {"a large file paused and resumed", {FileSpec{"large.bin", bytes_of(12 * 16384 + 999, 5), 16384, 5}}, false},
      {"small files with a log checkpoint between them", small_files(4), true},
      {"a drop of small files into a folder whose names are taken", small_files(6), false, true},
  };
  Tally tally;
  for (const auto& sc : table) {
    SCOPED_TRACE(sc.name);
    run_scenario(sc, tally);
  }
  std::printf("power cuts: %zu cut points, %zu images, %zu lost or doubled a file or broke a promise\n", tally.cuts,
              tally.images, tally.bad);
  EXPECT_EQ(tally.bad, 0u);
}

}  // namespace
}  // namespace vantor::testing::powercut

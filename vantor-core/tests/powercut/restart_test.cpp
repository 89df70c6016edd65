// The start-up sweep meets a completed row whose file is still under its part name (its
// placement's new name did not reach the disk): it finishes the placement rather than
// delete the only copy of a file both sides hold as received.
#include <gtest/gtest.h>

#include "receiver_life.hpp"
#include "transfer/names.hpp"

namespace vantor::testing::powercut {
namespace {

TEST(Restart, ACompletedRowWhoseFileIsStillUnderItsPartNameGetsItBackAtItsName) {
  Site site;
  const std::vector<FileSpec> files = {FileSpec{"kept.txt", bytes_of(5000, 3), 4096, 0}};
  std::string final_path, part;
  {
    Life life(site, transfer::fs::os_file_hook());
    std::vector<Told> told(1);
    life.wait(life.send_file(files, 0, 1, told));
    ASSERT_TRUE(told[0].fin);
    const auto rows = life.rows();
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].state, IncomingState::completed);
    final_path = *rows[0].final_path;
    part = transfer::fs::join_path(site.in.string(),
                                   transfer::fs::staging_name(rows[0].part_id, transfer::fs::StagingKind::part));
  }
  // The rename is undone, as a power cut before the folder's flush leaves it.
  std::filesystem::rename(final_path, part);
  Life again(site, transfer::fs::os_file_hook());
  std::vector<Told> told(1);
  again.reconcile(told);
  EXPECT_TRUE(read_file(final_path) == files[0].content) << "the file is not back at its name";
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_EQ(again.rows().at(0).state, IncomingState::completed);
}

}  // namespace
}  // namespace vantor::testing::powercut

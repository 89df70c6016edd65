// The real program, started as a user would start it.
#include <gtest/gtest.h>

#include "desktop/support.hpp"

namespace brindlex {
namespace {

using testing::TempDir;

const std::string PROGRAM = std::string(VANTOR_BINARY_DIR) + "/src/brindlex";

TEST(Program, WithoutADisplayItSaysSoAndExitsOne) {
  TempDir tmp;
  const auto err = tmp.path / "stderr";
  const pid_t pid = testing::spawn({PROGRAM}, {"HOME=" + tmp.path.string(), "XDG_RUNTIME_DIR=" + tmp.path.string()},
                                   tmp.path / "stdout", err);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(testing::wait_exit(pid).code, 1);
  EXPECT_NE(testing::read_file(err).find("no display"), std::string::npos) << testing::read_file(err);
}

TEST(Program, VersionNeedsNoDisplay) {
  TempDir tmp;
  const auto out = tmp.path / "stdout";
  const pid_t pid = testing::spawn({PROGRAM, "--version"}, {}, out);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(testing::wait_exit(pid).code, 0);
  EXPECT_EQ(testing::read_file(out), "brindlex-desktop 0.8.6 (engine 0.8.6)\n");
}

}  // namespace
}  // namespace brindlex

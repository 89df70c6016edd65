// The real program, started as a user would start it.
#include <gtest/gtest.h>

#include "desktop/support.hpp"

namespace brindlex {
namespace {

using testing::TempDir;

const std::string PROGRAM = std::string(VANTOR_BINARY_DIR) + "/src/brindlex";

TEST(Program, WithoutAUsableDisplayItSaysSoAndExitsOne) {
  // Unset, and set to a server that is not there.
  for (const char* display : {static_cast<const char*>(nullptr), ":9999"}) {
    SCOPED_TRACE(display ? display : "(unset)");
    TempDir tmp;
    std::filesystem::create_directory(tmp.path / "run");
    // The XDG base directory rules want the runtime directory open to its owner alone, mode 0700.
    std::filesystem::permissions(tmp.path / "run", std::filesystem::perms::owner_all);
    std::vector<std::string> env{"HOME=" + tmp.path.string(), "XDG_RUNTIME_DIR=" + (tmp.path / "run").string()};
    // The first round adds no DISPLAY entry at all, which differs from an empty one; the second
    // adds DISPLAY=:9999.
    if (display) env.push_back(std::string("DISPLAY=") + display);
    const auto err = tmp.path / "stderr";
    const pid_t pid = testing::spawn({PROGRAM}, env, tmp.path / "stdout", err);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(testing::wait_exit(pid).code, 1);
    EXPECT_NE(testing::read_file(err).find("no display"), std::string::npos) << testing::read_file(err);
  }
}

TEST(Program, VersionNeedsNoDisplay) {
  TempDir tmp;
  const auto out = tmp.path / "stdout";
  const pid_t pid = testing::spawn({PROGRAM, "--version"}, {}, out);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(testing::wait_exit(pid).code, 0);
  // Compared whole, trailing newline included, so a change of either version number must be made
  // here too.
  EXPECT_EQ(testing::read_file(out), "brindlex-desktop 0.8.6 (engine 0.8.6)\n");
}

}  // namespace
}  // namespace brindlex

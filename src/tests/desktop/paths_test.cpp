#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "desktop/paths.hpp"
#include "support.hpp"

namespace brindlex::desktop {
namespace {

using testing::EnvTable;
using testing::TempDir;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(AppDataDir, CreatedPrivateUnderXdgDataHome) {
  TempDir tmp;
  EnvTable t{{{"XDG_DATA_HOME", (tmp.path / "data" / "deeper").string()}, {"HOME", "/nonexistent"}}};
  auto dir = app_data_dir(t.env());
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, tmp.path / "data" / "deeper" / "me.brindlex.desktop");
  EXPECT_EQ(mode_of(*dir), 0700u);
  EXPECT_EQ(mode_of(tmp.path / "data"), 0700u);  // missing parents are private too
}

TEST(AppDataDir, FallsBackToHomeWhenXdgDataHomeIsUnsetEmptyOrRelative) {
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/data"}) {
    SCOPED_TRACE(value ? value : "(unset)");
    TempDir tmp;
    EnvTable t{{{"HOME", tmp.path.string()}}};
    if (value) t.vars["XDG_DATA_HOME"] = value;
    auto dir = app_data_dir(t.env());
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(*dir, tmp.path / ".local/share/me.brindlex.desktop");
    EXPECT_TRUE(std::filesystem::is_directory(*dir));
  }
}

TEST(AppDataDir, ExistingFolderIsKeptAsItIs) {
  TempDir tmp;
  const auto dir = tmp.path / "me.brindlex.desktop";
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0750);
  std::ofstream(dir / "update-notice.json") << "{}";
  EnvTable t{{{"XDG_DATA_HOME", tmp.path.string()}}};
  ASSERT_TRUE(app_data_dir(t.env()));
  EXPECT_EQ(mode_of(dir), 0750u);
  EXPECT_TRUE(std::filesystem::exists(dir / "update-notice.json"));
}

TEST(AppDataDir, FileInTheWayIsAnError) {
  TempDir tmp;
  std::ofstream(tmp.path / "me.brindlex.desktop") << "not a folder";
  EnvTable t{{{"XDG_DATA_HOME", tmp.path.string()}}};
  auto dir = app_data_dir(t.env());
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().text().find("me.brindlex.desktop"), std::string::npos);
}

TEST(ConfigHome, XdgConfigHomeElseHomeConfig) {
  EnvTable t{{{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}}};
  EXPECT_EQ(*config_home(t.env()), "/cfg");
  t.vars.erase("XDG_CONFIG_HOME");
  EXPECT_EQ(*config_home(t.env()), "/home/u/.config");
}

}  // namespace
}  // namespace brindlex::desktop

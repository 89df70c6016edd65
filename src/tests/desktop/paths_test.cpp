/*
 * Checks where the program keeps its own data: which environment variable picks the folder, with
 * what mode it is created, and how files from an earlier location are taken over. Each case builds
 * an environment table over a temporary folder, asks for the data folder and then inspects the
 * disk, because the lookup itself creates the folder and moves the files. Calling it again must
 * therefore be harmless, which the case for the old folder checks with a second call.
 */
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "desktop/paths.hpp"
#include "support.hpp"

namespace brindlex::desktop {
namespace {

using testing::EnvTable;
using testing::TempDir;

// Follows links. The mask drops the file type but keeps the setuid, setgid and sticky bits, so
// comparing with 0700 also rules those out. If stat fails, the zeroed struct gives mode 0 after
// the recorded failure.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(AppDataDir, CreatedPrivateUnderXdgConfigHome) {
  TempDir tmp;
  // Neither level exists yet, so the parents have to be created as well.
  EnvTable t{{{"XDG_CONFIG_HOME", (tmp.path / "config" / "deeper").string()},
              {"XDG_DATA_HOME", (tmp.path / "data").string()},
              {"HOME", "/nonexistent"}}};
  auto dir = app_data_dir(t.env());
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, tmp.path / "config" / "deeper" / "me.brindlex.desktop");
  EXPECT_EQ(mode_of(*dir), 0700u);
  EXPECT_EQ(mode_of(tmp.path / "config"), 0700u);  // missing parents are private too
  // Looking for an old folder under the data home must not create that home.
  EXPECT_FALSE(std::filesystem::exists(tmp.path / "data"));
}

TEST(AppDataDir, RoamingFolderComesFromAppdataElseTheConfigHome) {
  struct Case {
    const char* name;
    // An optional keeps "unset" apart from "set to an empty string"; for APPDATA the first falls
    // through to the config home and the second is an error.
    std::optional<std::string> appdata, config_home;
    const char* want;  // under the temporary folder; null: an error
  };
  // The two variables treat a relative value differently: in XDG_CONFIG_HOME it is passed over in
  // favour of HOME, in APPDATA it fails even though a usable config home is set.
  const Case cases[] = {
      {"APPDATA wins", "/A", "/C", "A/me.brindlex.desktop"},
      {"XDG_CONFIG_HOME", std::nullopt, "/C", "C/me.brindlex.desktop"},
      {"relative XDG_CONFIG_HOME is ignored", std::nullopt, "relative", "home/.config/me.brindlex.desktop"},
      {"nothing set", std::nullopt, std::nullopt, "home/.config/me.brindlex.desktop"},
      {"relative APPDATA is refused", "relative", "/C", nullptr},
      {"empty APPDATA is refused", "", "/C", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per case, so that a directory made by an earlier one cannot satisfy the check.
    TempDir tmp;
    EnvTable t{{{"HOME", (tmp.path / "home").string()}, {"XDG_DATA_HOME", (tmp.path / "data").string()}}};
    // Moves absolute values below the temporary folder, so "/A" becomes tmp/A. The leading slash
    // has to go, because joining with an absolute path would discard the left side. Relative and
    // empty values pass unchanged, since they are what those cases test.
    auto under_tmp = [&](const std::string& v) { return v.empty() || v[0] != '/' ? v : (tmp.path / v.substr(1)).string(); };
    if (c.appdata) t.vars["APPDATA"] = under_tmp(*c.appdata);
    if (c.config_home) t.vars["XDG_CONFIG_HOME"] = under_tmp(*c.config_home);
    auto dir = app_data_dir(t.env());
    if (!c.want) {
      EXPECT_FALSE(dir);
      continue;
    }
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(*dir, tmp.path / c.want);
    EXPECT_TRUE(std::filesystem::is_directory(*dir));
  }
}

TEST(AppDataDir, ExistingFolderIsKeptAsItIs) {
  TempDir tmp;
  const auto dir = tmp.path / "me.brindlex.desktop";
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0750);
  std::ofstream(dir / "update-notice.json") << "{}";
  EnvTable t{{{"XDG_CONFIG_HOME", tmp.path.string()}}};
  ASSERT_TRUE(app_data_dir(t.env()));
  // 0750 differs from the 0700 of a newly created folder, so tightening the mode of an existing
  // one would show here.
  EXPECT_EQ(mode_of(dir), 0750u);
  EXPECT_TRUE(std::filesystem::exists(dir / "update-notice.json"));
}

TEST(AppDataDir, FilesOfTheOldFolderMoveInOnce) {
  TempDir tmp;
  EnvTable t{{{"XDG_CONFIG_HOME", (tmp.path / "config").string()}, {"XDG_DATA_HOME", (tmp.path / "data").string()}}};
  const auto old_dir = tmp.path / "data/me.brindlex.desktop";
  const auto new_dir = tmp.path / "config/me.brindlex.desktop";
  // Only the old folder exists at first; the new one is created by the lookup, which then moves
  // both files.
  std::filesystem::create_directories(old_dir);
  std::ofstream(old_dir / "update-notice.json") << R"({"old":1})";
  std::ofstream(old_dir / "default-target.json") << R"({"peer":"old"})";

  auto dir = app_data_dir(t.env());
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, new_dir);
  EXPECT_EQ(testing::read_file(new_dir / "update-notice.json"), R"({"old":1})");
  EXPECT_EQ(testing::read_file(new_dir / "default-target.json"), R"({"peer":"old"})");
  EXPECT_FALSE(std::filesystem::exists(old_dir)) << "the emptied old folder goes";

  // A file written to the new place since is never replaced by one left in the old place.
  std::filesystem::create_directories(old_dir);
  std::ofstream(old_dir / "default-target.json") << R"({"peer":"stale"})";
  // A name the program does not move. It must stay where it is, and with it the old folder.
  std::ofstream(old_dir / "notes.txt") << "not ours";
  std::ofstream(new_dir / "default-target.json") << R"({"peer":"new"})";
  ASSERT_TRUE(app_data_dir(t.env()));
  EXPECT_EQ(testing::read_file(new_dir / "default-target.json"), R"({"peer":"new"})");
  // The stale copy is not deleted either; it just stays behind.
  EXPECT_EQ(testing::read_file(old_dir / "default-target.json"), R"({"peer":"stale"})");
  EXPECT_TRUE(std::filesystem::exists(old_dir / "notes.txt"));
}

TEST(AppDataDir, OnlyRegularFilesOfTheOldFolderMove) {
  TempDir tmp;
  EnvTable t{{{"XDG_CONFIG_HOME", (tmp.path / "config").string()}, {"XDG_DATA_HOME", (tmp.path / "data").string()}}};
  const auto old_dir = tmp.path / "data/me.brindlex.desktop";
  std::filesystem::create_directories(old_dir);
  std::ofstream(tmp.path / "elsewhere.json") << "{}";
  // The link and the folder below carry names that do move when they are regular files, as the
  // case above shows, so their type is the only reason left for them to stay.
  std::filesystem::create_symlink(tmp.path / "elsewhere.json", old_dir / "update-notice.json");
  std::filesystem::create_directory(old_dir / "default-target.json");
  auto dir = app_data_dir(t.env());
  ASSERT_TRUE(dir) << dir.error().text();
  // symlink_status examines the name itself. Plain `exists` would follow a link and miss one that
  // had moved but whose target was gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(*dir / "update-notice.json")));
  EXPECT_FALSE(std::filesystem::exists(*dir / "default-target.json"));
  EXPECT_TRUE(std::filesystem::is_symlink(old_dir / "update-notice.json"));
}

TEST(AppDataDir, FileInTheWayIsAnError) {
  TempDir tmp;
  std::ofstream(tmp.path / "me.brindlex.desktop") << "not a folder";
  EnvTable t{{{"XDG_CONFIG_HOME", tmp.path.string()}}};
  auto dir = app_data_dir(t.env());
  ASSERT_FALSE(dir);
  // The message has to name the path in the way, so that a user can find it.
  EXPECT_NE(dir.error().text().find("me.brindlex.desktop"), std::string::npos);
}

TEST(ConfigHome, XdgConfigHomeElseHomeConfig) {
  EnvTable t{{{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}}};
  EXPECT_EQ(*config_home(t.env()), "/cfg");
  // The same table without the variable: the fallback is .config under HOME.
  t.vars.erase("XDG_CONFIG_HOME");
  EXPECT_EQ(*config_home(t.env()), "/home/u/.config");
}

}  // namespace
}  // namespace brindlex::desktop

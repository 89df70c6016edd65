/*
 * Runs the state directory checks against real files on disk and compares the verdict, the exact
 * error text and the mode left behind. One table drives check_state_dir: a row's setup builds a
 * directory below a fresh temporary one, and the loop then checks that directory and reads its
 * mode back. The smaller tests cover a missing path, the privacy check on an open descriptor and
 * the classification of a directory's contents. Rows that give a file to another account need root
 * and are otherwise skipped with a printed line.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "state/temp_dir.hpp"
#include "state_dir/state_dir.hpp"

namespace vantor::state_dir {
namespace {

using testing::mode_of;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Has to differ from the account running the tests. The rows that use it run as uid 0, so the two
// cannot be equal.
constexpr uid_t STRANGER = 54321;

struct Case {
  const char* name;
  std::function<fs::path(const fs::path& base)> setup;  // returns the directory to check
  std::string error;                                    // empty: accepted
  mode_t mode_after;                                    // of the checked directory; 0: not looked at
  bool needs_root = false;
};

// The mode goes through chmod because create_directory is subject to the umask: under 022 a wanted
// 0775 would come out as 0755.
fs::path make_dir(const fs::path& base, mode_t mode) {
  auto d = base / "state";
  fs::create_directory(d);
  ::chmod(d.c_str(), mode);
  return d;
}

TEST(CheckStateDir, AcceptsRepairsOrRefuses) {
  const Case cases[] = {
      {"new empty directory is repaired", [](const fs::path& b) { return make_dir(b, 0755); }, "", 0700},
      {"group bits only are repaired", [](const fs::path& b) { return make_dir(b, 0750); }, "", 0700},
      {"private directory with private files",
       [](const fs::path& b) {
         auto d = make_dir(b, 0700);
         write_file(d / "keys.cbor", "x", 0600);
         write_file(d / "state.db", "x", 0600);
         write_file(d / "other", "x", 0644);  // not an engine file: not judged
         return d;
       },
       "", 0700},
      {"engine-only directory is repaired",
       [](const fs::path& b) {
         auto d = make_dir(b, 0775);
         write_file(d / "engine.lock", "", 0600);
         return d;
       },
       "", 0700},
      {"foreign content is refused",
       [](const fs::path& b) {
         // The expected mode stays 0755: a directory refused for its contents must not have been
         // changed on the way.
         auto d = make_dir(b, 0755);
         write_file(d / "notes.txt", "mine", 0644);
         return d;
       },
       "the directory is not empty and holds no state of the engine", 0755},
      {"a hidden subdirectory counts as content",
       [](const fs::path& b) {
         auto d = make_dir(b, 0755);
         fs::create_directory(d / ".git");
         return d;
       },
       "the directory is not empty and holds no state of the engine", 0755},
      {"a link to a directory is not a plain directory",
       [](const fs::path& b) {
         auto real = b / "real";
         fs::create_directory(real);
         ::chmod(real.c_str(), 0700);
         // The target is a 0700 directory that would pass by itself, so the refusal can come only
         // from the link.
         fs::create_directory_symlink(real, b / "state");
         return b / "state";
       },
       "the state directory is not a plain directory", 0},
      {"a file is not a plain directory",
       [](const fs::path& b) {
         write_file(b / "state", "x");
         return b / "state";
       },
       "the state directory is not a plain directory", 0},
      {"a key file open to others stays refused after the repair",
       [](const fs::path& b) {
         auto d = make_dir(b, 0700);
         write_file(d / "keys.cbor", "x", 0644);
         return d;
       },
       "keys.cbor is accessible by other accounts and its ACL does not inherit from the directory", 0700},
      {"a link in place of state.db is judged itself",
       [](const fs::path& b) {
         // The target is a 0600 file, so a check that followed the link would accept it. The mode
         // expected afterwards is 0700, not 0755: the directory is repaired before its files are
         // judged.
         auto d = make_dir(b, 0755);
         write_file(b / "elsewhere.db", "x", 0600);
         fs::create_symlink(b / "elsewhere.db", d / "state.db");
         return d;
       },
       "state.db is accessible by other accounts and its ACL does not inherit from the directory", 0700},
      {"a directory of another account is refused before any repair",
       [](const fs::path& b) {
         // An empty 0755 directory would normally be repaired. That it keeps 0755 shows the owner
         // is checked before the mode is touched.
         auto d = make_dir(b, 0755);
         if (::chown(d.c_str(), STRANGER, STRANGER) != 0) ADD_FAILURE() << "chown";
         return d;
       },
       "the state directory belongs to another account", 0755, true},
      {"a key file of another account is not private",
       [](const fs::path& b) {
         auto d = make_dir(b, 0700);
         write_file(d / "keys.cbor", "x", 0600);
         if (::chown((d / "keys.cbor").c_str(), STRANGER, STRANGER) != 0) ADD_FAILURE() << "chown";
         return d;
       },
       "keys.cbor is accessible by other accounts and its ACL does not inherit from the directory", 0700, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      std::cout << "skipped (needs root to give a file away): " << c.name << "\n";
      continue;
    }
    // A fresh base for each row, since the setups all use the same name `state` below it.
    TempDir t;
    const fs::path dir = c.setup(t.path);
    auto r = check_state_dir(dir);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      // ASSERT, because error() is read next and needs a failed result. A failure here ends the
      // whole table, not just this row.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
    if (c.mode_after) {
      EXPECT_EQ(mode_of(dir), c.mode_after);
    }
  }
}

TEST(CheckStateDir, MissingDirectoryIsAnOsError) {
  TempDir t;
  auto r = check_state_dir(t.path / "absent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::not_found);
  EXPECT_EQ(r.error().os_code, ENOENT);
}

TEST(CheckFilePrivate, OwnerAndModeBits) {
  TempDir t;
  struct Case { mode_t mode; bool want; };
  // Owner bits make no difference, so 0400 and 0700 pass. A single group or other bit is enough to
  // fail, even execute alone as in 0610.
  const Case cases[] = {{0600, true}, {0400, true}, {0700, true}, {0640, false}, {0604, false}, {0610, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto p = t.path / ("f" + std::to_string(c.mode));
    write_file(p, "x", c.mode);
    // An O_PATH descriptor cannot be read from, so the check has to work from the file's metadata.
    int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto r = check_file_private(fd);
    ::close(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ClassifyContents, EmptyOrEngineOnly) {
  TempDir t;
  EXPECT_TRUE(*classify_contents(t.path));
  write_file(t.path / "x", "");
  EXPECT_FALSE(*classify_contents(t.path));
  // x is still there: one engine file turns the answer to true even with a foreign file beside it.
  write_file(t.path / "state.db", "");
  EXPECT_TRUE(*classify_contents(t.path));
  // Here the call itself fails, which is not the same as a success that holds false.
  EXPECT_FALSE(classify_contents(t.path / "absent"));
}

}  // namespace
}  // namespace vantor::state_dir

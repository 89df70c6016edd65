/*
 * Checks the login autostart entry from the quoting of one path to the file on disk. The quoting
 * cases build the entry text and take it apart again with a small launcher-like parser, so a path
 * must survive the round trip as well as match fixed spellings. The file cases share a fixture
 * that gives each test a fresh temporary configuration folder; there the entry is written, read,
 * replaced and removed, and its icon is compared pixel by pixel with the drawn one. The last case
 * looks up the path of the running program.
 */
#include <sys/stat.h>

#include <fstream>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "desktop/app_icon.hpp"

#include "desktop/autostart.hpp"
#include "support.hpp"

namespace brindlex::desktop::autostart {
namespace {

using testing::EnvTable;
using testing::read_file;
using testing::TempDir;

// Reads an Exec value back the way a launcher does: the string escapes of the value,
// then the quoting of arguments, then the %% field code.
std::vector<std::string> parse_exec(std::string_view value) {
  // The string layer comes off first because the backslashes of the quoting layer are themselves
  // doubled in the file: \\$ turns into \$ here and into a plain $ in the next pass. An escaped
  // byte without a special meaning stands for itself, and a lone backslash at the end is kept.
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char n = value[++i];
      unescaped += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
    } else {
      unescaped += value[i];
    }
  }
  // Arguments split at spaces outside quotes. `have` records that an argument has begun, so a
  // quoted empty one still counts while a run of spaces adds nothing.
  std::vector<std::string> args;
  std::string cur;
  bool in_quotes = false, have = false;
  for (std::size_t i = 0; i < unescaped.size(); ++i) {
    const char c = unescaped[i];
    if (in_quotes) {
      // Within quotes a backslash escapes only these four characters; before another byte it stays
      // in the argument.
      if (c == '\\' && i + 1 < unescaped.size() && std::string_view("\"`$\\").find(unescaped[i + 1]) != std::string_view::npos) {
        cur += unescaped[++i];
      } else if (c == '"') {
        in_quotes = false;
      } else {
        cur += c;
      }
    } else if (c == '"') {
      in_quotes = have = true;
    } else if (c == ' ') {
      if (have) args.push_back(cur);
      cur.clear();
      have = false;
    } else {
      cur += c;
      have = true;
    }
  }
  // The last argument has no space after it to push it.
  if (have) args.push_back(cur);
  // Percent signs are undone last, per argument: 100%% becomes 100%, since the first sign is
  // copied and the second skipped. A single % stays.
  for (auto& a : args) {
    std::string out;
    for (std::size_t i = 0; i < a.size(); ++i) {
      out += a[i];
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
    }
    a = out;
  }
  return args;
}

// The newline in the search keeps TryExec= from matching, and 6 is the length of that newline plus
// Exec=. Without such a line the result is empty; without a closing newline, substr cuts the
// oversized count at the end of the text.
std::string exec_value(const std::string& entry) {
  const auto at = entry.find("\nExec=");
  if (at == std::string::npos) return {};
  const auto start = at + 6;
  return entry.substr(start, entry.find('\n', start) - start);
}

TEST(AutostartQuote, PathsComeBackUnchangedThroughALauncher) {
  const char* paths[] = {
      "/usr/bin/brindlex",
      "/home/a b/bin/brindlex",
      "/opt/say \"hi\"/brindlex",
      "/opt/$HOME/brindlex",
      "/opt/100%/brindlex",
      "/opt/back\\slash/brindlex",
      "/opt/`tick`/brindlex",
      "/opt/semi;colon & pipe|/brindlex",
      "/opt/\xc3\xa9t\xc3\xa9/brindlex",
  };
  for (const char* p : paths) {
    SCOPED_TRACE(p);
    auto text = entry_text(p);
    ASSERT_TRUE(text);
    const auto args = parse_exec(exec_value(*text));
    // The count catches a path that fell apart: unquoted, the one with "a b" would give three
    // arguments.
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], p);
    EXPECT_EQ(args[1], "--autostart");
  }
}

TEST(AutostartQuote, SpecialCharactersAreEscapedInTheExecLine) {
  struct Case {
    const char* path;
    // The exact file text, with both layers applied. A backslash in the path is escaped to two by
    // the quoting, and the string layer doubles each, which gives four; a percent sign is only
    // doubled.
    const char* want;
  } cases[] = {
      {"/a\"b", R"("/a\\"b")"},
      {"/a$b", R"("/a\\$b")"},
      {"/a%b", R"("/a%%b")"},
      {"/a`b", R"("/a\\`b")"},
      {"/a\\b", R"("/a\\\\b")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(quote_exec_arg(c.path).value_or("(refused)"), c.want);
  }
}

TEST(AutostartQuote, PathsThatCannotBeWrittenAreRefused) {
  // An empty path, control characters including DEL, and bytes that cannot occur in UTF-8.
  for (const char* p : {"", "/a\nb", "/a\tb", "/a\x7f", "/bad\xff\xfeutf8"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(p)));
    EXPECT_FALSE(quote_exec_arg(p));
  }
}

struct AutostartFiles : ::testing::Test {
  TempDir tmp;
  // Built from `tmp`, so it must stay declared after it, as must `entry`. HOME leads nowhere, so a
  // lookup that passed over XDG_CONFIG_HOME would not land on the expected path.
  EnvTable t{{{"XDG_CONFIG_HOME", (tmp.path / "config").string()}, {"HOME", "/nonexistent"}}};
  std::filesystem::path entry = tmp.path / "config/autostart/me.brindlex.desktop.desktop";
};

TEST_F(AutostartFiles, WrittenEntryIsReadBackAndStartsThisProgram) {
  ASSERT_EQ(*entry_path(t.env()), entry);
  ASSERT_FALSE(*read(t.env()));  // neither the file nor its folder exists
  const std::filesystem::path exe = "/opt/my \"apps\"/$brindlex 100%";
  ASSERT_TRUE(write(t.env(), true, exe));
  EXPECT_TRUE(*read(t.env()));
  const auto text = read_file(entry);
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_EQ(parse_exec(exec_value(text)), (std::vector<std::string>{exe.string(), "--autostart"}));
  EXPECT_FALSE(std::filesystem::exists(entry.string() + ".tmp"));

  // A second write leaves one entry with the same content.
  ASSERT_TRUE(write(t.env(), true, exe));
  EXPECT_EQ(read_file(entry), text);
  // Counting the folder's entries also catches a leftover under some other name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()), {}), 1);
}

TEST_F(AutostartFiles, EntryNamesTheProgramIconWhichLiesInTheUserIconTheme) {
  // The fixture leaves this unset; the icon has to land inside the temporary folder too.
  t.vars["XDG_DATA_HOME"] = (tmp.path / "data").string();
  ASSERT_TRUE(write(t.env(), true, "/usr/bin/brindlex"));
  EXPECT_NE(read_file(entry).find("\nIcon=me.brindlex.desktop\n"), std::string::npos) << read_file(entry);
  const auto icon = tmp.path / "data/icons/hicolor/128x128/apps/me.brindlex.desktop.png";
  ASSERT_EQ(*app_icon_path(t.env()), icon);
  GError* err = nullptr;
  GdkPixbuf* png = gdk_pixbuf_new_from_file(icon.c_str(), &err);
  ASSERT_TRUE(png) << (err ? err->message : "");
  ASSERT_EQ(gdk_pixbuf_get_width(png), 128);
  ASSERT_EQ(gdk_pixbuf_get_height(png), 128);
  // The row copy below relies on four bytes per pixel, which needs the alpha channel.
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(png));
  const auto want = app_icon_rgba(128);
  const guchar* px = gdk_pixbuf_get_pixels(png);
  const int stride = gdk_pixbuf_get_rowstride(png);
  std::vector<std::uint8_t> got;
  // Rows are copied one at a time because the stride may exceed the 128 * 4 = 512 bytes of pixels,
  // and padding must not enter the comparison. The copy also has to precede the unref, which frees
  // the pixels.
  for (int r = 0; r < 128; ++r) got.insert(got.end(), px + r * stride, px + r * stride + 128 * 4);
  g_object_unref(png);
  EXPECT_EQ(got, want);
  // Clear corners, the blue square at the edges, the white emblem inside.
  auto at = [&](int c, int r) { return std::vector<int>(want.begin() + (r * 128 + c) * 4, want.begin() + (r * 128 + c) * 4 + 4); };
  EXPECT_EQ(at(0, 0), (std::vector<int>{0, 0, 0, 0}));
  // Column 64 of row 2 starts at byte (2 * 128 + 64) * 4 = 1280.
  EXPECT_EQ(at(64, 2), (std::vector<int>{0x1d, 0x4e, 0xd8, 255}));
  EXPECT_EQ(at(64, 64), (std::vector<int>{255, 255, 255, 255})) << "the padlock's body";
}

TEST_F(AutostartFiles, UnquotablePathWritesNothingAndKeepsTheOldEntry) {
  ASSERT_FALSE(write(t.env(), true, "/bad\nname"));
  // The refusal must come before anything is created, even the autostart folder.
  EXPECT_FALSE(std::filesystem::exists(entry.parent_path()));
  ASSERT_TRUE(write(t.env(), true, "/usr/bin/brindlex"));
  const auto before = read_file(entry);
  ASSERT_FALSE(write(t.env(), true, "/bad\xff"));
  EXPECT_EQ(read_file(entry), before);
}

TEST_F(AutostartFiles, DisablingRemovesTheEntryAndIsFineWhenThereIsNone) {
  ASSERT_TRUE(write(t.env(), false, "/usr/bin/brindlex"));  // nothing there yet
  ASSERT_TRUE(write(t.env(), true, "/usr/bin/brindlex"));
  ASSERT_TRUE(write(t.env(), false, "/usr/bin/brindlex"));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(*read(t.env()));
}

TEST_F(AutostartFiles, AnyEntryWithAnExecLineCountsAsOn) {
  std::filesystem::create_directories(entry.parent_path());
  // What counts is an Exec key at the start of a line, with spaces allowed before the equals sign.
  // The program it names is not compared.
  struct Case {
    const char* content;
    bool on;
  } cases[] = {
      {"[Desktop Entry]\nExec=/some/other/program\n", true},
      {"[Desktop Entry]\nExec = other\n", true},
      {"[Desktop Entry]\nName=brindlex\n", false},
      {"[Desktop Entry]\n# Exec=commented out\nTryExec=x\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // `read` looks.
    std::ofstream(entry, std::ios::trunc) << c.content;
    auto got = read(t.env());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.on);
  }
}

TEST_F(AutostartFiles, UnreadableEntryFails) {
  std::filesystem::create_directories(entry);  // a folder where the file should be
  // Tests the result itself, not the value in it: this must be an error, unlike a missing entry,
  // which reads as off.
  EXPECT_FALSE(read(t.env()));
}

TEST(AutostartExe, RunningExecutableIsThisTestProgram) {
  auto exe = running_executable();
  ASSERT_TRUE(exe);
  // Compares the files behind both paths, so a different spelling of the same program still
  // passes.
  EXPECT_TRUE(std::filesystem::equivalent(*exe, "/proc/self/exe"));
}

}  // namespace
}  // namespace brindlex::desktop::autostart

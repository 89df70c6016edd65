/*
 * Checks how a device name is cleaned and where the default one comes from. The table test feeds
 * strings straight to sanitize_device_name, while the DefaultName tests replace the file, the
 * environment and the host name call with values they control. The hostname file is tried before
 * COMPUTERNAME and that before HOSTNAME; a source that is missing or has nothing usable passes the
 * turn on, down to a fixed name. What a source yields goes through the same cleaning, so the rules
 * of the table hold for default names too.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <unistd.h>

#include "config/device_name.hpp"
#include "state/fifo_writer.hpp"
#include "text/normalize.hpp"
#include "util/unicode.hpp"

using namespace vantor;
using config::sanitize_device_name;

namespace {

struct Sanitised {
  const char* name;
  std::string in;
  std::string want;
};

TEST(SanitizeDeviceName, DropsControlsNormalisesAndCuts) {
  // Leaves a single byte below the limit of 64, so any longer character placed after it crosses
  // the limit.
  const std::string a63(63, 'a');
  // The limit counts bytes and a character is never split: 63 + 2 is 65, so the character goes
  // whole and 63 bytes remain, while 62 + 2 is 64 and stays. Composition comes first: 63 letters,
  // an e and a combining accent become 65 bytes and lose the accented letter, where cutting first
  // would have kept a bare e. Some literals are written in two pieces because a hex escape would
  // otherwise swallow a following letter such as b.
  const Sanitised cases[] = {
      {"70 letters", std::string(70, 'x'), std::string(64, 'x')},
      {"64 letters stay", std::string(64, 'x'), std::string(64, 'x')},
      {"two-byte character across the limit", a63 + "\xc3\xa9" "b", a63},
      {"three-byte character across the limit", std::string(62, 'a') + "\xe6\xb0\xb4", std::string(62, 'a')},
      {"four-byte character across the limit", a63 + "\xf0\x9f\x98\x80", a63},
      {"two-byte character ending on the limit", std::string(62, 'a') + "\xc3\xa9" "b", std::string(62, 'a') + "\xc3\xa9"},
      {"tab and line feed go, blanks stay", " my\tdesk top\n ", " mydesk top "},
      {"DEL and C1 go, no-break space stays", "a\x7f" "b\xc2\x85" "c\xc2\xa0" "d", "abc\xc2\xa0" "d"},
      {"U+009F goes, U+00A0 stays", "\xc2\x9f\xc2\xa0", "\xc2\xa0"},
      {"format characters stay", "a\xe2\x80\x8b" "b", "a\xe2\x80\x8b" "b"},
      {"e and combining acute compose", "caf" "e\xcc\x81", "caf\xc3\xa9"},
      {"fullwidth letters stay", "\xef\xbc\xa1\xef\xbc\xa2", "\xef\xbc\xa1\xef\xbc\xa2"},
      {"fi ligature stays", "\xef\xac\x81" "le", "\xef\xac\x81" "le"},
      {"composition before the cut", std::string(63, 'a') + "e\xcc\x81", std::string(63, 'a')},
      {"only controls", "\t\r\n\x01\x1f", ""},
      {"empty", "", ""},
      {"stray bytes go", "ok\xff" "ay\xc3", "okay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = sanitize_device_name(c.in, 64);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(unicode::is_valid_utf8(got));
  }
}

// Sources under the test's control: a hostname file in a temp dir, a fake environment.
class DefaultName : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("device-name-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // Only the path is set here. The file does not exist until a test makes it, which is itself
    // one of the cases.
    sources_.hostname_file = (dir_ / "hostname").string();
    // The lambdas read env_ and host_ when called, so a test can change them after SetUp and
    // between two calls of name(). A variable that is not in the map counts as unset, which
    // differs from one set to an empty string.
    sources_.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    sources_.host_name = [this] { return host_; };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write_hostname(const std::string& content) {
    // The stream is a temporary, so the content is flushed and the file closed before name() reads
    // it. A second call replaces the old content.
    std::ofstream(sources_.hostname_file, std::ios::binary) << content;
  }
  std::string name() const { return config::default_device_name(sources_); }

  std::filesystem::path dir_;
  config::DeviceNameSources sources_;
  std::map<std::string, std::string> env_;
  std::optional<std::string> host_;
};

// White space beyond ASCII is trimmed at both ends as well. COMPUTERNAME is set to show that a
// usable file wins over it.
TEST_F(DefaultName, HostnameFileIsTrimmedOfUnicodeWhiteSpace) {
  write_hostname("\xe3\x80\x80 studio-pc\t\xc2\xa0\n");
  env_["COMPUTERNAME"] = "OTHER";
  EXPECT_EQ(name(), "studio-pc");
}

// Opening a FIFO for reading normally waits for a writer, which could hang the caller. A writer
// with a usable name is at hand here, so the result from HOSTNAME shows that the FIFO's content
// was not taken.
TEST_F(DefaultName, HostnameFifoFallsThroughWithoutBlocking) {
  env_["HOSTNAME"] = "from-env";
  std::string got;
  {
    vantor::testing::FifoWriter writer(sources_.hostname_file, "fifo-host\n");
    ASSERT_TRUE(writer.made());
    // Called while the writer still exists; the result is compared after it is gone.
    got = name();
  }
  EXPECT_EQ(got, "from-env");
}

// A link to a regular file is followed, so refusing a FIFO must not turn into refusing links.
TEST_F(DefaultName, LinkedHostnameFileIsRead) {
  std::ofstream(dir_ / "real", std::ios::binary) << "linked-pc\n";
  std::filesystem::create_symlink(dir_ / "real", sources_.hostname_file);
  env_["HOSTNAME"] = "from-env";
  EXPECT_EQ(name(), "linked-pc");
}

TEST_F(DefaultName, BlankHostnameFileFallsThroughToComputerName) {
  write_hostname("   \n");
  env_["COMPUTERNAME"] = " Work PC ";  // environment values are not trimmed
  env_["HOSTNAME"] = "later";
  EXPECT_EQ(name(), " Work PC ");
}

// The whole file is rejected. Dropping the stray byte, as the cleaning does in the table above,
// would have given "bad".
TEST_F(DefaultName, HostnameFileThatIsNotUtf8FallsThrough) {
  write_hostname("bad\xff\n");
  env_["HOSTNAME"] = "from-env";
  EXPECT_EQ(name(), "from-env");
}

// These controls are not white space, so trimming leaves them. The cleaning then removes both and
// nothing is left.
TEST_F(DefaultName, HostnameFileWithOnlyControlsFallsThrough) {
  write_hostname("\x01\x02\n");
  host_ = "kernel-name";
  EXPECT_EQ(name(), "kernel-name");
}

// A variable that is set but empty, or empty once cleaned, counts as no name at all.
TEST_F(DefaultName, EmptyOrControlOnlyVariablesFallThrough) {
  env_["COMPUTERNAME"] = "";
  env_["HOSTNAME"] = "\x1b\x07";
  host_ = "kernel-name";
  EXPECT_EQ(name(), "kernel-name");
}

TEST_F(DefaultName, VariablesAreSanitised) {
  env_["COMPUTERNAME"] = std::string(70, 'C');
  EXPECT_EQ(name(), std::string(64, 'C'));
  // The accent is composed and the tab dropped, as in the table above.
  env_["COMPUTERNAME"] = "Caf" "e\xcc\x81\t";
  EXPECT_EQ(name(), "Caf\xc3\xa9");
}

TEST_F(DefaultName, NothingUsableGivesTheProductName) {
  // No source has a value at this point: no file, no variables, no host name. The second half
  // gives each of those used a blank value and expects the same answer.
  EXPECT_EQ(name(), "brindlex");
  host_ = "";
  write_hostname("\n");
  env_["COMPUTERNAME"] = "";
  EXPECT_EQ(name(), "brindlex");
}

// Uses the real sources, so it can only check properties and not a given name. Cleaning the name
// again must change nothing.
TEST(DefaultNameOfThisMachine, IsAUsableName) {
  std::string n = config::default_device_name();
  EXPECT_FALSE(n.empty());
  EXPECT_LE(n.size(), config::DEVICE_NAME_MAX_BYTES);
  EXPECT_EQ(sanitize_device_name(n, 64), n);
}

// Unlike the device name cleaning, this keeps the tab and the control byte and leaves 200 letters
// at full length. No value stays no value, and an empty string stays an empty string. The ligature
// is not taken apart.
TEST(NormalizeOptional, NormalisesWithoutCuttingOrDropping) {
  EXPECT_EQ(text::normalize_optional(std::nullopt), std::nullopt);
  EXPECT_EQ(text::normalize_optional(std::string_view("")), std::string(""));
  EXPECT_EQ(text::normalize_optional(std::string_view("e\xcc\x81\t\x01")), std::string("\xc3\xa9\t\x01"));
  std::string long_name(200, 'n');
  EXPECT_EQ(text::normalize_optional(std::string_view(long_name)), long_name);
  EXPECT_EQ(text::normalize_optional(std::string_view("\xef\xac\x81")), std::string("\xef\xac\x81"));
}

}  // namespace

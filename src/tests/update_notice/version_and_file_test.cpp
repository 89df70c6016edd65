/*
 * Pins down which version texts are accepted and how versions compare, then the exact bytes and
 * the fallbacks of the update notice's state file. The StateFile fixture gives each test its own
 * directory; put and content handle the raw file text, so reading and writing can be checked apart
 * from each other. write_state_file returns something that is false on success, so ASSERT_FALSE
 * around it means the write worked.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "update_notice/state_file.hpp"
#include "update_notice/version.hpp"

namespace un = brindlex::update_notice;
namespace fs = std::filesystem;

TEST(VersionRule, AcceptsAndRefuses) {
  // A part may have up to six digits: 999999 passes, and 1234567 below does not.
  for (const char* ok : {"0.8.6", "0.0.0", "999999.0.1"}) EXPECT_TRUE(un::parse_version(ok)) << ok;
  // A lone 0 is a valid part, but a leading zero, as in 02 or 00, is refused, and so are signs,
  // spaces, suffixes and a wrong number of parts.
  for (const char* bad : {"1.02.3", "00.1.2", "1234567.0.0", "+1.2.3", "1..3", "1.2", "1.2.3.4", "1.2.3-rc",
                          "1.2.3.", " 1.2.3", "", "1.2.3 ", "1.2.x"})
    EXPECT_FALSE(un::parse_version(bad)) << bad;
  EXPECT_EQ(un::to_text(*un::parse_version("999999.0.1")), "999999.0.1");
}

TEST(VersionRule, OrdersPartByPart) {
  // Parts compare as numbers: 10 is above 9, although "1.10.0" sorts before "1.9.9" as text.
  EXPECT_GT(*un::parse_version("1.10.0"), *un::parse_version("1.9.9"));
  EXPECT_GT(*un::parse_version("2.0.0"), *un::parse_version("1.99.99"));
  EXPECT_EQ(*un::parse_version("0.8.6"), (un::Version{0, 8, 6}));
  // installed_version is more lenient than parse_version: it drops a pre-release suffix, and text
  // it cannot read gives the default version instead of an error.
  EXPECT_EQ(un::installed_version("0.9.1-beta.2"), (un::Version{0, 9, 1}));
  EXPECT_EQ(un::installed_version("nonsense"), (un::Version{}));
}

class StateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart.
    dir_ = fs::temp_directory_path() / ("un-state-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier process with the same id may have left its directory behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // test reads it.
  void put(const std::string& text) { std::ofstream(dir_ / "update-notice.json", std::ios::binary) << text; }
  std::string content() {
    std::ifstream in(dir_ / "update-notice.json", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path dir_;
};

TEST_F(StateFile, WritesSortedCompactMembersAndReadsThemBack) {
  un::UpdateNoticeFile f;
  ASSERT_FALSE(un::write_state_file(dir_, f));
  // Unset optional members and an offer_owed of false are left out.
  EXPECT_EQ(content(), R"({"offer_state":"pending","update_check":false})");

  f.enabled = true;
  f.last_attempt = 1700000000;
  f.newest_seen = un::Version{0, 9, 0};
  f.dismissed = un::Version{0, 8, 7};
  f.offer_answered = true;
  f.offer_owed = true;
  ASSERT_FALSE(un::write_state_file(dir_, f));
  EXPECT_EQ(content(),
            R"({"dismissed_version":"0.8.7","last_attempt":1700000000,"last_seen_version":"0.9.0",)"
            R"("offer_owed":true,"offer_state":"answered","update_check":true})");
  EXPECT_EQ(un::read_state_file(dir_), f);
  EXPECT_FALSE(fs::exists(dir_ / "update-notice.json.tmp"));

  // A recorded run settles the owed offer: it is neither read nor written.
  put(R"({"last_run_version":"0.8.6","offer_owed":true})");
  auto back = un::read_state_file(dir_);
  EXPECT_FALSE(back.offer_owed);
  ASSERT_FALSE(un::write_state_file(dir_, back));
  EXPECT_EQ(content(), R"({"last_run_version":"0.8.6","offer_state":"pending","update_check":false})");
}

TEST_F(StateFile, BadContentFallsBackPerKeyOrWhole) {
  const un::UpdateNoticeFile defaults;
  struct Case { const char* name; std::string text; };
  // Each of these loses the whole file. In the last one the bad byte sits in an unknown member,
  // yet the valid update_check of true is dropped as well.
  const Case whole[] = {
      {"array", "[1,2]"}, {"null", "null"}, {"not json", "{update_check:true}"},
      {"not utf-8", "{\"update_check\":true,\"x\":\"\xff\"}"},
  };
  for (const auto& c : whole) {
    SCOPED_TRACE(c.name);
    put(c.text);
    EXPECT_EQ(un::read_state_file(dir_), defaults);
  }
  // Here the text is a valid object, so each bad member falls back alone: a string for a bool, a
  // negative time, a two-part version and a capitalized state. The good dismissed_version between
  // them survives.
  put(R"({"update_check":"yes","last_attempt":-5,"last_seen_version":"1.2","dismissed_version":"0.9.0",)"
      R"("offer_state":"Answered","unknown":1})");
  auto f = un::read_state_file(dir_);
  EXPECT_FALSE(f.enabled);
  EXPECT_FALSE(f.last_attempt);
  EXPECT_FALSE(f.newest_seen);
  EXPECT_EQ(f.dismissed, (un::Version{0, 9, 0}));
  EXPECT_FALSE(f.offer_answered);
  // A fractional time is dropped, not rounded.
  put(R"({"last_attempt":12.5})");
  EXPECT_FALSE(un::read_state_file(dir_).last_attempt);
  EXPECT_EQ(un::read_state_file(std::nullopt), defaults);
}

TEST_F(StateFile, SizeCapIs4096Bytes) {
  const std::string head = R"({"update_check":true,"pad":")";
  const std::string tail = "\"}";
  // The head is 28 bytes and the tail 2, so 4066 letters make exactly 4096 bytes; the next text
  // has one more.
  put(head + std::string(4096 - head.size() - tail.size(), 'a') + tail);
  EXPECT_TRUE(un::read_state_file(dir_).enabled);
  put(head + std::string(4097 - head.size() - tail.size(), 'a') + tail);
  // The text still says true, so false shows that the oversized file was ignored.
  EXPECT_FALSE(un::read_state_file(dir_).enabled);
}

TEST_F(StateFile, RecreatesRemovedDirectoryAndKeepsOldFileOnFailure) {
  un::UpdateNoticeFile f;
  f.enabled = true;
  fs::remove_all(dir_);
  ASSERT_FALSE(un::write_state_file(dir_, f));
  EXPECT_TRUE(un::read_state_file(dir_).enabled);
  // With no directory to write to, the call reports an error.
  EXPECT_TRUE(un::write_state_file(std::nullopt, f));

  // A directory where the temporary file must go makes the write fail; the old file stays.
  fs::create_directory(dir_ / "update-notice.json.tmp");
  // The entry inside keeps the blocking directory from being removed as an empty one.
  fs::create_directory(dir_ / "update-notice.json.tmp" / "x");
  f.enabled = false;
  EXPECT_TRUE(un::write_state_file(dir_, f));
  // Still true from the first write, so the failed one left the old file alone.
  EXPECT_TRUE(un::read_state_file(dir_).enabled);
}

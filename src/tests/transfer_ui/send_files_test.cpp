/*
 * Checks how send_files walks files and targets, which failures end the run, and what the summary
 * reports. Each test scripts failures by path in a FakeBridge, runs the coroutine to its end
 * through run, then compares the recorded offers with the counts in the result. The last test
 * checks file_name_text on its own.
 */
#include "transfer_ui/send_files.hpp"

#include <gtest/gtest.h>

#include "send_flow/fake_host.hpp"
#include "tray/snapshots.hpp"

namespace brindlex::transfer_ui {
namespace {
using namespace brindlex::testing;
using TE = TransferCommandError;
using Lines = std::vector<std::string>;

// Drives the coroutine on a private io_context. io.run() returns once no work is left, by which
// time the completion handler has filled out, so the caller gets a plain result.
vantor::Result<SendSummary, TE> run(FakeBridge& bridge, std::vector<std::string> targets,
                                    std::vector<std::filesystem::path> files, std::uint32_t folders = 0) {
  boost::asio::io_context io;
  std::optional<vantor::Result<SendSummary, TE>> out;
  boost::asio::co_spawn(io, send_files(bridge, std::move(targets), std::move(files), folders),
                        [&](std::exception_ptr, vantor::Result<SendSummary, TE> r) { out = std::move(r); });
  io.run();
  return std::move(*out);
}

TEST(SendFiles, FileMajorOrderAndRefusalsGoOn) {
  FakeBridge bridge;
  // The failure is keyed by path, so /f/one is refused for both targets: four offers, two sent,
  // two failed. A refusal does not stop later pairs.
  bridge.fail = {{"/f/one", TE::refused("E_PEER_OFFLINE")}};
  auto r = run(bridge, {pid('a'), pid('b')}, {"/f/one", "/f/two"}, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(bridge.offers, (Lines{"a /f/one", "b /f/one", "a /f/two", "b /f/two"}));
  EXPECT_EQ(r->sent, 2u);
  EXPECT_EQ(r->failed_total, 2u);
  EXPECT_EQ(r->folders, 2u);
  ASSERT_EQ(r->failed.size(), 2u);
  EXPECT_EQ(r->failed[1].peer_id, pid('b'));
  EXPECT_EQ(r->failed[1].file_name, "one");
}

TEST(SendFiles, LinkFailuresStopTheRest) {
  // The first of four pairs hits the link failure. The other three are neither offered nor
  // counted, so failed_total is 1.
  for (auto kind : {TE::Kind::unavailable, TE::Kind::disconnected}) {
    FakeBridge bridge;
    bridge.fail = {{"/f/one", TE{kind, {}}}};
    auto r = run(bridge, {pid('a'), pid('b')}, {"/f/one", "/f/two"});
    ASSERT_TRUE(r);
    EXPECT_EQ(bridge.offers, Lines{"a /f/one"});
    EXPECT_EQ(r->sent, 0u);
    EXPECT_EQ(r->failed_total, 1u);
  }
}

TEST(SendFiles, SixtyFailuresListFifty) {
  FakeBridge bridge;
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < 60; ++i) {
    files.push_back("/f/" + std::to_string(i));
    // Local failures do not end the run, so all 60 are counted while the list keeps the first 50,
    // names 0 to 49.
    bridge.fail[files.back().string()] = TE{TE::Kind::local, {}};
  }
  auto r = run(bridge, {pid('a')}, files);
  EXPECT_EQ(r->failed.size(), 50u);
  EXPECT_EQ(r->failed_total, 60u);
  EXPECT_EQ(r->failed.back().file_name, "49");
}

TEST(SendFiles, PathsThatAreNotUtf8FailAsNotTextWithoutAnOffer) {
  FakeBridge bridge;
  const std::filesystem::path odd = "/f/r\xe9sum\xe9.pdf";  // Latin-1 bytes
  // Here the bad byte is in the folder and the file name is plain text, yet the whole path is
  // refused. Two such paths times two targets give the four failures.
  const std::filesystem::path odd_folder = "/f\xff/ok.txt";
  auto r = run(bridge, {pid('a'), pid('b')}, {"/f/one", odd, odd_folder});
  ASSERT_TRUE(r);
  EXPECT_EQ(bridge.offers, (Lines{"a /f/one", "b /f/one"}));
  EXPECT_EQ(r->sent, 2u);
  EXPECT_EQ(r->failed_total, 4u);
  EXPECT_EQ(to_json(*r)["failed"].dump(),
            "[{\"peerId\":\"" + pid('a') + "\",\"fileName\":\"r\ufffdsum\ufffd.pdf\",\"error\":{\"error\":\"notText\"}},"
            "{\"peerId\":\"" + pid('b') + "\",\"fileName\":\"r\ufffdsum\ufffd.pdf\",\"error\":{\"error\":\"notText\"}},"
            "{\"peerId\":\"" + pid('a') + "\",\"fileName\":\"ok.txt\",\"error\":{\"error\":\"notText\"}},"
            "{\"peerId\":\"" + pid('b') + "\",\"fileName\":\"ok.txt\",\"error\":{\"error\":\"notText\"}}]");
}

TEST(SendFiles, MalformedTargetRefusesEverything) {
  // The first bad id is one byte short. The second has 32 bytes but only 31 characters, so a byte
  // count alone would let it through. The valid target comes first and still gets no offer, so ids
  // are checked before sending begins.
  for (std::string bad : {std::string(31, 'a'), std::string(30, 'a') + "\xc3\xa9"}) {
    FakeBridge bridge;
    auto r = run(bridge, {pid('a'), bad}, {"/f/one"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TE::Kind::invalid);
    EXPECT_TRUE(bridge.offers.empty());
  }
  FakeBridge bridge;
  // No targets is a success with nothing sent, unlike a malformed one, and the folder count is
  // still passed on.
  auto empty = run(bridge, {}, {"/f/one"}, 4);
  EXPECT_EQ(to_json(*empty).dump(), "{\"sent\":0,\"folders\":4,\"failed\":[],\"failedTotal\":0}");
}

TEST(SendFiles, FileNames) {
  EXPECT_EQ(file_name_text("/a/b/.."), "");
  EXPECT_EQ(file_name_text("/a/b/"), "b");
  EXPECT_EQ(file_name_text("/a/b/."), "b");
  EXPECT_EQ(file_name_text("/"), "");
  // The valid two-byte character is kept; only the stray byte turns into the three-byte
  // replacement character.
  EXPECT_EQ(file_name_text("/a/caf\xc3\xa9\xff.txt"), "caf\xc3\xa9\xef\xbf\xbd.txt");
}

}  // namespace
}  // namespace brindlex::transfer_ui

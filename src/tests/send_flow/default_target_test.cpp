/*
 * Tests the remembered default target at two levels. The first tests write and read its small file
 * directly, including damaged contents. The fixture tests then go through set_default_target,
 * remember_last_used and recheck_default_target with a fake host, and compare the record in
 * memory, the file, the emitted events and the log. The fake keeps its events until take_events
 * empties the list, so a test clears it before the step it wants to observe.
 */
#include "send_flow/default_target.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "send_flow/fake_host.hpp"
#include "send_flow/temp_dir.hpp"
#include "send_flow/flow.hpp"
#include "tray/snapshots.hpp"
#include "util/log.hpp"

namespace brindlex::send_flow {
namespace {
using namespace brindlex::testing;
namespace fs = std::filesystem;
using Events = std::vector<std::string>;

// Reads in binary mode, so the comparison is byte for byte. A file that cannot be opened reads as
// an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// The stream is a temporary: it is flushed and closed at the end of the statement, before the
// caller reads the file.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(DefaultTargetFile, RoundTripIsCompactWithKeysInOrder) {
  TempDir dir;
  // Neither directory exists yet, so the write has to create both levels.
  const auto data = dir.path / "nested" / "app";
  const DefaultTarget both{pid('a'), pid('b')};
  ASSERT_TRUE(write_target_file(data, both));
  EXPECT_EQ(slurp(data / TARGET_FILE), "{\"last_used\":\"" + pid('b') + "\",\"peer_id\":\"" + pid('a') + "\"}");
  EXPECT_FALSE(fs::exists(data / "default-target.json.tmp"));
  EXPECT_EQ(read_target_file(data), both);
  ASSERT_TRUE(write_target_file(data, {std::nullopt, pid('b')}));
  // In the file an absent field is left out; the page's form at the end of this test writes it as
  // null.
  EXPECT_EQ(slurp(data / TARGET_FILE), "{\"last_used\":\"" + pid('b') + "\"}");
  ASSERT_TRUE(write_target_file(data, {}));
  EXPECT_FALSE(fs::exists(data / TARGET_FILE)) << "both absent: no file";
  EXPECT_TRUE(write_target_file(data, {})) << "a file already gone counts as deleted";
  EXPECT_FALSE(write_target_file(std::nullopt, both));
  // The file was deleted a few lines above, so its absence after this call proves that nothing was
  // written.
  EXPECT_FALSE(write_target_file(data, {"NOT-A-PEER", std::nullopt}));
  EXPECT_FALSE(fs::exists(data / TARGET_FILE)) << "a bad field is never written";
  EXPECT_EQ(to_json(DefaultTarget{pid('a'), std::nullopt}).dump(),
            "{\"defaultPeer\":\"" + pid('a') + "\",\"lastUsed\":null}");
}

TEST(DefaultTargetFile, DamagedFilesReadAsEmptyOrPartly) {
  TempDir dir;
  const std::string good = "{\"peer_id\":\"" + pid('a') + "\"}";
  struct Case {
    const char* name;
    std::string content;
    DefaultTarget want;
  };
  // Trailing spaces are valid JSON whitespace, so the rows at 1024 and 1025 bytes differ in size
  // alone and pin the limit between them.
  const std::string pad(1024 - good.size(), ' ');
  const Case cases[] = {
      {"not JSON", "{\"peer_id\":", {}},
      {"not an object", "[\"" + pid('a') + "\"]", {}},
      {"1025 bytes", good + pad + " ", {}},
      {"exactly 1024 bytes", good + pad, {pid('a'), std::nullopt}},
      {"peer id a number, last used good", "{\"peer_id\":7,\"last_used\":\"" + pid('b') + "\"}", {std::nullopt, pid('b')}},
      {"upper case and a digit 1", "{\"peer_id\":\"" + std::string(32, 'A') + "\",\"last_used\":\"" +
                                       std::string(31, 'a') + "1\"}", {}},
      {"other keys ignored", "{\"x\":1,\"last_used\":\"" + pid('c') + "\"}", {std::nullopt, pid('c')}},
  };
  // Every round overwrites the same file. Fields are judged one at a time: a bad peer_id does not
  // cost a good last_used.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(dir.path / TARGET_FILE, c.content);
    EXPECT_EQ(read_target_file(dir.path), c.want);
  }
  EXPECT_EQ(read_target_file(dir.path / "missing"), DefaultTarget{});
  EXPECT_EQ(read_target_file(std::nullopt), DefaultTarget{});
}

// dir is declared before app because app is built from its path, and it is destroyed after it.
struct DefaultTargetFlow : ::testing::Test {
  TempDir dir;
  FakeHost app{dir.path};
  void SetUp() override {
    app.fake_bridge->snap = running({peer('a', "A"), peer('b', "B", ev::Link::offline),
                                     peer('r', "R", ev::Link::direct, ev::PeerState::revoked)});
  }
};

TEST_F(DefaultTargetFlow, SetCheckIdAndPairing) {
  using E = DefaultTargetError;
  // No device has this id either, so the answer "invalid" shows that the form is checked before
  // the pairing.
  EXPECT_EQ(set_default_target(app, std::string(32, 'A')).error(), E::invalid);
  EXPECT_EQ(set_default_target(app, std::string(31, 'a') + "8").error(), E::invalid);
  EXPECT_EQ(set_default_target(app, pid('r')).error(), E::notPaired);
  EXPECT_EQ(set_default_target(app, pid('z')).error(), E::notPaired);
  EXPECT_TRUE(app.events.empty());

  ASSERT_TRUE(set_default_target(app, pid('b'))) << "an offline paired device is accepted";
  EXPECT_EQ(app.take_events(), (Events{"default-target-changed {\"defaultPeer\":\"" + pid('b') + "\",\"lastUsed\":null}"}));
  EXPECT_EQ(app.tray_views.back().default_peer, pid('b'));
  // Removing the file behind the state's back turns it into a probe: a second write of the same
  // value would bring it back.
  fs::remove(dir.path / TARGET_FILE);
  ASSERT_TRUE(set_default_target(app, pid('b')));
  EXPECT_TRUE(app.take_events().empty());
  EXPECT_FALSE(fs::exists(dir.path / TARGET_FILE)) << "the same value writes nothing";

  app.bridge_registered = false;
  EXPECT_EQ(set_default_target(app, pid('a')).error(), E::unavailable);
}

TEST_F(DefaultTargetFlow, FailedWriteKeepsTheRecordFailedRemovalDoesNot) {
  ASSERT_TRUE(set_default_target(app, pid('a')));
  remember_last_used(app, pid('b'), 0);
  EXPECT_EQ(app.state->default_target().last_used, std::nullopt) << "nothing sent, nothing remembered";
  remember_last_used(app, pid('b'), 1);
  EXPECT_EQ(read_target_file(dir.path), (DefaultTarget{pid('a'), pid('b')}));
  app.take_events();

  // A directory in the file's place: neither the rename nor the removal can succeed.
  fs::remove(dir.path / TARGET_FILE);
  // The inner directory keeps the outer one from being empty, as fs::remove would delete an empty
  // directory.
  fs::create_directories(dir.path / TARGET_FILE / "blocker");
  EXPECT_EQ(set_default_target(app, pid('b')).error(), DefaultTargetError::unavailable);
  EXPECT_EQ(app.state->default_target().peer_id, pid('a'));
  remember_last_used(app, pid('a'), 3);
  // Three files were sent to the other device, yet the old value stays because the new one could
  // not be stored.
  EXPECT_EQ(app.state->default_target().last_used, pid('b'));
  EXPECT_TRUE(app.take_events().empty());

  std::vector<std::string> warnings;
  vantor::log::Observer watch([&](const vantor::log::Record& r) {
    if (r.target == LOG) warnings.push_back(r.message);
  });
  // Clearing the default takes effect in memory and is announced although the file cannot be
  // changed; the log holds the only trace of that. The last used device is untouched.
  ASSERT_TRUE(set_default_target(app, std::nullopt)) << "a removal goes through";
  EXPECT_EQ(warnings, Events{"the default target could not be removed from its file"});
  EXPECT_EQ(app.state->default_target(), (DefaultTarget{std::nullopt, pid('b')}));
  EXPECT_EQ(app.take_events().size(), 1u);
  EXPECT_FALSE(fs::exists(dir.path / "default-target.json.tmp"));
}

TEST_F(DefaultTargetFlow, RecheckDropsDevicesNoLongerPairedWhileRunning) {
  ASSERT_TRUE(set_default_target(app, pid('a')));
  remember_last_used(app, pid('b'), 1);
  app.take_events();
  // A copy is edited and passed in, while the bridge keeps its own snapshot.
  auto snap = app.fake_bridge->snap;
  snap.peers[0].state = ev::PeerState::revoked;
  // Index 1 is the device 'b'. So one remembered device is revoked and the other is gone from the
  // list, and both must be dropped.
  snap.peers.erase(snap.peers.begin() + 1);
  // Outside the running phase the peer list is not taken as proof that a device is gone, so these
  // two calls must change nothing.
  snap.phase = ev::Phase::starting;
  recheck_default_target(app, snap);
  snap.phase = ev::Phase::failed;
  recheck_default_target(app, snap);
  EXPECT_TRUE(app.take_events().empty());
  snap.phase = ev::Phase::running;
  recheck_default_target(app, snap);
  EXPECT_EQ(app.take_events(), Events{"default-target-changed {\"defaultPeer\":null,\"lastUsed\":null}"});
  EXPECT_FALSE(fs::exists(dir.path / TARGET_FILE));
  // Nothing is left to drop, so a repeated check stays silent.
  recheck_default_target(app, snap);
  EXPECT_TRUE(app.take_events().empty());
}

}  // namespace
}  // namespace brindlex::send_flow

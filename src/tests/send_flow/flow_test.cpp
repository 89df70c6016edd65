/*
 * Drives the send flow from the dropped files to the summary event, with a fake host in place of
 * the application. begin_send either starts a countdown to one device, opens a choice, sends at
 * once to an explicitly named device, or answers busy. The fake stores the countdown as a timer
 * that runs when the test calls fire_timer, so a test can cancel the send or change the bridge's
 * snapshot in between. Events are compared as whole texts in order, and take_events empties the
 * list.
 */
#include "send_flow/flow.hpp"

#include <gtest/gtest.h>

#include "send_flow/fake_host.hpp"
#include "tray/snapshots.hpp"
#include "util/log.hpp"

namespace brindlex::send_flow {
namespace {
using namespace brindlex::testing;
using Events = std::vector<std::string>;
using TE = transfer_ui::TransferCommandError;

const Files TWO{"/home/u/a.txt", "/home/u/b.txt"};

// The host gets no data directory here, so the default target lives in memory alone.
struct SendFlow : ::testing::Test {
  FakeHost app;
  // Writes the record directly under its lock and bypasses set_default_target, so no event or tray
  // update gets in the way of the ones under test.
  void set_default(char c) { **app.state->target_lock.lock() = DefaultTarget{pid(c), std::nullopt}; }
  // Returns when nothing is ready to run any more; a countdown then waits in app.timers.
  void begin(Files files, std::optional<std::string> peer = std::nullopt, std::uint32_t folders = 0) {
    app.run(begin_send(app, std::move(files), std::move(peer), folders));
  }
};

TEST_F(SendFlow, CountdownThenSendToTheOnlyDevice) {
  app.fake_bridge->snap = running({peer('a', "Laptop")});
  begin(TWO);
  EXPECT_EQ(app.take_events(), (Events{"send-pending {\"id\":1,\"peerId\":\"" + pid('a') +
                                       "\",\"files\":2,\"firstName\":\"a.txt\",\"seconds\":5}"}));
  ASSERT_EQ(app.timers.size(), 1u);
  // The delay is recorded, not waited for, and must agree with the seconds announced in the event.
  EXPECT_EQ(app.timers[0].delay, std::chrono::seconds(5));
  ASSERT_EQ(app.tray_views.size(), 1u);
  EXPECT_EQ(app.tray_views[0].pending_target_name, "Laptop");
  EXPECT_TRUE(app.fake_bridge->offers.empty()) << "nothing goes out before the countdown ends";

  app.fire_timer();
  // The pending send ends before the files go out, and the summary follows. A send without
  // failures leaves the main window alone.
  EXPECT_EQ(app.take_events(),
            (Events{"send-ended 1", "send-done {\"sent\":2,\"folders\":0,\"failed\":[],\"failedTotal\":0}"}));
  EXPECT_EQ(app.fake_bridge->offers, (Events{"a /home/u/a.txt", "a /home/u/b.txt"}));
  EXPECT_EQ(app.tray_views.back().pending_target_name, std::nullopt);
  EXPECT_EQ(app.shown, 0);
}

TEST_F(SendFlow, AFileWhoseNameIsNotTextFailsAsSuchAndIsNotOffered) {
  app.fake_bridge->snap = running({peer('a', "Laptop")});
  // The byte E9 is not valid UTF-8 when a plain character follows it. In events each such byte
  // shows as the replacement character U+FFFD, and the file is never offered to the bridge.
  begin({"/home/u/r\xe9sum\xe9.pdf", "/home/u/b.txt"});
  // The countdown names only the file that can go.
  EXPECT_EQ(app.take_events(), (Events{"send-pending {\"id\":1,\"peerId\":\"" + pid('a') +
                                       "\",\"files\":1,\"firstName\":\"b.txt\",\"seconds\":5}"}));
  app.fire_timer();
  EXPECT_EQ(app.take_events(), (Events{"send-ended 1", "send-done {\"sent\":1,\"folders\":0,\"failed\":[{\"peerId\":\"" + pid('a') +
                                                           "\",\"fileName\":\"r\ufffdsum\ufffd.pdf\",\"error\":{\"error\":\"notText\"}}],"
                                                           "\"failedTotal\":1}"}));
  EXPECT_EQ(app.fake_bridge->offers, (Events{"a /home/u/b.txt"}));
  // One file arrived and one failed; a single failure is enough to show the window.
  EXPECT_EQ(app.shown, 1);

  // With none that can go there is no countdown: the failure shows at once.
  begin({"/home/u/r\xe9sum\xe9.pdf"});
  EXPECT_EQ(app.take_events(), (Events{"send-done {\"sent\":0,\"folders\":0,\"failed\":[{\"peerId\":\"" + pid('a') +
                                       "\",\"fileName\":\"r\ufffdsum\ufffd.pdf\",\"error\":{\"error\":\"notText\"}}],"
                                       "\"failedTotal\":1}"}));
  EXPECT_TRUE(app.timers.empty()) << "no countdown";
  EXPECT_EQ(app.shown, 2);
}

// Four dropped, two of them with names that are not text: the dialog asks where the two go.
TEST_F(SendFlow, TheChoiceNamesOnlyTheFilesThatCanGo) {
  app.fake_bridge->snap = running({peer('a', "A"), peer('b', "B")});
  // Two names are valid text, so the choice counts 2 and names b.txt, the first of those, not the
  // first file in the drop.
  begin({"/home/u/r\xe9sum\xe9.pdf", "/home/u/b.txt", "/home/u/\xff.txt", "/home/u/c.txt"});
  EXPECT_EQ(app.take_events(), (Events{"send-choose {\"id\":1,\"files\":2,\"firstName\":\"b.txt\"}"}));
  // Taking the choice also closes it. Without that the next begin would be answered with busy
  // instead of opening choice 2.
  auto taken = app.state->take_choice(1);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->first.size(), 4u) << "the pick still reports the two that cannot go";

  // None can go: the pick shows each one's failure, so the dialog names them all.
  begin({"/home/u/r\xe9sum\xe9.pdf", "/home/u/\xff.txt"});
  EXPECT_EQ(app.take_events(), (Events{"send-choose {\"id\":2,\"files\":2,\"firstName\":\"r\ufffdsum\ufffd.pdf\"}"}));
}

// The tray's cancel entry tells the target apart from a device of the same name.
TEST_F(SendFlow, ThePendingSendCarriesTheTargetsTag) {
  auto snap = running({peer('a', "vm"), peer('b', "vm", ev::Link::offline)});
  // The tag is the start of the fingerprint in upper case: 0123abcd, followed by zeros, gives
  // 0123ABCD.
  snap.peers[0].fingerprint = "0123abcd" + std::string(24, '0');
  app.fake_bridge->snap = snap;
  // Two devices are paired, so without a default the flow would ask instead of starting the
  // countdown this test needs.
  set_default('a');
  begin(TWO);
  ASSERT_EQ(app.tray_views.size(), 1u);
  EXPECT_EQ(app.tray_views[0].pending_target_name, "vm");
  EXPECT_EQ(app.tray_views[0].pending_target_tag, "0123ABCD");
}

TEST_F(SendFlow, CancelEndsThePendingSendOnceAndTheCountdownFindsNothing) {
  app.fake_bridge->snap = running({peer('a', "Laptop")});
  begin(TWO);
  app.take_events();
  // The pending send has id 1. A cancel that names another id must not end it.
  cancel_pending(app, 2);
  EXPECT_EQ(app.take_events(), Events{}) << "another id changes nothing";
  cancel_pending(app, 1);
  EXPECT_EQ(app.take_events(), Events{"send-ended 1"});
  cancel_pending(app, 1);
  // Cancelling does not remove the timer. It still fires, finds no pending send and has to stop
  // there.
  app.fire_timer();
  EXPECT_EQ(app.take_events(), Events{}) << "a late cancel and the expired countdown emit nothing";
  EXPECT_TRUE(app.fake_bridge->offers.empty());
}

TEST_F(SendFlow, TargetResolution) {
  struct Case {
    const char* name;
    std::vector<ev::Peer> peers;
    std::optional<char> default_peer;
    std::optional<char> explicit_peer;
    const char* want;  // the first event's name
  };
  // A device that cannot be reached is not replaced by another one, even if that one is online:
  // the flow asks. A revoked device does not count, so one paired device beside it is still the
  // obvious target. An explicit peer skips the countdown, which is why its first event is already
  // send-done.
  const Case cases[] = {
      {"default offline, another online", {peer('a', "A", ev::Link::offline), peer('b', "B")}, 'a', {}, "send-choose"},
      {"no default, two paired", {peer('a', "A"), peer('b', "B")}, {}, {}, "send-choose"},
      {"no default, one paired one revoked",
       {peer('a', "A"), peer('b', "B", ev::Link::direct, ev::PeerState::revoked)}, {}, {}, "send-pending"},
      {"default online", {peer('a', "A"), peer('b', "B")}, 'b', {}, "send-pending"},
      {"explicit offline, default online", {peer('a', "A", ev::Link::connecting), peer('b', "B")}, 'b', 'a',
       "send-choose"},
      {"explicit online goes at once", {peer('a', "A"), peer('b', "B")}, 'b', 'a', "send-done"},
      {"explicit peer that needs repair", {peer('a', "A", ev::Link::relay, ev::PeerState::needs_repair)}, {}, 'a',
       "send-choose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host per row, since a countdown or choice left over from the row before would turn
    // the next answer into busy.
    FakeHost host;
    host.fake_bridge->snap = running(c.peers);
    if (c.default_peer) **host.state->target_lock.lock() = DefaultTarget{pid(*c.default_peer), std::nullopt};
    std::optional<std::string> explicit_peer;
    if (c.explicit_peer) explicit_peer = pid(*c.explicit_peer);
    host.run(begin_send(host, TWO, explicit_peer, 0));
    ASSERT_FALSE(host.events.empty());
    // An event is stored as its name, a space and the payload, so the part before the first space
    // is the name.
    EXPECT_EQ(host.events[0].substr(0, host.events[0].find(' ')), c.want);
  }
  // The one paired device would be the target if the engine were running; while it starts, the
  // flow asks and shows the window.
  FakeHost stopped;
  stopped.fake_bridge->snap = running({peer('a', "A")});
  stopped.fake_bridge->snap.phase = ev::Phase::starting;
  stopped.run(begin_send(stopped, TWO, std::nullopt, 0));
  EXPECT_EQ(stopped.events, (Events{"send-choose {\"id\":1,\"files\":2,\"firstName\":\"a.txt\"}"}));
  EXPECT_EQ(stopped.shown, 1);
}

TEST_F(SendFlow, IdsComeFromOneCounterAndRefusalsTakeNone) {
  app.fake_bridge->snap = running({peer('a', "A")});
  begin(TWO);
  begin(TWO);
  // Event 0 is the countdown of the first send, event 1 the refusal of the second.
  EXPECT_EQ(app.take_events()[1], "send-busy null");
  app.fake_bridge->snap.peers.push_back(peer('b', "B"));  // two paired: the next send asks
  // The countdown from the first send is still pending, but a choice has its own slot and can open
  // beside it. It gets id 2, not 3, because the refused send used up no number.
  begin(TWO);
  begin(TWO);
  EXPECT_EQ(app.take_events(), (Events{"send-choose {\"id\":2,\"files\":2,\"firstName\":\"a.txt\"}", "send-busy null"}));
  // A wrong id takes nothing and leaves the choice open for the right one.
  EXPECT_EQ(app.state->take_choice(3), std::nullopt);
  auto taken = app.state->take_choice(2);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->first, TWO);
  EXPECT_FALSE(app.state->has_open_choice());
  EXPECT_TRUE(app.state->has_pending_send());
}

TEST_F(SendFlow, TargetGoneDuringCountdownBecomesAChoiceOrBusy) {
  app.fake_bridge->snap = running({peer('a', "A")});
  begin(TWO);
  // The target is looked at again when the countdown ends. It is offline by then, so the send
  // turns into a choice with the same files and a new id.
  app.fake_bridge->snap.peers[0].link = ev::Link::offline;
  app.fire_timer();
  EXPECT_EQ(app.take_events(),
            (Events{"send-pending {\"id\":1,\"peerId\":\"" + pid('a') + "\",\"files\":2,\"firstName\":\"a.txt\",\"seconds\":5}",
                    "send-ended 1", "send-choose {\"id\":2,\"files\":2,\"firstName\":\"a.txt\"}"}));
  // A choice is open: a pending send may still start, but its expiry then finds the choice.
  app.fake_bridge->snap.peers[0].link = ev::Link::direct;
  begin({"/x"});
  // Now the target fails again, but choice 2 still fills the only slot for a choice, so this send
  // ends in busy.
  app.fake_bridge->snap.peers[0].state = ev::PeerState::revoked;
  app.fire_timer();
  const auto events = app.take_events();
  EXPECT_EQ(events.back(), "send-busy null");
  EXPECT_EQ(app.state->take_choice(2)->first, TWO) << "the open choice keeps its own files";
}

TEST_F(SendFlow, FailuresShowTheWindow) {
  app.fake_bridge->snap = running({peer('a', "A")});
  // Failures are keyed by the full path, while the summary reports the bare file name.
  app.fake_bridge->fail = {{"/home/u/a.txt", TE::refused("E_NOT_FOUND")}, {"/home/u/b.txt", TE::refused("E_IO")}};
  // send_now skips the countdown. Two files fail, but the window is shown once for the whole send.
  app.run(send_now(app, pid('a'), TWO, 0));
  EXPECT_EQ(app.take_events(),
            (Events{"send-done {\"sent\":0,\"folders\":0,\"failed\":[{\"peerId\":\"" + pid('a') +
                    "\",\"fileName\":\"a.txt\",\"error\":{\"error\":\"refused\",\"code\":\"E_NOT_FOUND\"}},{\"peerId\":\"" +
                    pid('a') + "\",\"fileName\":\"b.txt\",\"error\":{\"error\":\"refused\",\"code\":\"E_IO\"}}],\"failedTotal\":2}"}));
  EXPECT_EQ(app.shown, 1);
  EXPECT_EQ(app.state->default_target().last_used, std::nullopt) << "nothing delivered, nothing remembered";

  app.fake_bridge->fail.clear();
  // Both files arrive this time, so the three folders are the sole reason for the window.
  app.run(send_now(app, pid('a'), TWO, 3));
  EXPECT_EQ(app.shown, 2) << "folders left out of a drop show the window";

  std::vector<std::string> warnings;
  vantor::log::Observer watch([&](const vantor::log::Record& r) {
    if (r.target == LOG) warnings.push_back(r.message);
  });
  app.take_events();
  // "short" does not have the form of a peer id. The send is refused before any file is offered,
  // and it is reported by an event, a log line and the window.
  app.run(send_now(app, "short", TWO, 0));
  EXPECT_EQ(app.take_events(), Events{"send-failed {\"error\":\"invalid\"}"});
  EXPECT_EQ(warnings, Events{"a send from the tray was refused"});
  EXPECT_EQ(app.shown, 3);
}

TEST_F(SendFlow, PoisonedFlowLockCountsAsBusyAndReadsAsEmpty) {
  app.fake_bridge->snap = running({peer('a', "A")});
  // With the lock poisoned the flow cannot know whether a send is pending. It refuses a new one as
  // busy, while has_pending_send reports none.
  app.state->flow_lock.mutex().poison();
  begin(TWO);
  EXPECT_EQ(app.take_events(), Events{"send-busy null"});
  EXPECT_FALSE(app.state->has_pending_send());
  // tray_view must cope with both locks poisoned and fall back to the empty view.
  app.state->target_lock.mutex().poison();
  EXPECT_EQ(app.state->tray_view(), SendTrayView{});
}

}  // namespace
}  // namespace brindlex::send_flow

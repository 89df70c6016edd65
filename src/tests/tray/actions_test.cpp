/*
 * Checks what clicks on tray entries and the icon do, using a FakeTrayApp that records windows
 * shown, dialogs, events, native redraws and timers instead of performing them. Tests set an
 * engine snapshot, click an entry by its id, and read those records. Sending a file goes through a
 * dialog and sometimes a countdown, while sending the clipboard waits for a reply or a time limit.
 * The counters build up within a test, so the order of the clicks matters.
 */
#include "tray/actions.hpp"

#include <gtest/gtest.h>

#include "fake_tray_app.hpp"
#include "send_flow/temp_dir.hpp"
#include "snapshots.hpp"
#include "util/log.hpp"

namespace brindlex::tray {
namespace {
using namespace brindlex::testing;
using Lines = std::vector<std::string>;

TEST(TrayActions, SimpleEntries) {
  FakeTrayApp app;
  app.click("open");
  EXPECT_EQ(app.shown, 1);
  // Entries that only inform, an unknown id and prefixes with nothing after them must all be
  // ignored.
  for (const char* id : {"status", "attached", "bogus", "send-to:", "default-target:"}) app.click(id);
  // The ids after the prefix are one character short, then uppercase, then 32 digits; none of
  // these clicks may show a window, open a dialog or emit an event.
  app.click("send-to:" + std::string(31, 'a'));
  app.click("send-to:" + std::string(32, 'A'));
  app.click("default-target:" + std::string(32, '1'));
  EXPECT_EQ(app.shown, 1);
  EXPECT_EQ(app.dialogs, 0);
  EXPECT_TRUE(app.events.empty());
  // The text after the prefix is passed on as a JSON string, even when empty. Both clicks also
  // show the window, taking the count from 1 to 3.
  app.click("attention:");
  app.click("attention:pairing:h1");
  EXPECT_EQ(app.shown, 3);
  EXPECT_EQ(app.take_events(), (Lines{"tray-attention \"\"", "tray-attention \"pairing:h1\""}));
  app.click("restart-to-update");
  EXPECT_EQ(app.shown, 4) << "no installer: the window";
  app.installer = true;
  app.click("restart-to-update");
  EXPECT_EQ(app.shown, 4) << "not ready: nothing visible";
  app.apply = ApplyUpdateResult::busy;
  app.click("restart-to-update");
  EXPECT_EQ(app.shown, 5);
  // A right release and a left press do nothing; the default event further down is the one that
  // shows the window.
  on_icon_event(app, {IconEvent::Kind::click, IconEvent::Button::right, IconEvent::State::up});
  on_icon_event(app, {IconEvent::Kind::click, IconEvent::Button::left, IconEvent::State::down});
  EXPECT_EQ(app.shown, 5);
  on_icon_event(app, {});
  EXPECT_EQ(app.shown, 6);
  EXPECT_EQ(app.exit_code, std::nullopt);
  app.click("quit");
  EXPECT_EQ(app.exit_code, 0);
}

TEST(TrayActions, SendFileFromTheTray) {
  FakeTrayApp app;
  auto snap = running({peer('a', "A")});
  // While the engine is starting, the entry shows the window instead of opening the dialog.
  snap.phase = ev::Phase::starting;
  app.set_engine(snap);
  app.click("send-file");
  EXPECT_EQ(app.shown, 1);
  EXPECT_EQ(app.dialogs, 0) << "no dialog while the engine starts";

  snap.phase = ev::Phase::running;
  app.set_engine(snap);
  app.click("send-file");
  EXPECT_EQ(app.dialogs, 1);
  EXPECT_TRUE(app.state->dialog_open);
  app.click("send-to:" + pid('a'));
  EXPECT_EQ(app.dialogs, 1) << "the open dialog is not disturbed";
  EXPECT_EQ(app.take_events(), Lines{"send-busy null"});
  app.close_dialog({});
  EXPECT_FALSE(app.state->dialog_open);
  EXPECT_TRUE(app.events.empty()) << "a cancelled dialog sends nothing";

  // With a single device and no default set, the file goes to that device, but after a five second
  // countdown that can be cancelled.
  app.click("send-file");
  app.close_dialog({"/tmp/x.txt"});
  EXPECT_EQ(app.take_events(),
            (Lines{"send-pending {\"id\":1,\"peerId\":\"" + pid('a') + "\",\"files\":1,\"firstName\":\"x.txt\",\"seconds\":5}"}));
  app.click("send-file");
  EXPECT_EQ(app.take_events(), Lines{"send-busy null"}) << "a send is counting down";
  EXPECT_EQ(app.dialogs, 2);
  app.click("cancel-send");
  EXPECT_EQ(app.take_events(), Lines{"send-ended 1"});
  // The recorded offers hold only y.txt, which also proves that the cancelled x.txt was never
  // offered.
  app.click("send-to:" + pid('a'));
  app.close_dialog({"/tmp/y.txt"});
  EXPECT_EQ(app.fake_bridge->offers, Lines{"a /tmp/y.txt"}) << "a named device that is online gets it at once";
}

TEST(TrayActions, DefaultTargetEntryTogglesAndRedraws) {
  FakeTrayApp app;
  TempDir dir;
  app.state->data_dir = dir.path;
  // The second device is revoked, so choosing it as default further down must be refused.
  app.set_engine(running({peer('a', "A"), peer('r', "R", ev::Link::direct, ev::PeerState::revoked)}));
  app.click("default-target:" + pid('a'));
  EXPECT_EQ(app.state->default_target().peer_id, pid('a'));
  EXPECT_EQ(app.native->calls.front().substr(0, 4), "icon") << "redrawn in full after the action";
  app.click("default-target:" + pid('a'));
  EXPECT_EQ(app.state->default_target().peer_id, std::nullopt) << "the checked entry clears it";
  Lines warnings;
  vantor::log::Observer watch([&](const vantor::log::Record& r) {
    if (r.target == "brindlex_desktop::tray") warnings.push_back(r.message);
  });
  // Cleared so that the count of three covers only the redraw after the refused click.
  app.native->calls.clear();
  app.click("default-target:" + pid('r'));
  EXPECT_EQ(warnings, Lines{"the default target could not be changed"});
  EXPECT_EQ(app.native->calls.size(), 3u) << "icon, menu and tooltip set again after a refusal";
}

// Starts each clipboard test with a running engine, known settings, one device and that device as
// default target, so a click on the clipboard entry can send at once.
struct ClipNow : ::testing::Test {
  FakeTrayApp app;
  void SetUp() override {
    auto s = running({peer('a', "A")});
    s.settings = ev::Settings{true};
    s.clipboard = ev::ClipboardStatus{ev::ClipboardMode::event_driven};
    **app.state->target_lock.lock() = send_flow::DefaultTarget{pid('a'), std::nullopt};
    app.set_engine(s);
  }
  // Delivers the reply the fake kept pending and then pumps the app so the handler runs. The
  // result of the send is dropped because one test answers after the entry has stopped waiting.
  void answer(ClipReply r) {
    static_cast<void>(app.settings->pending->send(std::move(r)));
    app.settings->pending.reset();
    app.pump();
  }
};

// The second click finds the first request still open and adds neither a request nor a timer. The
// answer clears the busy flag, and the 15 second timer firing later must not add a second message.
TEST_F(ClipNow, OneRequestPerClickUntilAnswered) {
  app.click("send-clipboard");
  app.click("send-clipboard");
  EXPECT_EQ(app.settings->clipboard_requests, 1);
  EXPECT_EQ(app.settings->peers, Lines{pid('a')});
  ASSERT_EQ(app.timers.size(), 1u);
  EXPECT_EQ(app.timers[0].delay, std::chrono::seconds(15));
  answer(ClipSendOutcome::Sent);
  EXPECT_EQ(app.answers, Lines{"Clipboard sent"});
  EXPECT_FALSE(app.tray->clip_now_busy->load());
  app.fire_timer();
  EXPECT_EQ(app.answers.size(), 1u) << "the limit passing after the answer changes nothing";
}

// The reverse order: the time limit ends the request and frees the entry, so the reply that
// follows must be discarded.
TEST_F(ClipNow, NoAnswerWithinTheLimit) {
  app.click("send-clipboard");
  app.fire_timer();
  EXPECT_EQ(app.answers, Lines{"No answer: the clipboard may not have been sent"});
  EXPECT_FALSE(app.tray->clip_now_busy->load());
  answer(ClipSendOutcome::Sent);
  EXPECT_EQ(app.answers.size(), 1u) << "the late answer is not shown";
}

TEST_F(ClipNow, AnswerTexts) {
  using clip_now::answer_text;
  // An empty reply stands for the time limit passing. Among refusals only E_POLICY_DENIED has its
  // own text; another code, or an unavailable engine, gets the general one.
  struct Case {
    std::optional<ClipReply> reply;
    const char* text;
  };
  const Case cases[] = {
      {ClipReply(ClipSendOutcome::Empty), "Clipboard is empty"},
      {ClipReply(ClipSendOutcome::TooLarge), "Clipboard text was too large to send"},
      {ClipReply(ClipSendOutcome::Unavailable), "The clipboard is not available"},
      {ClipReply(ClipSendOutcome::NotDelivered), "Clipboard was not delivered to the device"},
      {ClipReply(vantor::unexpected(SE{SE::Kind::refused, "E_POLICY_DENIED"})), "Clipboard sync is off"},
      {ClipReply(vantor::unexpected(SE{SE::Kind::refused, "E_PEER_OFFLINE"})), "Clipboard could not be sent"},
      {ClipReply(vantor::unexpected(SE{SE::Kind::unavailable, {}})), "Clipboard could not be sent"},
      {std::nullopt, "No answer: the clipboard may not have been sent"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(answer_text(c.reply)), c.text);
}

TEST_F(ClipNow, StaleEntryOnlyRedraws) {
  auto s = app.fake_bridge->snap;
  s.peers[0].link = ev::Link::offline;
  // Writes the snapshot directly rather than through set_engine, so the device is offline while
  // the menu still offers the entry. The lock is released at the end of this statement, before the
  // click.
  if (auto snap = app.tray->snapshot.lock()) **snap = s;  // the menu was not rebuilt yet
  app.click("send-clipboard");
  EXPECT_EQ(app.settings->clipboard_requests, 0);
  // The three calls are the icon, menu and tooltip being set again, which brings the outdated menu
  // up to date.
  EXPECT_EQ(app.native->calls.size(), 3u);
  EXPECT_FALSE(app.tray->clip_now_busy->load());
}

TEST_F(ClipNow, ClipboardSwitch) {
  Lines warnings;
  vantor::log::Observer watch([&](const vantor::log::Record& r) {
    if (r.target == "brindlex_desktop::tray") warnings.push_back(r.message);
  });
  app.click("clipboard-sync");
  EXPECT_EQ(app.settings->toggles, 1);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(app.native->calls.size(), 3u);
  // From here on the fake refuses the switch. The refused click still reaches it, so the toggle
  // count rises to 2, and a warning is logged.
  app.settings->toggle_error = SE{SE::Kind::refused, "E_CONFIG_INVALID"};
  app.click("clipboard-sync");
  EXPECT_EQ(warnings, Lines{"the clipboard switch of the tray was refused"});
  // This snapshot carries no settings, so there is no current value to flip. The click makes no
  // request and the count stays at 2.
  app.set_engine(running({peer('a', "A")}));  // settings not known yet
  app.click("clipboard-sync");
  EXPECT_EQ(app.settings->toggles, 2);
}

}  // namespace
}  // namespace brindlex::tray

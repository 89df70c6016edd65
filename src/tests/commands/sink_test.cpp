// The event sink: which event each operation emits with which payload, the refreshes a
// new snapshot drives, and when a notification is shown.
#include <gtest/gtest.h>

#include "commands/event_sink.hpp"
#include "fixture.hpp"

namespace brindlex::testing {
namespace {

namespace ev = engine_view;

// Supplies a default panel theme and no window theme; no test here looks at either.
struct NoTheme : tray::ThemeSource {
  tray::PanelTheme panel_theme() override { return {}; }
  std::optional<tray::WindowTheme> main_window_theme() override { return std::nullopt; }
};

struct RecordingNotifier : notify::Notifier {
  std::mutex mu;
  std::vector<std::string> shown;  // "title|body"
  // A missing body is recorded as empty text, giving "title|", and cannot be told from an empty
  // one.
  vantor::Result<void, std::string> show(const std::string& title, const std::optional<std::string>& body) override {
    std::lock_guard l(mu);
    shown.push_back(title + "|" + body.value_or(""));
    return {};
  }
};

// Lets a test set visibility and focus separately, and counts the focus questions so that a test
// can show that none was asked.
struct FocusApp : FakeApp {
  std::optional<bool> visible = false, focused = false;
  int focus_queries = 0;
  std::optional<bool> main_window_visible() override { return visible; }
  std::optional<bool> main_window_focused() override {
    ++focus_queries;
    return focused;
  }
};

class SinkTest : public ::testing::Test {
 protected:
  // The send state goes in before the sink is made. The sink is the last member and so is
  // destroyed before the fakes it was given.
  SinkTest() {
    states.send_state = send_host.state;
    sink = commands::make_event_sink(commands::SinkEnv{app, states, send_host, theme, notifier});
  }
  static ev::Peer peer(std::string id, ev::PeerState state) {
    ev::Peer p;
    p.peer_id = std::move(id);
    p.name = "Phone";
    p.state = state;
    return p;
  }

  TempDir dir;
  FocusApp app;
  FakeHost send_host{dir.path};
  FakeStates states;
  NoTheme theme;
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::shared_ptr<ev::EngineEventSink> sink;
};

TEST_F(SinkTest, EventsAndPayloads) {
  ev::TransferProgress progress{"00112233445566778899aabbccddeeff", "p", true, 10, 8, 3};
  sink->transfer_progress(progress);
  // An outcome without a relay class leaves the relayClass key out altogether, while a missing
  // error or peer is written as null.
  ev::PairingOutcome failed{"ab", false, "E_TIMEOUT", std::nullopt, std::nullopt};
  sink->pairing_done(failed);
  // The values change form on the way out: AcceptMode::automatic becomes "auto" and the platform
  // number 1 becomes "linux".
  ev::PairingOutcome joined{"cd", true, std::nullopt, ev::PairingPeer{"q", "Laptop", ev::AcceptMode::automatic, true, false, 1},
                            ev::RelayClass::timeout};
  sink->pairing_done(joined);
  sink->transfers_reset();
  sink->clipboard_reset();
  EXPECT_EQ(app.take_events(), (std::vector<std::string>{
      R"(engine-transfer-progress {"transferId":"00112233445566778899aabbccddeeff","peerId":"p","incoming":true,"transferred":10,"durable":8,"rate":3})",
      R"(engine-pairing-done {"handle":"ab","success":false,"error":"E_TIMEOUT","peer":null})",
      R"(engine-pairing-done {"handle":"cd","success":true,"error":null,"peer":{"peerId":"q","name":"Laptop","acceptMode":"auto","clipSend":true,"clipReceive":false,"platform":"linux"},"relayClass":"timeout"})",
      "engine-transfers-reset null",
      "engine-clipboard-reset null",
  }));
}

TEST_F(SinkTest, SnapshotCarriesInstallerFlagAndDropsTargetsThatAreNoLongerPaired) {
  const std::string a(32, 'a'), b(32, 'b');
  {
    // The braces release the target's lock before the sink and default_target() work with the same
    // target.
    auto t = send_host.state->target_lock.lock();
    **t = send_flow::DefaultTarget{a, b};
  }
  ev::EngineSnapshot starting;
  sink->state_changed(starting);  // not running: nothing is dropped
  EXPECT_EQ(send_host.state->default_target(), (send_flow::DefaultTarget{a, b}));
  auto events = app.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("inAppUpdate":false)"), std::string::npos);

  ev::EngineSnapshot running;
  running.phase = ev::Phase::running;
  // A revoked peer is still listed but no longer counts as paired. With targets {a, b}, a is
  // cleared and b stays. The change is announced through send_host, not through the app that
  // carries the sink's other events.
  running.peers = {peer(a, ev::PeerState::revoked), peer(b, ev::PeerState::trusted)};
  sink->state_changed(running);
  EXPECT_EQ(send_host.state->default_target(), (send_flow::DefaultTarget{std::nullopt, b}));
  EXPECT_EQ(send_host.take_events(), std::vector<std::string>{
      "default-target-changed {\"defaultPeer\":null,\"lastUsed\":\"" + b + "\"}"});
}

TEST_F(SinkTest, OfferNotificationOnlyWhenTheWindowIsNotInFront) {
  // The size is shown in binary units: 2048 bytes appear as "2 KiB".
  ev::PendingOffer offer{std::string(32, 'a'), {}, "report.pdf", 2048};
  app.visible = true;
  app.focused = true;
  sink->notify(offer, std::string("Phone"));
  EXPECT_TRUE(notifier->shown.empty());
  app.focused = false;
  // A visible window without focus still gets the notification, and a sender without a name
  // becomes "A device".
  sink->notify(offer, std::nullopt);
  app.visible = false;
  // Read after the visible cases, which did ask for focus, so that only the hidden case is
  // measured.
  const int queries = app.focus_queries;
  sink->notify(offer, std::string("Phone"));
  EXPECT_EQ(app.focus_queries, queries);  // hidden: focus is not asked
  EXPECT_EQ(notifier->shown, (std::vector<std::string>{"Incoming file|A device wants to send report.pdf (2 KiB).",
                                                       "Incoming file|Phone wants to send report.pdf (2 KiB)."}));
}

TEST_F(SinkTest, ClipboardActivityEmitsAndNotifiesOnlyWithANotice) {
  ev::ClipboardActivity row{7, ev::ClipboardActivityKind::received, 1000, {"p"}, 1, std::nullopt, true, std::nullopt};
  sink->clipboard_activity(row, std::nullopt);
  // The byte count in the text comes from the notice, not from the row, whose len stays 1. One
  // byte takes the singular, 1023 is still below the step to KiB, and without a name the "From"
  // part and the dot are left out.
  sink->clipboard_activity(row, ev::ClipboardNotice{std::string("Phone"), 1});
  sink->clipboard_activity(row, ev::ClipboardNotice{std::nullopt, 1023});
  // Only the first event is compared: it belongs to the call without a notice, so the event does
  // not depend on a notification.
  EXPECT_EQ(app.take_events().front(),
            R"(engine-clipboard-activity {"seq":7,"kind":"received","at":1000,"peers":["p"],"len":1,"eventId":null,"applied":true,"limit":null})");
  EXPECT_EQ(notifier->shown, (std::vector<std::string>{"Clipboard updated|From Phone \xC2\xB7 1 byte",
                                                       "Clipboard updated|1023 bytes"}));
}

}  // namespace
}  // namespace brindlex::testing

// The dispatcher as a table: for each command, what a bad argument, a missing state and
// a bridge that cannot serve give back: argument and state refusals are JSON strings,
// command failures objects of the command's error family. Then the mappings of answers
// that a scripted bridge host gives.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine_bridge/bridge.hpp"
#include "fixture.hpp"

namespace brindlex::testing {
namespace {

namespace eb = engine_bridge;

// A bridge whose host is a function of the test: every command goes to `serve`.
class ScriptedBridge {
 public:
  using Serve = std::function<void(eb::BridgeCommand&)>;
  // With a `serve` function the bridge has a live host on the runtime; with nullptr it is shut
  // from the start. `first` is the snapshot the view model holds, which the commands can read in
  // either case.
  ScriptedBridge(vantor::rt::Runtime& rt, Serve serve, engine_view::EngineSnapshot first = {}) {
    // The bridge keeps the sending end. The receiving end is local here, so it lives on only if it
    // is moved into the coroutine below.
    auto [tx, rx] = vantor::rt::channel<eb::BridgeCommand>(rt.executor(), vantor::rt::Inbox<eb::BridgeCommand>::UNBOUNDED);
    bridge = std::make_shared<eb::EngineBridge>(std::make_shared<eb::ViewModel>(std::move(first)),
                                                std::make_shared<eb::ClipboardLog>(), tx);
    if (serve) {
      boost::asio::co_spawn(rt.executor(), run(std::move(rx), std::move(serve)), boost::asio::detached);
    }  // else the receiver is dropped here: the channel is shut, as after the host ended
  }
  std::shared_ptr<eb::EngineBridge> bridge;

 private:
  // Static and with parameters by value: the coroutine frame owns the receiver and the function
  // and does not reach back into the ScriptedBridge. What `serve` itself captures by reference
  // must still outlive the commands.
  static boost::asio::awaitable<void> run(vantor::rt::Receiver<eb::BridgeCommand> rx, Serve serve) {
    for (;;) {
      auto cmd = co_await rx.receive();
      // An empty result means that no further command can arrive, so the host ends here.
      if (!cmd) co_return;
      serve(*cmd);
    }
  }
};

// One row of the table: a command, its arguments as JSON text and the expected answer.
struct Case {
  const char* command;
  const char* args;
  const char* want;  // a JSON object's text, or "string" for a refusal text
};

// The bridge is gone: each family answers its "cannot reach an engine" value.
const Case closed_bridge[] = {
    {"transfer_list", R"({"includeTerminal": true})", R"({"error":"unavailable"})"},
    {"transfer_list", R"({"direction": null})", "string"},
    {"transfer_list", R"({"includeTerminal": true, "peerId": "short"})", R"({"error":"invalid"})"},
    {"transfer_cancel", R"({"peerId": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "transferId": "00000000000000000000000000000000", "direction": "Incoming"})", "string"},
    {"transfer_pause", R"({"peerId": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "transferId": "000000000000000000000000000000", "direction": "incoming"})", R"({"error":"invalid"})"},
    {"transfer_resume", R"({"peerId": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "transferId": "00000000000000000000000000000000", "direction": {"outgoing": null}})", R"({"error":"unavailable"})"},
    {"transfer_accept", R"({"peerId": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "transferId": "00000000000000000000000000000000", "destination": 1})", R"({"error":"invalid"})"},
    {"transfer_default_destination", "{}", R"({"error":"unavailable"})"},
    {"transfer_reveal", R"({"peerId": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "transferId": "0000000000000000000000000000000A"})", R"({"error":"invalid"})"},
    {"clipboard_get", "{}", R"({"error":"unavailable"})"},
    {"clipboard_get", R"({"eventId": "0000000000000000000000000000000g"})", R"({"error":"invalid"})"},
    {"clipboard_get", R"({"eventId": 5})", "string"},
    {"settings_set", R"({"patch": {}})", R"({"error":"unavailable"})"},
    {"settings_set", R"({"patch": {"clipboardSync": true, "extra": 1}})", "string"},
    {"settings_set", "{}", "string"},
    {"peer_rename", R"({"peerId": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "alias": "x"})", R"({"error":"refused","code":"E_IPC_INVALID_PARAMS"})"},
    {"peer_rename", R"({"peerId": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", "string"},
    {"peer_revoke", R"({"peerId": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", R"({"error":"unavailable"})"},
    {"set_display_name", R"({"name": ""})", R"({"error":"unavailable"})"},
    {"relay_add", R"({"url": "wss://r", "token": "+/8", "shared": false})", R"({"error":"badToken"})"},
    {"relay_add", R"({"url": "wss://r", "token": " ==", "shared": false})", R"({"error":"unavailable"})"},
    {"relay_add", R"({"url": "wss://r", "token": "abc"})", "string"},
    {"relay_remove", R"({"url": ""})", R"({"error":"unavailable"})"},
    {"relay_provision", R"({"url": "wss://relay.example.test"})", R"({"error":"unavailable"})"},
    {"relay_provision", R"({"url": "wss://relay.example.test:443"})", R"({"error":"refused","code":"E_IPC_INVALID_PARAMS"})"},
    {"pair_invite", "{}", R"({"error":"notApplicable"})"},
    {"pair_join", R"({"uri": 1})", "string"},
    {"pair_confirm", R"({"handle": "00000000000000000000000000000000"})", "string"},
    {"pair_cancel", R"({"handle": "0000000000000000000000000000000"})", R"({"error":"notApplicable"})"},
    {"pair_copy_link", R"({"handle": "000000000000000000000000000000000"})", R"({"error":"notApplicable"})"},
    {"peer_set_policy", R"({"peerId": "x", "policy": {"maxPendingTransfers": 4294967296}})", "string"},
    {"peer_set_policy", R"({"peerId": "x", "policy": {}})", R"({"error":"notApplicable"})"},
    {"device_reset_preview", R"({"keepIdentity": true})", R"({"error":"notApplicable"})"},
    {"device_reset_preview", R"({"keepIdentity": "true"})", "string"},
    {"engine_start_here", "{}", R"({"error":"notApplicable"})"},
    {"transfer_choose_files", R"({"peerIds": ["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "b"]})", R"({"error":"invalid"})"},
    {"send_choose_pick", R"({"id": 1, "peerId": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", R"({"error":"unavailable"})"},
    {"send_choose_pick", R"({"id": 1, "peerId": "a"})", R"({"error":"invalid"})"},
    {"default_target_set", R"({"peerId": 5})", "string"},
    {"default_target_set", R"({"peerId": "not-a-peer"})", R"({"error":"invalid"})"},
    {"send_dropped_start", R"({"dropId": 4294967296, "folders": 0})", "string"},
    {"autostart_set", R"({"enabled": null})", "string"},
    {"update_notice_dismiss", R"({"kind": "offer"})", "string"},  // no notice state registered
    {"update_install_apply", "{}", "string"},                    // no installer registered
};

class Dispatcher : public HandlerFixture {};

// The rows separate three outcomes. A wrong JSON type, a missing argument or an integer out of
// range, such as 4294967296 for a 32-bit field, gives a string. A value of the right type with bad
// content, such as an id that is too short, gives an object of the command's family. Only
// arguments that pass both get as far as the closed bridge, so a row that wants "invalid" also
// shows that the content is checked before the bridge is used.
TEST_F(Dispatcher, RefusalsAreStringsAndFailuresAreFamilyObjects) {
  ScriptedBridge closed(rt, nullptr);
  states.bridge_state = closed.bridge;
  for (const auto& c : closed_bridge) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto a = invoke(c.command, c.args);
    EXPECT_FALSE(a.ok);
    // A string_view compares the characters; comparing the two pointers would depend on how the
    // literals are stored.
    if (std::string_view(c.want) == "string") {
      EXPECT_TRUE(a.value.is_string()) << a.value.dump();
    } else {
      // The serialized text is compared, so the order of keys counts too: "error" comes before
      // "code".
      EXPECT_EQ(a.value.dump(), c.want);
    }
  }
  // The synchronous ones still answer, and a closed bridge does not fail them.
  EXPECT_EQ(invoke("engine_retry").value, nullptr);
  EXPECT_EQ(invoke("clipboard_activity").value.dump(), "[]");
  auto snap = invoke("engine_snapshot");
  EXPECT_TRUE(snap.answered_inside_call);
  // The snapshot is read from the view model, which here holds a default one, so it needs no host
  // to answer.
  EXPECT_EQ(snap.value["phase"], "starting");
  EXPECT_EQ(snap.value["inAppUpdate"], false);  // the installer here cannot replace the program
}

// The one argument suits transfer_list but not, for example, settings_set, which needs a patch.
// That command must still name `bridge`, so the state is looked up before its arguments are read.
TEST_F(Dispatcher, EveryBridgeCommandNeedsTheBridgeState) {
  for (const char* command : {"transfer_list", "clipboard_get", "settings_set", "pair_invite", "peer_revoke",
                              "relay_add", "engine_start_here", "device_reset", "engine_snapshot"}) {
    SCOPED_TRACE(command);
    auto a = invoke(command, R"({"includeTerminal": true})");
    ASSERT_TRUE(a.value.is_string());
    EXPECT_NE(a.value.get<std::string>().find("`bridge`"), std::string::npos);
  }
}

TEST_F(Dispatcher, AnswersOfAScriptedHost) {
  std::vector<std::string> seen;
  // The host function runs on the runtime's executor while the test reads `seen` on its own
  // thread, so both sides take this lock.
  std::mutex mu;
  // Each branch answers with a value chosen to show one mapping and notes in `seen` what reached
  // the host where the arguments matter. A command that no branch handles gets no reply from this
  // function.
  ScriptedBridge host(rt, [&](eb::BridgeCommand& cmd) {
    std::lock_guard l(mu);
    if (auto* c = std::get_if<eb::cmd::StartHere>(&cmd)) {
      engine_view::StartFailure f{engine_view::FailureKind::state_locked, "E_STATE_LOCKED", std::nullopt, std::uint8_t{0}, true, false};
      c->reply.send(vantor::unexpected(f));
    } else if (auto* c = std::get_if<eb::cmd::ResetPreview>(&cmd)) {
      eb::ResetPreview p;
      // The form echoes the flag, so the answer proves that keepIdentity got through to the host.
      p.form = c->keep_identity ? eb::ResetForm::keep_identity : eb::ResetForm::full;
      c->reply.send(p);
    } else if (auto* c = std::get_if<eb::cmd::Reset>(&cmd)) {
      c->reply.send(vantor::unexpected(eb::ResetCommandError::failed("E_STATE_LOCKED", "another engine instance owns the state directory", true)));
    } else if (auto* c = std::get_if<eb::cmd::Pairing>(&cmd)) {
      if (std::holds_alternative<eb::req::Join>(c->request)) {
        seen.push_back("join " + std::get<eb::req::Join>(c->request).uri);
        // A Done is not what a join should bring back; the command turns such an unexpected answer
        // into "notApplicable" and does not report success.
        c->reply.send(eb::PairingAnswer{eb::Done{}});  // a reply of another kind
      } else if (auto* inv = std::get_if<eb::req::Invite>(&c->request)) {
        // The relay choice has three states: true, false and not given. "none" keeps a missing
        // argument apart from an explicit false.
        seen.push_back(std::string("invite ") + (inv->use_relay ? (*inv->use_relay ? "true" : "false") : "none"));
        c->reply.send(vantor::unexpected(eb::PairingCommandError{eb::PairingCommandError::Kind::engine, "E_POLICY_DENIED"}));
      } else if (auto* conf = std::get_if<eb::req::Confirm>(&c->request)) {
        // Only the last byte of the handle is noted, enough to show that the hex text was decoded:
        // a final "0F" gives 15.
        seen.push_back(std::string("confirm ") + (conf->accept ? "yes " : "no ") + std::to_string(conf->handle[15]));
        // The host names the joined peer, yet pair_confirm answers null; the peer is not passed on
        // in the answer.
        c->reply.send(eb::PairingAnswer{eb::Joined{"x"}});
      }
    } else if (auto* c = std::get_if<eb::cmd::Trust>(&cmd)) {
      if (auto* add = std::get_if<eb::req::AddRelay>(&c->request)) {
        // The token is noted as the host receives it, after decoding, so the list below shows
        // bytes and not base64 text.
        seen.push_back("token " + std::string(vantor::as_text(add->token.reveal())));
      }
      // The code need not be one of the E_ names; whatever text the host gives is passed on
      // unchanged.
      c->reply.send(vantor::unexpected(eb::TrustCommandError{eb::TrustCommandError::Kind::refused, "error 4242"}));
    } else if (auto* c = std::get_if<eb::cmd::RelayProvision>(&cmd)) {
      vantor::protocol::api::ProvisionResult r;
      // A rate limit is an outcome of a successful call, not an error, so it arrives as the plain
      // value "rateLimited" with ok set.
      r.outcome = vantor::protocol::api::ProvisionOutcome::rate_limited;
      c->reply.send(r);
    } else if (auto* c = std::get_if<eb::cmd::Settings>(&cmd)) {
      if (auto* change = std::get_if<eb::req::Change>(&c->request)) {
        // Notes whether a folder got through, since a page must not be able to set one with an
        // ordinary patch.
        seen.push_back(std::string("patch ") + (change->patch.incoming_dir ? "with folder" : "without folder"));
        c->reply.send(vantor::unexpected(eb::SettingsCommandError{eb::SettingsCommandError::Kind::not_found, {}}));
      }
    } else if (auto* c = std::get_if<eb::cmd::Transfer>(&cmd)) {
      if (auto* list = std::get_if<eb::req::List>(&c->request)) {
        // The cursor is counted in decoded bytes: "00ff" arrives as 2, and a missing cursor would
        // be noted as 0.
        seen.push_back("list cursor " + std::to_string(list->cursor ? list->cursor->size() : 0));
        c->reply.send(eb::TransferAnswer{eb::TransferListAnswer{{}, std::string("0a0b")}});
      } else {
        // Any transfer request other than a list is refused, which is what transfer_cancel meets
        // below.
        c->reply.send(vantor::unexpected(transfer_ui::TransferCommandError::refused("E_UNKNOWN")));
      }
    }
  });
  states.bridge_state = host.bridge;

  // The host sets only some of these fields. The others, such as recovery and diskFull, are added
  // on the way to the page, so the full text is fixed here.
  EXPECT_EQ(invoke("engine_start_here").value.dump(),
            R"({"error":"failed","failure":{"kind":"stateLocked","code":"E_STATE_LOCKED","detail":null,"recovery":"locked","resetCandidate":true,"keyFileOffered":false,)"
            R"("keyFileBeside":false,"keyStoreWait":null,"diskFull":false}})");
  EXPECT_EQ(invoke("device_reset_preview", R"({"keepIdentity": true})").value["form"], "keepIdentity");
  // Details the host left unset are given as null.
  EXPECT_EQ(invoke("device_reset_preview", R"({"keepIdentity": true})").value["peers"], nullptr);
  // The bridge is present and the arguments are good, so the missing notice state is the only
  // thing left to refuse the reset.
  states.notice_state = nullptr;
  EXPECT_TRUE(invoke("device_reset", R"({"keepIdentity": false})").value.is_string());  // `updateNotice` missing
  EXPECT_EQ(invoke("pair_join", R"({"uri": "brindlex://pair?x"})").value.dump(), R"({"error":"notApplicable"})");
  EXPECT_EQ(invoke("pair_invite", R"({"useRelay": false})").value.dump(), R"({"error":"engine","code":"E_POLICY_DENIED"})");
  EXPECT_EQ(invoke("pair_invite").value["error"], "engine");
  // Capital hex digits are accepted in this handle, while transfer_reveal in the table above
  // refuses an id that ends in "A".
  EXPECT_EQ(invoke("pair_confirm", R"({"handle": "0000000000000000000000000000000F", "accept": false})").value, nullptr);
  // The tab and the newline around the token are ignored, and so is the surplus "=": eight base64
  // characters already make the six bytes of "secret".
  EXPECT_EQ(invoke("relay_add", R"({"url": "wss://r", "token": "\tc2VjcmV0=\n", "shared": true})").value.dump(),
            R"({"error":"refused","code":"error 4242"})");
  auto provisioned = invoke("relay_provision", R"({"url": "wss://relay.example.test"})");
  EXPECT_TRUE(provisioned.ok);
  EXPECT_EQ(provisioned.value, "rateLimited");
  // incomingDir is a known key, so the patch is not refused as it is for "extra" in the table, but
  // the folder is left out before the host sees it. A null clipboardSync is accepted too.
  EXPECT_EQ(invoke("settings_set", R"({"patch": {"incomingDir": "/etc", "clipboardSync": null}})").value.dump(),
            R"({"error":"notFound"})");
  auto page = invoke("transfer_list", R"({"includeTerminal": false, "cursor": "00ff"})");
  // The host's next cursor is handed on as the same text, ready to be sent back as `cursor`.
  EXPECT_EQ(page.value.dump(), R"({"items":[],"next":"0a0b"})");
  EXPECT_EQ(invoke("transfer_cancel", R"({"peerId": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "transferId": "00000000000000000000000000000000", "direction": "outgoing"})").value.dump(),
            R"({"error":"refused","code":"E_UNKNOWN"})");

  std::lock_guard l(mu);
  // The entries stand in the order of the calls above, because each invoke has its answer before
  // the next one starts. Adding or moving a call means changing this list.
  EXPECT_EQ(seen, (std::vector<std::string>{"join brindlex://pair?x", "invite false", "invite none", "confirm no 15",
                                            "token secret", "patch without folder", "list cursor 2"}));
}

TEST_F(Dispatcher, DroppedFilesGoOnOnlyForTheirIdWhileTheEngineRunsAndTheFlowIsIdle) {
  // Fills the slot directly, as a drop on the window would leave it. The first star reaches the
  // optional through the guard, the second assigns it.
  auto drop = [&](std::uint32_t id, std::vector<std::filesystem::path> files) {
    auto slot = states.staging_state->drop.lock();
    **slot = tray::TransferDrop{id, std::move(files)};
  };
  // Reads the id under the lock and returns a copy, so no guard is held when the next command
  // runs.
  auto slot_id = [&]() -> std::optional<std::uint32_t> {
    auto slot = states.staging_state->drop.lock();
    if (!**slot) return std::nullopt;
    return (**slot)->id;
  };
  {
    // A default snapshot is in the starting phase, which is all this part needs; no host has to
    // answer.
    ScriptedBridge starting(rt, nullptr);
    states.bridge_state = starting.bridge;
    drop(5, {"/tmp/a"});
    EXPECT_EQ(invoke("send_dropped_start", R"({"dropId": 4, "folders": 0})").value, nullptr);
    EXPECT_EQ(slot_id(), 5u);  // an outdated id leaves the newer drop
    EXPECT_EQ(invoke("send_dropped_start", R"({"dropId": 5, "folders": 0})").value, nullptr);
    EXPECT_EQ(slot_id(), std::nullopt);  // taken, and dropped while the engine starts
    // Giving up the drop is silent: the page gets neither a done nor a busy event.
    EXPECT_TRUE(send_host.take_events().empty());
  }
  // The phase comes from the snapshot alone, so a bridge whose channel is shut still counts as
  // running here.
  engine_view::EngineSnapshot snap;
  snap.phase = engine_view::Phase::running;
  ScriptedBridge running(rt, nullptr, snap);
  states.bridge_state = running.bridge;
  drop(6, {});
  // With no files there is nothing to hand to the engine, so the flow ends at once and reports
  // sent 0 and folders 3. The shut channel does not matter for the same reason.
  EXPECT_EQ(invoke("send_dropped_start", R"({"dropId": 6, "folders": 3})").value, nullptr);
  EXPECT_EQ(send_host.take_events(),
            std::vector<std::string>{R"(send-done {"sent":0,"folders":3,"failed":[],"failedTotal":0})"});
  {
    // An open choice makes the flow busy. Its id, 9, has nothing to do with the drop's id, 7.
    auto flow = send_host.state->flow_lock.lock();
    (*flow)->choice = send_flow::OpenChoice{{"/tmp/b"}, 9, 0};
  }
  drop(7, {"/tmp/c"});
  EXPECT_EQ(invoke("send_dropped_start", R"({"dropId": 7, "folders": 0})").value, nullptr);
  EXPECT_EQ(send_host.take_events(), std::vector<std::string>{"send-busy null"});
  // The drop was taken although the flow was busy, so it is not kept for a later try.
  EXPECT_EQ(slot_id(), std::nullopt);
}

// Three dialog results in turn: cancelled, a path that is not UTF-8 and a good one. Only the last
// may reach the host.
TEST_F(Dispatcher, IncomingFolderComesOnlyFromTheDialogAndOnlyAsUtf8) {
  std::mutex mu;
  std::vector<std::string> folders;
  ScriptedBridge host(rt, [&](eb::BridgeCommand& cmd) {
    if (auto* c = std::get_if<eb::cmd::Settings>(&cmd)) {
      std::lock_guard l(mu);
      // "(none)" would show up in the list if a change came through without a folder.
      folders.push_back(std::get<eb::req::Change>(c->request).patch.incoming_dir.value_or("(none)"));
      c->reply.send(eb::SettingsAnswer{eb::Done{}});
    }
  });
  states.bridge_state = host.bridge;
  EXPECT_EQ(invoke("settings_choose_incoming_dir").value, nullptr);  // cancelled
  platform.folder = std::filesystem::path("/home/u/Down\xfcloads");
  // Unlike the staged folder, whose bad byte is replaced for display, this path is refused: a
  // setting with a replaced byte would name another folder.
  EXPECT_EQ(invoke("settings_choose_incoming_dir").value.dump(), R"({"error":"invalid"})");
  platform.folder = std::filesystem::path("/home/u/Téléchargements/");
  auto chosen = invoke("settings_choose_incoming_dir");
  EXPECT_TRUE(chosen.ok);
  EXPECT_EQ(chosen.value, "/home/u/Téléchargements/");  // as the dialog gave it
  std::lock_guard l(mu);
  // A single entry proves that the cancelled and the refused choice sent no change at all, and
  // that the closing slash is kept.
  EXPECT_EQ(folders, std::vector<std::string>{"/home/u/Téléchargements/"});
}

TEST_F(Dispatcher, SendCancelEndsOnlyItsOwnCountdown) {
  {
    // Puts a countdown with id 3 into the flow by hand and lets go of the lock before the first
    // command.
    auto flow = send_host.state->flow_lock.lock();
    (*flow)->pending = send_flow::PendingSend{std::string(32, 'a'), "Phone", {"/tmp/a"}, 3, 0};
  }
  // Another id is no error: the answer is null and the countdown goes on, so a late cancel for an
  // earlier send cannot stop this one.
  EXPECT_EQ(invoke("send_cancel", R"({"id": 4})").value, nullptr);
  EXPECT_TRUE(send_host.state->has_pending_send());
  // A negative id is refused as an argument before any countdown is looked at.
  EXPECT_TRUE(invoke("send_cancel", R"({"id": -1})").value.is_string());
  EXPECT_EQ(invoke("send_cancel", R"({"id": 3})").value, nullptr);
  EXPECT_FALSE(send_host.state->has_pending_send());
  // One event for three calls: the calls with 4 and -1 told the page nothing.
  EXPECT_EQ(send_host.take_events(), std::vector<std::string>{"send-ended 3"});
}

}  // namespace
}  // namespace brindlex::testing

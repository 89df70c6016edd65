// The page's commands against real embedded engines through the bridge: pairing two
// devices, then peers, relays, settings and transfers between them.
#include <gtest/gtest.h>

#include <fstream>

#include "engine_fixture.hpp"

namespace brindlex::testing {
namespace {

namespace ev = engine_view;

Json j(const char* text) { return *records::parse_strict(text); }

// The pointer leads into the snapshot passed in, so that snapshot must be a named object that
// outlives it. Returns null when the id is not listed.
const ev::Peer* find_peer(const ev::EngineSnapshot& s, const std::string& id) {
  for (const auto& p : s.peers) {
    if (p.peer_id == id) return &p;
  }
  return nullptr;
}

// Both engines are started and paired once for the whole suite, so whatever a test changes stays
// for the next ones. After the rename test, for example, A still has an alias and an automatic
// accept policy for B. Tests that add a relay or turn off clipboard sync put it back for that
// reason.
class TwoDesktops : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rt = new vantor::rt::Runtime(4, 4);
    a = new Desktop(*rt, "desk-a");
    b = new Desktop(*rt, "desk-b");
    ASSERT_TRUE(a->wait_for(running)) << "engine A did not start";
    ASSERT_TRUE(b->wait_for(running)) << "engine B did not start";
    pair_them();
  }
  static void TearDownTestSuite() {
    // The desktops go before the runtime, which both were given by reference.
    delete b;
    delete a;
    delete rt;
  }

  // A invites over its socket; B joins through the page's command; both confirm.
  static void pair_them() {
    // The result holds the handle in first and the link in second. A is followed by that handle,
    // while B gets a handle of its own from pair_join.
    auto invite = a->invite_over_socket();
    ASSERT_TRUE(invite) << "no invitation";
    auto joined = b->invoke("pair_join", Json{{"uri", invite->second}});
    ASSERT_TRUE(joined.ok) << joined.value.dump();
    ASSERT_TRUE(joined.value["handle"].is_string());
    const std::string b_handle = joined.value["handle"];
    EXPECT_EQ(b_handle.size(), 32u);
    // Builds a predicate for wait_for. The inner lambda copies the handle, because the parameter
    // is a reference that may be gone when the predicate runs.
    auto at_sas = [](const std::string& h) {
      return [h](const ev::EngineSnapshot& s) {
        for (const auto& p : s.pairings) {
          if (p.handle == h && p.state == ev::PairingState::sas) return true;
        }
        return false;
      };
    };
    // Both sessions must have reached the sas state before either side confirms.
    ASSERT_TRUE(a->wait_for(at_sas(invite->first)));
    ASSERT_TRUE(b->wait_for(at_sas(b_handle)));
    // Either case names the same session.
    std::string upper = invite->first;
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto ca = a->invoke("pair_confirm", Json{{"handle", upper}, {"accept", true}});
    auto cb = b->invoke("pair_confirm", Json{{"handle", b_handle}, {"accept", true}});
    EXPECT_EQ(ca.value, nullptr) << ca.value.dump();
    EXPECT_EQ(cb.value, nullptr) << cb.value.dump();
    // The ids must be stored before the two waits below, whose predicates read them. Those waits
    // make sure that each side lists the other before the first test runs.
    a_id = a->snapshot().own->peer_id;
    b_id = b->snapshot().own->peer_id;
    ASSERT_TRUE(a->wait_for([](const ev::EngineSnapshot& s) { return find_peer(s, b_id) != nullptr; }));
    ASSERT_TRUE(b->wait_for([](const ev::EngineSnapshot& s) { return find_peer(s, a_id) != nullptr; }));
  }

  static inline vantor::rt::Runtime* rt = nullptr;
  static inline Desktop* a = nullptr;
  static inline Desktop* b = nullptr;
  static inline std::string a_id, b_id;
};

TEST_F(TwoDesktops, PairingEndedInATrustedPeerAndItsEvent) {
  // Kept in a variable because find_peer returns a pointer into it.
  const auto snap = a->snapshot();
  const auto* peer = find_peer(snap, b_id);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->state, ev::PeerState::trusted);
  // The page's event may come after the snapshot that the pairing waited for.
  bool done = false;
  // Waits up to 10 seconds (500 rounds of 20 ms). take_events() empties the list, so each batch
  // has to be searched as it arrives; an event passed over here would be lost.
  for (int i = 0; i < 500 && !done; ++i) {
    for (const auto& e : b->app.take_events()) {
      // rfind with position 0 matches only at the start, so this tests for a prefix.
      if (e.rfind("engine-pairing-done ", 0) == 0 && e.find("\"success\":true") != std::string::npos) done = true;
    }
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(done);
}

TEST_F(TwoDesktops, InviteShapesAndHandleRefusals) {
  // A null useRelay is accepted, as a missing one would be; the string "yes" at the end of the
  // test is not.
  auto invite = a->invoke("pair_invite", Json{{"useRelay", nullptr}});
  ASSERT_TRUE(invite.ok) << invite.value.dump();
  EXPECT_EQ(invite.value["handle"].get<std::string>().size(), 32u);
  // 21 modules a side is the smallest QR code.
  EXPECT_GE(invite.value["qr"]["size"].get<int>(), 21);
  EXPECT_EQ(invite.value["qr"]["path"].get<std::string>().rfind("M0 0h7v1h-7z", 0), 0u);  // the finder pattern
  EXPECT_EQ(invite.value["canCopy"], false);  // no system clipboard here
  EXPECT_EQ(a->invoke("pair_copy_link", Json{{"handle", invite.value["handle"]}}).value.dump(),
            R"({"error":"copyUnavailable"})");
  // A handle one character short is answered like one that fits no pairing, not as a malformed
  // argument.
  EXPECT_EQ(a->invoke("pair_cancel", Json{{"handle", std::string(31, 'a')}}).value.dump(),
            R"({"error":"notApplicable"})");
  // Also ends the invitation, so that no open pairing is left on the shared desktop A.
  EXPECT_EQ(a->invoke("pair_cancel", Json{{"handle", invite.value["handle"]}}).value, nullptr);
  // An argument of the wrong type is answered with a plain string; failures of the command itself
  // are objects with an "error" key.
  EXPECT_TRUE(a->invoke("pair_invite", Json{{"useRelay", "yes"}}).value.is_string());
}

TEST_F(TwoDesktops, PeerRenamePolicyAndIdChecks) {
  EXPECT_EQ(a->invoke("peer_rename", Json{{"peerId", b_id}, {"alias", "Laptop"}}).value, nullptr);
  // The unknown key "colour" does not fail the command; the known keys beside it take effect.
  auto policy = a->invoke("peer_set_policy", Json{{"peerId", b_id},
                                                  {"policy", j(R"({"acceptMode": "auto", "maxFileSize": {"bytes": 4096},
                                                                   "clipSend": true, "colour": "red"})")}});
  EXPECT_EQ(policy.value, nullptr) << policy.value.dump();
  // The null answer does not promise that the snapshot has changed already, so the new values are
  // waited for.
  ASSERT_TRUE(a->wait_for([](const ev::EngineSnapshot& s) {
    const auto* p = find_peer(s, b_id);
    return p && p->alias == "Laptop" && p->policy.accept_mode == ev::AcceptMode::automatic &&
           p->policy.max_file_size == 4096u && p->policy.clip_send;
  }));
  EXPECT_EQ(a->invoke("peer_set_policy", Json{{"peerId", b_id}, {"policy", j(R"({"maxFileSize": "unlimited"})")}}).value,
            nullptr);
  // "unlimited" turns into an empty limit. The accept mode was not in this second patch and must
  // still be automatic, which shows that keys left out keep their values.
  ASSERT_TRUE(a->wait_for([](const ev::EngineSnapshot& s) {
    const auto* p = find_peer(s, b_id);
    return p && !p->policy.max_file_size && p->policy.accept_mode == ev::AcceptMode::automatic;
  }));
  // Desktop-side form checks, and what the engine judges.
  EXPECT_EQ(a->invoke("peer_rename", Json{{"peerId", b_id.substr(1)}, {"alias", "x"}}).value.dump(),
            R"({"error":"refused","code":"E_IPC_INVALID_PARAMS"})");
  // The accented letter takes two bytes in UTF-8, so the id keeps its length in bytes and is
  // refused for its characters.
  EXPECT_EQ(a->invoke("peer_revoke", Json{{"peerId", b_id.substr(2) + "\xc3\xa9"}}).value.dump(),
            R"({"error":"refused","code":"E_IPC_INVALID_PARAMS"})");
  auto unknown = a->invoke("peer_revoke", Json{{"peerId", std::string(32, 'z')}});
  EXPECT_EQ(unknown.value["error"], "refused");
  // This command does not refuse a malformed id as peer_rename does: the answer is "engine"
  // instead of "refused".
  auto policy_unknown = a->invoke("peer_set_policy", Json{{"peerId", "short"}, {"policy", Json::object()}});
  EXPECT_EQ(policy_unknown.value["error"], "engine") << policy_unknown.value.dump();
}

TEST_F(TwoDesktops, RelayAddDecodesTheTokenOnceAndRemoveTakesItAway) {
  const char* url = "wss://relay.example.test";
  // A character of the standard alphabet, a space inside, a lone last character, and leftover bits
  // that are not zero.
  for (const char* bad : {"c2Vj+mV0", "c2Vj cmV0", "c2VjcmV0L", "c2VjcmV0LXR"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(a->invoke("relay_add", Json{{"url", url}, {"token", bad}, {"shared", false}}).value.dump(),
              R"({"error":"badToken"})");
  }
  // None of the bad tokens left a relay behind.
  EXPECT_TRUE(a->snapshot().relays.empty());
  // Spaces, the line end and one padding sign too many are accepted around the token.
  auto added = a->invoke("relay_add", Json{{"url", url}, {"token", "  c2VjcmV0LXRva2VuLTAxMjM0NTY3ODk==\n"}, {"shared", true}});
  EXPECT_EQ(added.value, nullptr) << added.value.dump();
  ASSERT_TRUE(a->wait_for([&](const ev::EngineSnapshot& s) { return s.relays.size() == 1 && s.relays[0].url == url; }));
  EXPECT_TRUE(a->snapshot().relays[0].shared);
  EXPECT_EQ(a->invoke("relay_remove", Json{{"url", url}}).value, nullptr);
  ASSERT_TRUE(a->wait_for([](const ev::EngineSnapshot& s) { return s.relays.empty(); }));
  // The relay is already gone, so removing it again is refused; it is not a silent success.
  EXPECT_EQ(a->invoke("relay_remove", Json{{"url", url}}).value["error"], "refused");
  EXPECT_EQ(a->invoke("relay_provision", Json{{"url", std::string(url) + "/"}}).value.dump(),
            R"({"error":"refused","code":"E_IPC_INVALID_PARAMS"})");
}

TEST_F(TwoDesktops, SettingsPatchAndDisplayName) {
  // incomingDir cannot be set from the page: the command succeeds, but that key has no effect.
  // Waiting for clipboardSync first makes sure that the patch has arrived before the directory is
  // checked.
  auto set = b->invoke("settings_set", Json{{"patch", j(R"({"clipboardSync": false, "incomingDir": "/etc"})")}});
  EXPECT_EQ(set.value, nullptr) << set.value.dump();
  ASSERT_TRUE(b->wait_for([](const ev::EngineSnapshot& s) { return s.settings && !s.settings->clipboard_sync; }));
  EXPECT_NE(b->snapshot().settings->incoming_dir, std::optional<std::string>("/etc"));
  EXPECT_TRUE(b->invoke("settings_set", Json{{"patch", j(R"({"theme": 1})")}}).value.is_string());
  // The value is 2^64 - 1, which still fits an unsigned 64-bit number. It is therefore read as a
  // number and refused for its size, with an object and not the string that a wrong type gets.
  auto refused = b->invoke("settings_set", Json{{"patch", j(R"({"maxClipboardSize": 18446744073709551615})")}});
  EXPECT_EQ(refused.value["error"], "refused") << refused.value.dump();
  // Switches sync back on, as the engine is shared with the other tests.
  EXPECT_EQ(b->invoke("settings_set", Json{{"patch", j(R"({"clipboardSync": true})")}}).value, nullptr);

  EXPECT_EQ(b->invoke("set_display_name", Json{{"name", "Desk B"}}).value, nullptr);
  ASSERT_TRUE(b->wait_for([](const ev::EngineSnapshot& s) { return s.own && s.own->name == "Desk B"; }));
  // Event ids must be lower case, unlike pairing handles. The next call fails on length, being two
  // characters short.
  EXPECT_EQ(b->invoke("clipboard_get", Json{{"eventId", std::string(32, 'A')}}).value.dump(), R"({"error":"invalid"})");
  EXPECT_EQ(b->invoke("clipboard_get", Json{{"eventId", std::string(30, 'a')}}).value.dump(), R"({"error":"invalid"})");
  // Nothing has been received yet: no item, not a failure.
  auto none = b->invoke("clipboard_get", Json::object());
  EXPECT_EQ(none.value, nullptr) << none.value.dump();
}

TEST_F(TwoDesktops, TransfersListAcceptPauseResumeCancelAndReveal) {
  // A offers two files to B through the page's file dialog.
  auto one = a->root.path / "one.txt";
  auto two = a->root.path / "two.txt";
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // before the command offers them.
  std::ofstream(one) << std::string(70'000, 'x');
  std::ofstream(two) << "second";
  a->platform.files = {one, two};
  auto sent = a->invoke("transfer_choose_files", Json{{"peerIds", Json::array({b_id})}});
  ASSERT_TRUE(sent.ok) << sent.value.dump();
  EXPECT_EQ(sent.value["sent"], 2);

  // B waits for both offers (its policy for A asks).
  Json items;
  // Waits up to 30 seconds. B still asks because the policy test changed A's policy for B, not B's
  // for A.
  for (int i = 0; i < 1500 && items.size() < 2; ++i) {
    auto list = b->invoke("transfer_list", Json{{"direction", "incoming"}, {"includeTerminal", false}});
    ASSERT_TRUE(list.ok) << list.value.dump();
    EXPECT_EQ(list.value["next"], nullptr);
    items = list.value["items"];
    if (items.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(items.size(), 2u);
  std::string first_id, second_id;
  // The list may come in either order, so the ids are told apart by file name.
  for (const auto& t : items) {
    EXPECT_EQ(t["state"], "pendingAccept");
    EXPECT_EQ(t["transferId"].get<std::string>().size(), 32u);
    (t["fileName"] == "one.txt" ? first_id : second_id) = t["transferId"];
  }

  // Ids and cursors are checked before the engine sees them.
  std::string upper = first_id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Json invalid = Json{{"error", "invalid"}};
  // Transfer ids are accepted in lower case only. An id made of digits alone is not changed by
  // toupper, so the call would then be a valid cancel that answers null.
  EXPECT_EQ(b->invoke("transfer_cancel", Json{{"peerId", a_id}, {"transferId", upper}, {"direction", "incoming"}}).value,
            upper == first_id ? Json(nullptr) : invalid);
  EXPECT_EQ(b->invoke("transfer_pause", Json{{"peerId", a_id.substr(1)}, {"transferId", first_id}, {"direction", "incoming"}}).value,
            invalid);
  // None of these is a non-empty, even run of lower-case hex digits.
  for (const char* cursor : {"", "abc", "AB", "zz"}) {
    EXPECT_EQ(b->invoke("transfer_list", Json{{"includeTerminal", true}, {"cursor", cursor}}).value, invalid) << cursor;
  }
  // The direction must match in case, and a wrong one is answered as a bad argument with a string.
  // The cancel below shows the other accepted form, an object whose single key holds null.
  EXPECT_TRUE(b->invoke("transfer_list", Json{{"direction", "Incoming"}, {"includeTerminal", true}}).value.is_string());

  // The second is cancelled; a staged folder takes the first, which is paused and resumed on the way.
  EXPECT_EQ(b->invoke("transfer_cancel", Json{{"peerId", a_id}, {"transferId", second_id}, {"direction", {{"incoming", nullptr}}}}).value,
            nullptr);
  auto folder = b->root.path / "chosen";
  std::filesystem::create_directories(folder);
  // Scripts the dialog that transfer_choose_folder opens. The command hands out a number for the
  // folder, and transfer_accept takes that number, never a path.
  b->platform.folder = folder;
  auto staged = b->invoke("transfer_choose_folder");
  ASSERT_TRUE(staged.ok);
  // One more than the staged number names no folder. The failed attempt does not use up the staged
  // folder, as the next call accepts with it.
  EXPECT_EQ(b->invoke("transfer_accept", Json{{"peerId", a_id}, {"transferId", first_id}, {"destination", staged.value["id"].get<int>() + 1}}).value,
            invalid);
  auto accepted = b->invoke("transfer_accept", Json{{"peerId", a_id}, {"transferId", first_id}, {"destination", staged.value["id"]}});
  EXPECT_EQ(accepted.value, nullptr) << accepted.value.dump();
  auto paused = b->invoke("transfer_pause", Json{{"peerId", a_id}, {"transferId", first_id}, {"direction", "incoming"}});
  auto resumed = b->invoke("transfer_resume", Json{{"peerId", a_id}, {"transferId", first_id}, {"direction", "incoming"}});
  // Pausing races the transfer's end: either it was paused and resumed, or the engine refused both.
  EXPECT_EQ(paused.ok, resumed.ok) << paused.value.dump() << resumed.value.dump();

  // done is filled only by the completed state; last keeps the newest row in whatever state, for
  // the message if the file never arrives.
  Json done, last;
  for (int i = 0; i < 1500; ++i) {
    // Completed transfers are terminal, so without includeTerminal the finished one would never
    // show up here.
    auto list = b->invoke("transfer_list", Json{{"peerId", a_id}, {"includeTerminal", true}});
    for (const auto& t : list.value["items"]) {
      if (t["transferId"] == first_id && t["state"] == "completed") done = t;
      if (t["transferId"] == first_id) last = t;
    }
    if (!done.is_null()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Both sides' view of it, so that a transfer left waiting shows on which side it waits.
  auto outgoing = a->invoke("transfer_list", Json{{"peerId", b_id}, {"includeTerminal", true}});
  ASSERT_FALSE(done.is_null()) << "the accepted file did not arrive; paused " << paused.value.dump() << ", resumed "
                               << resumed.value.dump() << "; receiver " << last.dump() << "; sender "
                               << outgoing.value.dump();
  EXPECT_TRUE(done["hasPath"].get<bool>());
  // The file lands directly in the staged folder under the name it was offered with.
  EXPECT_TRUE(std::filesystem::exists(folder / "one.txt"));

  EXPECT_EQ(b->invoke("transfer_reveal", Json{{"peerId", a_id}, {"transferId", first_id}}).value, nullptr);
  // The reveal reaches the fake's show_item exactly once, with the received file and not just its
  // folder.
  ASSERT_EQ(b->platform.revealed.size(), 1u);
  EXPECT_EQ(b->platform.revealed[0].filename(), "one.txt");
  // The cancelled transfer has no received file to show, so the reveal is refused.
  auto not_done = b->invoke("transfer_reveal", Json{{"peerId", a_id}, {"transferId", second_id}});
  EXPECT_EQ(not_done.value.dump(), R"({"error":"refused","code":"E_NOT_FOUND"})");
  // A completed transfer can no longer be cancelled. The id is well formed, so the answer is
  // "refused" and not "invalid".
  auto finished = b->invoke("transfer_cancel", Json{{"peerId", a_id}, {"transferId", first_id}, {"direction", "incoming"}});
  EXPECT_EQ(finished.value["error"], "refused") << finished.value.dump();
}

}  // namespace
}  // namespace brindlex::testing

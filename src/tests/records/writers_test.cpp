// Every writer toward the page against its key list: order, presence, null for absent
// values, and the few keys that are left out instead.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/payload_json.hpp"
#include "records/snapshot_json.hpp"
#include "update_notice/apply.hpp"
#include "update_notice/notice.hpp"

namespace {

using namespace brindlex;
using records::Json;
namespace ev = engine_view;
namespace eb = engine_bridge;

// Collects the key names in the order the object holds them. Comparing the result with a full list
// therefore catches a missing key, an extra key and a changed order in one check.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}
using Keys = std::vector<std::string>;

TEST(SnapshotJson, InitialRecordHasEighteenKeysInOrder) {
  // Nothing is set, so the expected text below also pins the default member values of the
  // snapshot.
  ev::EngineSnapshot snap;
  auto j = records::to_json(snap);
  EXPECT_EQ(keys(j), (Keys{"revision", "phase", "mode", "connection", "reconnectAttempt", "failure", "platform",
                           "inAppUpdate", "own", "engineVersion", "peers", "relay", "relays", "conditions",
                           "clipboard", "settings", "activeTransfers", "pairings"}));
  // Absent records are written as null but empty lists as [], so a reader of the page can iterate
  // over peers, relays, conditions and pairings without a null check.
  EXPECT_EQ(j.dump(),
            R"({"revision":0,"phase":"starting","mode":null,"connection":"connected","reconnectAttempt":0,)"
            R"("failure":null,"platform":"linux","inAppUpdate":true,"own":null,"engineVersion":null,"peers":[],)"
            R"("relay":"notConfigured","relays":[],"conditions":[],"clipboard":null,"settings":null,)"
            R"("activeTransfers":0,"pairings":[]})");
}

TEST(SnapshotJson, NestedRecordsAndTheirNulls) {
  ev::EngineSnapshot snap;
  snap.phase = ev::Phase::failed;
  snap.mode = ev::Mode::attached;
  // The three flags run true, false, true, so a writer that swaps neighbouring ones fails the text
  // comparison below. The last member is not given and has to come out as diskFull false.
  snap.failure = ev::StartFailure{ev::FailureKind::state_locked, "E_STATE_LOCKED", std::nullopt, std::nullopt, true, false,
                                  true, ev::KeyStoreWait::prompting};
  snap.own = ev::OwnIdentity{"Desk", std::string(32, 'a'), std::nullopt, "0.0.0.0:1"};
  // Members that are not assigned here keep their defaults, which is how lastSeenAt, alias and
  // most of the policy are tested further down.
  ev::Peer p;
  p.peer_id = std::string(32, 'b');
  p.name = "Phone";
  p.state = ev::PeerState::needs_repair;
  p.link = ev::Link::relay;
  p.clipboard = ev::PeerClipboard::receive_only;
  p.fingerprint = std::string(32, 'f');
  p.paired_at = 5;
  p.platform = 200;  // outside the names
  // One limit is set and the other left empty, so the expected policy shows both written forms: 9
  // as a bare number, no limit as null. The reader of policy changes takes a different form,
  // "unlimited" or an object with bytes.
  p.policy.max_incomplete_bytes = 9;
  snap.peers = {p};
  snap.relays = {ev::RelayView{"wss://r", true, false, std::nullopt, ev::RelayReason::tls_failure, std::nullopt}};
  snap.conditions = {ev::Condition::key_store_unreachable};
  snap.clipboard = ev::ClipboardStatus{ev::ClipboardMode::none, false, ev::ClipboardReason::no_session, std::nullopt};
  snap.settings = ev::Settings{};
  // The two pairings show the optional last key: plain keeps relay_class empty, while classed is a
  // copy that gets its own handle, a state and a class.
  ev::Pairing plain;
  plain.handle = "h1";
  ev::Pairing classed = plain;
  classed.handle = "h2";
  classed.state = ev::PairingState::sas;
  classed.relay_class = ev::RelayClass::token_refused;
  snap.pairings = {plain, classed};
  auto j = records::to_json(snap);

  EXPECT_EQ(j["failure"].dump(),
            R"({"kind":"stateLocked","code":"E_STATE_LOCKED","detail":null,"recovery":null,"resetCandidate":true,"keyFileOffered":false,)"
            R"("keyFileBeside":true,"keyStoreWait":"prompting","diskFull":false})");
  // j was built before this change and keeps "prompting", so the snapshot is written anew to see
  // the second name.
  snap.failure->key_store_wait = ev::KeyStoreWait::answered;
  EXPECT_EQ(records::to_json(snap)["failure"]["keyStoreWait"], "answered");
  EXPECT_EQ(j["own"].dump(), R"({"name":"Desk","peerId":")" + std::string(32, 'a') +
                                 R"(","fingerprint":null,"listen":"0.0.0.0:1"})");
  const auto& peer = j["peers"][0];
  // Checks that the twelve keys exist before they are read one by one. The null checks below rely
  // on that, as peer is const and a lookup cannot add a missing key.
  EXPECT_EQ(keys(peer), (Keys{"peerId", "name", "state", "link", "lastSeenAt", "clipboard", "fingerprint", "pairedAt",
                              "policy", "deviceName", "alias", "platform"}));
  EXPECT_EQ(peer["state"], "needsRepair");
  EXPECT_EQ(peer["clipboard"], "receiveOnly");
  EXPECT_EQ(peer["lastSeenAt"], nullptr);
  EXPECT_EQ(peer["alias"], nullptr);
  // 200 has no platform name, and the writer gives null instead of the raw number.
  EXPECT_EQ(peer["platform"], nullptr);
  EXPECT_EQ(peer["policy"].dump(),
            R"({"acceptMode":"ask","maxFileSize":null,"maxIncompleteBytes":9,"maxPendingTransfers":8,"clipSend":false,"clipReceive":false})");
  EXPECT_EQ(j["relays"][0].dump(),
            R"({"url":"wss://r","shared":true,"connected":false,"suppliedBy":null,"reason":"tlsFailure","provision":null})");
  EXPECT_EQ(j["conditions"].dump(), R"(["keyStoreUnreachable"])");
  EXPECT_EQ(j["clipboard"].dump(), R"({"mode":"none","apply":false,"reason":"noSession","concealed":null})");
  // The first six are the keys that read_settings_patch accepts; incomingDirFixed is the one that
  // is written in addition to them.
  EXPECT_EQ(keys(j["settings"]), (Keys{"clipboardSync", "maxClipboardSize", "showSourceDevice",
                                       "deliverLatestOnReconnect", "minFreeSpaceMargin", "incomingDir",
                                       "incomingDirFixed"}));
  // Eight keys and no relayClass: an empty class is left out here, unlike sas or remoteName, which
  // stay in the list without being set.
  EXPECT_EQ(keys(j["pairings"][0]), (Keys{"handle", "role", "state", "expiresAt", "decisionDeadline", "sas",
                                          "remoteFingerprint", "remoteName"}));
  EXPECT_EQ(keys(j["pairings"][1]).back(), "relayClass");
  EXPECT_EQ(j["pairings"][1]["relayClass"], "tokenRefused");
  // A recovery number that names no hint is null; a known one is written by name.
  ev::StartFailure f{ev::FailureKind::config_invalid, "E_CONFIG_INVALID", "line 3", std::uint8_t{12}, false, false};
  EXPECT_EQ(records::to_json(f)["recovery"], "other");
  // 12 and 13 are neighbours on either side of the edge of the named hints: the first gives
  // "other", the second null.
  f.recovery = 13;
  EXPECT_EQ(records::to_json(f)["recovery"], nullptr);
}

TEST(PayloadJson, TransferViewAndPage) {
  // Only id, direction and state are set; the optional members stay empty, so their keys must
  // appear with null.
  ev::TransferView t;
  t.transfer_id = std::string(32, '0');
  t.direction = ev::TransferDirection::outgoing;
  t.state = ev::TransferViewState::awaiting_verify;
  auto j = records::to_json(t);
  EXPECT_EQ(keys(j), (Keys{"transferId", "direction", "peerId", "fileName", "fileSize", "offset", "state", "reason",
                           "hasPath", "createdAt", "updatedAt", "expiresAt", "senderPaused", "receiverPaused",
                           "pauseReason"}));
  EXPECT_EQ(j["state"], "awaitingVerify");
  // The key list above is what proves that expiresAt is present: on an object that is not const,
  // looking up a missing key would add it as null and pass this check too.
  EXPECT_EQ(j["expiresAt"], nullptr);
  EXPECT_EQ(j["pauseReason"], nullptr);
  t.pause_reason = ev::PauseReason::space;
  EXPECT_EQ(records::to_json(t)["pauseReason"], "space");
  // The first ten characters are exactly the opening of the items list, which is enough to show
  // that items comes first and is an array; the transfer itself is checked above.
  EXPECT_EQ(records::to_json(eb::TransferListAnswer{{t}, std::nullopt}).dump().substr(0, 10), R"({"items":[)");
  EXPECT_EQ(keys(records::to_json(eb::TransferListAnswer{})), (Keys{"items", "next"}));
  // The last page is marked by a null next, not by a missing key.
  EXPECT_EQ(records::to_json(eb::TransferListAnswer{}).dump(), R"({"items":[],"next":null})");
}

TEST(PayloadJson, ClipboardRecords) {
  // The numbers 3, 9, 4 and 100 all differ, so two members written under each other's key would
  // change the text.
  ev::ClipboardActivity a{3, ev::ClipboardActivityKind::not_sent, 9, {"x", "y"}, 4, std::nullopt, false, 100};
  EXPECT_EQ(records::to_json(a).dump(),
            R"({"seq":3,"kind":"notSent","at":9,"peers":["x","y"],"len":4,"eventId":null,"applied":false,"limit":100})");
  eb::ClipboardItem item;
  item.text = "hi";
  item.peer_id = "p";
  item.received_at = 7;
  // Only the first byte is given and the rest are zero. The id must come out as lower-case hex
  // with that byte in front, two digits per byte, so "ab" is followed by zeros.
  item.event_id = eb::Id16{0xab};
  EXPECT_EQ(records::to_json(item).dump(),
            R"({"text":"hi","peerId":"p","receivedAt":7,"eventId":"ab000000000000000000000000000000"})");
}

TEST(PayloadJson, InviteLeavesOutAnAbsentRelayClass) {
  // The record is flat, but the writer nests size and path under "qr". The class stays empty at
  // first and its key must then be missing, whereas other absent values are written as null.
  eb::InviteAnswer invite{"h", 1000, 21, "M0 0h7v1h-7z", false, std::nullopt};
  EXPECT_EQ(records::to_json(invite).dump(),
            R"({"handle":"h","expiresAt":1000,"qr":{"size":21,"path":"M0 0h7v1h-7z"},"canCopy":false})");
  invite.relay_class = ev::RelayClass::not_found;
  EXPECT_EQ(keys(records::to_json(invite)).back(), "relayClass");
}

TEST(PayloadJson, ResetRecords) {
  eb::ResetPreview p;
  auto j = records::to_json(p);
  EXPECT_EQ(keys(j), (Keys{"form", "store", "deviceName", "fingerprint", "canKeepIdentity", "db", "keyCheck",
                           "keyFileNextToOsStore", "keyFileFingerprint", "peers", "unfinishedTransfers",
                           "onlyDefaultIncomingSearched", "refusal"}));
  EXPECT_EQ(j["peers"], nullptr);
  EXPECT_EQ(j["refusal"], nullptr);
  // An empty list and no list are different answers: this one must be written as [], the unset one
  // above as null.
  p.peers = std::vector<eb::ResetPeer>{};
  p.refusal = eb::ResetRefusal::key_file_next_to_os_store;
  p.key_check = eb::KeyCheck::does_not_verify;
  p.form = eb::ResetForm::keep_identity;
  j = records::to_json(p);
  EXPECT_EQ(j["peers"].dump(), "[]");
  EXPECT_EQ(j["refusal"], "keyFileNextToOsStore");
  EXPECT_EQ(j["keyCheck"], "doesNotVerify");
  EXPECT_EQ(j["form"], "keepIdentity");
  EXPECT_EQ(records::to_json(eb::ResetDone{}).dump(),
            R"({"form":"full","nothingToRemove":false,"partFilesLeft":[],"onlyDefaultIncomingSearched":false,"keptFingerprint":null,"damagedKeptAs":null})");
}

TEST(PayloadJson, ErrorFamiliesPutTheTagFirst) {
  using P = eb::PairingCommandError;
  using T = eb::TrustCommandError;
  using S = eb::SettingsCommandError;
  using X = transfer_ui::TransferCommandError;
  // The JSON is built while the table is filled, so one row type can serve error types that have
  // nothing else in common.
  struct Case {
    Json got;
    const char* want;
  };
  const Case cases[] = {
      {records::to_json(P{P::Kind::not_applicable, {}}), R"({"error":"notApplicable"})"},
      {records::to_json(P{P::Kind::copy_unavailable, {}}), R"({"error":"copyUnavailable"})"},
      {records::to_json(P{P::Kind::engine, "error 4242"}), R"({"error":"engine","code":"error 4242"})"},
      {records::to_json(T{T::Kind::unavailable, {}}), R"({"error":"unavailable"})"},
      {records::to_json(T{T::Kind::refused, "E_NOT_FOUND"}), R"({"error":"refused","code":"E_NOT_FOUND"})"},
      {records::to_json(T{T::Kind::bad_token, {}}), R"({"error":"badToken"})"},
      {records::to_json(T{T::Kind::disconnected, {}}), R"({"error":"disconnected"})"},
      {records::to_json(S{S::Kind::not_found, {}}), R"({"error":"notFound"})"},
      {records::to_json(S{S::Kind::invalid, {}}), R"({"error":"invalid"})"},
      {records::to_json(S{S::Kind::refused, "E_X"}), R"({"error":"refused","code":"E_X"})"},
      {records::to_json(X{X::Kind::local, {}}), R"({"error":"local"})"},
      {records::to_json(X{X::Kind::refused, "E_UNKNOWN"}), R"({"error":"refused","code":"E_UNKNOWN"})"},
      {records::to_json(eb::ResetCommandError::failed("E_STATE_LOCKED", "m", true)),
       R"({"error":"failed","code":"E_STATE_LOCKED","message":"m","unchanged":true})"},
      {records::to_json(eb::ResetCommandError{}), R"({"error":"notApplicable"})"},
      {records::to_json(records::NoticeCommandError::storage), R"({"error":"storage"})"},
      {records::start_here_failed(ev::StartFailure{}),
       R"({"error":"failed","failure":{"kind":"startFailed","code":"","detail":null,"recovery":null,"resetCandidate":false,"keyFileOffered":false,"keyFileBeside":false,"keyStoreWait":null,"diskFull":false}})"},
  };
  // No trace is needed here: a failed comparison prints both texts, and these name the row. Rows
  // built with an empty code have no "code" key, but the nested start failure writes its empty
  // code as "".
  for (const auto& c : cases) EXPECT_EQ(c.got.dump(), c.want);
}

TEST(PayloadJson, SendSummaryNoticeCardAndInstallState) {
  transfer_ui::SendSummary s;
  EXPECT_EQ(records::to_json(s).dump(), R"({"sent":0,"folders":0,"failed":[],"failedTotal":0})");

  update_notice::UpdateNoticeCard card;
  card.installed_version = "0.8.6";
  auto c = update_notice::to_json(card);
  EXPECT_EQ(keys(c), (Keys{"seq", "enabled", "lastChecked", "installedVersion", "newestSeen", "notice", "result",
                           "checking", "offer"}));  // no test marker
  EXPECT_EQ(c["lastChecked"], nullptr);
  EXPECT_EQ(c["result"], nullptr);

  using namespace update_notice;
  // The phase decides which keys follow seq and phase. Idle adds none, while Failed and
  // Downloading add their own and write an unknown version or total as null.
  EXPECT_EQ(to_json(UpdateInstallState{4, phase::Idle{}}).dump(), R"({"seq":4,"phase":"idle"})");
  EXPECT_EQ(to_json(UpdateInstallState{5, phase::Failed{std::nullopt, InstallFailure::tooLarge}}).dump(),
            R"({"seq":5,"phase":"failed","version":null,"code":"tooLarge"})");
  EXPECT_EQ(to_json(UpdateInstallState{6, phase::Downloading{"1.0.0", 10, std::nullopt}}).dump(),
            R"({"seq":6,"phase":"downloading","version":"1.0.0","received":10,"total":null})");
}

}  // namespace

/*
 * Builds the page's JSON from an engine snapshot or a start failure out of small writers, one for
 * each nested record. The two `to_json` functions are the entry points: they call the writers,
 * which send enumerations through a word table and `pick`, and optional values through `opt` or
 * `opt_name`. Nothing here keeps state or changes its argument, and the result owns its text.
 * `Json` is the ordered kind, so the order of the entries in each initialiser is the order of the
 * keys on the page.
 */
#include "records/snapshot_json.hpp"

#include <array>

namespace brindlex::records {
namespace ev = engine_view;

namespace {

// Names in declaration order of their enumeration.
template <class E, std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& names, E v) {
  // The enumerator's number is the index, so a table and its enumeration must change together; a
  // reordering on one side still compiles and gives wrong words. A number past the end becomes
  // "unknown" instead of reading outside the array: with three names, 2 gives the third name and 3
  // gives "unknown".
  const auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : std::string_view("unknown");
}

// The written size matters in these tables: too many words fail to compile, but too few leave
// empty entries at the end, and `pick` would return an empty word for them, not "unknown".
constexpr std::array<std::string_view, 3> PHASES{"starting", "running", "failed"};
constexpr std::array<std::string_view, 2> MODES{"embedded", "attached"};
constexpr std::array<std::string_view, 2> CONNECTIONS{"connected", "reconnecting"};
constexpr std::array<std::string_view, 9> FAILURE_KINDS{
    "stateLocked",        "alreadyRunning", "ipcVersion",     "endpointNotOwned", "engineUnavailable",
    "configInvalid",      "keyStoreUnreachable", "storageFailure", "startFailed"};
// This table is indexed by the plain number in `StartFailure::recovery`, not through `pick`, so
// the positions themselves are the contract: 0 is "locked" and 12 is "other".
constexpr std::array<std::string_view, 13> RECOVERY_HINTS{
    "locked",         "newerState",     "keyStoreUnreachable", "keyFileTooOpen", "keyFileNotSelected",
    "entryMissing",   "stateKeyMismatch", "entryMalformed",    "stateDamaged",   "foreignState",
    "configInvalid",  "notAboutState",  "other"};
constexpr std::array<std::string_view, 3> KEY_STORE_WAITS{"noAnswer", "prompting", "answered"};
constexpr std::array<std::string_view, 3> PEER_STATES{"trusted", "revoked", "needsRepair"};
constexpr std::array<std::string_view, 4> LINKS{"offline", "connecting", "direct", "relay"};
constexpr std::array<std::string_view, 4> PEER_CLIPBOARD{"both", "sendOnly", "receiveOnly", "off"};
constexpr std::array<std::string_view, 3> ACCEPT_MODES{"ask", "auto", "deny"};
constexpr std::array<std::string_view, 3> RELAY_LINKS{"notConfigured", "disconnected", "connected"};
constexpr std::array<std::string_view, 4> RELAY_REASONS{"unreachable", "tlsFailure", "tokenRefused", "relayError"};
constexpr std::array<std::string_view, 6> PROVISION_STATES{"ok",          "renewing", "rateLimited",
                                                           "issuanceOff", "failed",   "busy"};
constexpr std::array<std::string_view, 3> CONDITIONS{"keyStoreUnreachable", "storageFailure",
                                                     "clipboardBackendFailed"};
constexpr std::array<std::string_view, 3> CLIPBOARD_MODES{"none", "eventDriven", "polling"};
constexpr std::array<std::string_view, 4> CLIPBOARD_REASONS{"noBackend", "noSession", "unsupportedSession",
                                                            "backendError"};
constexpr std::array<std::string_view, 2> PAIRING_ROLES{"inviter", "joiner"};
constexpr std::array<std::string_view, 5> PAIRING_STATES{"waiting", "dialing", "bound", "sas", "confirmed"};
constexpr std::array<std::string_view, 7> RELAY_CLASSES{"notFound",   "unreachable", "tlsFailure", "tokenRefused",
                                                        "relayError", "timeout",     "handshake"};

template <class T>
Json opt(const std::optional<T>& v) {
  // Only absence gives null; a present zero, false or empty string is written as that value. Both
  // branches are spelled as `Json` because the conditional operator needs one common type.
  return v ? Json(*v) : Json(nullptr);
}
template <class E, std::size_t N>
Json opt_name(const std::array<std::string_view, N>& names, const std::optional<E>& v) {
  // An absent value and an unlisted one stay distinct: the first gives null, the second "unknown".
  return v ? Json(pick(names, *v)) : Json(nullptr);
}

Json own_json(const ev::OwnIdentity& o) {
  // The library turns a braced list into an object only when every element is a pair that starts
  // with a string; one entry of another shape would make the whole result an array.
  return Json{{"name", o.name}, {"peerId", o.peer_id}, {"fingerprint", opt(o.fingerprint)}, {"listen", opt(o.listen)}};
}

Json peer_json(const ev::Peer& p) {
  const auto& pol = p.policy;
  Json policy{{"acceptMode", name_of(pol.accept_mode)},
              {"maxFileSize", opt(pol.max_file_size)},
              {"maxIncompleteBytes", opt(pol.max_incomplete_bytes)},
              {"maxPendingTransfers", pol.max_pending_transfers},
              {"clipSend", pol.clip_send},
              {"clipReceive", pol.clip_receive}};
  // The "clipboard" word and the policy's two clip flags are separate fields of the peer; each is
  // copied as the snapshot has it and neither is worked out from the other here.
  return Json{{"peerId", p.peer_id},
              {"name", p.name},
              {"state", pick(PEER_STATES, p.state)},
              {"link", pick(LINKS, p.link)},
              {"lastSeenAt", opt(p.last_seen_at)},
              {"clipboard", pick(PEER_CLIPBOARD, p.clipboard)},
              {"fingerprint", p.fingerprint},
              {"pairedAt", p.paired_at},
              {"policy", std::move(policy)},
              {"deviceName", opt(p.device_name)},
              {"alias", opt(p.alias)},
              {"platform", platform_json(p.platform)}};
}

Json relay_json(const ev::RelayView& r) {
  return Json{{"url", r.url},
              {"shared", r.shared},
              {"connected", r.connected},
              {"suppliedBy", opt(r.supplied_by)},
              {"reason", opt_name(RELAY_REASONS, r.reason)},
              {"provision", opt_name(PROVISION_STATES, r.provision)}};
}

Json clipboard_json(const ev::ClipboardStatus& c) {
  return Json{{"mode", pick(CLIPBOARD_MODES, c.mode)},
              {"apply", c.apply},
              {"reason", opt_name(CLIPBOARD_REASONS, c.reason)},
              {"concealed", opt(c.concealed)}};
}

Json settings_json(const ev::Settings& s) {
  return Json{{"clipboardSync", s.clipboard_sync},
              {"maxClipboardSize", s.max_clipboard_size},
              {"showSourceDevice", s.show_source_device},
              {"deliverLatestOnReconnect", s.deliver_latest_on_reconnect},
              {"minFreeSpaceMargin", s.min_free_space_margin},
              {"incomingDir", opt(s.incoming_dir)},
              {"incomingDirFixed", s.incoming_dir_fixed}};
}

Json pairing_json(const ev::Pairing& p) {
  Json out{{"handle", p.handle},
           {"role", pick(PAIRING_ROLES, p.role)},
           {"state", pick(PAIRING_STATES, p.state)},
           {"expiresAt", opt(p.expires_at)},
           {"decisionDeadline", opt(p.decision_deadline)},
           {"sas", opt(p.sas)},
           {"remoteFingerprint", opt(p.remote_fingerprint)},
           {"remoteName", opt(p.remote_name)}};
  // Added after the fixed keys, so it comes last when present. Using `opt_name` in the list above
  // would instead write the key with null.
  if (p.relay_class) out["relayClass"] = name_of(*p.relay_class);
  return out;
}

template <class T, class F>
Json array_of(const std::vector<T>& items, F write) {
  // Starting from an explicit array makes an empty list come out as `[]`; a default `Json` is null
  // and would stay null when the loop adds nothing. The items keep their order.
  Json out = Json::array();
  for (const auto& i : items) out.push_back(write(i));
  return out;
}

}  // namespace

Json platform_json(const std::optional<std::uint8_t>& platform) {
  // Null has two causes: no number was given, or `platform_name` has no name for it. Unlike the
  // enumerations, an unrecognised number does not become "unknown".
  if (!platform) return nullptr;
  auto name = ev::platform_name(*platform);
  return name ? Json(*name) : Json(nullptr);
}

std::string_view name_of(ev::AcceptMode m) { return pick(ACCEPT_MODES, m); }
std::string_view name_of(ev::RelayClass c) { return pick(RELAY_CLASSES, c); }

Json to_json(const ev::StartFailure& f) {
  Json recovery = nullptr;
  // The bound is checked here because the number does not pass through `pick`. An index of 12
  // gives the last hint, while 13 leaves `recovery` null, just as an absent hint does.
  if (f.recovery && *f.recovery < RECOVERY_HINTS.size()) recovery = RECOVERY_HINTS[*f.recovery];
  return Json{{"kind", pick(FAILURE_KINDS, f.kind)},
              {"code", f.code},
              {"detail", opt(f.detail)},
              {"recovery", std::move(recovery)},
              {"resetCandidate", f.reset_candidate},
              {"keyFileOffered", f.key_file_offered},
              {"keyFileBeside", f.key_file_beside},
              {"keyStoreWait", f.key_store_wait ? Json(pick(KEY_STORE_WAITS, *f.key_store_wait)) : Json(nullptr)},
              {"diskFull", f.disk_full}};
}

Json to_json(const ev::EngineSnapshot& s) {
  // Absent sub-records become null as a whole, so their writers can take a plain reference and
  // need no check of their own. The top-level platform is written as the snapshot holds it, while
  // a peer's goes through `platform_json`. The lambda is there because `array_of` calls its writer
  // with the item alone and `pick` also needs the table.
  return Json{
      {"revision", s.revision},
      {"phase", pick(PHASES, s.phase)},
      {"mode", opt_name(MODES, s.mode)},
      {"connection", pick(CONNECTIONS, s.connection)},
      {"reconnectAttempt", s.reconnect_attempt},
      {"failure", s.failure ? to_json(*s.failure) : Json(nullptr)},
      {"platform", s.platform},
      {"inAppUpdate", s.in_app_update},
      {"own", s.own ? own_json(*s.own) : Json(nullptr)},
      {"engineVersion", opt(s.engine_version)},
      {"peers", array_of(s.peers, peer_json)},
      {"relay", pick(RELAY_LINKS, s.relay)},
      {"relays", array_of(s.relays, relay_json)},
      {"conditions", array_of(s.conditions, [](ev::Condition c) { return Json(pick(CONDITIONS, c)); })},
      {"clipboard", s.clipboard ? clipboard_json(*s.clipboard) : Json(nullptr)},
      {"settings", s.settings ? settings_json(*s.settings) : Json(nullptr)},
      {"activeTransfers", s.active_transfers},
      {"pairings", array_of(s.pairings, pairing_json)},
  };
}

}  // namespace brindlex::records

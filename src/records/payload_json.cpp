/*
 * Turns records of the engine view and the engine bridge into JSON objects for the page. Each
 * record overload writes its keys in one initializer list, with pick turning enums into words and
 * opt turning absent values into null; relayClass is appended afterwards when it is set. The error
 * overloads switch on the kind and build small objects, mostly through tag and tag_code. The
 * functions keep no state, so they can be called in any order.
 */
#include "records/payload_json.hpp"

#include <array>

#include "engine_bridge/hex.hpp"
#include "records/snapshot_json.hpp"

namespace brindlex::records {
namespace ev = engine_view;
namespace eb = engine_bridge;

namespace {

// Looks the word up by the enum's numeric value, so a table must keep the order of its enum:
// moving an entry on one side alone changes what the page is told. With TRANSFER_STATES, value 3
// gives "paused", while 13 is past the end and gives "unknown". A negative value becomes a huge
// index in the cast and takes the first word too.
template <class E, std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& names, E v) {
  const auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : names[0];
}
// Keeps the key present with null when there is no value. Not for enums that have a word table:
// the JSON library would write their number, so those call pick inside their own null check.
template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

constexpr std::array<std::string_view, 2> DIRECTIONS{"incoming", "outgoing"};
// Out of range reads as "unknown", the first.
constexpr std::array<std::string_view, 13> TRANSFER_STATES{
    "unknown",   "pendingAccept", "receiving", "paused",  "verifying",      "completed", "cancelled",
    "failed",    "hashing",       "offered",   "sending", "awaitingVerify", "queued"};
constexpr std::array<std::string_view, 2> PAUSE_REASONS{"user", "space"};
constexpr std::array<std::string_view, 3> ACTIVITY_KINDS{"received", "sent", "notSent"};
constexpr std::array<std::string_view, 2> RESET_FORMS{"full", "keepIdentity"};
constexpr std::array<std::string_view, 3> RESET_STORES{"os", "file", "host"};
constexpr std::array<std::string_view, 6> DB_CONDITIONS{"missing", "valid", "torn", "damaged", "foreign", "newer"};
constexpr std::array<std::string_view, 3> KEY_CHECKS{"verifies", "doesNotVerify", "unknown"};
constexpr std::array<std::string_view, 5> REFUSALS{"keyStoreUnreachable", "foreignDatabase", "identityNotUsable",
                                                   "keyFileNextToOsStore", "osEntriesWithoutState"};
constexpr std::array<std::string_view, 4> PEER_STATUSES{"trusted", "revoked", "needsRepair", "other"};

// A braced list whose elements are all pairs starting with a string becomes an object, so this is
// {"error": "badToken"} and not an array.
Json tag(std::string_view t) { return Json{{"error", t}}; }
Json tag_code(std::string_view t, const std::string& code) { return Json{{"error", t}, {"code", code}}; }

}  // namespace

// The offset and size go out as plain numbers, the two enums as words. pauseReason is tested by
// hand because its value needs pick before it can become JSON.
Json to_json(const ev::TransferView& t) {
  return Json{{"transferId", t.transfer_id},
              {"direction", pick(DIRECTIONS, t.direction)},
              {"peerId", t.peer_id},
              {"fileName", t.file_name},
              {"fileSize", t.file_size},
              {"offset", t.offset},
              {"state", pick(TRANSFER_STATES, t.state)},
              {"reason", opt(t.reason)},
              {"hasPath", t.has_path},
              {"createdAt", t.created_at},
              {"updatedAt", t.updated_at},
              {"expiresAt", opt(t.expires_at)},
              {"senderPaused", t.sender_paused},
              {"receiverPaused", t.receiver_paused},
              {"pauseReason", t.pause_reason ? Json(pick(PAUSE_REASONS, *t.pause_reason)) : Json(nullptr)}};
}

Json to_json(const ev::TransferProgress& p) {
  return Json{{"transferId", p.transfer_id}, {"peerId", p.peer_id},   {"incoming", p.incoming},
              {"transferred", p.transferred}, {"durable", p.durable}, {"rate", p.rate}};
}

Json to_json(const ev::PairingOutcome& o) {
  // Starts as null and is replaced as a whole, so an outcome without a peer still has the "peer"
  // key.
  Json peer = nullptr;
  if (o.peer) {
    peer = Json{{"peerId", o.peer->peer_id},
                {"name", o.peer->name},
                {"acceptMode", name_of(o.peer->accept_mode)},
                {"clipSend", o.peer->clip_send},
                {"clipReceive", o.peer->clip_receive},
                {"platform", platform_json(o.peer->platform)}};
  }
  Json out{{"handle", o.handle}, {"success", o.success}, {"error", opt(o.error)}, {"peer", std::move(peer)}};
  // Added after the fixed keys: the ordered JSON type keeps insertion order, so the optional key
  // comes last and does not move the others.
  if (o.relay_class) out["relayClass"] = name_of(*o.relay_class);
  return out;
}

Json to_json(const ev::TransferChange& c) { return Json{{"offer", c.offer}, {"transfer", to_json(c.transfer)}}; }

Json to_json(const ev::ClipboardActivity& a) {
  return Json{{"seq", a.seq},
              {"kind", pick(ACTIVITY_KINDS, a.kind)},
              {"at", a.at},
              {"peers", a.peers},
              {"len", a.len},
              {"eventId", opt(a.event_id)},
              {"applied", a.applied},
              {"limit", opt(a.limit)}};
}

Json to_json(const eb::InviteAnswer& i) {
  Json out{{"handle", i.handle},
           {"expiresAt", i.expires_at},
           {"qr", Json{{"size", i.qr_size}, {"path", i.qr_path}}},
           {"canCopy", i.can_copy}};
  if (i.relay_class) out["relayClass"] = name_of(*i.relay_class);
  return out;
}

// The event id is sent as hex text, converted only when there is one; a missing id stays null.
Json to_json(const eb::ClipboardItem& item) {
  return Json{{"text", item.text},
              {"peerId", item.peer_id},
              {"receivedAt", item.received_at},
              {"eventId", item.event_id ? Json(eb::to_hex(*item.event_id)) : Json(nullptr)}};
}

Json to_json(const eb::ResetPreview& p) {
  Json peers = nullptr;
  if (p.peers) {
    // Made an array before the loop so that an empty list goes out as [] while an absent list
    // stays null. Without this line both would read as null and the page could not tell them
    // apart.
    peers = Json::array();
    for (const auto& peer : *p.peers) peers.push_back(Json{{"name", peer.name}, {"status", pick(PEER_STATUSES, peer.status)}});
  }
  return Json{{"form", pick(RESET_FORMS, p.form)},
              {"store", pick(RESET_STORES, p.store)},
              {"deviceName", opt(p.device_name)},
              {"fingerprint", opt(p.fingerprint)},
              {"canKeepIdentity", p.can_keep_identity},
              {"db", pick(DB_CONDITIONS, p.db)},
              {"keyCheck", pick(KEY_CHECKS, p.key_check)},
              {"keyFileNextToOsStore", p.key_file_next_to_os_store},
              {"keyFileFingerprint", opt(p.key_file_fingerprint)},
              {"peers", std::move(peers)},
              {"unfinishedTransfers", opt(p.unfinished_transfers)},
              {"onlyDefaultIncomingSearched", p.only_default_incoming_searched},
              {"refusal", p.refusal ? Json(pick(REFUSALS, *p.refusal)) : Json(nullptr)}};
}

Json to_json(const eb::ResetDone& d) {
  return Json{{"form", pick(RESET_FORMS, d.form)},
              {"nothingToRemove", d.nothing_to_remove},
              {"partFilesLeft", d.part_files_left},
              {"onlyDefaultIncomingSearched", d.only_default_incoming_searched},
              {"keptFingerprint", opt(d.kept_fingerprint)},
              {"damagedKeptAs", opt(d.damaged_kept_as)}};
}

Json to_json(const eb::TransferListAnswer& page) {
  // Set to an array up front so that a page without transfers has "items": [] rather than null.
  Json items = Json::array();
  for (const auto& t : page.items) items.push_back(to_json(t));
  return Json{{"items", std::move(items)}, {"next", opt(page.next)}};
}

// Only an engine error carries a code, as in {"error": "engine", "code": ...}. not_applicable
// leaves the switch and shares the last return with values outside the enum, so there is a result
// for every input. Having no default case lets the compiler warn when a kind is added but not
// handled here.
Json to_json(const eb::PairingCommandError& e) {
  using K = eb::PairingCommandError::Kind;
  switch (e.kind) {
    case K::copy_unavailable: return tag("copyUnavailable");
    case K::engine: return tag_code("engine", e.code);
    case K::not_applicable: break;
  }
  return tag("notApplicable");
}

// Built like the pairing errors: refused is the one kind with a code, and unavailable is the
// answer for what the switch does not name.
Json to_json(const eb::TrustCommandError& e) {
  using K = eb::TrustCommandError::Kind;
  switch (e.kind) {
    case K::refused: return tag_code("refused", e.code);
    case K::bad_token: return tag("badToken");
    case K::disconnected: return tag("disconnected");
    case K::unavailable: break;
  }
  return tag("unavailable");
}

Json to_json(const eb::SettingsCommandError& e) {
  using K = eb::SettingsCommandError::Kind;
  switch (e.kind) {
    case K::not_found: return tag("notFound");
    case K::invalid: return tag("invalid");
    case K::refused: return tag_code("refused", e.code);
    case K::disconnected: return tag("disconnected");
    case K::unavailable: break;
  }
  return tag("unavailable");
}

// Kinds other than failed are reported as notApplicable, and their code, message and unchanged
// values are not sent.
Json to_json(const eb::ResetCommandError& e) {
  if (e.kind == eb::ResetCommandError::Kind::failed) {
    return Json{{"error", "failed"}, {"code", e.code}, {"message", e.message}, {"unchanged", e.unchanged}};
  }
  return tag("notApplicable");
}

Json to_json(NoticeCommandError e) { return tag(e == NoticeCommandError::storage ? "storage" : "opener"); }

// Uses the same "failed" tag as the reset error but puts the details in a nested "failure" object,
// so the reader must know which command it called.
Json start_here_failed(const ev::StartFailure& failure) {
  return Json{{"error", "failed"}, {"failure", to_json(failure)}};
}

}  // namespace brindlex::records

/*
 * Turns CBOR payload maps into typed session messages and back, and checks messages against the
 * field rules. Incoming data enters at decode_payload, which picks a reader by the type byte; the
 * reader takes its numbered keys from the map, stops at the first error and returns a filled
 * Message. Outgoing messages are handled by validate_message and encode_payload, two separate
 * visits over the variant: encoding checks nothing, so a caller that wants the rules enforced
 * validates first. Name and text limits are shared by both directions. No state outlives a call.
 */
#include "protocol/session_msg.hpp"

#include <type_traits>

namespace vantor::protocol::session {

namespace {

using cbor::Map;
using cbor::Value;
using E = DecodeError;
template <class T>
using Read = Result<T, DecodeError>;

// Texts passed to E::inconsistent. The majors and relay_removed texts serve both a reader and the
// Validator, so either direction reports the same broken rule in the same words.
constexpr std::string_view MAJORS_RULE = "supported_majors not strictly ascending";
constexpr std::string_view CAPABILITY_IDS_RULE = "capability IDs not strictly ascending";
constexpr std::string_view ACK_OFFSET_RULE = "ACK offset present iff accepted";
constexpr std::string_view RELAY_REMOVED_RULE = "relay_removed combined with relay config";

// Where within applies these limits they count bytes, not characters, because it compares
// std::string::size(): a name of 40 two-byte UTF-8 characters is 80 bytes long and exceeds
// NAME_MAX.
constexpr std::size_t NAME_MAX = 64;
constexpr std::size_t AGENT_MAX = 128;
constexpr std::size_t ERROR_TEXT_MAX = 512;
constexpr std::size_t FILE_NAME_MAX = 255;
constexpr std::size_t MEDIA_TYPE_MAX = 127;
constexpr std::size_t RELAY_URL_MAX = 255;
constexpr std::size_t RELAY_TOKEN_MIN = 16;
constexpr std::size_t RELAY_TOKEN_MAX = 64;
constexpr std::string_view RELAY_SCHEME = "wss://";
constexpr std::uint64_t HASH_BLAKE3 = 1;
constexpr std::uint64_t TRANSFER_STATE_MAX = 12;

// Fails the decoder with the reader's error; every local taken so far is released by
// its own destructor (the secret ones wipe themselves).
#define TRY_READ(var, expr)                           \
  auto var = (expr);                                  \
  if (!var) return unexpected(std::move(var).error())

// A 32-byte secret read as a plain array: moved into a self-wiping one, the copy zeroed.
Secret32 keep_secret(fields::Bytes32& raw) noexcept {
  // The copy has to come before the wipe; in the other order the secret would hold only zeros.
  Secret32 s{ByteView(raw)};
  wipe(raw);
  return s;
}

// An absent secret stays absent. For a present one the caller's optional remains engaged but its
// array is wiped, so only the returned value may be used afterwards.
std::optional<Secret32> keep_secret(std::optional<fields::Bytes32>& raw) noexcept {
  if (!raw) return std::nullopt;
  return keep_secret(*raw);
}

// Compares each element with its predecessor, so a repeat fails as well: {1, 3, 3} stops at 3 <=
// 3. Empty and one-element lists pass, which is why callers test for an empty list separately.
bool strictly_ascending(const std::vector<std::uint16_t>& v) noexcept {
  for (std::size_t i = 1; i < v.size(); ++i)
    if (v[i] <= v[i - 1]) return false;
  return true;
}

// Reads run in key order and the first failure returns, so a payload with several bad fields
// reports the lowest key. TRY_READ expands to two statements and leaves a Result in the enclosing
// scope; it therefore needs a braced block, and the value is reached with *.
Read<Message> read_hello(Map& m) {
  Hello h;
  TRY_READ(major, fields::take_u16(m, 1));
  TRY_READ(minor, fields::take_u16(m, 2));
  TRY_READ(name, fields::take_text_in(m, 3, 1, NAME_MAX));
  TRY_READ(agent, fields::take_text_in(m, 4, 1, AGENT_MAX));
  TRY_READ(platform, fields::take_u64(m, 5));
  TRY_READ(time_ms, fields::take_u64(m, 6));
  TRY_READ(majors, fields::take_u16_list(m, 7));
  // Tested on its own because an empty list would pass strictly_ascending. It gives a length error
  // for key 7, the same one the Validator reports.
  if (majors->empty()) return unexpected(E::length(7));
  if (!strictly_ascending(*majors)) return unexpected(E::inconsistent(MAJORS_RULE));
  h.major = *major;
  h.minor = *minor;
  h.name = std::move(*name);
  h.agent = std::move(*agent);
  h.platform.number = *platform;
  h.time_ms = *time_ms;
  h.supported_majors = std::move(*majors);
  return Message(std::move(h));
}

Read<Message> read_capabilities(Map& m) {
  TRY_READ(map, fields::take_map(m, 1));
  fields::MapCursor cursor(std::move(*map), 1);
  Capabilities caps;
  // Reserves one slot per map entry, so the push_back calls below do not reallocate.
  caps.entries.reserve(cursor.entries.size());
  for (;;) {
    // Two levels to unwrap: the Result says whether the entry could be read, and the optional
    // inside it is empty once the cursor is exhausted. That empty value, not an error, ends the
    // loop.
    TRY_READ(next, fields::next_capability(cursor));
    if (!*next) break;
    caps.entries.push_back(std::move(**next));
  }
  return Message(std::move(caps));
}

Read<Message> read_error(Map& m) {
  TRY_READ(code, fields::take_u32(m, 1));
  TRY_READ(fatal, fields::take_bool(m, 2));
  TRY_READ(text, fields::take_opt_text_in(m, 3, 0, ERROR_TEXT_MAX));
  return Message(ErrorMessage{*code, *fatal, std::move(*text)});
}

// Shared reader for messages whose whole payload is one number under key 1. The branch must be if
// constexpr because SecretsAck has update_seq where Ping and Pong have value; a plain if would not
// compile for either kind.
template <class T>
Read<Message> read_number(Map& m) {
  TRY_READ(n, fields::take_u64(m, 1));
  T msg;
  if constexpr (std::is_same_v<T, SecretsAck>)
    msg.update_seq = *n;
  else
    msg.value = *n;
  return Message(std::move(msg));
}

// Shared reader for messages that hold nothing but a transfer id under key 1. T needs a
// transfer_id member and must be an alternative of Message.
template <class T>
Read<Message> read_id_only(Map& m) {
  TRY_READ(id, fields::take_id(m, 1));
  T msg;
  msg.transfer_id = *id;
  return Message(std::move(msg));
}

Read<Message> read_clipboard_item(Map& m) {
  TRY_READ(id, fields::take_id(m, 1));
  TRY_READ(clock, fields::take_u64(m, 2));
  TRY_READ(hash, fields::take_bytes32(m, 3));
  TRY_READ(text, fields::take_text(m, 4));
  return Message(ClipboardItem{*id, *clock, *hash, std::move(*text)});
}

Read<Message> read_offer(Map& m) {
  TRY_READ(id, fields::take_id(m, 1));
  TRY_READ(name, fields::take_text_in(m, 2, 1, FILE_NAME_MAX));
  TRY_READ(size, fields::take_u64(m, 3));
  // Lower and upper bound are the same, so 1 is the only algorithm accepted. The value is not
  // stored; the PayloadBuilder writes the constant again.
  TRY_READ(algorithm, fields::take_enum(m, 4, HASH_BLAKE3, HASH_BLAKE3));
  TRY_READ(hash, fields::take_bytes32(m, 5));
  TRY_READ(chunk, fields::take_u32(m, 6));
  TRY_READ(resume_only, fields::take_bool(m, 7));
  TRY_READ(media_type, fields::take_opt_text_in(m, 8, 1, MEDIA_TYPE_MAX));
  TransferOffer o;
  o.transfer_id = *id;
  o.name = std::move(*name);
  o.size = *size;
  o.hash = *hash;
  o.chunk_size = *chunk;
  o.resume_only = *resume_only;
  o.media_type = std::move(*media_type);
  return Message(std::move(o));
}

Read<Message> read_accept(Map& m) {
  TRY_READ(id, fields::take_id(m, 1));
  TRY_READ(accepted, fields::take_enum(m, 2, 0, 1));
  TRY_READ(offset, fields::take_opt_u64(m, 3));
  // Both mismatches are rejected: accepted 1 without an offset, and accepted 0 with one. The
  // message keeps only the offset and accepted() is derived from it, so without this check a
  // contradictory pair would silently turn into one of the two answers.
  if ((*accepted == 1) != offset->has_value()) return unexpected(E::inconsistent(ACK_OFFSET_RULE));
  return Message(TransferAccept{*id, *offset});
}

Read<Message> read_data(Map& m) {
  TRY_READ(offset, fields::take_u64(m, 1));
  TRY_READ(data, fields::take_bytes(m, 2));
  return Message(TransferData{*offset, std::move(*data)});
}

Read<Message> read_cancel(Map& m) {
  TRY_READ(id, fields::take_id(m, 1));
  TRY_READ(code, fields::take_u32(m, 2));
  TRY_READ(text, fields::take_opt_text_in(m, 3, 0, ERROR_TEXT_MAX));
  return Message(TransferCancel{*id, *code, std::move(*text)});
}

Read<Message> read_status(Map& m) {
  TRY_READ(id, fields::take_id(m, 1));
  TRY_READ(known, fields::take_enum(m, 2, 0, 1));
  TransferStatus s;
  s.transfer_id = *id;
  if (*known == 1) {
    // Only a known transfer has a state; for an unknown one keys 3 and 4 stay unread.
    TRY_READ(state, fields::take_enum(m, 3, 0, TRANSFER_STATE_MAX));
    TRY_READ(offset, fields::take_opt_u64(m, 4));
    // The cast cannot lose bits, since take_enum has already limited the state to 0..12.
    s.known = TransferStatus::Known{static_cast<std::uint8_t>(*state), *offset};
  }
  return Message(std::move(s));
}

Read<Message> read_pairing_proof(Map& m) {
  TRY_READ(proof, fields::take_bytes32(m, 1));
  PairingProof p;
  // Done before the name is read, so that if the name is bad the proof already sits in the
  // self-wiping member and no plain copy is left in the local array.
  p.proof = keep_secret(*proof);
  TRY_READ(name, fields::take_text_in(m, 2, 1, NAME_MAX));
  p.name = std::move(*name);
  return Message(std::move(p));
}

Read<Message> read_sas_reveal(Map& m) {
  TRY_READ(value, fields::take_bytes32(m, 1));
  return Message(SasReveal{*value});
}

Read<Message> read_sas_decision(Map& m) {
  TRY_READ(accepted, fields::take_bool(m, 1));
  return Message(SasDecision{*accepted});
}

// Each 32-byte secret is moved into its wiping type directly after its read and before the next
// one. A failure at any later key then releases only self-wiping members. Only the discovery
// secret is mandatory.
Read<Message> read_pairing_secrets(Map& m) {
  PairingSecrets s;
  TRY_READ(discovery, fields::take_bytes32(m, 1));
  s.discovery_secret = keep_secret(*discovery);
  TRY_READ(rendezvous, fields::take_opt_bytes32(m, 2));
  s.rendezvous_key = keep_secret(*rendezvous);
  TRY_READ(relay, fields::take_opt_relay_config(m, 3));
  s.relay = std::move(*relay);
  TRY_READ(name, fields::take_opt_text_in(m, 4, 1, NAME_MAX));
  s.display_name = std::move(*name);
  return Message(std::move(s));
}

Read<Message> read_secrets_update(Map& m) {
  SecretsUpdate u;
  TRY_READ(seq, fields::take_u64(m, 1));
  u.update_seq = *seq;
  TRY_READ(discovery, fields::take_opt_bytes32(m, 2));
  u.discovery_secret = keep_secret(*discovery);
  TRY_READ(relay, fields::take_opt_relay_config(m, 3));
  u.relay = std::move(*relay);
  TRY_READ(removed, fields::take_opt_true(m, 4));
  u.relay_removed = *removed;
  // A relay and its removal contradict each other, so the pair is refused here and not resolved by
  // precedence. An update with neither is accepted and leaves both members unset.
  if (u.relay_removed && u.relay) return unexpected(E::inconsistent(RELAY_REMOVED_RULE));
  return Message(std::move(u));
}

// Maps the type byte to its reader. A new message type needs a case here and in is_message_type,
// plus an alternative in Message and a PayloadBuilder overload. The last is enforced by the
// compiler, but a missing case here only shows at run time as an unknown type.
Read<Message> read_message(std::uint8_t type, Map& m) {
  switch (type) {
    case MSG_HELLO: return read_hello(m);
    case MSG_CAPABILITIES: return read_capabilities(m);
    case MSG_ERROR: return read_error(m);
    case MSG_PING: return read_number<Ping>(m);
    case MSG_PONG: return read_number<Pong>(m);
    case MSG_CLIPBOARD_ITEM: return read_clipboard_item(m);
    case MSG_TRANSFER_OFFER: return read_offer(m);
    case MSG_TRANSFER_ACCEPT: return read_accept(m);
    case MSG_TRANSFER_DATA: return read_data(m);
    case MSG_TRANSFER_FIN: return read_id_only<TransferFin>(m);
    case MSG_TRANSFER_CANCEL: return read_cancel(m);
    case MSG_TRANSFER_STATUS: return read_status(m);
    case MSG_TRANSFER_RESUME: return read_id_only<TransferResume>(m);
    case MSG_TRANSFER_PAUSE: return read_id_only<TransferPause>(m);
    case MSG_PAIRING_PROOF: return read_pairing_proof(m);
    case MSG_SAS_REVEAL: return read_sas_reveal(m);
    case MSG_SAS_DECISION: return read_sas_decision(m);
    case PAIRING_SECRETS: return read_pairing_secrets(m);
    case SECRETS_UPDATE: return read_secrets_update(m);
    case MSG_SECRETS_ACK: return read_number<SecretsAck>(m);
    default: return unexpected(E::unknown_message_type(type));
  }
}

#undef TRY_READ

// ---- encoding ----

Value u64(std::uint64_t n) { return Value::from_u64(n); }
Value text(const std::string& s) { return Value::from_text(s); }
// Copies the bytes into the value tree. For revealed secrets this creates a plain copy outside the
// wiping types, which is why the caller has to wipe such a tree.
Value bytes(ByteView b) { return Value::from_bytes(Bytes(b.begin(), b.end())); }

// Visitor that builds the payload map of one message. Overloads append their keys in ascending
// order and leave out absent optionals, then done() moves the map out. An instance is therefore
// good for a single message, and encode_payload makes a fresh one per call.
struct PayloadBuilder {
  Map m;

  Value operator()(const Hello& h) {
    cbor::Array majors;
    majors.reserve(h.supported_majors.size());
    for (std::uint16_t v : h.supported_majors) majors.push_back(u64(v));
    m.push_back({1, u64(h.major)});
    m.push_back({2, u64(h.minor)});
    m.push_back({3, text(h.name)});
    m.push_back({4, text(h.agent)});
    m.push_back({5, u64(h.platform.number)});
    m.push_back({6, u64(h.time_ms)});
    m.push_back({7, Value::from_array(std::move(majors))});
    return done();
  }
  Value operator()(const Capabilities& c) {
    Map caps;
    caps.reserve(c.entries.size());
    // Entries are written in the order they are held, without sorting. The ascending order of ids
    // is a rule the Validator checks, so an unvalidated list would be encoded as it stands.
    for (const Capability& cap : c.entries) {
      cbor::Array pair;
      pair.push_back(Value::from_bool(cap.critical));
      pair.push_back(std::visit(CapabilityValueBuilder{}, cap.value));
      // Each capability becomes id => [critical, value], with the flag first.
      caps.push_back({cap.id, Value::from_array(std::move(pair))});
    }
    m.push_back({1, Value::from_map(std::move(caps))});
    return done();
  }
  Value operator()(const ErrorMessage& e) {
    m.push_back({1, u64(e.code)});
    m.push_back({2, Value::from_bool(e.fatal)});
    if (e.text) m.push_back({3, text(*e.text)});
    return done();
  }
  Value operator()(const Ping& p) { return number(p.value); }
  Value operator()(const Pong& p) { return number(p.value); }
  Value operator()(const SecretsAck& a) { return number(a.update_seq); }
  Value operator()(const ClipboardItem& c) {
    m.push_back({1, bytes(c.id)});
    m.push_back({2, u64(c.clock)});
    m.push_back({3, bytes(c.hash)});
    m.push_back({4, text(c.text)});
    return done();
  }
  Value operator()(const TransferOffer& o) {
    m.push_back({1, bytes(o.transfer_id)});
    m.push_back({2, text(o.name)});
    m.push_back({3, u64(o.size)});
    m.push_back({4, u64(HASH_BLAKE3)});
    m.push_back({5, bytes(o.hash)});
    m.push_back({6, u64(o.chunk_size)});
    m.push_back({7, Value::from_bool(o.resume_only)});
    if (o.media_type) m.push_back({8, text(*o.media_type)});
    return done();
  }
  Value operator()(const TransferAccept& a) {
    m.push_back({1, bytes(a.transfer_id)});
    // The flag is derived from the offset, so keys 2 and 3 always agree and satisfy the
    // cross-check in read_accept. Offset 0 still means accepted: it writes 1 under key 2 and 0
    // under key 3.
    m.push_back({2, u64(a.accepted() ? 1 : 0)});
    if (a.offset) m.push_back({3, u64(*a.offset)});
    return done();
  }
  Value operator()(const TransferData& d) {
    m.push_back({1, u64(d.offset)});
    m.push_back({2, bytes(d.data)});
    return done();
  }
  Value operator()(const TransferFin& f) { return id_only(f.transfer_id); }
  Value operator()(const TransferResume& r) { return id_only(r.transfer_id); }
  Value operator()(const TransferPause& p) { return id_only(p.transfer_id); }
  Value operator()(const TransferCancel& c) {
    m.push_back({1, bytes(c.transfer_id)});
    m.push_back({2, u64(c.code)});
    if (c.text) m.push_back({3, text(*c.text)});
    return done();
  }
  Value operator()(const TransferStatus& s) {
    m.push_back({1, bytes(s.transfer_id)});
    m.push_back({2, u64(s.known ? 1 : 0)});
    // State and offset are written only for a known transfer, matching read_status, which reads
    // them only when key 2 is 1. A known transfer without an offset ends at key 3.
    if (s.known) {
      m.push_back({3, u64(s.known->state)});
      if (s.known->offset) m.push_back({4, u64(*s.known->offset)});
    }
    return done();
  }
  Value operator()(const PairingProof& p) {
    m.push_back({1, bytes(p.proof.reveal())});
    m.push_back({2, text(p.name)});
    return done();
  }
  Value operator()(const SasReveal& r) {
    m.push_back({1, bytes(r.value)});
    return done();
  }
  Value operator()(const SasDecision& d) {
    m.push_back({1, Value::from_bool(d.accepted)});
    return done();
  }
  Value operator()(const PairingSecrets& s) {
    m.push_back({1, bytes(s.discovery_secret.reveal())});
    if (s.rendezvous_key) m.push_back({2, bytes(s.rendezvous_key->reveal())});
    if (s.relay) m.push_back({3, fields::relay_config_value(s.relay->url, s.relay->token.reveal())});
    if (s.display_name) m.push_back({4, text(*s.display_name)});
    return done();
  }
  Value operator()(const SecretsUpdate& u) {
    m.push_back({1, u64(u.update_seq)});
    if (u.discovery_secret) m.push_back({2, bytes(u.discovery_secret->reveal())});
    if (u.relay) m.push_back({3, fields::relay_config_value(u.relay->url, u.relay->token.reveal())});
    // Absence stands for false: the key is written only as true, and the reader fetches it with
    // take_opt_true.
    if (u.relay_removed) m.push_back({4, Value::from_bool(true)});
    return done();
  }

  // Inner visitor for a capability's value, with one overload per kind so that a flag is encoded
  // as a boolean and not as the number 0 or 1.
  struct CapabilityValueBuilder {
    Value operator()(bool b) const { return Value::from_bool(b); }
    Value operator()(std::uint64_t n) const { return u64(n); }
    Value operator()(const std::string& s) const { return text(s); }
    Value operator()(const std::vector<std::uint64_t>& list) const {
      cbor::Array a;
      a.reserve(list.size());
      for (std::uint64_t n : list) a.push_back(u64(n));
      return Value::from_array(std::move(a));
    }
  };

  Value number(std::uint64_t n) {
    m.push_back({1, u64(n)});
    return done();
  }
  Value id_only(const Id& id) {
    m.push_back({1, bytes(id)});
    return done();
  }
  // Moves the map out, so it has to be the last step of an overload.
  Value done() { return Value::from_map(std::move(m)); }
};

// ---- validation ----

using Check = Result<void, DecodeError>;

// Both ends are inclusive: with 1 and 64, sizes 1 and 64 pass while 0 and 65 fail.
bool within(const std::string& s, std::size_t min, std::size_t max) noexcept {
  return s.size() >= min && s.size() <= max;
}

// No relay is valid. The keys in these errors, 1 for the URL and 2 for the token, count inside the
// relay config and not in the surrounding message, where the config sits under key 3.
Check check_relay(const std::optional<RelayConfig>& relay) {
  if (!relay) return {};
  // Length comes before scheme, so an empty URL is reported as a length error and not as a value
  // out of range.
  if (!within(relay->url, 1, RELAY_URL_MAX)) return unexpected(E::length(1));
  if (!relay->url.starts_with(RELAY_SCHEME)) return unexpected(E::out_of_range(1));
  if (relay->token.size() < RELAY_TOKEN_MIN || relay->token.size() > RELAY_TOKEN_MAX)
    return unexpected(E::length(2));
  return {};
}

// Visitor that returns the first broken rule of an outgoing message. Error keys are the payload
// keys the PayloadBuilder writes, so length(4) for a Hello means the agent. It covers text sizes,
// list order and relay rules, and changes nothing in the message.
struct Validator {
  Check operator()(const Hello& h) const {
    if (!within(h.name, 1, NAME_MAX)) return unexpected(E::length(3));
    if (!within(h.agent, 1, AGENT_MAX)) return unexpected(E::length(4));
    if (h.supported_majors.empty()) return unexpected(E::length(7));
    if (!strictly_ascending(h.supported_majors)) return unexpected(E::inconsistent(MAJORS_RULE));
    return {};
  }
  Check operator()(const Capabilities& c) const {
    // Starting at 1 gives every entry a predecessor; lists with no entry or one entry skip the
    // loop and pass. Ids 2, 5, 5 fail at the last pair, because equal ids count as out of order.
    for (std::size_t i = 1; i < c.entries.size(); ++i)
      if (c.entries[i].id <= c.entries[i - 1].id) return unexpected(E::inconsistent(CAPABILITY_IDS_RULE));
    return {};
  }
  Check operator()(const ErrorMessage& e) const { return optional_text(e.text); }
  Check operator()(const TransferCancel& c) const { return optional_text(c.text); }
  Check operator()(const TransferOffer& o) const {
    if (!within(o.name, 1, FILE_NAME_MAX)) return unexpected(E::length(2));
    if (o.media_type && !within(*o.media_type, 1, MEDIA_TYPE_MAX)) return unexpected(E::length(8));
    return {};
  }
  Check operator()(const PairingProof& p) const {
    if (!within(p.name, 1, NAME_MAX)) return unexpected(E::length(2));
    return {};
  }
  Check operator()(const PairingSecrets& s) const {
    if (s.display_name && !within(*s.display_name, 1, NAME_MAX)) return unexpected(E::length(4));
    return check_relay(s.relay);
  }
  Check operator()(const SecretsUpdate& u) const {
    if (u.relay_removed && u.relay) return unexpected(E::inconsistent(RELAY_REMOVED_RULE));
    return check_relay(u.relay);
  }
  // Fallback for message types without an overload above, such as Ping. A non-template overload
  // wins on an exact match. A newly added type lands here and passes unchecked, with no compile
  // error, until it gets its own overload.
  template <class T>
  Check operator()(const T&) const {
    return {};
  }

  // Shared by ErrorMessage and TransferCancel, which both carry their text under key 3. Absent and
  // empty texts both pass, like the minimum of 0 in their readers.
  static Check optional_text(const std::optional<std::string>& t) {
    if (t && t->size() > ERROR_TEXT_MAX) return unexpected(E::length(3));
    return {};
  }
};

}  // namespace

// Keep this list equal to the cases of read_message; otherwise a type could be recognised here and
// then fail to decode, or the reverse.
bool is_message_type(std::uint8_t type) noexcept {
  switch (type) {
    case MSG_HELLO: case MSG_CAPABILITIES: case MSG_ERROR: case MSG_PING: case MSG_PONG:
    case MSG_CLIPBOARD_ITEM: case MSG_TRANSFER_OFFER: case MSG_TRANSFER_ACCEPT: case MSG_TRANSFER_DATA:
    case MSG_TRANSFER_FIN: case MSG_TRANSFER_CANCEL: case MSG_TRANSFER_STATUS: case MSG_TRANSFER_RESUME:
    case MSG_TRANSFER_PAUSE: case MSG_PAIRING_PROOF: case MSG_SAS_REVEAL: case MSG_SAS_DECISION:
    case PAIRING_SECRETS: case SECRETS_UPDATE: case MSG_SECRETS_ACK:
      return true;
    default:
      return false;
  }
}

// A new message type that holds a secret has to be added here, since nothing derives the answer
// from the message's members.
bool carries_secret(std::uint8_t type) noexcept {
  return type == MSG_PAIRING_PROOF || type == PAIRING_SECRETS || type == SECRETS_UPDATE;
}

// Takes the constant from the alternative currently held, so each struct's TYPE is the one link
// between a message and its wire byte.
std::uint8_t type_of(const Message& m) noexcept {
  return std::visit([](const auto& msg) { return std::decay_t<decltype(msg)>::TYPE; }, m);
}

Result<Message, DecodeError> decode_payload(std::uint8_t type, cbor::Value value) {
  Map* map = value.if_map();
  if (!map) {
    // A value of the wrong kind may still hold secret bytes from the peer, so it is wiped before
    // the error returns.
    cbor::wipe_value(value);
    return unexpected(E::not_a_map());
  }
  // The map must be declared before the guard below: locals are destroyed in reverse order, so the
  // guard runs while entries still exists and after the result has been built.
  Map entries = std::move(*map);
  // Unknown keys, and on an early failure the keys not yet read, are wiped here.
  fields::LeftoverWipe leftover(entries);
  return read_message(type, entries);
}

// Callable on any message, valid or not; field rules are not tested here.
cbor::Value encode_payload(const Message& m) {
  return std::visit(PayloadBuilder{}, m);
}

Result<void, DecodeError> validate_message(const Message& m) {
  return std::visit(Validator{}, m);
}

}  // namespace vantor::protocol::session

/*
 * Translates peer, transfer, relay, pairing and policy records to CBOR maps and back. Each encoder
 * fills a MapWriter in ascending key order, and all but the policy encoder compare the client's
 * minor before writing newer keys. Each decoder moves the map out of the value, puts a
 * LeftoverWipe on it and runs a RecordReader over the same key numbers. The reader keeps the first
 * error, so decoders need no check after each field and finish() alone decides between record and
 * error.
 */
#include "protocol/api_records.hpp"

#include <type_traits>

namespace vantor::protocol::api {

namespace {

using cbor::Map;
using cbor::Value;
using E = DecodeError;

// Keys newer than minor 0, and the minor that first knows them.
constexpr Minor PEER_V1_KEYS_SINCE = 1;       // display name, alias, platform
// Gates a value, not a key: clients at minors 1 to 3 still get key 11, but with PLATFORM_UNKNOWN
// in place of this platform.
constexpr Minor PLATFORM_ANDROIDTV_SINCE = 4;
constexpr Minor SENDER_PAUSE_REASON_SINCE = 1;
constexpr Minor RELAY_FAILURE_SINCE = 1;
constexpr Minor RELAY_PROVISION_SINCE = 2;
constexpr Minor PAIRING_RELAY_CLASS_SINCE = 3;

// These exact lengths are enforced by the decoders only; the encoders write whatever the record
// holds.
constexpr std::size_t PEER_ID_LEN = 32;
constexpr std::size_t SAS_LEN = 6;

// Wire codes come from declaration order, so inserting or reordering enumerators changes what is
// sent.
template <class Enum>
std::uint64_t index_of(Enum e) noexcept {
  return static_cast<std::underlying_type_t<Enum>>(e);
}

// Collects the entries of one map. Nothing here sorts or detects duplicate keys, so call order is
// entry order and a key must be written once. The opt_ methods write nothing for nullopt, which
// makes an absent key the wire form of an empty optional.
class MapWriter {
 public:
  void put(std::uint64_t key, Value&& v) {
    m_.emplace_back();
    m_.back().key = key;
    m_.back().value = std::move(v);
  }
  void u64(std::uint64_t key, std::uint64_t n) { put(key, Value::from_u64(n)); }
  void text(std::uint64_t key, const std::string& s) { put(key, Value::from_text(s)); }
  void boolean(std::uint64_t key, bool b) { put(key, Value::from_bool(b)); }
  void bytes(std::uint64_t key, ByteView b) { put(key, Value::from_bytes(Bytes(b.begin(), b.end()))); }
  // Codes that are the internal index plus 1 (0 is never sent).
  template <class Enum>
  void code1(std::uint64_t key, Enum e) { u64(key, index_of(e) + 1); }
  // Codes that equal the index: PeerLink::relay, index 3, goes out as 3, while code1 sends
  // PeerStatus::needs_repair, index 2, as 3. The `first` given to the matching read must agree: 0
  // for code0, 1 for code1.
  template <class Enum>
  void code0(std::uint64_t key, Enum e) { u64(key, index_of(e)); }

  void opt_u64(std::uint64_t key, const std::optional<std::uint64_t>& n) { if (n) u64(key, *n); }
  void opt_text(std::uint64_t key, const std::optional<std::string>& s) { if (s) text(key, *s); }
  void opt_bool(std::uint64_t key, const std::optional<bool>& b) { if (b) boolean(key, *b); }
  template <class Enum>
  void opt_code1(std::uint64_t key, const std::optional<Enum>& e) { if (e) code1(key, *e); }
  // Three states: an empty outer optional writes no key, an empty inner one writes null, a number
  // writes itself. Merging the first two would turn "no limit" into "unchanged" in a policy
  // change.
  void nullable(std::uint64_t key, const fields::NullableU64& n) {
    if (!n) return;
    put(key, n->has_value() ? Value::from_u64(**n) : Value::null());
  }

  // Moves the map out, so this is the last call on a writer.
  Value done() { return Value::from_map(std::move(m_)); }

 private:
  Map m_;
};

// Reads a record's fields in key order; after the first failure every later read
// is skipped and the failure is what finish() reports.
class RecordReader {
 public:
  explicit RecordReader(Map& m) noexcept : m_(m) {}

  void text(std::string& out, std::uint64_t key) { if (!err_) take(out, fields::take_text(m_, key)); }
  void opt_text(std::optional<std::string>& out, std::uint64_t key) {
    if (!err_) take(out, fields::take_opt_text(m_, key));
  }
  void text_exact(std::string& out, std::uint64_t key, std::size_t len) {
    if (!err_) take(out, fields::take_text_in(m_, key, len, len));
  }
  void opt_text_exact(std::optional<std::string>& out, std::uint64_t key, std::size_t len) {
    if (!err_) take(out, fields::take_opt_text_in(m_, key, len, len));
  }
  void u64(std::uint64_t& out, std::uint64_t key) { if (!err_) take(out, fields::take_u64(m_, key)); }
  void opt_u64(std::optional<std::uint64_t>& out, std::uint64_t key) {
    if (!err_) take(out, fields::take_opt_u64(m_, key));
  }
  void opt_u32(std::optional<std::uint32_t>& out, std::uint64_t key) {
    if (!err_) take(out, fields::take_opt_u32(m_, key));
  }
  void boolean(bool& out, std::uint64_t key) { if (!err_) take(out, fields::take_bool(m_, key)); }
  void opt_bool(std::optional<bool>& out, std::uint64_t key) { if (!err_) take(out, fields::take_opt_bool(m_, key)); }
  void id(fields::Id16& out, std::uint64_t key) { if (!err_) take(out, fields::take_id(m_, key)); }
  void nullable(fields::NullableU64& out, std::uint64_t key) {
    if (!err_) take(out, fields::take_nullable_u64(m_, key));
  }
  void platform(std::optional<std::uint8_t>& out, std::uint64_t key) {
    if (!err_) take(out, fields::take_platform(m_, key));
  }
  // Codes first..last; the enum's index is code - first.
  template <class Enum>
  void enumeration(Enum& out, std::uint64_t key, std::uint64_t first, std::uint64_t last) {
    if (err_) return;
    auto r = fields::take_enum(m_, key, first, last);
    // The index arrives already reduced by `first`, so the cast below adds no offset: with codes
    // 1..3, code 2 comes back as 1.
    if (!r) { err_ = r.error(); return; }
    out = static_cast<Enum>(*r);
  }
  template <class Enum>
  void opt_enumeration(std::optional<Enum>& out, std::uint64_t key, std::uint64_t first, std::uint64_t last) {
    if (err_) return;
    auto r = fields::take_opt_enum(m_, key, first, last);
    if (!r) { err_ = r.error(); return; }
    if (*r) out = static_cast<Enum>(**r);
  }
  // Codes 1..7 as index code - 1; any other number reads as none.
  template <class Enum>
  void lenient_code(std::optional<Enum>& out, std::uint64_t key) {
    if (err_) return;
    auto r = fields::take_opt_code(m_, key);
    if (!r) { err_ = r.error(); return; }
    // Two layers: a failed read was recorded above and stops the record, while an empty *r only
    // leaves `out` as it was.
    if (*r) out = static_cast<Enum>(**r);
  }
  template <class T, class Decode>
  void record(T& out, std::uint64_t key, Decode&& decode) {
    if (!err_) take(out, fields::take_record(m_, key, std::forward<Decode>(decode)));
  }

  // An error wins over the partly filled record, which is then dropped. Callers pass an rvalue so
  // that T is the plain record type; an lvalue would make T a reference.
  template <class T>
  Decoded<T> finish(T&& value) {
    if (err_) return unexpected(*err_);
    return std::forward<T>(value);
  }

 private:
  // Stores the error, or moves the value into `out`. The argument is evaluated before this body
  // runs, so callers must test err_ themselves; without their test a field would still be read
  // after a failure.
  template <class T, class R>
  void take(T& out, R&& r) {
    if (err_) return;
    if (!r) { err_ = r.error(); return; }
    out = std::move(*r);
  }

  Map& m_;
  std::optional<DecodeError> err_;
};

// A record nested under `key` must be a map; a refused value is wiped.
Decoded<Map> open_record(Value& v, std::uint64_t key) {
  // The pointer leads into v, so the map is moved out below and the caller becomes its owner.
  Map* m = v.if_map();
  if (!m) {
    cbor::wipe_value(v);
    return unexpected(E::wrong_type(key));
  }
  return std::move(*m);
}

}  // namespace

cbor::Value encode_peer_policy(const PeerPolicy& p) {
  MapWriter w;
  w.opt_code1(1, p.accept_mode);
  w.nullable(2, p.max_file_size);
  w.nullable(3, p.max_incomplete_bytes);
  if (p.max_pending_transfers) w.u64(4, *p.max_pending_transfers);
  w.opt_bool(5, p.clip_send);
  w.opt_bool(6, p.clip_receive);
  return w.done();
}

cbor::Value encode_peer(const PeerRecord& r, Minor minor) {
  MapWriter w;
  w.text(1, r.peer_id);
  w.text(2, r.name);
  w.code1(3, r.status);
  w.text(4, r.fingerprint);
  w.u64(5, r.paired_at);
  w.opt_u64(6, r.last_seen_at);
  w.code0(7, r.link);
  // The policy map goes out even when no setting is present, so key 8 is there for decode_peer,
  // which does not read it as optional.
  w.put(8, encode_peer_policy(r.policy));
  if (minor >= PEER_V1_KEYS_SINCE) {
    w.opt_text(9, r.display_name);
    w.opt_text(10, r.alias);
    if (r.platform) {
      // Platform 7 for a client at minor 3: the first test is false and 3 >= 4 is false, so 0 is
      // sent. Platform 4 passes the first test at any minor that gets here.
      const bool known = *r.platform != PLATFORM_ANDROIDTV || minor >= PLATFORM_ANDROIDTV_SINCE;
      w.u64(11, known ? *r.platform : PLATFORM_UNKNOWN);
    }
  }
  return w.done();
}

cbor::Value encode_transfer(const TransferRecord& r, Minor minor) {
  MapWriter w;
  w.bytes(1, r.transfer_id);
  w.code1(2, r.direction);
  w.text(3, r.peer_id);
  w.text(4, r.file_name);
  w.u64(5, r.file_size);
  w.u64(6, r.offset);
  w.code0(7, r.state);
  if (r.reason_code) w.u64(8, *r.reason_code);
  w.opt_text(9, r.path);
  w.u64(10, r.created_at);
  w.u64(11, r.updated_at);
  w.opt_u64(12, r.expires_at);
  w.opt_bool(13, r.sender_paused);
  w.opt_bool(14, r.receiver_paused);
  w.opt_code1(15, r.receiver_pause_reason);
  // A client at minor 0 still gets both pause flags and the receiver's reason, but not this key.
  if (minor >= SENDER_PAUSE_REASON_SINCE) w.opt_code1(16, r.sender_pause_reason);
  return w.done();
}

cbor::Value encode_relay(const RelayRecord& r, Minor minor) {
  MapWriter w;
  w.text(1, r.url);
  w.boolean(2, r.shared);
  w.code0(3, r.connection);
  w.opt_text(4, r.supplied_by);
  if (minor >= RELAY_FAILURE_SINCE) w.opt_code1(5, r.failure_reason);
  // An unset state writes no key, which stays distinct from `ok`, sent as 0.
  if (minor >= RELAY_PROVISION_SINCE && r.provision_state) w.code0(6, *r.provision_state);
  return w.done();
}

cbor::Value encode_pairing_session(const PairingSession& s, Minor minor) {
  MapWriter w;
  w.bytes(1, s.handle);
  w.code1(2, s.role);
  w.code1(3, s.state);
  w.opt_u64(4, s.expires_at);
  w.opt_u64(5, s.decision_deadline);
  w.opt_text(6, s.sas);
  w.opt_text(7, s.remote_fingerprint);
  w.opt_text(8, s.remote_name);
  if (minor >= PAIRING_RELAY_CLASS_SINCE) w.opt_code1(9, s.relay_class);
  return w.done();
}

Decoded<PeerPolicy> decode_peer_policy(cbor::Value v, std::uint64_t key) {
  auto m = open_record(v, key);
  if (!m) return unexpected(m.error());
  // Declared after m and so destroyed before it: the guard still has a live map at each return
  // below, early or not.
  fields::LeftoverWipe leftover(*m);
  RecordReader rd(*m);
  PeerPolicy p;
  // The arguments are key, first code and last code. The last code follows the number of
  // enumerators: AcceptMode has three, so 1..3, and a fourth would need 4 here to be accepted.
  rd.opt_enumeration(p.accept_mode, 1, 1, 3);
  rd.nullable(p.max_file_size, 2);
  rd.nullable(p.max_incomplete_bytes, 3);
  rd.opt_u32(p.max_pending_transfers, 4);
  rd.opt_bool(p.clip_send, 5);
  rd.opt_bool(p.clip_receive, 6);
  return rd.finish(std::move(p));
}

Decoded<PeerRecord> decode_peer(cbor::Value v, std::uint64_t key) {
  auto m = open_record(v, key);
  if (!m) return unexpected(m.error());
  fields::LeftoverWipe leftover(*m);
  RecordReader rd(*m);
  PeerRecord r;
  rd.text_exact(r.peer_id, 1, PEER_ID_LEN);
  rd.text(r.name, 2);
  rd.enumeration(r.status, 3, 1, 3);
  rd.text(r.fingerprint, 4);
  rd.u64(r.paired_at, 5);
  rd.opt_u64(r.last_seen_at, 6);
  rd.enumeration(r.link, 7, 0, 3);
  // The nested policy runs through its own decoder, with its own guard on its map; an error there
  // becomes the error of the whole peer.
  rd.record(r.policy, 8, decode_peer_policy);
  rd.opt_text(r.display_name, 9);
  rd.opt_text(r.alias, 10);
  rd.platform(r.platform, 11);
  return rd.finish(std::move(r));
}

Decoded<TransferRecord> decode_transfer(cbor::Value v, std::uint64_t key) {
  auto m = open_record(v, key);
  if (!m) return unexpected(m.error());
  fields::LeftoverWipe leftover(*m);
  RecordReader rd(*m);
  TransferRecord r;
  rd.id(r.transfer_id, 1);
  rd.enumeration(r.direction, 2, 1, 2);
  rd.text_exact(r.peer_id, 3, PEER_ID_LEN);
  rd.text(r.file_name, 4);
  rd.u64(r.file_size, 5);
  rd.u64(r.offset, 6);
  // The 13 states are coded from 0, so the last one, `queued`, is 12.
  rd.enumeration(r.state, 7, 0, 12);
  rd.opt_u32(r.reason_code, 8);
  rd.opt_text(r.path, 9);
  rd.u64(r.created_at, 10);
  rd.u64(r.updated_at, 11);
  rd.opt_u64(r.expires_at, 12);
  rd.opt_bool(r.sender_paused, 13);
  rd.opt_bool(r.receiver_paused, 14);
  rd.opt_enumeration(r.receiver_pause_reason, 15, 1, 2);
  rd.opt_enumeration(r.sender_pause_reason, 16, 1, 2);
  return rd.finish(std::move(r));
}

Decoded<RelayRecord> decode_relay(cbor::Value v, std::uint64_t key) {
  auto m = open_record(v, key);
  if (!m) return unexpected(m.error());
  fields::LeftoverWipe leftover(*m);
  RecordReader rd(*m);
  RelayRecord r;
  rd.text(r.url, 1);
  rd.boolean(r.shared, 2);
  rd.enumeration(r.connection, 3, 0, 2);
  rd.opt_text_exact(r.supplied_by, 4, PEER_ID_LEN);
  rd.opt_enumeration(r.failure_reason, 5, 1, 4);
  rd.opt_enumeration(r.provision_state, 6, 0, 5);
  return rd.finish(std::move(r));
}

Decoded<PairingSession> decode_pairing_session(cbor::Value v, std::uint64_t key) {
  auto m = open_record(v, key);
  if (!m) return unexpected(m.error());
  fields::LeftoverWipe leftover(*m);
  RecordReader rd(*m);
  PairingSession s;
  rd.id(s.handle, 1);
  rd.enumeration(s.role, 2, 1, 2);
  rd.enumeration(s.state, 3, 1, 5);
  rd.opt_u64(s.expires_at, 4);
  rd.opt_u64(s.decision_deadline, 5);
  rd.opt_text_exact(s.sas, 6, SAS_LEN);
  rd.opt_text(s.remote_fingerprint, 7);
  rd.opt_text(s.remote_name, 8);
  // Unlike the strict enumerations above, an unknown code here leaves relay_class empty and the
  // rest of the session still decodes.
  rd.lenient_code(s.relay_class, 9);
  return rd.finish(std::move(s));
}

}  // namespace vantor::protocol::api

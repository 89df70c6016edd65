/*
 * Translates engine events to CBOR maps with numbered keys and back. encode_event picks the Encode
 * overload for the event's type, which leaves out keys the client's minor does not know;
 * decode_event filters out unknown kinds and lets decode_kind read the fields through a Reader.
 * The two directions share no table, so a key or kind number changed in one must be changed in the
 * other. Kind numbers also follow the order of EventVariant.
 */
#include "protocol/api_events.hpp"

#include <limits>

#include "protocol/api_text_list.hpp"
#include "protocol/api_put.hpp"
#include "protocol/fields.hpp"

namespace vantor::protocol::ipc {

namespace {

using cbor::Map;
using cbor::Value;
using E = DecodeError;

// The first minor that gets the key: at minor 0 the deadline is left out, from minor 1 on it is
// sent if there is one.
constexpr Minor SAS_DEADLINE_SINCE = 1;
constexpr Minor RELAY_CLASS_SINCE = 3;
constexpr Minor CLIPBOARD_ITEM_KEYS_SINCE = 1;
constexpr std::size_t PEER_ID_LEN = 32;
constexpr std::size_t SAS_LEN = 6;
// Must grow with EventVariant and the switch in decode_kind; a kind above it is reported as
// unknown before the switch is reached.
constexpr std::uint16_t KIND_LAST = 12;

class Writer {
 public:
  void put(std::uint64_t key, Value v) { api::put(m_, key, std::move(v)); }
  void u64(std::uint64_t key, std::uint64_t n) { put(key, Value::from_u64(n)); }
  void text(std::uint64_t key, const std::string& s) { put(key, Value::from_text(s)); }
  void boolean(std::uint64_t key, bool b) { put(key, Value::from_bool(b)); }
  void bytes(std::uint64_t key, ByteView b) { put(key, Value::from_bytes(Bytes(b.begin(), b.end()))); }
  // Moves the map out, so it is the last call on a Writer.
  Map done() { return std::move(m_); }

 private:
  Map m_;
};

Map record_payload(Value record) {
  Writer w;
  w.put(1, std::move(record));
  return w.done();
}

// The visitor for std::visit: an event type added to the variant without an overload here does not
// compile.
struct Encode {
  Minor minor;

  Map operator()(const PeerChanged& e) const { return record_payload(api::encode_peer(e.peer, minor)); }
  Map operator()(const PairingSas& e) const {
    Writer w;
    w.bytes(1, e.handle);
    w.text(2, e.sas);
    w.text(3, e.fingerprint);
    w.text(4, e.remote_name);
    if (minor >= SAS_DEADLINE_SINCE && e.decision_deadline) w.u64(5, *e.decision_deadline);
    return w.done();
  }
  Map operator()(const PairingFinished& e) const {
    Writer w;
    w.bytes(1, e.handle);
    w.boolean(2, e.success);
    // Absent optionals leave their key out instead of sending a null; the decoder reads these keys
    // as optional.
    if (e.peer_id) w.text(3, *e.peer_id);
    if (e.error_code) w.u64(4, *e.error_code);
    // The sum is made in unsigned int, so a class of 255 would go out as 256 and not wrap to 0.
    if (minor >= RELAY_CLASS_SINCE && e.relay_class) w.u64(5, *e.relay_class + 1u);
    return w.done();
  }
  Map operator()(const TransferOffered& e) const { return record_payload(api::encode_transfer(e.transfer, minor)); }
  Map operator()(const TransferChanged& e) const { return record_payload(api::encode_transfer(e.transfer, minor)); }
  Map operator()(const TransferProgress& e) const {
    Writer w;
    w.bytes(1, e.transfer_id);
    w.text(2, e.peer_id);
    w.u64(3, static_cast<std::uint64_t>(e.direction) + 1);
    w.u64(4, e.bytes_transferred);
    w.u64(5, e.bytes_stored);
    w.u64(6, e.rate);
    return w.done();
  }
  Map operator()(const ClipboardReceived& e) const {
    Writer w;
    w.text(1, e.peer_id);
    w.u64(2, e.length);
    w.boolean(3, e.applied);
    if (minor >= CLIPBOARD_ITEM_KEYS_SINCE) {
      if (e.item_id) w.bytes(4, *e.item_id);
      // Converted directly, -1 would become 18446744073709551615, a time in the far future, so
      // negative values are sent as 0.
      if (e.received_at) w.u64(5, *e.received_at < 0 ? 0 : static_cast<std::uint64_t>(*e.received_at));
    }
    return w.done();
  }
  Map operator()(const PairingSessionChanged& e) const {
    return record_payload(api::encode_pairing_session(e.session, minor));
  }
  Map operator()(const RelayChanged& e) const {
    Writer w;
    w.put(1, api::encode_relay(e.relay, minor));
    // Sent only when true; decode_kind takes a missing key as false.
    if (e.removed) w.boolean(2, true);
    return w.done();
  }
  Map operator()(const SettingsChanged& e) const {
    // The filter may leave no items, and a frame is still built then; callers use is_empty_for to
    // hold such an event back.
    return api::encode_settings_map(filter_settings_for(e.settings, minor));
  }
  Map operator()(const ConditionChanged& e) const {
    Writer w;
    w.u64(1, static_cast<std::uint64_t>(e.condition) + 1);
    w.boolean(2, e.active);
    return w.done();
  }
  Map operator()(const ClipboardSent& e) const {
    Writer w;
    w.u64(1, e.length);
    w.put(2, api::encode_text_list(e.sent_to));
    w.put(3, api::encode_text_list(e.too_large));
    return w.done();
  }
};

// Runs the field readers in key order; the first failure is kept and later reads
// are skipped.
class Reader {
 public:
  // Keeps a reference, so the map must outlive the Reader.
  explicit Reader(Map& m) noexcept : m_(m) {}
  template <class T, class R>
  void take(T& out, R&& r) {
    if (!r) {
      // On failure `out` keeps its default and only the first error is stored, so the caller
      // learns of the lowest failing key.
      if (!err_) err_ = r.error();
      return;
    }
    out = std::move(*r);
  }
  bool ok() const noexcept { return !err_; }
  Map& map() noexcept { return m_; }
  template <class T>
  Result<DecodedEvent, DecodeError> finish(T&& value) {
    // An event that is only partly filled is dropped here, so callers get either a complete event
    // or the error.
    if (err_) return unexpected(*err_);
    return DecodedEvent(Event(std::forward<T>(value)));
  }

 private:
  Map& m_;
  std::optional<DecodeError> err_;
};

// Reads one field only while no earlier one has failed.
#define READ(rd, out, call)                      \
  do {                                           \
    if ((rd).ok()) (rd).take((out), (call));     \
  } while (0)

// For kinds whose whole payload is one record under key 1. T is built from that record alone, so a
// type with a second field needs its own case, as RelayChanged has.
template <class T, class Decode>
Result<DecodedEvent, DecodeError> record_event(Map& m, Decode decode) {
  auto r = fields::take_record(m, 1, decode);
  if (!r) return unexpected(r.error());
  return DecodedEvent(Event(T{std::move(*r)}));
}

Result<DecodedEvent, DecodeError> decode_kind(std::uint16_t kind, Map& m) {
  Reader rd(m);
  switch (kind) {
    case 1: return record_event<PeerChanged>(m, api::decode_peer);
    case 2: {
      PairingSas e;
      // READ is a macro because a function's arguments are evaluated before the call: after a
      // failure the `fields::` call must not touch the map at all.
      READ(rd, e.handle, fields::take_id(m, 1));
      // The same lower and upper bound demands exactly six; peer ids are held to 32 in the same
      // way.
      READ(rd, e.sas, fields::take_text_in(m, 2, SAS_LEN, SAS_LEN));
      READ(rd, e.fingerprint, fields::take_text(m, 3));
      READ(rd, e.remote_name, fields::take_text(m, 4));
      READ(rd, e.decision_deadline, fields::take_opt_u64(m, 5));
      return rd.finish(std::move(e));
    }
    case 3: {
      PairingFinished e;
      READ(rd, e.handle, fields::take_id(m, 1));
      READ(rd, e.success, fields::take_bool(m, 2));
      READ(rd, e.peer_id, fields::take_opt_text_in(m, 3, PEER_ID_LEN, PEER_ID_LEN));
      READ(rd, e.error_code, fields::take_opt_u32(m, 4));
      READ(rd, e.relay_class, fields::take_opt_code(m, 5));
      return rd.finish(std::move(e));
    }
    case 4: return record_event<TransferOffered>(m, api::decode_transfer);
    case 5: return record_event<TransferChanged>(m, api::decode_transfer);
    case 6: {
      TransferProgress e;
      std::uint64_t direction = 0;
      READ(rd, e.transfer_id, fields::take_id(m, 1));
      READ(rd, e.peer_id, fields::take_text_in(m, 2, PEER_ID_LEN, PEER_ID_LEN));
      READ(rd, direction, fields::take_enum(m, 3, 1, 2));
      READ(rd, e.bytes_transferred, fields::take_u64(m, 4));
      READ(rd, e.bytes_stored, fields::take_u64(m, 5));
      READ(rd, e.rate, fields::take_u64(m, 6));
      // Also runs after a failed read, with `direction` still 0, but `finish` then returns the
      // error and the value goes nowhere.
      e.direction = static_cast<api::TransferDirection>(direction);
      return rd.finish(std::move(e));
    }
    case 7: {
      ClipboardReceived e;
      std::optional<std::uint64_t> received_at;
      READ(rd, e.peer_id, fields::take_text_in(m, 1, PEER_ID_LEN, PEER_ID_LEN));
      READ(rd, e.length, fields::take_u32(m, 2));
      READ(rd, e.applied, fields::take_bool(m, 3));
      READ(rd, e.item_id, fields::take_opt_id(m, 4));
      READ(rd, received_at, fields::take_opt_u64(m, 5));
      constexpr std::uint64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
      // Limits the value before the signed cast: 9223372036854775808 would turn negative, so it
      // becomes 9223372036854775807.
      if (received_at) e.received_at = static_cast<std::int64_t>(std::min(*received_at, I64_MAX));
      return rd.finish(std::move(e));
    }
    case 8: return record_event<PairingSessionChanged>(m, api::decode_pairing_session);
    case 9: {
      RelayChanged e;
      std::optional<bool> removed;
      READ(rd, e.relay, fields::take_record(m, 1, api::decode_relay));
      READ(rd, removed, fields::take_opt_bool(m, 2));
      e.removed = removed.value_or(false);
      return rd.finish(std::move(e));
    }
    case 10: {
      SettingsChanged e;
      READ(rd, e.settings, fields::take_record(m, 1, api::decode_settings_map));
      return rd.finish(std::move(e));
    }
    case 11: {
      ConditionChanged e;
      std::uint64_t condition = 0;
      READ(rd, condition, fields::take_enum(m, 1, 1, 3));
      READ(rd, e.active, fields::take_bool(m, 2));
      e.condition = static_cast<api::EngineCondition>(condition);
      return rd.finish(std::move(e));
    }
    case 12: {
      ClipboardSent e;
      READ(rd, e.length, fields::take_u32(m, 1));
      READ(rd, e.sent_to, fields::take_text32_list(m, 2));
      READ(rd, e.too_large, fields::take_text32_list(m, 3));
      return rd.finish(std::move(e));
    }
    // Not reached through decode_event, whose range check lets in 1 to 12, each with a case above.
    // It catches a kind admitted by KIND_LAST before its case is written.
    default: return DecodedEvent(UnknownEventKind{kind});
  }
}

#undef READ

}  // namespace

std::vector<api::SettingItem> filter_settings_for(std::span<const api::SettingItem> settings, Minor minor) {
  std::vector<api::SettingItem> out;
  for (const api::SettingItem& item : settings) {
    auto since = api::setting_since(item.id);
    // An id without a known first minor is dropped as well. An item introduced in minor 2 is left
    // out for minor 1 and kept for minor 2 and later.
    if (since && *since <= minor) out.push_back(item);
  }
  return out;
}

// Applies the same test as filter_settings_for without copying, stopping at the first item the
// client knows; the two conditions must stay alike. A settings event with no items is empty for
// every minor.
bool Event::is_empty_for(Minor minor) const {
  const auto* settings = std::get_if<SettingsChanged>(this);
  if (!settings) return false;
  for (const api::SettingItem& item : settings->settings) {
    auto since = api::setting_since(item.id);
    if (since && *since <= minor) return false;
  }
  return true;
}

EventFrame encode_event(const Event& e, Minor minor) {
  EventFrame frame;
  frame.kind = e.kind();
  frame.payload = std::visit(Encode{minor}, static_cast<const EventVariant&>(e));
  return frame;
}

Result<DecodedEvent, DecodeError> decode_event(std::uint16_t kind, cbor::Map payload) {
  // Set up before the first return, so it covers the payload of an unknown kind and of a failed
  // decode too. `payload` is this function's own value and outlives it.
  fields::LeftoverWipe leftover(payload);
  // Kinds 0 and 13 return here as a success, so a client can pass over events it does not know.
  if (kind == 0 || kind > KIND_LAST) return DecodedEvent(UnknownEventKind{kind});
  return decode_kind(kind, payload);
}

}  // namespace vantor::protocol::ipc

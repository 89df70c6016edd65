/*
 * Converts the hello answer, the status snapshot and its nested clipboard status between C++
 * structs and CBOR maps with small integer keys. Encoders put keys in ascending order and leave
 * out optional ones that are unset. Decoders take the entry list out of the value with open_map,
 * then pull one key after another through a Reader, whose finish returns either the kept error or
 * the filled struct. Key numbers, ranges and wire codes on the two sides have to change together.
 */
#include "protocol/api_status.hpp"

#include <algorithm>
#include <limits>

#include "protocol/api_put.hpp"
#include "protocol/fields.hpp"

namespace vantor::protocol::api {

namespace {

using cbor::Map;
using cbor::Value;
using E = DecodeError;

constexpr std::size_t PEER_ID_LEN = 32;
constexpr Minor STATUS_V1_KEYS_SINCE = 1;  // listen address, conditions, clipboard status
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

template <class Enum>
std::uint64_t index_of(Enum e) noexcept {
  return static_cast<std::uint64_t>(e);
}

// Top-level results: a value that is not a map is NotAMap; a nested one WrongType(key).
Decoded<Map> open_map(Value& v, DecodeError not_map) {
  Map* m = v.if_map();
  if (!m) {
    // A value of the wrong kind may still own text or bytes, so it is zeroed here before the error
    // goes out.
    cbor::wipe_value(v);
    return unexpected(not_map);
  }
  // The entry list moves to the caller and leaves an empty map in v.
  return std::move(*m);
}

// Runs the readers in order; the first failure is kept and later reads are skipped.
class Reader {
 public:
  // Holds a reference, so the map has to outlive the reader; the decoders keep both as locals, the
  // map first.
  explicit Reader(Map& m) noexcept : m_(m) {}
  template <class T, class Take>
  void operator()(T& out, Take&& take) {
    if (err_) return;
    auto r = std::forward<Take>(take)(m_);
    if (!r) {
      err_ = r.error();
      return;
    }
    // Reached on success only, so a target keeps its initial value after a failure. The enum casts
    // that decoders make before finish therefore never see an uninitialized integer.
    out = std::move(*r);
  }
  template <class T>
  Decoded<T> finish(T&& value) {
    // Has to end every decoder: a kept error surfaces nowhere else, and without this check a
    // half-filled struct would pass as a result.
    if (err_) return unexpected(*err_);
    return std::forward<T>(value);
  }

 private:
  Map& m_;
  std::optional<DecodeError> err_;
};

auto text_at(std::uint64_t key) {
  return [key](Map& m) { return fields::take_text(m, key); };
}
auto peer_id_at(std::uint64_t key) {
  return [key](Map& m) { return fields::take_text_in(m, key, PEER_ID_LEN, PEER_ID_LEN); };
}

}  // namespace

cbor::Value encode_hello_result(const HelloResult& h) {
  Map m;
  put(m, 1, Value::from_u64(h.ipc_major));
  put(m, 2, Value::from_u64(h.ipc_minor));
  put(m, 3, Value::from_text(h.engine_version));
  put(m, 4, Value::from_text(h.peer_id));
  put(m, 5, Value::from_text(h.display_name));
  put(m, 6, Value::from_bool(h.daemon));
  return Value::from_map(std::move(m));
}

Decoded<HelloResult> decode_hello_result(cbor::Value v) {
  auto m = open_map(v, E::not_a_map());
  if (!m) return unexpected(m.error());
  fields::LeftoverWipe leftover(*m);
  Reader rd(*m);
  HelloResult h;
  rd(h.ipc_major, [](Map& m) { return fields::take_u16(m, 1); });
  rd(h.ipc_minor, [](Map& m) { return fields::take_u16(m, 2); });
  rd(h.engine_version, text_at(3));
  rd(h.peer_id, peer_id_at(4));
  rd(h.display_name, text_at(5));
  rd(h.daemon, [](Map& m) { return fields::take_bool(m, 6); });
  return rd.finish(std::move(h));
}

cbor::Value encode_clipboard_status(const ClipboardStatus& s) {
  Map m;
  put(m, 1, Value::from_u64(index_of(s.mode)));
  put(m, 2, Value::from_bool(s.apply));
  // Codes start at 1 here, so no_session with index 1 travels as 2, while mode above goes out as
  // its bare index.
  if (s.reason) put(m, 3, Value::from_u64(index_of(*s.reason) + 1));
  if (s.concealed) put(m, 4, Value::from_bool(*s.concealed));
  return Value::from_map(std::move(m));
}

Decoded<ClipboardStatus> decode_clipboard_status(cbor::Value v, std::uint64_t key) {
  auto m = open_map(v, E::wrong_type(key));
  if (!m) return unexpected(m.error());
  fields::LeftoverWipe leftover(*m);
  Reader rd(*m);
  ClipboardStatus s;
  std::uint64_t mode = 0;
  std::optional<std::uint64_t> reason;
  rd(mode, [](Map& m) { return fields::take_enum(m, 1, 0, 2); });
  rd(s.apply, [](Map& m) { return fields::take_bool(m, 2); });
  rd(reason, [](Map& m) { return fields::take_opt_enum(m, 3, 1, 4); });
  rd(s.concealed, [](Map& m) { return fields::take_opt_bool(m, 4); });
  s.mode = static_cast<ClipboardMode>(mode);
  if (reason) s.reason = static_cast<ClipboardReason>(*reason);
  return rd.finish(std::move(s));
}

cbor::Value encode_status(const StatusSnapshot& s, Minor minor) {
  Map m;
  put(m, 1, Value::from_text(s.peer_id));
  put(m, 2, Value::from_text(s.display_name));
  // The count has 64 bits here but decode_status reads a u32, so 4294967296 goes out as
  // 4294967295.
  put(m, 3, Value::from_u64(std::min(s.linked_peers, U32_MAX)));
  put(m, 4, Value::from_u64(index_of(s.relay_summary)));
  put(m, 5, Value::from_u64(std::min(s.unfinished_transfers, U32_MAX)));
  // decode_status is not told the minor, so it reads keys 6 to 8 as optional and accepts the
  // shorter map too.
  if (minor >= STATUS_V1_KEYS_SINCE) {
    if (s.fingerprint) put(m, 6, Value::from_text(*s.fingerprint));
    cbor::Array conditions;
    conditions.reserve(s.conditions.size());
    for (EngineCondition c : s.conditions) conditions.push_back(Value::from_u64(index_of(c) + 1));
    // Written even when no condition is active, then as an empty array; of these three keys only
    // the fingerprint can be missing.
    put(m, 7, Value::from_array(std::move(conditions)));
    // A minor-1 client always gets one; the engine always sets it, and a snapshot
    // without it says the backend does nothing.
    put(m, 8, encode_clipboard_status(s.clipboard.value_or(ClipboardStatus{})));
  }
  return Value::from_map(std::move(m));
}

Decoded<StatusSnapshot> decode_status(cbor::Value v) {
  auto m = open_map(v, E::not_a_map());
  if (!m) return unexpected(m.error());
  fields::LeftoverWipe leftover(*m);
  Reader rd(*m);
  StatusSnapshot s;
  std::uint64_t summary = 0;
  std::optional<std::vector<std::uint64_t>> conditions;
  rd(s.peer_id, peer_id_at(1));
  rd(s.display_name, text_at(2));
  rd(s.linked_peers, [](Map& m) { return fields::take_u32(m, 3); });
  rd(summary, [](Map& m) { return fields::take_enum(m, 4, 0, 2); });
  rd(s.unfinished_transfers, [](Map& m) { return fields::take_u32(m, 5); });
  rd(s.fingerprint, [](Map& m) { return fields::take_opt_text(m, 6); });
  rd(conditions, [](Map& m) { return fields::take_opt_enum_list(m, 7, 1, 3); });
  rd(s.clipboard, [](Map& m) { return fields::take_opt_record(m, 8, decode_clipboard_status); });
  s.relay_summary = static_cast<RelaySummary>(summary);
  if (conditions)
    for (std::uint64_t c : *conditions) s.conditions.push_back(static_cast<EngineCondition>(c));
  return rd.finish(std::move(s));
}

}  // namespace vantor::protocol::api

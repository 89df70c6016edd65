#include "protocol/ipc_frame.hpp"

#include "protocol/fields.hpp"

namespace vantor::protocol::ipc {

namespace {

using cbor::Map;
using cbor::Value;
using E = DecodeError;

enum FrameType : std::uint64_t { REQUEST = 1, RESPONSE = 2, ERROR = 3, EVENT = 4 };

Value clone_map(const Map& m) {
  Map out;
  out.reserve(m.size());
  for (const cbor::Entry& e : m) out.push_back({e.key, cbor::clone_value(e.value)});
  return Value::from_map(std::move(out));
}

// decode_frame refuses a longer error text, so a longer one is cut, never inside a
// character.
std::string clamped_error_text(const std::string& s) {
  if (s.size() <= IPC_ERROR_TEXT_MAX) return s;
  std::size_t cut = IPC_ERROR_TEXT_MAX;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

// The frame map, built from copies: the frame stays with the caller.
Value frame_map(const Frame& frame) {
  Map m;
  m.reserve(4);
  auto put = [&](std::uint64_t key, Value v) { m.push_back({key, std::move(v)}); };
  if (const auto* r = std::get_if<RequestFrame>(&frame)) {
    put(0, Value::from_u64(REQUEST));
    put(1, Value::from_u64(r->id));
    put(2, Value::from_u64(r->method));
    if (!r->params.empty()) put(3, clone_map(r->params));
  } else if (const auto* r = std::get_if<ResponseFrame>(&frame)) {
    put(0, Value::from_u64(RESPONSE));
    put(1, Value::from_u64(r->id));
    if (r->result) put(2, cbor::clone_value(*r->result));
  } else if (const auto* r = std::get_if<ErrorFrame>(&frame)) {
    put(0, Value::from_u64(ERROR));
    put(1, Value::from_u64(r->id));
    put(2, Value::from_u64(r->code));
    if (r->message) put(3, Value::from_text(clamped_error_text(*r->message)));
  } else {
    const auto& ev = std::get<EventFrame>(frame);
    put(0, Value::from_u64(EVENT));
    put(1, Value::from_u64(ev.kind));
    put(2, clone_map(ev.payload));
  }
  return Value::from_map(std::move(m));
}

Result<Frame, DecodeError> decode_fields(Map& m) {
  auto type = fields::take_u64(m, 0);
  if (!type) return unexpected(type.error());
  if (*type < REQUEST || *type > EVENT) return unexpected(E::out_of_range(0));

  if (*type == EVENT) {
    auto kind = fields::take_u16(m, 1);
    if (!kind) return unexpected(kind.error());
    auto payload = fields::take_map(m, 2);
    if (!payload) return unexpected(payload.error());
    return Frame(EventFrame{*kind, std::move(*payload)});
  }

  auto id = fields::take_u32(m, 1);
  if (!id) return unexpected(id.error());
  switch (*type) {
    case REQUEST: {
      auto method = fields::take_u16(m, 2);
      if (!method) return unexpected(method.error());
      auto params = fields::take_opt_map(m, 3);
      if (!params) return unexpected(params.error());
      return Frame(RequestFrame{*id, *method, params->has_value() ? std::move(**params) : Map{}});
    }
    case RESPONSE:
      // Any value is a result, null included; only absence means none.
      return Frame(ResponseFrame{*id, fields::take_field(m, 2)});
    default: {
      auto code = fields::take_u32(m, 2);
      if (!code) return unexpected(code.error());
      auto message = fields::take_opt_text_in(m, 3, 0, IPC_ERROR_TEXT_MAX);
      if (!message) return unexpected(message.error());
      return Frame(ErrorFrame{*id, *code, std::move(*message)});
    }
  }
}

}  // namespace

Bytes frame_to_value(const Frame& frame) {
  Value map = frame_map(frame);
  Bytes payload;
  payload.reserve(static_cast<std::size_t>(cbor::encoded_len(map)));
  cbor::encode_value(map, payload);
  cbor::wipe_value(map);
  return payload;
}

Result<Bytes, FrameTooLarge> encode_frame(const Frame& frame) {
  Value map = frame_map(frame);
  const std::uint64_t len = cbor::encoded_len(map);
  if (len > IPC_MAX_FRAME) {
    cbor::wipe_value(map);
    return unexpected(FrameTooLarge{len});
  }
  // The payload is encoded straight behind its prefix, so no intermediate copy of
  // it exists to be wiped.
  Bytes out;
  out.reserve(IPC_FRAME_PREFIX + static_cast<std::size_t>(len));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(len >> shift));
  cbor::encode_value(map, out);
  cbor::wipe_value(map);
  return out;
}

Result<Frame, DecodeError> decode_frame(ByteView payload) {
  auto m = fields::decode_top_map(payload, cbor::IPC_FRAME_LIMITS);
  if (!m) return unexpected(m.error());
  fields::LeftoverWipe leftover(*m);
  return decode_fields(*m);
}

}  // namespace vantor::protocol::ipc

/*
 * Turns IPC frames into CBOR maps and back. Encoding runs one template, write_frame_map, twice
 * over the same frame: first with Counter to get the exact length, then with Writer to put the
 * bytes into a buffer reserved for it. Decoding reads the input as a map, takes key 0 to pick the
 * frame type, then takes that type's fields in ascending key order. Entries that were not taken
 * are wiped on return.
 */
#include "protocol/ipc_frame.hpp"

#include <string_view>

#include "protocol/fields.hpp"

namespace vantor::protocol::ipc {

namespace {

using cbor::Map;
using cbor::Value;
using E = DecodeError;

// These values travel under key 0, and decode_fields accepts the range REQUEST to EVENT, so a new
// type has to extend the range at its end.
enum FrameType : std::uint64_t { REQUEST = 1, RESPONSE = 2, ERROR = 3, EVENT = 4 };

// decode_frame refuses a longer error text, so a longer one is cut, never inside a
// character.
std::string_view clamped_error_text(const std::string& s) {
  if (s.size() <= IPC_ERROR_TEXT_MAX) return s;
  // The text is longer than the limit here, so s[cut] is a valid index. A continuation byte there
  // means the cut would split a character, so it moves back to that character's first byte: with a
  // 3-byte character at 511 to 513, cut goes from 512 to 511.
  std::size_t cut = IPC_ERROR_TEXT_MAX;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string_view(s).substr(0, cut);
}

// Measures what Writer writes, saturating like encoded_len.
struct Counter {
  std::uint64_t n = 0;
  // Compares before adding, so a sum that would wrap stays at UINT64_MAX and still fails the size
  // check in encode_frame.
  void add(std::uint64_t k) { n = n > UINT64_MAX - k ? UINT64_MAX : n + k; }
  void head(std::uint8_t, std::uint64_t arg) { add(cbor::head_len(arg)); }
  void text(std::string_view t) { add(cbor::head_len(t.size()) + t.size()); }
  void map(const Map& m) { add(cbor::encoded_len(m)); }
  void value(const Value& v) { add(cbor::encoded_len(v)); }
};
// Must offer the same calls as Counter and write exactly as many bytes as Counter adds for each,
// because the length prefix is taken from the count.
struct Writer {
  Bytes& out;
  void head(std::uint8_t major, std::uint64_t arg) { cbor::write_head(out, major, arg); }
  void text(std::string_view t) {
    cbor::write_head(out, 3, t.size());
    out.insert(out.end(), t.begin(), t.end());
  }
  void map(const Map& m) { cbor::encode_map(m, out); }
  void value(const Value& v) { cbor::encode_value(v, out); }
};

// The frame map written field by field straight from the frame, keys ascending: the
// same bytes as encoding a map value of it, without copying params, results or
// payloads into one (and wiping the copy).
template <class Out>
void write_frame_map(const Frame& frame, Out& o) {
  // Major type 0 is an unsigned integer, used here for both the key and its number.
  auto uint = [&](std::uint64_t key, std::uint64_t v) {
    o.head(0, key);
    o.head(0, v);
  };
  if (const auto* r = std::get_if<RequestFrame>(&frame)) {
    // The map head announces the number of entries before they are written, so this count must
    // follow the same condition as the optional entry below; a mismatch would make the map
    // undecodable.
    o.head(5, r->params.empty() ? 3 : 4);
    uint(0, REQUEST);
    uint(1, r->id);
    uint(2, r->method);
    if (!r->params.empty()) {
      o.head(0, 3);
      o.map(r->params);
    }
  } else if (const auto* r = std::get_if<ResponseFrame>(&frame)) {
    o.head(5, r->result ? 3 : 2);
    uint(0, RESPONSE);
    uint(1, r->id);
    if (r->result) {
      o.head(0, 2);
      o.value(*r->result);
    }
  } else if (const auto* r = std::get_if<ErrorFrame>(&frame)) {
    o.head(5, r->message ? 4 : 3);
    uint(0, ERROR);
    uint(1, r->id);
    uint(2, r->code);
    if (r->message) {
      o.head(0, 3);
      o.text(clamped_error_text(*r->message));
    }
  } else {
    const auto& ev = std::get<EventFrame>(frame);
    o.head(5, 3);
    uint(0, EVENT);
    uint(1, ev.kind);
    o.head(0, 2);
    o.map(ev.payload);
  }
}

std::uint64_t frame_map_len(const Frame& frame) {
  Counter c;
  write_frame_map(frame, c);
  return c.n;
}

Result<Frame, DecodeError> decode_fields(Map& m) {
  auto type = fields::take_u64(m, 0);
  if (!type) return unexpected(type.error());
  // An unknown type is refused before any other field is read, and the error names key 0.
  if (*type < REQUEST || *type > EVENT) return unexpected(E::out_of_range(0));

  // Events carry no request id: their key 1 is the 16-bit kind, so they branch off before key 1 is
  // read as a 32-bit id.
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
      // Absent params and an empty map both become an empty Map, matching the encoder, which
      // leaves out empty params.
      return Frame(RequestFrame{*id, *method, params->has_value() ? std::move(**params) : Map{}});
    }
    case RESPONSE:
      // Any value is a result, null included; only absence means none.
      return Frame(ResponseFrame{*id, fields::take_field(m, 2)});
    // Only ERROR can get here: the range was checked above and EVENT has already returned.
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
  Bytes payload;
  payload.reserve(static_cast<std::size_t>(frame_map_len(frame)));
  Writer w{payload};
  write_frame_map(frame, w);
  return payload;
}

Result<Bytes, FrameTooLarge> encode_frame(const Frame& frame) {
  const std::uint64_t len = frame_map_len(frame);
  // Checked before anything is allocated for the payload. The limit also keeps the length within
  // the four prefix bytes.
  if (len > IPC_MAX_FRAME) return unexpected(FrameTooLarge{len});
  // The payload is encoded straight behind its prefix, so no intermediate copy of
  // it exists to be wiped.
  Bytes out;
  out.reserve(IPC_FRAME_PREFIX + static_cast<std::size_t>(len));
  // Most significant byte first: a length of 300 is written as 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(len >> shift));
  Writer w{out};
  write_frame_map(frame, w);
  return out;
}

Result<Frame, DecodeError> decode_frame(ByteView payload) {
  auto m = fields::decode_top_map(payload, cbor::IPC_FRAME_LIMITS);
  if (!m) return unexpected(m.error());
  // Declared after m, so it is destroyed first and wipes a map that still exists. The fields of
  // the returned frame have already been moved out of it.
  fields::LeftoverWipe leftover(*m);
  return decode_fields(*m);
}

}  // namespace vantor::protocol::ipc

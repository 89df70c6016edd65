/*
 * Turns a decode error into one line of display text by switching on its kind and reading just the
 * member that belongs to that kind. The stream operator writes the same text.
 */
#include "protocol/decode_error.hpp"

#include <ostream>

namespace vantor::protocol {

std::string to_text(const DecodeError& e) {
  // Shared prefix of the kinds that blame a present field: key 3 with OutOfRange gives "field 3 is
  // out of range".
  auto field = [&](std::string_view what) { return "field " + std::to_string(e.key) + std::string(what); };
  switch (e.kind) {
    case DecodeError::Kind::Cbor: return "cbor: " + std::string(cbor::to_text(e.cbor));
    case DecodeError::Kind::UnknownMessageType: {
      static constexpr char digits[] = "0123456789abcdef";
      std::string s = "unknown message type 0x";
      // High nibble first, so small values keep their leading zero: 10 prints as 0x0a.
      s += digits[e.message_type >> 4];
      s += digits[e.message_type & 0xf];
      return s;
    }
    case DecodeError::Kind::UnknownRelayMessageKind:
      return "unknown relay message kind " + std::to_string(e.relay_kind);
    case DecodeError::Kind::NotAMap: return "payload is not a map";
    case DecodeError::Kind::MissingField: return "missing field " + std::to_string(e.key);
    case DecodeError::Kind::WrongType: return field(" has the wrong type");
    case DecodeError::Kind::OutOfRange: return field(" is out of range");
    case DecodeError::Kind::Length: return field(" violates its length constraint");
    case DecodeError::Kind::UnknownEnum: return field(" has an unknown enumeration value");
    case DecodeError::Kind::Inconsistent: return "inconsistent fields: " + std::string(e.rule);
  }
  // Reached only when kind holds a value that is none of the enumerators, since each case returns.
  return "decode error";
}

std::ostream& operator<<(std::ostream& os, const DecodeError& e) { return os << to_text(e); }

}  // namespace vantor::protocol

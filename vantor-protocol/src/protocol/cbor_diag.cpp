// Diagnostic notation for tests and debug output (never used on secret values).
#include <ostream>

#include "protocol/cbor.hpp"
#include "util/encoding.hpp"

namespace vantor::protocol::cbor {

// The tag from kind() picks the matching accessor, and its result is dereferenced unchecked, so
// the two must agree. Arrays and maps recurse through this same operator: a map with key 1 and the
// list 2, null prints as {1: [2, null]}.
std::ostream& operator<<(std::ostream& os, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Unsigned: return os << *v.if_unsigned();
    case Value::Kind::Bytes: return os << "h'" << hex_encode(*v.if_bytes()) << "'";
    case Value::Kind::Text: return os << '"' << *v.if_text() << '"';
    case Value::Kind::Array: {
      os << '[';
      // Empty for the first item only, so no separator leads or trails and an empty array prints
      // [].
      const char* sep = "";
      for (const Value& item : *v.if_array()) {
        os << sep << item;
        sep = ", ";
      }
      return os << ']';
    }
    case Value::Kind::Map: {
      os << '{';
      const char* sep = "";
      for (const Entry& e : *v.if_map()) {
        os << sep << e.key << ": " << e.value;
        sep = ", ";
      }
      return os << '}';
    }
    case Value::Kind::Bool: return os << (*v.if_bool() ? "true" : "false");
    case Value::Kind::Null: return os << "null";
  }
  return os;
}

}  // namespace vantor::protocol::cbor

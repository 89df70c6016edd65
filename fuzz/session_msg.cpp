// Session message payloads: the first byte picks one of the twenty types, the rest is
// the payload. A decoded message must pass the send-side rules, and re-encoding it must
// decode to the same canonical bytes again.
#include <cstdint>
#include <cstdlib>

#include "protocol/session_frame.hpp"
#include "protocol/session_msg.hpp"

using namespace vantor;
using namespace vantor::protocol;
using namespace vantor::protocol::session;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::uint8_t TYPES[20] = {1, 2, 3, 4, 5, 16, 32, 33, 34, 36, 37, 38, 39, 40, 48, 49, 50, 51, 64, 65};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t type = TYPES[data[0] % 20];
  auto value = cbor::decode(ByteView(data + 1, size - 1), cbor::SESSION_LIMITS);
  if (!value) return 0;
  auto m = decode_payload(type, std::move(*value));
  if (!m) {
    check(m.error().kind != DecodeError::Kind::Cbor);
    return 0;
  }
  check(type_of(*m) == type);
  check(validate_message(*m).has_value());

  Bytes once = cbor::to_bytes(encode_payload(*m));
  auto again = cbor::decode(once, cbor::SESSION_LIMITS);
  check(again.has_value());
  auto m2 = decode_payload(type, std::move(*again));
  check(m2.has_value());
  check(cbor::to_bytes(encode_payload(*m2)) == once);

  auto frame = encode_message(*m, 1, false);
  check(frame.has_value());
  check(frame->size() == HEADER_LEN + once.size());
  check(std::equal(once.begin(), once.end(), frame->begin() + HEADER_LEN));
  return 0;
}

// Pairing key payloads: an accepted value encodes to the 36-byte form and back.
#include <cstdint>
#include <cstdlib>

#include "protocol/pairing_key.hpp"

using namespace vantor;
using namespace vantor::protocol;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = pairing::decode_key_payload(ByteView(data, size));
  if (!value) return 0;
  SecretBytes payload = pairing::encode_key_payload(value->reveal());
  check(payload.size() == 36);
  auto again = pairing::decode_key_payload(payload.reveal());
  check(again && ct_equal(again->reveal(), value->reveal()));
  return 0;
}

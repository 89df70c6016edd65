// Relay control messages: whatever decodes must re-encode canonically, under its kind,
// and decode again to the same bytes.
#include <cstdint>
#include <cstdlib>

#include "protocol/relay_control.hpp"

using namespace vantor;
using namespace vantor::protocol;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto msg = relay::decode_message(ByteView(data, size));
  if (!msg) return 0;
  Bytes wire = relay::encode_message(*msg);
  check(wire.size() >= 3 && wire[1] == 0x00);
  auto again = relay::decode_message(wire);
  check(again.has_value());
  check(relay::kind_of(*again) == relay::kind_of(*msg));
  check(relay::encode_message(*again) == wire);
  return 0;
}

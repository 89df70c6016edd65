// Token service reply bodies through all three decoders.
#include <cstdint>
#include <cstdlib>

#include "protocol/relay_token.hpp"

using namespace vantor;
using namespace vantor::protocol;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView body(data, size);
  auto issued = relay::decode_token_issued(body);
  auto renewed = relay::decode_token_renewed(body);
  auto refusal = relay::decode_token_refusal(body);
  // An issued-token body is also a valid renewal body.
  if (issued) check(renewed && *renewed == issued->expires_at);
  if (refusal) check(refusal->reason.index() <= 5);
  return 0;
}

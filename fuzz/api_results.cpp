// Engine API results as the desktop client decodes them: any CBOR value goes through
// the hello, status, invitation, clipboard send and provisioning decoders; what
// decodes must survive the engine's encoder.
#include <cstdint>
#include <cstdlib>

#include "protocol/api_results.hpp"
#include "protocol/api_status.hpp"

using namespace vantor;
using namespace vantor::protocol;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr api::Minor NEWEST = 5;

cbor::Value received(const cbor::Value& v) {
  auto back = cbor::decode(cbor::to_bytes(v), cbor::IPC_LIMITS);
  check(back.has_value());
  return std::move(*back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = cbor::decode(ByteView(data, size), cbor::IPC_LIMITS);
  if (!v) return 0;
  if (auto h = api::decode_hello_result(cbor::clone_value(*v))) {
    check(api::decode_hello_result(received(api::encode_hello_result(*h))).value() == *h);
  }
  if (auto s = api::decode_status(cbor::clone_value(*v))) {
    // The engine always writes the conditions and a clipboard status to new clients,
    // so only the decoded form of what it writes is compared.
    check(api::decode_status(received(api::encode_status(*s, 0))).has_value());
    auto newest = api::decode_status(received(api::encode_status(*s, NEWEST)));
    auto want = *s;
    if (!want.clipboard) want.clipboard = api::ClipboardStatus{};
    check(newest.has_value() && *newest == want);
  }
  if (auto r = api::decode_clip_send_result(cbor::clone_value(*v))) {
    check(api::decode_clip_send_result(received(api::encode_clip_send_result(*r))).value() == *r);
  }
  if (auto r = api::decode_provision_result(cbor::clone_value(*v))) {
    check(api::decode_provision_result(received(api::encode_provision_result(*r))).value() == *r);
  }
  if (auto i = api::decode_invite_result(cbor::clone_value(*v))) check(i->link.size() <= size);
  return 0;
}

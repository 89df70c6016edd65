// Engine API parameters from local clients: any CBOR map goes through the engine's
// decoders of the settings read, settings change, clipboard send and clipboard push
// parameters; what decodes must decode the same after the client's builder has
// written it again.
#include <cstdint>
#include <cstdlib>

#include "protocol/api_params.hpp"
#include "protocol/api_settings.hpp"

using namespace vantor;
using namespace vantor::protocol;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

cbor::Map clone_map(const cbor::Map& m) {
  cbor::Map out;
  for (const cbor::Entry& e : m) out.push_back({e.key, cbor::clone_value(e.value)});
  return out;
}

// As the engine receives a client's map: through canonical bytes.
cbor::Map received(cbor::Map m) {
  auto v = cbor::decode(cbor::to_bytes(cbor::Value::from_map(std::move(m))), cbor::IPC_LIMITS);
  check(v.has_value() && v->if_map());
  return std::move(*v->if_map());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = cbor::decode(ByteView(data, size), cbor::IPC_LIMITS);
  if (!v || !v->if_map()) return 0;
  const cbor::Map& params = *v->if_map();

  if (auto ids = api::decode_settings_read_params(clone_map(params)); ids && *ids) {
    auto again = api::decode_settings_read_params(received(api::id_list_param(**ids)));
    check(again.has_value() && *again == *ids);
  }
  if (auto changes = api::decode_settings_params(clone_map(params)); changes) {
    auto again = api::decode_settings_params(received(api::encode_settings_params(*changes)));
    check(again.has_value() && *again == *changes);
  }
  if (auto peers = api::decode_clip_send_params(clone_map(params)); peers && *peers) {
    auto again = api::decode_clip_send_params(received(api::text_list_param(**peers)));
    check(again.has_value() && *again == *peers);
  }
  if (auto push = api::decode_clip_push_params(clone_map(params))) {
    if (push->peers) {
      check(!push->peers->empty());
      for (const auto& p : *push->peers) check(p.size() == 32);
    }
    cbor::Map again_params = api::text_param(push->text);
    if (push->peers) {
      cbor::Map list = api::text_list_param(*push->peers);
      again_params.push_back({2, std::move(list.front().value)});
    }
    auto again = api::decode_clip_push_params(received(std::move(again_params)));
    check(again.has_value() && again->text == push->text && again->peers == push->peers);
  }
  return 0;
}

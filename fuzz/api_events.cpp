// Engine event payloads as a client decodes them: the first two bytes pick the kind
// (big-endian), the rest is the payload map. A decoded event must survive encoding
// for the newest client.
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "protocol/api_events.hpp"

using namespace vantor;
using namespace vantor::protocol;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr api::Minor NEWEST = 5;

cbor::Map received(const cbor::Map& m) {
  cbor::Map copy;
  for (const cbor::Entry& e : m) copy.push_back({e.key, cbor::clone_value(e.value)});
  auto v = cbor::decode(cbor::to_bytes(cbor::Value::from_map(std::move(copy))), cbor::IPC_LIMITS);
  check(v.has_value() && v->if_map());
  return std::move(*v->if_map());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto kind = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  auto v = cbor::decode(ByteView(data + 2, size - 2), cbor::IPC_LIMITS);
  if (!v || !v->if_map()) return 0;
  auto got = ipc::decode_event(kind, std::move(*v->if_map()));
  if (!got) return 0;
  const auto* event = std::get_if<ipc::Event>(&*got);
  check(event != nullptr || kind == 0 || kind > 12);
  if (!event) return 0;
  check(event->kind() == kind);
  ipc::EventFrame frame = ipc::encode_event(*event, NEWEST);
  auto again = ipc::decode_event(frame.kind, received(frame.payload));
  check(again.has_value());
  const auto* same = std::get_if<ipc::Event>(&*again);
  check(same != nullptr);
  if (const auto* settings = std::get_if<ipc::SettingsChanged>(event)) {
    // Only the six known settings go out.
    ipc::Event kept(ipc::SettingsChanged{ipc::filter_settings_for(settings->settings, NEWEST)});
    check(*same == kept);
  } else {
    check(*same == *event);
  }
  // Every older client gets a payload its own decoder takes.
  for (api::Minor m = 0; m < NEWEST; ++m) check(ipc::decode_event(kind, received(ipc::encode_event(*event, m).payload)).has_value());
  return 0;
}

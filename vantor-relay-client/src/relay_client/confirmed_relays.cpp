#include "protocol/cbor.hpp"
#include "relay_client/url.hpp"

namespace vantor::relay_client {

std::set<std::string> confirmed_relays_from_blob(ByteView blob) {
  namespace cbor = protocol::cbor;
  std::set<std::string> out;
  auto decoded = cbor::decode(blob, cbor::CONFIRMED_RELAYS_LIMITS);
  if (!decoded) return out;
  if (const auto* items = decoded->if_array()) {
    for (const auto& item : *items) {
      const auto* text = item.if_text();
      if (!text) continue;
      // Only texts already in origin form count; anything else was never written by us.
      if (auto origin = relay_host(*text); origin && *origin == *text) out.insert(*text);
    }
  }
  return out;
}

}  // namespace vantor::relay_client

// Relay URLs come from peers (pairing links, secrets updates): every rule must take any
// text without crashing, and the forms it produces must be stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "relay_client/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantor::relay_client;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)websocket_url(text);
  (void)parse_version_subprotocol(text);
  (void)canonical_relay_url(text);
  if (auto origin = relay_host(text)) {
    // An origin is its own origin and its own normal form.
    if (relay_host(*origin) != origin) std::abort();
    if (normalize_relay_url(*origin) != *origin) std::abort();
  }
  (void)normalize_relay_url(text);
  (void)confirmed_relays_from_blob(vantor::ByteView(data, size));
  return 0;
}

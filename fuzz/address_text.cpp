// Peer address texts: stored by this device, but first learnt from pairing links and
// from other writers of state.db. Whatever parses must print back to a text that
// parses to the same address.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/addresses.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = vantor::store::parse_address_text(text);
  if (!parsed) return 0;
  auto again = vantor::store::parse_address_text(vantor::store::address_text(*parsed));
  if (!again || !(*again == *parsed)) std::abort();
  return 0;
}

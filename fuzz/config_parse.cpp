// config.toml is the user's own file: every byte string must give options or an error.
#include <cstddef>
#include <cstdint>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = vantor::config::parse("config.toml", vantor::ByteView(data, size));
  if (!r && r.error().message.empty()) __builtin_trap();  // every refusal says why
  return 0;
}

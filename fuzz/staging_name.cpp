// Directory entry names reach the staging-name parser from listings of directories
// that other programs also write to: any bytes must be taken, and whatever parses must
// be exactly the 47-byte form with an id that reads back from its hex digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transfer/fs.hpp"
#include "util/encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantor::transfer::fs;
  std::string_view name(reinterpret_cast<const char*>(data), size);
  auto got = parse_staging_name(name);
  if (!got) return 0;
  if (name.size() != STAGING_NAME_LEN || !name.starts_with(STAGING_PREFIX)) std::abort();
  auto digits = vantor::hex_encode(got->part_id);
  auto written = name.substr(STAGING_PREFIX.size(), 32);
  for (std::size_t i = 0; i < 32; ++i)
    if ((written[i] | 0x20) != digits[i]) std::abort();
  return 0;
}

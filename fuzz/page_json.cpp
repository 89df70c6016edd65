// What the page posts is read by the strict JSON reader and then by the argument
// readers: every byte string must give a value or a refusal with a reason.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/readers.hpp"
#include "records/strict_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindlex::records;
  auto parsed = parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) {
    if (parsed.error().text.empty()) __builtin_trap();
    return 0;
  }
  const Json& v = *parsed;
  auto check = [](const auto& r) {
    if (!r && r.error().reason.empty()) __builtin_trap();
  };
  check(read_settings_patch(v));
  check(read_policy_change(v));
  check(read_direction(v));
  check(read_size_limit(v));
  check(read_dismiss_kind(v));
  check(read_u32(v));
  return 0;
}

// A file name a peer offers, turned into the name written in the incoming directory:
// any bytes must give one safe name of 1..240 bytes of UTF-8 that stays inside the
// directory, is none of the engine's staging names, and whose collision candidates
// are as safe.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transfer/names.hpp"
#include "util/unicode.hpp"

using namespace vantor;
using namespace vantor::transfer::fs;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_safe(std::string_view name) {
  check(!name.empty() && name.size() <= MAX_NAME_BYTES + 16);
  check(unicode::is_valid_utf8(name));
  check(name != "." && name != "..");
  check(name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos);
  check(name.find('\\') == std::string_view::npos);
  check(!name.starts_with(STAGING_PREFIX) && !name.starts_with(' '));
  check(!name.ends_with('.') && !name.ends_with(' '));
  for (std::size_t i = 0; i < name.size();) {
    auto c = unicode::next_code_point(name, i);
    check(c && !unicode::is_control(*c));
  }
  check(!parse_staging_name(name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view offered(reinterpret_cast<const char*>(data), size);
  const std::string name = sanitize_file_name(offered);
  check_safe(name);
  check(name.size() <= MAX_NAME_BYTES);
  // A name already sanitised stays as it is.
  check(sanitize_file_name(name) == name);
  for (std::uint32_t n : {1u, 9u, 4294967295u}) check_safe(final_name_candidate(name, n));
  const std::string path = join_path("/incoming", name);
  check(parent_or_dot(path) == "/incoming");
  return 0;
}

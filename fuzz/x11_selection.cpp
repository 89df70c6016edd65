// The data another X client answers a selection read with. The input is the owner's
// answer: its first byte picks how much of the rest an INCR transfer may take and how
// the rest is cut into chunks; the rest is also read as a TARGETS list and as text in
// both charsets. What comes out must match a model worked out from the bytes alone.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "clipboard/x11_decode.hpp"
#include "util/unicode.hpp"

using namespace vantor;
using namespace vantor::clipboard;
using namespace vantor::clipboard::x11::detail;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_text(std::string_view data, bool latin1) {
  const TextRead got = decode_text(std::string(data), latin1);
  std::string want;
  if (latin1) {
    want = latin1_to_utf8(data);
    check(want.size() >= data.size() && want.size() <= 2 * data.size());
    auto back = utf8_to_latin1(want);
    check(back && *back == data);
  } else if (unicode::is_valid_utf8(data)) {
    want = std::string(data);
  } else {
    check(std::holds_alternative<NoText>(got));
    return;
  }
  if (want.empty()) {
    check(std::holds_alternative<NoText>(got));
  } else if (want.size() > MAX_TEXT_BYTES) {
    check(std::get<TooLarge>(got).bytes == want.size());
  } else {
    check(std::get<ClipText>(got).utf8 == want);
  }
}

// Chunks of 1..16 bytes cut by the data's own bytes; what is gathered is their
// concatenation unless one would pass the limit, and then nothing is kept.
void check_incr(std::uint8_t control, std::string_view data) {
  const std::uint64_t limit = control % 64;
  std::string gathered;
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t len = std::min<std::size_t>(1 + static_cast<std::uint8_t>(data[at]) % 16, data.size() - at);
    if (!append_chunk(gathered, data.substr(at, len), limit)) {
      check(at + len > limit);
      check(gathered.empty());
      return;
    }
    at += len;
    check(at <= limit);
  }
  check(gathered == data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);

  const auto items = decode_atom_list(data);
  check(items.size() == data.size() / sizeof(long));
  if (!items.empty()) {
    const auto last = items.back();
    check(std::string_view(data.data() + (items.size() - 1) * sizeof(long), sizeof(long)) ==
          std::string_view(reinterpret_cast<const char*>(&last), sizeof(long)));
  }

  check_incr(bytes[0], data);
  check_text(data, false);
  check_text(data, true);

  // STRING we serve: only text within Latin-1 converts, and it converts back whole.
  if (auto l1 = utf8_to_latin1(data)) {
    check(unicode::is_valid_utf8(data));
    check(latin1_to_utf8(*l1) == data);
  }
  return 0;
}

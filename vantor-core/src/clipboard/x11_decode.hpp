#pragma once
// What another program's answers to a selection read mean, with no X connection: the
// TARGETS list, the chunks of an INCR transfer and the text itself. Every byte here
// comes from the selection's owner, which may be any program on the display.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/backend.hpp"

namespace vantor::clipboard::x11::detail {

// The items of a format-32 property as Xlib hands it over, one C long each (atoms,
// INCR's size). Bytes that make no whole item are ignored.
std::vector<unsigned long> longs_of(std::string_view raw);

// The chunks of one INCR transfer, gathered up to `limit` bytes; wiped when dropped.
class IncrChunks {
 public:
  explicit IncrChunks(std::uint64_t limit) : limit_(limit) {}
  ~IncrChunks();
  IncrChunks(const IncrChunks&) = delete;
  IncrChunks& operator=(const IncrChunks&) = delete;

  // Whether a chunk of `size` more bytes stays within the limit; the caller stops
  // reading (and wipes what came) at the first one that does not.
  bool fits(std::uint64_t size) const { return bytes_.size() <= limit_ && size <= limit_ - bytes_.size(); }
  // False for the empty chunk that ends the transfer.
  bool add(std::string_view chunk);
  std::string take() { return std::move(bytes_); }

 private:
  std::uint64_t limit_;
  std::string bytes_;
};

// The selection's data as the text we hand on: Latin-1 (STRING) is converted, UTF-8
// that does not decode is no text (never repaired), and a text over MAX_TEXT_BYTES is
// too large. The input is wiped.
enum class Charset : std::uint8_t { utf8, latin1 };
TextRead text_of(std::string bytes, Charset charset);

std::string latin1_to_utf8(std::string_view s);
// None when a character lies beyond U+00FF (or the text is not UTF-8).
std::optional<std::string> utf8_to_latin1(std::string_view s);

}  // namespace vantor::clipboard::x11::detail

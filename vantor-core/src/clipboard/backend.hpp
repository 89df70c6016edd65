#pragma once
// The engine's shared clipboard backend, as the clipboard engine reads it. The system
// clipboard is written by other programs: a backend hands over only UTF-8 text within
// the size limit and says "no text" for anything it cannot or must not pass on.
#include <cstdint>
#include <string>
#include <variant>

namespace vantor::clipboard {

// The largest text that is read and sent: 1 MiB of UTF-8.
inline constexpr std::uint64_t MAX_TEXT_BYTES = 1u << 20;
// Raw text data larger than this is not converted; it is reported as this many bytes.
inline constexpr std::uint64_t MAX_RAW_TEXT_BYTES = 16u << 20;

// The current text: UTF-8, 1 byte to MAX_TEXT_BYTES.
struct ClipText {
  std::string utf8;
  friend bool operator==(const ClipText&, const ClipText&) = default;
};
// The clipboard could not be opened, holds no text, an empty or malformed one, or
// content its writer excluded from monitoring or marked private.
struct NoText {
  friend bool operator==(const NoText&, const NoText&) = default;
};
// A text over MAX_TEXT_BYTES: its UTF-8 length, or MAX_RAW_TEXT_BYTES when the raw
// data alone is larger than that.
struct TooLarge {
  std::uint64_t bytes = 0;
  friend bool operator==(const TooLarge&, const TooLarge&) = default;
};

using TextRead = std::variant<ClipText, NoText, TooLarge>;

class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  // What this backend can do, packed for the clipboard status word: bit 0 applies
  // received text to the local clipboard; bit 8 marks what it writes as private;
  // byte 3 the mode (0 none, 1 change notifications, 2 polling); byte 4 the reason it
  // does not work (255: none); a lowest byte of 2 means no working backend exists.
  virtual std::uint64_t capabilities() const = 0;
  // Reads the system clipboard under the backend's own lock; blocks, so it runs on a
  // blocking worker. It does not fail beyond the outcomes above.
  virtual TextRead get_text() = 0;
};

}  // namespace vantor::clipboard

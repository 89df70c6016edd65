#pragma once
// Watches what the heap gets back: while a FreedMemoryWatch lives, every block that
// operator delete releases is searched for a marker. A secret that was wiped before
// its buffer went back never shows up.
#include <cstddef>

#include "util/bytes.hpp"

namespace vantor::protocol::test {

class FreedMemoryWatch {
 public:
  // The marker must be at least 8 bytes; its bytes are copied.
  explicit FreedMemoryWatch(ByteView marker);
  ~FreedMemoryWatch();
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  // Blocks released since the watch began that still held the marker.
  std::size_t dirty_blocks() const noexcept;
  // Blocks released since the watch began: shows that the watch sees anything.
  std::size_t freed_blocks() const noexcept;
};

}  // namespace vantor::protocol::test

#pragma once
// Watches the heap through this binary's own operator new and delete. While a
// FreedMemoryWatch lives, every block that operator delete releases is searched for a
// marker: a secret that was wiped before its buffer went back never shows up. While a
// HeapGauge lives, the blocks taken and the bytes held are counted.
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

// Counts usable sizes (the allocator's rounding included) of blocks taken and given
// back while it lives; blocks taken before it began are not counted when they go.
// One gauge at a time.
class HeapGauge {
 public:
  HeapGauge();
  ~HeapGauge();
  HeapGauge(const HeapGauge&) = delete;
  HeapGauge& operator=(const HeapGauge&) = delete;

  // The most bytes held at once, over what was held when the gauge began.
  std::size_t peak_bytes() const noexcept;
  std::size_t blocks_taken() const noexcept;
};

}  // namespace vantor::protocol::test

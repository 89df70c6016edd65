#pragma once
// Sees what a heap block held at the moment it was freed: this test binary replaces
// the global operator new/delete (plain malloc/free underneath) and checks one armed
// block when it goes back.
#include <cstddef>

namespace vantor::test {

class FreeWatch {
 public:
  // Arms the watch on the block that starts at `block`, checking `size` bytes.
  FreeWatch(const void* block, std::size_t size) noexcept;
  ~FreeWatch();
  FreeWatch(const FreeWatch&) = delete;
  FreeWatch& operator=(const FreeWatch&) = delete;

  bool freed() const noexcept;
  // Whether every checked byte was zero when the block was freed.
  bool zero_when_freed() const noexcept;
};

}  // namespace vantor::test

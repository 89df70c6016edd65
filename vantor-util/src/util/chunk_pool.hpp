#pragma once
// Large byte buffers that go round instead of back to the allocator. A transfer reads,
// frames and seals a 512 KiB chunk many times a second; a fresh buffer each time costs
// a zero-fill and, once the allocator has handed the pages back to the kernel, a page
// fault for every 4 KiB touched. Buffers given back here keep their pages and go out
// again as they are.
//
// A buffer from take() holds whatever its last user left in it: callers overwrite every
// byte, and nothing secret is ever given back (wipe such buffers instead).
#include <cstddef>

#include "util/bytes.hpp"

namespace vantor::chunk_pool {

inline constexpr std::size_t MIN_POOLED = 64 * 1024;  // below this the allocator is cheap enough
inline constexpr std::size_t MAX_KEPT = 24;           // buffers held for reuse at most

// A buffer of exactly `len` bytes; a reused one is not cleared.
Bytes take(std::size_t len);
// An empty buffer with room for at least `capacity` bytes, for appending.
Bytes take_empty(std::size_t capacity);
// Takes the buffer for reuse (leaving `b` empty); small ones, and any beyond MAX_KEPT, are freed.
void give(Bytes&& b) noexcept;
// Buffers held right now (tests).
std::size_t kept();

}  // namespace vantor::chunk_pool

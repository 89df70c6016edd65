#include "util/chunk_pool.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace vantor::chunk_pool {
namespace {

struct Pool {
  std::mutex mutex;
  std::vector<Bytes> free;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: threads may give buffers back during exit
  return *p;
}

// A kept buffer with room for `len` bytes, or an empty one.
Bytes reuse(std::size_t len) {
  Bytes out;
  if (len < MIN_POOLED) return out;
  auto& p = pool();
  std::lock_guard lock(p.mutex);
  // The closest fit, so that a small request never takes (and later clears) a big
  // buffer that a big request will want; among equals the most recently returned, whose
  // pages are the likeliest in cache.
  auto best = p.free.rend();
  for (auto it = p.free.rbegin(); it != p.free.rend(); ++it) {
    if (it->capacity() >= len && (best == p.free.rend() || it->capacity() < best->capacity())) best = it;
  }
  if (best != p.free.rend()) {
    out = std::move(*best);
    p.free.erase(std::next(best).base());
  }
  return out;
}

}  // namespace

Bytes take(std::size_t len) {
  Bytes out = reuse(len);
  if (out.capacity() < len) return Bytes(len);
  out.resize(len);  // shrinking clears nothing; only bytes never used before are cleared
  return out;
}

Bytes take_empty(std::size_t capacity) {
  Bytes out = reuse(capacity);
  out.clear();
  out.reserve(capacity);
  return out;
}

void give(Bytes&& b) noexcept {
  Bytes mine = std::move(b);
  b.clear();
  if (mine.capacity() < MIN_POOLED) return;
  auto& p = pool();
  try {
    std::lock_guard lock(p.mutex);
    if (p.free.size() >= MAX_KEPT) return;
    // Kept at the size it comes back with: growing it to its capacity here would clear
    // bytes that the next take() of the same size never needs.
    p.free.push_back(std::move(mine));
  } catch (...) {
    // No room to keep it: it is freed as it goes.
  }
}

std::size_t kept() {
  auto& p = pool();
  std::lock_guard lock(p.mutex);
  return p.free.size();
}

}  // namespace vantor::chunk_pool

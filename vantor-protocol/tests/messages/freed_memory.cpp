/*
 * Replaces the ordinary global operator new and delete so that blocks pass through hooks on their
 * way in and out. Taking a block adds its size to the gauge. Giving one back first searches its
 * bytes for the marker and then subtracts its size. The hooks stay idle until a living
 * FreedMemoryWatch or HeapGauge raises its flag. The marker and counters are shared by the whole
 * file, not held in the objects, so one object of each class may live at a time.
 */
#include "freed_memory.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vantor::protocol::test {
namespace {

// A longer marker is searched for by its first 64 bytes. The fixed array lets inspect run inside
// operator delete without touching the heap.
constexpr std::size_t MARKER_MAX = 64;
std::atomic<bool> watching{false};
std::array<std::uint8_t, MARKER_MAX> marker{};
std::size_t marker_len = 0;
std::atomic<std::size_t> dirty{0};
std::atomic<std::size_t> freed{0};

void inspect(void* p) noexcept {
  // Acquire: a block freed on another thread must see the marker the watch wrote.
  if (!p || !watching.load(std::memory_order_acquire)) return;
  const auto* b = static_cast<const std::uint8_t*>(p);
  // The usable size can exceed what was asked for, so the search covers the rounding too.
  const std::size_t n = ::malloc_usable_size(p);
  freed.fetch_add(1, std::memory_order_relaxed);
  if (std::search(b, b + n, marker.begin(), marker.begin() + marker_len) != b + n) {
    dirty.fetch_add(1, std::memory_order_relaxed);
  }
}

std::atomic<bool> gauging{false};
std::atomic<std::int64_t> held{0};
std::atomic<std::int64_t> peak{0};
std::atomic<std::size_t> taken{0};

void on_taken(void* p) noexcept {
  if (!p || !gauging.load(std::memory_order_acquire)) return;
  const auto n = static_cast<std::int64_t>(::malloc_usable_size(p));
  const std::int64_t now = held.fetch_add(n, std::memory_order_relaxed) + n;
  std::int64_t top = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads top, so the loop ends once this value is stored or another thread
  // has recorded one at least as high.
  while (now > top && !peak.compare_exchange_weak(top, now, std::memory_order_relaxed)) {
  }
  taken.fetch_add(1, std::memory_order_relaxed);
}

void on_given_back(void* p) noexcept {
  if (!p || !gauging.load(std::memory_order_acquire)) return;
  held.fetch_sub(static_cast<std::int64_t>(::malloc_usable_size(p)), std::memory_order_relaxed);
}

void* allocate(std::size_t n) {
  // malloc(0) may return null, which would look like exhaustion, so an empty request takes one
  // byte.
  if (void* p = std::malloc(n ? n : 1)) {
    on_taken(p);
    return p;
  }
  throw std::bad_alloc();
}

}  // namespace

FreedMemoryWatch::FreedMemoryWatch(ByteView m) {
  marker_len = std::min(m.size(), MARKER_MAX);
  std::memcpy(marker.data(), m.data(), marker_len);
  dirty = 0;
  freed = 0;
  // Raised last, so a hook that sees the flag also sees the full marker and the zeroed counters.
  watching = true;
}

FreedMemoryWatch::~FreedMemoryWatch() { watching = false; }

std::size_t FreedMemoryWatch::dirty_blocks() const noexcept { return dirty.load(); }
std::size_t FreedMemoryWatch::freed_blocks() const noexcept { return freed.load(); }

HeapGauge::HeapGauge() {
  held = 0;
  peak = 0;
  taken = 0;
  gauging.store(true, std::memory_order_release);
}

HeapGauge::~HeapGauge() { gauging = false; }

// The peak starts at 0 and rises from there, so the cast from signed cannot wrap.
std::size_t HeapGauge::peak_bytes() const noexcept { return static_cast<std::size_t>(peak.load()); }
std::size_t HeapGauge::blocks_taken() const noexcept { return taken.load(); }

}  // namespace vantor::protocol::test

// The whole ordinary (unaligned) family, so that every pair matches under sanitizers too.
void* operator new(std::size_t n) { return vantor::protocol::test::allocate(n); }
void* operator new[](std::size_t n) { return vantor::protocol::test::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n ? n : 1);
  vantor::protocol::test::on_taken(p);
  return p;
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return ::operator new(n, std::nothrow); }
// Both hooks read the block or its size, so they must run before free. The other delete forms
// forward here, which counts each release once.
void operator delete(void* p) noexcept {
  vantor::protocol::test::inspect(p);
  vantor::protocol::test::on_given_back(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

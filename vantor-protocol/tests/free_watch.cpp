/*
 * Replaces the global operator new and delete with malloc and free, and inspects one chosen block
 * at the moment it is deleted. The FreeWatch constructor fills the globals, the next delete of
 * that address scans the bytes and records the result, and the accessors read it. The globals are
 * shared, so only one watch can be armed at a time.
 */
#include "free_watch.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<const void*> watched{nullptr};
std::size_t watched_size = 0;
std::atomic<bool> was_freed{false};
std::atomic<bool> was_zero{false};

void check_and_free(void* p) noexcept {
  if (p != nullptr && p == watched.load()) {
    const auto* b = static_cast<const unsigned char*>(p);
    bool zero = true;
    for (std::size_t i = 0; i < watched_size; ++i) zero = zero && b[i] == 0;
    was_zero = zero;
    was_freed = true;
    // Disarmed before the free, since malloc may hand out the same address again.
    watched = nullptr;
  }
  std::free(p);
}

void* allocate(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void operator delete(void* p) noexcept { check_and_free(p); }
void operator delete[](void* p) noexcept { check_and_free(p); }
void operator delete(void* p, std::size_t) noexcept { check_and_free(p); }
void operator delete[](void* p, std::size_t) noexcept { check_and_free(p); }

namespace vantor::test {

FreeWatch::FreeWatch(const void* block, std::size_t size) noexcept {
  watched_size = size;
  was_freed = false;
  was_zero = false;
  // Stored last, so that a delete can't match before size and flags are ready.
  watched = block;
}

FreeWatch::~FreeWatch() { watched = nullptr; }

bool FreeWatch::freed() const noexcept { return was_freed; }
bool FreeWatch::zero_when_freed() const noexcept { return was_freed && was_zero; }

}  // namespace vantor::test

/*
 * Overwrites memory that held secrets, and compares byte strings without revealing where they
 * differ.
 */
#include "util/bytes.hpp"

#include <cstring>

namespace vantor {

void secure_zero(void* p, std::size_t n) noexcept {
  if (n != 0) ::explicit_bzero(p, n);
}

void wipe(Bytes& b) noexcept {
  // The capacity covers the used bytes: one pass clears both.
  std::size_t cap = b.capacity();
  b.clear();
  secure_zero(b.data(), cap);
}

void wipe(std::string& s) noexcept {
  secure_zero(s.data(), s.size());
  std::size_t cap = s.capacity();
  s.clear();
  secure_zero(s.data(), cap);
}

bool ct_equal(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  // Gathers the differing bits of every pair; volatile keeps the compiler from cutting the loop
  // short.
  volatile std::uint8_t acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) acc = acc | static_cast<std::uint8_t>(a[i] ^ b[i]);
  return acc == 0;
}

}  // namespace vantor

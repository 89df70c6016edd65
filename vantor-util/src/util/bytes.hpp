#pragma once
// Byte strings, and a secret buffer that wipes itself.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantor {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Zero memory in a way the compiler may not remove.
void secure_zero(void* p, std::size_t n) noexcept;

// Zeroes the used bytes, empties the buffer, then zeroes the whole capacity.
// The storage stays allocated for the owner to free or reuse.
void wipe(Bytes& b) noexcept;
void wipe(std::string& s) noexcept;
template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& a) noexcept { secure_zero(a.data(), N); }

// Whether two byte strings are equal, without an early exit on the first difference.
// Differing lengths answer false at once: the length is not secret.
bool ct_equal(ByteView a, ByteView b) noexcept;

inline ByteView as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteView b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Owns secret bytes. Wiped when destroyed, moved from or reassigned; never printed.
// The bytes are reached only through reveal(), where they are used.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : b_(n) {}
  explicit SecretBytes(ByteView b) : b_(b.begin(), b.end()) {}
  // Takes the buffer over; the caller's vector is left empty.
  explicit SecretBytes(Bytes&& b) noexcept : b_(std::move(b)) { b.clear(); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) { wipe(b_); b_ = std::move(o.b_); o.b_.clear(); }
    return *this;
  }
  ~SecretBytes() { wipe(b_); }

  SecretBytes clone() const { return SecretBytes(ByteView(b_)); }
  ByteView reveal() const noexcept { return b_; }
  std::span<std::uint8_t> reveal_mut() noexcept { return b_; }
  std::size_t size() const noexcept { return b_.size(); }
  bool empty() const noexcept { return b_.empty(); }
  void clear() noexcept { wipe(b_); }
  // Hands the buffer over as it is, for a caller that has already wiped every secret
  // byte of it (what stays is no secret, and the buffer may go round again).
  Bytes release_wiped() && noexcept {
    Bytes out = std::move(b_);
    b_.clear();
    return out;
  }

 private:
  Bytes b_;
};

// A fixed-size secret (keys), wiped on destruction.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { secure_zero(a_.data(), N); }
  explicit SecretArray(ByteView b) {
    for (std::size_t i = 0; i < N; ++i) a_[i] = i < b.size() ? b[i] : 0;
  }
  SecretArray(const SecretArray& o) : a_(o.a_) {}
  SecretArray& operator=(const SecretArray& o) { a_ = o.a_; return *this; }
  ~SecretArray() { secure_zero(a_.data(), N); }
  std::span<const std::uint8_t, N> reveal() const noexcept { return a_; }
  std::span<std::uint8_t, N> reveal_mut() noexcept { return a_; }
  static constexpr std::size_t size() noexcept { return N; }

 private:
  std::array<std::uint8_t, N> a_;
};

}  // namespace vantor

// The fuzz input read front to back; past its end every read gives zeros or nothing, so a
// short input is still a whole case.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/bytes.hpp"

namespace fuzz_input {

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ == end_; }
  std::uint8_t byte() { return p_ == end_ ? 0 : *p_++; }
  vantor::ByteView take(std::size_t n) {
    n = std::min<std::size_t>(n, static_cast<std::size_t>(end_ - p_));
    vantor::ByteView v(p_, n);
    p_ += n;
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
  // Up to `max` characters, the count taken from the next byte.
  std::string text(std::size_t max) {
    std::string s;
    for (std::size_t n = byte() % (max + 1); n > 0 && p_ != end_; --n) s += static_cast<char>(*p_++);
    return s;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

}  // namespace fuzz_input

#pragma once
// Stream bytes by absolute stream offset, in fixed slabs that never move: ngtcp2 keeps
// pointers into sent data until the peer acknowledges it.
//   send side: append (user write) -> take unsent (packets) -> release acked
//   receive side: append (packets) -> read (user) -> release read
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace vantor::transport::quic::detail {

class SlabBuffer {
 public:
  static constexpr std::size_t SLAB = 64 * 1024;

  std::uint64_t begin() const { return begin_; }  // oldest byte still held
  std::uint64_t end() const { return end_; }      // one past the newest byte
  std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }

  void append(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      std::size_t at = static_cast<std::size_t>(end_ % SLAB);
      if (end_ / SLAB >= first_slab_ + slabs_.size()) slabs_.push_back(new_slab());
      std::size_t n = std::min(SLAB - at, data.size());
      std::memcpy(slabs_.back().get() + at, data.data(), n);
      end_ += n;
      data = data.subspan(n);
    }
  }

  // Up to `max` contiguous pieces starting at `from` (begin() <= from <= end()).
  template <class Vec>
  std::size_t pieces(std::uint64_t from, Vec* out, std::size_t max, std::size_t limit) const {
    std::size_t n = 0;
    while (n < max && from < end_ && limit > 0) {
      std::size_t at = static_cast<std::size_t>(from % SLAB);
      std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(SLAB - at, end_ - from));
      len = std::min(len, limit);
      out[n].base = const_cast<std::uint8_t*>(slab_at(from) + at);
      out[n].len = len;
      from += len;
      limit -= len;
      ++n;
    }
    return n;
  }

  std::size_t copy_out(std::uint64_t from, std::span<std::uint8_t> dst) const {
    std::size_t done = 0;
    while (done < dst.size() && from < end_) {
      std::size_t at = static_cast<std::size_t>(from % SLAB);
      std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(SLAB - at, end_ - from));
      len = std::min(len, dst.size() - done);
      std::memcpy(dst.data() + done, slab_at(from) + at, len);
      done += len;
      from += len;
    }
    return done;
  }

  // Drops everything before `offset`.
  void release_until(std::uint64_t offset) {
    if (offset > end_) offset = end_;
    if (offset <= begin_) return;
    begin_ = offset;
    while (!slabs_.empty() && (first_slab_ + 1) * SLAB <= begin_) {
      if (spares_.size() < SPARES_KEPT) spares_.push_back(std::move(slabs_.front()));
      slabs_.pop_front();
      ++first_slab_;
    }
  }

 private:
  const std::uint8_t* slab_at(std::uint64_t offset) const {
    return slabs_[static_cast<std::size_t>(offset / SLAB - first_slab_)].get();
  }
  std::unique_ptr<std::uint8_t[]> new_slab() {
    if (spares_.empty()) return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[SLAB]);
    auto slab = std::move(spares_.back());
    spares_.pop_back();
    return slab;
  }

  // One acknowledgement often releases many slabs at once, and the writes after it take
  // as many again: kept here, they go round instead of through the allocator, which
  // would hand their pages back to the kernel and fault them in anew.
  static constexpr std::size_t SPARES_KEPT = 32;

  std::deque<std::unique_ptr<std::uint8_t[]>> slabs_;
  std::vector<std::unique_ptr<std::uint8_t[]>> spares_;
  std::uint64_t first_slab_ = 0;           // slab number of slabs_.front()
  std::uint64_t begin_ = 0;
  std::uint64_t end_ = 0;
};

}  // namespace vantor::transport::quic::detail

#pragma once
// Per-source admission of incoming connection attempts: a source address (port left
// out, family kept) is admitted at most 60 times in any 60 s, and at most 8192
// addresses are tracked unless all of them were active within the last minute. Owned
// by the accept loop alone; the times come from the caller.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>

#include "util/socket_addr.hpp"

namespace vantor::engine::accept {

inline constexpr std::chrono::seconds SOURCE_WINDOW{60};
inline constexpr std::size_t SOURCE_MAX_PER_WINDOW = 60;
inline constexpr std::size_t SOURCE_TABLE_PRUNE_AT = 8192;

class SourceTracker {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  SourceTracker();
  // True: admitted and recorded. False: refused, nothing recorded.
  bool record(const SocketAddr& source, Instant now);
  std::size_t tracked() const { return table_.size(); }

 private:
  struct Key {
    bool is_v6 = false;
    std::array<std::uint8_t, 16> ip{};
    bool operator==(const Key&) const = default;
  };
  // Keyed SipHash with a key drawn per tracker: a sender cannot aim addresses at one bucket.
  struct Hash {
    std::array<std::uint8_t, 16> key{};
    std::size_t operator()(const Key& k) const;
  };
  void prune(Instant now);

  std::unordered_map<Key, std::deque<Instant>, Hash> table_;
};

}  // namespace vantor::engine::accept

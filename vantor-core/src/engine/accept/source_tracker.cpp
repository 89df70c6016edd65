#include "engine/accept/source_tracker.hpp"

#include <sodium.h>

#include <cstring>

#include "crypto/random.hpp"

namespace vantor::engine::accept {

namespace {
// An instant at or after now (a clock that stepped back) counts as recent.
bool aged_out(SourceTracker::Instant t, SourceTracker::Instant now) { return t < now && now - t >= SOURCE_WINDOW; }
}  // namespace

SourceTracker::SourceTracker() : table_(16, Hash{}) {
  Hash h;
  // Without the random source the key stays zero: admission still works, only the
  // bucket spread is then predictable.
  if (!crypto::fill_random(h.key)) h.key.fill(0);
  table_ = std::unordered_map<Key, std::deque<Instant>, Hash>(16, h);
}

std::size_t SourceTracker::Hash::operator()(const Key& k) const {
  std::uint8_t in[17];
  in[0] = k.is_v6 ? 6 : 4;
  std::memcpy(in + 1, k.ip.data(), 16);
  std::uint8_t out[crypto_shorthash_BYTES];
  crypto_shorthash(out, in, sizeof(in), key.data());
  std::uint64_t v = 0;
  std::memcpy(&v, out, sizeof(v));
  return static_cast<std::size_t>(v);
}

void SourceTracker::prune(Instant now) {
  std::erase_if(table_, [&](const auto& entry) {
    const auto& q = entry.second;
    return q.empty() || aged_out(q.back(), now);
  });
}

bool SourceTracker::record(const SocketAddr& source, Instant now) {
  Key key;
  key.is_v6 = source.is_v6;
  std::memcpy(key.ip.data(), source.ip.data(), source.is_v6 ? 16 : 4);
  auto it = table_.find(key);
  if (it == table_.end()) {
    if (table_.size() >= SOURCE_TABLE_PRUNE_AT) {
      prune(now);
      if (table_.size() > SOURCE_TABLE_PRUNE_AT - 1) return false;
    }
    it = table_.emplace(key, std::deque<Instant>{}).first;
  }
  auto& q = it->second;
  while (!q.empty() && aged_out(q.front(), now)) q.pop_front();
  if (q.size() >= SOURCE_MAX_PER_WINDOW) return false;
  q.push_back(now);
  return true;
}

}  // namespace vantor::engine::accept

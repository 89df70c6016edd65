#pragma once
// Pieces of the clipboard engine that the engine's own tasks share with it: the clipboard
// status word, the held-back item's release and the seen-id memory.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>

#include "util/bytes.hpp"
#include "util/named_mutex.hpp"

namespace vantor::engine {

// The clipboard status record in four bytes: b0 apply (0/1), b1 mode (0 none, 1 change
// notifications, 2 polling), b2 concealed (0/1, 2 absent), b3 reason index (0 noBackend,
// 1 noSession, 2 unsupportedSession, 3 backendError; 255 absent). `capabilities` is the
// backend's report (none without a backend); `backend_failed` is condition 2.
std::uint32_t clipboard_status_bits(std::optional<std::uint64_t> capabilities, bool backend_failed);

// Takes the item the clipboard engine holds back for delivery on reconnect out of its
// slot and releases it, its text overwritten with zeros first; an empty slot stays
// empty. `Item` has a std::string `text`. A poisoned slot is still emptied.
template <class Item>
void discard_pending_clipboard_item(Mutexed<std::optional<Item>>& slot) {
  auto held = slot.lock_ignoring_poison();
  if (!*held) return;
  wipe((*held)->text);
  held->reset();
}

}  // namespace vantor::engine

namespace vantor::clipboard::engine {

using ItemId = std::array<std::uint8_t, 16>;

// The ids of clipboard items seen lately, forgetting the least recently seen first.
// The set and the ring always hold the same ids; the ring at most `capacity` of them.
class SeenIds {
 public:
  explicit SeenIds(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}
  // Records the id as the newest; answers whether it was already known.
  bool record_seen(const ItemId& id);
  bool contains(const ItemId& id) const { return set_.count(id) != 0; }
  const std::deque<ItemId>& ring() const { return ring_; }  // oldest first
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::set<ItemId> set_;
  std::deque<ItemId> ring_;
};

}  // namespace vantor::clipboard::engine

#pragma once
// Small pieces that several engine tasks share: the clipboard status word, the filter
// that keeps invisible peer-record changes from older clients, the transfer key of the
// reconcile pass, the flagged-table check, the seen-id memory of the clipboard engine
// and the claim of the pairing join race. None owns a thread; each is told by its rule.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "protocol/api_records.hpp"
#include "util/bytes.hpp"
#include "util/named_mutex.hpp"

namespace vantor::engine {

// The clipboard status record in four bytes: b0 apply (0/1), b1 mode (0 none, 1 change
// notifications, 2 polling), b2 concealed (0/1, 2 absent), b3 reason index (0 noBackend,
// 1 noSession, 2 unsupportedSession, 3 backendError; 255 absent). `capabilities` is the
// backend's report (none without a backend); `backend_failed` is condition 2.
std::uint32_t clipboard_status_bits(std::optional<std::uint64_t> capabilities, bool backend_failed);

// True when a client of `minor` would see no difference between the two records, so
// the peer event is withheld from it. Only a platform change can be invisible.
bool peer_event_unchanged_for(const protocol::api::PeerRecord* previous, const protocol::api::PeerRecord& current,
                              protocol::api::Minor minor);

// True when some record of the table has its flag set. Records are shared handles to a
// type with a shared_mutex `mutex` and a bool `flagged`; each flag is read under its
// record's read lock while the table lock is held. A poisoned table is still read.
template <class Table>
bool any_flagged(Mutexed<Table>& table) {
  auto held = table.lock_ignoring_poison();
  for (const auto& [key, record] : *held) {
    std::shared_lock read(record->mutex);
    if (record->flagged) return true;
  }
  return false;
}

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

namespace vantor::engine::reconcile {

// One transfer row: its peer, its id and its direction (wire code: index + 1).
struct TransferKey {
  std::string peer_id;
  std::array<std::uint8_t, 16> transfer_id{};
  std::uint8_t direction = 0;
  auto operator<=>(const TransferKey&) const = default;
};

TransferKey transfer_key(const protocol::api::TransferRecord& r);

}  // namespace vantor::engine::reconcile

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

namespace vantor::pairing::race {

// What every attempt of one join race shares: the winner slot, filled at most once.
struct WinnerSlot {
  NamedMutex mutex{"pairing race winner slot"};
  std::optional<std::uint64_t> winner;
};

struct Claim {
  std::shared_ptr<WinnerSlot> slot;
  // The race's acceptance check. Called with the slot's lock held, so it must not take it.
  std::function<bool()> accept;
  std::uint64_t value = 0;
};

// True for the first claim of the race that the acceptance check admits; false for
// every other, and a refused claim leaves the slot empty for a later one.
bool claim(const Claim& c);

}  // namespace vantor::pairing::race

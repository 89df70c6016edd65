#pragma once
// Small pieces that several engine tasks share: the filter that keeps invisible
// peer-record changes from older clients, the transfer key of the reconcile pass and the
// flagged-table check. None owns a thread; each is told by its rule.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "clipboard/engine_helpers.hpp"
#include "pairing/race_claim.hpp"
#include "protocol/api_records.hpp"
#include "util/bytes.hpp"
#include "util/named_mutex.hpp"

namespace vantor::engine {

// True when a client of `minor` would see no difference between the two records, so
// the peer event is withheld from it: nothing changed, or only what its minor cannot
// show (the platform).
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

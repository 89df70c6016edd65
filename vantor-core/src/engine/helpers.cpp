#include "engine/helpers.hpp"

#include "protocol/cbor.hpp"

namespace vantor::engine {

bool peer_event_unchanged_for(const protocol::api::PeerRecord* previous, const protocol::api::PeerRecord& current,
                              protocol::api::Minor minor) {
  if (!previous) return false;
  if (previous->platform == current.platform) return false;  // something else changed
  return protocol::api::encode_peer(*previous, minor) == protocol::api::encode_peer(current, minor);
}

}  // namespace vantor::engine

namespace vantor::engine::reconcile {

TransferKey transfer_key(const protocol::api::TransferRecord& r) {
  return TransferKey{r.peer_id, r.transfer_id, static_cast<std::uint8_t>(static_cast<std::uint8_t>(r.direction) + 1)};
}

}  // namespace vantor::engine::reconcile

#include "engine/helpers.hpp"

#include "protocol/cbor.hpp"

namespace vantor::engine {

bool peer_event_unchanged_for(const protocol::api::PeerRecord* previous, const protocol::api::PeerRecord& current,
                              protocol::api::Minor minor) {
  // A reload that changed nothing the client can see (several follow one reconnect)
  // is not news to it.
  if (!previous) return false;
  return protocol::api::encode_peer(*previous, minor) == protocol::api::encode_peer(current, minor);
}

}  // namespace vantor::engine

namespace vantor::engine::reconcile {

TransferKey transfer_key(const protocol::api::TransferRecord& r) {
  return TransferKey{r.peer_id, r.transfer_id, static_cast<std::uint8_t>(static_cast<std::uint8_t>(r.direction) + 1)};
}

}  // namespace vantor::engine::reconcile

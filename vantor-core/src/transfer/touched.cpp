#include "transfer/touched.hpp"

namespace vantor::transfer::engine {

void TouchedRows::incoming(std::string_view peer_id, const Id16& transfer_id) {
  std::lock_guard held(mutex_);
  if (!notes_.all) notes_.incoming.emplace(std::string(peer_id), transfer_id);
}

void TouchedRows::outgoing(const Id16& transfer_id) {
  std::lock_guard held(mutex_);
  if (!notes_.all) notes_.outgoing.insert(transfer_id);
}

void TouchedRows::all() {
  std::lock_guard held(mutex_);
  notes_ = Taken{};
  notes_.all = true;
}

TouchedRows::Taken TouchedRows::take() {
  std::lock_guard held(mutex_);
  return std::exchange(notes_, Taken{});
}

}  // namespace vantor::transfer::engine

/*
 * Keeps live incoming transfers by key, with a reverse index from data stream to key, so that a
 * transfer can be reached from either side. Putting an entry first clears the key's older one
 * through erase and takes the stream from whichever transfer held it, so the index and the
 * entries' data_stream fields change together. Erasing a bound entry also remembers its stream in
 * a bounded list of ended transfers; note_end can add an outcome only after that, since it ignores
 * a key not remembered there.
 */
#include "transfer/receiver_state.hpp"

namespace vantor::transfer::receiver {

LiveStream::~LiveStream() {
  if (rehash) rehash->close();
}

PeerLimits StreamTable::limits_of(std::uint64_t session_id) const {
  const auto it = limits_.find(session_id);
  return it == limits_.end() ? PeerLimits{} : it->second;
}

std::size_t StreamTable::session_stream_count(std::uint64_t session_id) const {
  std::size_t n = 0;
  for (const auto& [k, v] : index_)
    if (k.session_id == session_id) ++n;
  return n;
}

LiveStream* StreamTable::find(const TransferKey& key) {
  const auto it = live_.find(key);
  return it == live_.end() ? nullptr : &it->second;
}

const TransferKey* StreamTable::key_of(StreamKey stream) const {
  const auto it = index_.find(stream);
  return it == index_.end() ? nullptr : &it->second;
}

LiveStream& StreamTable::put(const TransferKey& key, LiveStream entry, std::optional<StreamKey> stream) {
  erase(key);
  // The remembered stream stays, but an outcome noted for an earlier run of this transfer must not
  // be taken for the end of the new one.
  if (const auto it = ended_.find(key); it != ended_.end()) it->second.as.reset();  // live again
  if (stream) {
    // A stream carries one transfer: an older binding of the same stream goes.
    if (const auto* other = key_of(*stream)) {
      // key_of points into the index node that unbind erases, so the key is copied first.
      const TransferKey k = *other;
      unbind(k);
    }
    index_[*stream] = key;
    entry.data_stream = stream;
    entry.owner_session = stream->session_id;
  } else {
    entry.data_stream.reset();
    entry.owner_session.reset();
  }
  entry.serial = next_serial_++;
  auto [it, _] = live_.insert_or_assign(key, std::move(entry));
  return it->second;
}

void StreamTable::erase(const TransferKey& key) {
  const auto it = live_.find(key);
  if (it == live_.end()) return;
  if (it->second.data_stream) {
    index_.erase(*it->second.data_stream);
    note_ended(key, *it->second.data_stream);
  }
  live_.erase(it);
}

std::optional<StreamKey> StreamTable::ended_stream(const TransferKey& key) const {
  const auto it = ended_.find(key);
  if (it == ended_.end()) return std::nullopt;
  return it->second.stream;
}

void StreamTable::note_end(const TransferKey& key, IncomingState state, std::uint32_t code) {
  if (const auto it = ended_.find(key); it != ended_.end()) it->second.as.emplace(state, code);
}

std::optional<std::pair<IncomingState, std::uint32_t>> StreamTable::ended_as(const TransferKey& key) const {
  const auto it = ended_.find(key);
  return it == ended_.end() ? std::nullopt : it->second.as;
}

void StreamTable::note_ended(const TransferKey& key, StreamKey stream) {
  // A key that ends again keeps its one place in the queue, and its outcome starts empty. The
  // 1025th distinct key pushes out the oldest.
  if (ended_.insert_or_assign(key, Ended{stream, std::nullopt}).second) ended_order_.push_back(key);
  if (ended_order_.size() > ENDED_KEPT) {
    ended_.erase(ended_order_.front());
    ended_order_.pop_front();
  }
}

void StreamTable::unbind(const TransferKey& key) {
  auto* s = find(key);
  if (!s) return;
  if (s->data_stream) index_.erase(*s->data_stream);
  s->data_stream.reset();
  s->owner_session.reset();
}

}  // namespace vantor::transfer::receiver

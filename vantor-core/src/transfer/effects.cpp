/*
 * Builds the messages and notices that a transfer operation hands back, and joins the results of
 * several operations into one. The send functions just queue an outbox entry with its target and
 * whether it ends the stream; nothing goes out here. Entries keep the order in which they were
 * queued, also through merge.
 */
#include "transfer/effects.hpp"

#include <iterator>

namespace vantor::transfer::engine {

namespace ps = protocol::session;

namespace {
template <class T>
void append(std::vector<T>& into, std::vector<T>&& from) {
  // An empty target takes over the whole buffer, so merging into fresh Effects moves no single
  // element.
  if (into.empty()) {
    into = std::move(from);
    return;
  }
  into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  from.clear();
}
}  // namespace

ps::TransferOffer offer_message(const OfferEntry& o) {
  ps::TransferOffer m;
  m.transfer_id = o.transfer_id;
  m.name = o.file_name;
  m.size = o.file_size;
  m.hash = o.file_hash;
  m.chunk_size = o.chunk_size;
  m.resume_only = o.resume;
  m.media_type = o.media_type;
  return m;
}

void Effects::send_to_stream(StreamKey key, bool end_stream, ps::Message message) {
  outbox.push_back(OutboxEntry{key, std::move(message), end_stream});
}

void Effects::send_ack(StreamKey key, const Id16& transfer_id, std::optional<std::uint64_t> offset) {
  ps::TransferAccept a;
  a.transfer_id = transfer_id;
  a.offset = offset;
  // Presence decides, not the value: an offset of 0 still accepts and keeps the stream open, while
  // a missing offset ends it.
  const bool end = !offset.has_value();
  outbox.push_back(OutboxEntry{key, ps::Message(std::move(a)), end});
}

void Effects::send_to_peer(std::string_view peer_id, ps::Message message) {
  outbox.push_back(OutboxEntry{PeerTarget{std::string(peer_id)}, std::move(message), false});
}

void Effects::send_error(StreamKey key) {
  ps::ErrorMessage e;
  e.code = 6;  // E_LIMIT_EXCEEDED
  e.fatal = false;
  outbox.push_back(OutboxEntry{key, ps::Message(std::move(e)), true});
}

void Effects::send_cancel(StreamKey key, const Id16& transfer_id, std::uint32_t code) {
  ps::TransferCancel c;
  c.transfer_id = transfer_id;
  c.code = code;
  outbox.push_back(OutboxEntry{key, ps::Message(std::move(c)), true});
}

void Effects::notice(std::uint8_t kind, std::uint32_t code, const Id16& transfer_id, std::string_view peer_id) {
  notices.push_back(TransferNotice{kind, code, transfer_id, std::string(peer_id)});
}

void Effects::merge(Effects&& o) {
  append(outbox, std::move(o.outbox));
  append(notices, std::move(o.notices));
  append(session_closes, std::move(o.session_closes));
  append(verifications, std::move(o.verifications));
  append(receive_progress, std::move(o.receive_progress));
  append(sends, std::move(o.sends));
  append(stream_offers, std::move(o.stream_offers));
  append(staging_removals, std::move(o.staging_removals));
  // The flag is sticky: one refused write on either side marks the merged result.
  write_refused = write_refused || o.write_refused;
}

// Looks at the eight lists and leaves write_refused out, so Effects that carry just that flag
// count as empty. Code that skips empty Effects has to look at the flag separately.
bool Effects::empty() const noexcept {
  return outbox.empty() && notices.empty() && session_closes.empty() && verifications.empty() &&
         receive_progress.empty() && sends.empty() && stream_offers.empty() && staging_removals.empty();
}

}  // namespace vantor::transfer::engine

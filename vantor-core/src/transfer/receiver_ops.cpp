// The user's operations on incoming transfers, and session changes and control
// messages of the sending peer.
#include <algorithm>

#include "protocol/error_code.hpp"
#include "transfer/receiver_util.hpp"
#include "util/unicode.hpp"

namespace vantor::transfer::receiver {

using namespace detail;
namespace ps = protocol::session;

namespace {

R<IncomingTransferRow> must_load(ReceiverState& rs, std::string_view peer_id, const Id16& transfer_id) {
  auto row = load(rs.db, peer_id, transfer_id);
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return unexpected(Err::transfer_not_found());
  return std::move(**row);
}

std::optional<StreamKey> bound_stream(ReceiverState& rs, std::string_view peer_id, const Id16& transfer_id) {
  const LiveStream* ls = rs.streams.find(TransferKey{std::string(peer_id), transfer_id});
  return ls ? ls->data_stream : std::nullopt;
}

void to_sender(Effects& fx, std::string_view peer_id, std::optional<StreamKey> stream, ps::Message m) {
  if (stream) {
    fx.send_to_stream(*stream, true, std::move(m));
  } else {
    fx.send_to_peer(peer_id, std::move(m));
  }
}

// The transfer a sender control message concerns: the one bound to the stream it came
// on (when that stream belongs to this peer), else the id it names.
Id16 concerned(ReceiverState& rs, std::string_view peer_id, std::optional<StreamKey> stream, const Id16& named) {
  if (stream)
    if (const TransferKey* k = rs.streams.key_of(*stream); k && k->peer_id == peer_id) return k->transfer_id;
  return named;
}

}  // namespace

R<Effects> accept(ReceiverState& rs, std::string_view peer_id, const Id16& transfer_id,
                  const std::optional<std::string>& destination) {
  auto row = must_load(rs, peer_id, transfer_id);
  if (!row) return unexpected(std::move(row).error());
  if (row->state != IncomingState::pending_accept) return unexpected(Err::not_allowed("not pending"));
  const std::string dest = destination ? *destination : rs.incoming_dir;
  // A path that is not UTF-8 cannot be stored without naming another file.
  if (!unicode::is_valid_utf8(dest))
    return unexpected(Err::io(IoError::with_message(IoKind::invalid_input, "path is not valid UTF-8")));
  if (auto d = rs.file_hook->create_dir_all(dest); !d) return unexpected(io_err(std::move(d).error()));
  const auto now = now_ms(rs);
  row->destination_dir = dest;
  row->state = IncomingState::paused;
  row->updated_at = now;
  row->last_activity_at = now;
  row->expires_at = store::expiry_after(now);
  if (auto s = save(rs, *row); !s) return unexpected(std::move(s).error());
  Effects fx;
  fx.send_to_peer(peer_id, ps::Message(ps::TransferResume{transfer_id}));
  return fx;
}

R<Effects> pause(ReceiverState& rs, std::string_view peer_id, const Id16& transfer_id) {
  auto row = must_load(rs, peer_id, transfer_id);
  if (!row) return unexpected(std::move(row).error());
  if (row->state != IncomingState::receiving && row->state != IncomingState::paused)
    return unexpected(Err::not_allowed("not receiving"));
  const auto stream = bound_stream(rs, peer_id, transfer_id);
  // The stream ends here whatever becomes of the record: should state.db refuse it, or
  // lose it with its batch, the settling pass still holds the row as the person's pause.
  rs.unrecorded_pauses.insert(TransferKey{std::string(peer_id), transfer_id});
  auto paused = [&]() -> R<void> {
    if (auto s = sync_stream_state(rs, peer_id, transfer_id); !s) return s;
    auto again = must_load(rs, peer_id, transfer_id);
    if (!again) return unexpected(std::move(again).error());
    again->receiver_pause_reason = store::ReceiverPauseReason::user;
    again->state = IncomingState::paused;
    again->updated_at = now_ms(rs);
    // The sender's pause, its record refused earlier, is kept with ours.
    const TransferKey key{std::string(peer_id), transfer_id};
    if (rs.unrecorded_sender_pauses.count(key)) again->sender_paused = true;
    // Both stay held until the settling pass: a save here may still be lost with its
    // batch when state.db refuses the commit.
    return save(rs, *again);
  }();
  Effects fx;
  // A refused record does not undo the pause: the stream is ended and the sender told,
  // and the settling pass records it once state.db takes writes.
  if (!paused && !write_refused(paused.error())) return unexpected(std::move(paused).error());
  fx.write_refused = !paused;
  to_sender(fx, peer_id, stream, ps::Message(ps::TransferPause{transfer_id}));
  return fx;
}

R<Effects> resume(ReceiverState& rs, std::string_view peer_id, const Id16& transfer_id) {
  auto row = must_load(rs, peer_id, transfer_id);
  if (!row) return unexpected(std::move(row).error());
  if (row->state != IncomingState::paused || (!row->receiver_pause_reason && row->sender_paused))
    return unexpected(Err::not_allowed("not paused by the receiver"));
  rs.unrecorded_pauses.erase(TransferKey{std::string(peer_id), transfer_id});
  Effects fx;
  if (!row->receiver_pause_reason) {
    // Accepted, resumed or cut off, and waiting for the sender's offer: ask for it
    // again, since the RESUME that should have brought it may never have arrived. The
    // offer itself checks the space.
    fx.send_to_peer(peer_id, ps::Message(ps::TransferResume{transfer_id}));
    return fx;
  }
  const std::uint64_t offset = held_bytes(rs, *row);
  row->updated_at = now_ms(rs);
  if (space_for(rs, dir_of(rs, *row), row->file_size - offset)) {
    row->receiver_pause_reason.reset();
    if (auto s = save(rs, *row); !s) return unexpected(std::move(s).error());
    fx.send_to_peer(peer_id, ps::Message(ps::TransferResume{transfer_id}));
    return fx;
  }
  row->receiver_pause_reason = store::ReceiverPauseReason::space;
  if (auto s = save(rs, *row); !s) return unexpected(std::move(s).error());
  fx.notice(engine::TransferNotice::SpacePause, 0, transfer_id, peer_id);
  return fx;
}

R<Effects> cancel(ReceiverState& rs, std::string_view peer_id, const Id16& transfer_id) {
  auto row = must_load(rs, peer_id, transfer_id);
  if (!row) return unexpected(std::move(row).error());
  if (store::is_terminal(row->state)) return unexpected(Err::not_allowed("already finished"));
  const auto stream = bound_stream(rs, peer_id, transfer_id);
  if (row->state == IncomingState::verifying) {
    if (LiveStream* ls = rs.streams.find(TransferKey{std::string(peer_id), transfer_id})) ls->cancel_code = 205;
    row->reason_code = 205;  // applied when the verification ends
    if (auto s = save(rs, *row); !s) return unexpected(std::move(s).error());
  } else {
    if (auto s = set_state(rs, peer_id, transfer_id, IncomingState::cancelled, 205); !s)
      return unexpected(std::move(s).error());
  }
  Effects fx;
  ps::TransferCancel c;
  c.transfer_id = transfer_id;
  c.code = 205;
  to_sender(fx, peer_id, stream, ps::Message(std::move(c)));
  return fx;
}

R<Effects> detach_session(ReceiverState& rs, std::uint64_t session_id) {
  rs.streams.remove_session(session_id);
  std::vector<TransferKey> keys;
  for (const auto& [key, ls] : rs.streams.live())
    if (ls.owner_session == session_id) keys.push_back(key);
  for (const auto& key : keys) {
    LiveStream* ls = rs.streams.find(key);
    if (ls && ls->closing) {
      rs.streams.unbind(key);
      continue;
    }
    if (auto s = sync_stream_state(rs, key.peer_id, key.transfer_id); !s) return unexpected(std::move(s).error());
  }
  return Effects{};
}

std::vector<Id16> matching_rows(const std::vector<IncomingTransferRow>& rows, const std::set<Id16>& excluded) {
  std::vector<Id16> out;
  for (const auto& r : rows)
    if (r.state == IncomingState::paused && !r.receiver_pause_reason && !excluded.count(r.transfer_id))
      out.push_back(r.transfer_id);
  return out;
}

R<std::vector<Id16>> list_for_peer(ReceiverState& rs, std::string_view peer_id, const std::set<Id16>& excluded) {
  auto rows = locked(rs.db, [&](auto& c) { return store::list_incoming_for_peer(c, peer_id); });
  if (!rows) return unexpected(std::move(rows).error());
  return matching_rows(*rows, excluded);
}

R<Effects> on_sender_pause(ReceiverState& rs, std::string_view peer_id, std::optional<StreamKey> stream,
                           const Id16& named) {
  const Id16 id = concerned(rs, peer_id, stream, named);
  auto row = load(rs.db, peer_id, id);
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return Effects{};
  IncomingTransferRow r = std::move(**row);
  const TransferKey key{std::string(peer_id), id};
  if (store::is_terminal(r.state)) {
    // A sender still pausing it never heard how it ended here: that word may have
    // been lost with a session, and a row at rest there asks nothing.
    Effects told;
    if (r.state == IncomingState::completed) {
      tell_completed(told, peer_id, id);
    } else {
      ps::TransferCancel c;
      c.transfer_id = id;
      c.code = r.reason_code.value_or(302);
      told.send_to_peer(peer_id, ps::Message(std::move(c)));
    }
    return told;
  }
  auto paused = [&]() -> R<void> {
    if (r.state == IncomingState::verifying) {
      if (r.sender_paused) return {};
      r.sender_paused = true;
      return save(rs, r);
    }
    // Should the record be refused, the settling pass holds the row as the sender's pause.
    if (r.state == IncomingState::pending_accept) {
      // Kept for when our person accepts: the row then waits on the sender's resume.
      if (r.sender_paused) return {};
      rs.unrecorded_sender_pauses.insert(key);
      r.sender_paused = true;
      return save(rs, r);
    }
    if (r.state != IncomingState::receiving && r.state != IncomingState::paused) return {};
    const bool live = rs.streams.contains(key);
    if (!live && r.state == IncomingState::paused && r.sender_paused) return {};  // said again: nothing new
    rs.unrecorded_sender_pauses.insert(key);
    if (auto s = sync_stream_state(rs, peer_id, id); !s) return s;
    auto again = load(rs.db, peer_id, id);
    if (!again) return unexpected(std::move(again).error());
    if (*again) r = std::move(**again);
    r.sender_paused = true;
    r.state = IncomingState::paused;
    r.updated_at = now_ms(rs);
    return save(rs, r);
  }();
  Effects fx;
  if (!paused && !write_refused(paused.error())) return unexpected(std::move(paused).error());
  fx.write_refused = !paused;
  if (paused) rs.unrecorded_sender_pauses.erase(key);
  return fx;
}

R<Effects> on_cancel(ReceiverState& rs, std::string_view peer_id, std::optional<StreamKey> stream,
                     const ps::TransferCancel& msg) {
  Effects fx;
  const Id16 id = concerned(rs, peer_id, stream, msg.transfer_id);
  auto row = load(rs.db, peer_id, id);
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return fx;
  if (!protocol::ErrorCode::ends_transfer(msg.code)) return fx;
  switch ((*row)->state) {
    case IncomingState::completed:
      // The file was in place before the cancel came: the sender hears so on the
      // control stream, since the FIN may have met the stream its cancel closed.
      tell_completed(fx, peer_id, id);
      return fx;
    case IncomingState::cancelled:
    case IncomingState::failed:
      return fx;
    case IncomingState::verifying:
      if (LiveStream* ls = rs.streams.find(TransferKey{std::string(peer_id), id})) ls->cancel_code = msg.code;
      // On the row too: a crash before the verification ends must not lose the cancel.
      (*row)->reason_code = msg.code;
      if (auto s = save(rs, **row); !s) return unexpected(std::move(s).error());
      return fx;
    default:
      if (auto s = set_state(rs, peer_id, id, IncomingState::cancelled, msg.code); !s) {
        if (write_refused(s.error()))
          rs.unrecorded_ends[TransferKey{std::string(peer_id), id}] = {IncomingState::cancelled, msg.code};
        return unexpected(std::move(s).error());
      }
      rs.unrecorded_ends.erase(TransferKey{std::string(peer_id), id});
      fx.notice(engine::TransferNotice::Cancelled, msg.code, id, peer_id);
      return fx;
  }
}

}  // namespace vantor::transfer::receiver

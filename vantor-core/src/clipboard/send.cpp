/*
 * Sends a clipboard text to peers with open sessions and can keep it for peers that connect soon
 * after. clip_push_local starts from the caller's text and clip_send_current from the clipboard;
 * both stamp it into an item that reaches send_to_peers. That method narrows a snapshot of the
 * session table, reads the send flags, remembers the item if asked, then goes through the hub peer
 * by peer. When the flags cannot be read, it ends before anything is remembered, queued or
 * reported. The locks on the session table and the remembered item are released before the next
 * co_await.
 */
#include "clipboard/send.hpp"

#include <algorithm>
#include <map>

#include <boost/asio/co_spawn.hpp>

#include "clipboard/jobs.hpp"

namespace vantor::clipboard::engine {

namespace asio = boost::asio;
using asio::awaitable;
using HubReply = session::hub::SendOutcome;
using protocol::api::ClipSendOutcome;
using protocol::api::ClipSendResult;

std::vector<SessionPeer> session_peers(ClipboardEngine& e) {
  std::map<std::string, SessionPeer> by_peer;  // std::string orders bytewise, prefix first
  {
    auto held = e.sessions.lock();
    if (!held) return {};
    for (const auto& [key, entry] : **held) {
      // A session without parameters counts as bound 0 and not allowed, and so blocks its peer
      // even when another session allows items. Two allowed sessions with bounds 500 and 200 give
      // one entry with bound 200.
      const bool allowed = entry.parameters && entry.parameters->clipboard_allowed;
      const std::uint64_t bound = entry.parameters ? entry.parameters->size_bound : 0;
      auto [it, fresh] = by_peer.try_emplace(entry.peer_id, SessionPeer{entry.peer_id, bound, allowed});
      if (!fresh) {
        it->second.size_bound = std::min(it->second.size_bound, bound);
        it->second.clipboard_allowed = it->second.clipboard_allowed && allowed;
      }
    }
  }
  std::vector<SessionPeer> out;
  out.reserve(by_peer.size());
  for (auto& [id, peer] : by_peer) out.push_back(std::move(peer));
  return out;
}

std::vector<SessionPeer> restrict_to(std::vector<SessionPeer> peers, const Only& only) {
  if (!only) return peers;
  std::erase_if(peers, [&](const SessionPeer& p) {
    return std::find(only->begin(), only->end(), p.peer_id) == only->end();
  });
  return peers;  // the table yields each peer once, so a twice-listed id is tried once
}

namespace {

std::vector<std::string> ids_of(const std::vector<SessionPeer>& peers) {
  std::vector<std::string> ids;
  ids.reserve(peers.size());
  for (const auto& p : peers) ids.push_back(p.peer_id);
  return ids;
}

}  // namespace

awaitable<std::vector<std::string>> eligible_peers(EnginePtr e, Only only) {
  auto peers = restrict_to(session_peers(*e), only);
  // Flags are matched to peers by position here and in send_to_peers, so the list must keep its
  // order and length until the loop is done.
  auto flags = co_await run_send_flags_job(e, ids_of(peers));
  if (!flags) co_return std::vector<std::string>{};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < peers.size(); ++i)
    if ((*flags)[i] && peers[i].clipboard_allowed) out.push_back(peers[i].peer_id);
  co_return out;
}

awaitable<std::vector<std::string>> run_backend_job(EnginePtr e, Only only) {
  co_return co_await eligible_peers(std::move(e), std::move(only));
}

awaitable<Result<SendOutcome, ClipboardError>> send_to_peers(EnginePtr e, ClipboardItem item, Only only,
                                                            Remember remember) {
  const auto all = session_peers(*e);
  const auto targets = restrict_to(all, only);
  auto flags = co_await run_send_flags_job(e, ids_of(targets));
  if (!flags) co_return unexpected(ClipboardError{std::move(flags).error()});
  // Kept only once the flags could be read: an item that was never sent must not
  // reach reconnecting peers later.
  if (remember == Remember::yes) {
    std::set<std::string> delivered;
    // Every connected peer is marked, including those outside `only` or skipped below, so the
    // stored item goes only to peers that were not in this snapshot. Storing it before the sends
    // lets a peer that connects while they are waiting get it too.
    for (const auto& p : all) delivered.insert(p.peer_id);
    remember_latest(e, item, only, std::move(delivered));
  }
  const std::uint64_t limit = e->settings->max_clipboard_size.load();
  const std::uint64_t len = item.text.size();
  SendOutcome out;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& peer = targets[i];
    if (!(*flags)[i] || !peer.clipboard_allowed) continue;
    // The smaller of our limit and the peer's bound applies, and a text of exactly that size
    // passes: with limit 1000 and bound 400, 400 bytes are sent and 401 are too large.
    if (std::min(limit, peer.size_bound) < len) {
      out.too_large.push_back(peer.peer_id);
      continue;
    }
    protocol::session::Message message = item;  // the hub's copy of the text
    const auto reply = co_await e->hub.send_to_peer(peer.peer_id, std::move(message));
    // Any other reply puts the peer in neither list, so a send can succeed with both lists empty.
    if (reply == HubReply::Queued) out.sent.push_back(peer.peer_id);
    else if (reply == HubReply::TooLarge) out.too_large.push_back(peer.peer_id);
  }
  send_event(*e, ev::Sent{saturate_u32(len), out.sent, out.too_large});
  wipe(item.text);
  co_return out;
}

awaitable<Result<SendOutcome, ClipboardError>> publish_item(EnginePtr e, ClipboardItem item, Only only,
                                                           Remember remember) {
  auto outcome = co_await send_to_peers(std::move(e), std::move(item), std::move(only), remember);
  if (!outcome) co_return outcome;
  // Both lists empty, as with no peer connected, is not an error here.
  if (outcome->sent.empty() && !outcome->too_large.empty()) co_return unexpected(ClipboardError{ClipboardError::TooLarge{}});
  co_return outcome;
}

void remember_latest(const EnginePtr& e, const ClipboardItem& item, const Only& only, std::set<std::string> delivered) {
  if (!e->settings->deliver_latest_on_reconnect.load() || !e->settings->clipboard_sync.load()) return;
  // The number ties the expiry task started below to this one item.
  const std::uint64_t generation = e->generation.fetch_add(1);
  LatestItem latest{item, only, e->clock->now_mono(), std::move(delivered), generation};
  {
    auto held = e->latest.lock_ignoring_poison();
    discard_latest(*held);
    *held = std::move(latest);
  }
  asio::co_spawn(e->rt.executor(), expire_latest_task(e, generation), e->rt.supervised("clipboard_latest_expiry"));
}

awaitable<void> expire_latest_task(EnginePtr e, std::uint64_t generation) {
  co_await e->clock->sleep_for(LATEST_ITEM_MAX_AGE);
  auto held = e->latest.lock_ignoring_poison();
  // A newer item has another generation and is left to its own task. If item 7 is replaced by item
  // 8 after 30 s, the task for 7 wakes at 60 s and discards nothing; the task for 8 discards it at
  // 90 s.
  if (*held && (*held)->generation == generation) discard_latest(*held);
}

awaitable<Result<void, ClipboardError>> clip_push_local(EnginePtr e, std::string text, Only only) {
  if (!e->settings->clipboard_sync.load()) co_return unexpected(ClipboardError{ClipboardError::SyncOff{}});
  auto item = co_await run_stamp_text_job(e, std::move(text), WipeText::no);
  if (!item) co_return unexpected(ClipboardError{std::move(item).error()});
  auto outcome = co_await publish_item(std::move(e), std::move(*item), std::move(only), Remember::yes);
  if (!outcome) co_return unexpected(std::move(outcome).error());
  co_return Result<void, ClipboardError>{};
}

awaitable<Result<ClipSendResult, ClipboardError>> clip_send_current(EnginePtr e, Only only, bool backend_failed) {
  const auto sync_off = [&] { return !e->settings->clipboard_sync.load(); };
  if (sync_off()) co_return unexpected(ClipboardError{ClipboardError::SyncOff{}});
  if (clipboard_capability(e->backend.get(), backend_failed).mode == WatchMode::none)
    co_return ClipSendResult{ClipSendOutcome::unavailable, 0, {}, {}};
  auto read = co_await read_text_job(e);
  if (!read) co_return unexpected(ClipboardError{std::move(read).error()});
  // Checked again because sync may have been switched off while the read was awaited.
  if (sync_off()) co_return unexpected(ClipboardError{ClipboardError::SyncOff{}});
  // A clipboard that did not answer in time may hold anything: not "nothing to send".
  if (std::holds_alternative<Unreadable>(*read)) co_return ClipSendResult{ClipSendOutcome::unavailable, 0, {}, {}};
  if (std::holds_alternative<NoText>(*read)) co_return ClipSendResult{ClipSendOutcome::empty, 0, {}, {}};
  if (auto* big = std::get_if<TooLarge>(&*read)) {
    // There is no text to send, so the peers that would have received it are named as too large,
    // in the event and in the result.
    auto targets = co_await run_backend_job(e, std::move(only));
    send_event(*e, ev::Sent{saturate_u32(big->bytes), {}, targets});
    co_return ClipSendResult{ClipSendOutcome::too_large, saturate_u32(big->bytes), {}, std::move(targets)};
  }
  std::string text = std::move(std::get<ClipText>(*read).utf8);
  const std::uint32_t len = saturate_u32(text.size());
  // Compared before stamping, so the private copy is neither sent nor remembered for reconnecting
  // peers. The caller gets the same result as for a clipboard without text.
  if (is_private_copy(*e, text_hash(text))) {
    wipe(text);
    co_return ClipSendResult{ClipSendOutcome::empty, 0, {}, {}};  // the pairing link is never sent
  }
  auto item = co_await run_stamp_text_job(e, std::move(text), WipeText::yes);
  if (!item) co_return unexpected(ClipboardError{std::move(item).error()});
  // Not publish_item: a refusal for size should come back as a result that names the peers, which
  // its TooLarge error would lose.
  auto outcome = co_await send_to_peers(std::move(e), std::move(*item), std::move(only), Remember::yes);
  if (!outcome) co_return unexpected(std::move(outcome).error());
  // One peer reached is enough for `sent`, with the refusing peers still listed in too_large. Both
  // lists empty also gives `sent`.
  const auto status =
      outcome->sent.empty() && !outcome->too_large.empty() ? ClipSendOutcome::too_large : ClipSendOutcome::sent;
  co_return ClipSendResult{status, len, std::move(outcome->sent), std::move(outcome->too_large)};
}

}  // namespace vantor::clipboard::engine

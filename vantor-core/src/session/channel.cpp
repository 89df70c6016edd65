/*
 * Turns received messages, send requests and clock ticks into lists of actions, as a state machine
 * that moves from AwaitHello through AwaitCapabilities to Ready and ends in Closed. Creation
 * yields the opening messages; recv() then picks a handler by phase, and negotiation must finish
 * before send() accepts anything. Once Ready, incoming and outgoing messages go through the same
 * stream table and the same transfer map, so a cancel from either side ends the same stream. Two
 * times, last received and last sent, drive both poll_event() and next_deadline(). In Closed,
 * received messages and polls give no actions.
 */
#include "session/channel.hpp"

#include <algorithm>

#include "protocol/error_code.hpp"

namespace vantor::session::channel {
namespace ps = protocol::session;
using protocol::ErrorCode;

namespace {

constexpr auto OPENING_BUDGET = std::chrono::seconds(15);
// Counted from the last send, not the last receive, so a side that is busy receiving but silent
// itself still pings.
constexpr auto PING_AFTER = std::chrono::seconds(10);
constexpr auto DEAD_AFTER = std::chrono::seconds(30);  // since the last byte received
constexpr std::uint64_t MAX_SKEW_MS = 300000;
// The floors are compared with the negotiated minimum. This one also keeps the subtraction of
// CLIPBOARD_OVERHEAD from wrapping below zero.
constexpr std::uint64_t MIN_MESSAGE_SIZE = 65536;
constexpr std::uint64_t MIN_CLIPBOARD_SIZE = 4096;
constexpr std::uint64_t MIN_TRANSFER_WINDOW = 8388608;
constexpr std::uint64_t DATA_OVERHEAD = 32;
constexpr std::uint64_t CLIPBOARD_OVERHEAD = 128;

// Null when the message holds another type. The pointer looks into the message, so it must not be
// used once the message has been moved on.
template <class T>
const T* as(const Message& m) { return std::get_if<T>(&m); }

ps::Capability cap(std::uint16_t id, ps::CapabilityValue v) { return ps::Capability{id, false, std::move(v)}; }

// The ranges here and below rely on how the message types are numbered: a new type placed between
// OFFER and PAUSE is refused in pairing mode and needs the transfers capability.
bool session_only(std::uint8_t t) {
  return t == ps::MSG_CLIPBOARD_ITEM || (t >= ps::MSG_TRANSFER_OFFER && t <= ps::MSG_TRANSFER_PAUSE) ||
         t == ps::SECRETS_UPDATE || t == ps::MSG_SECRETS_ACK;
}
bool pairing_only(std::uint8_t t) { return t >= ps::MSG_PAIRING_PROOF && t <= ps::PAIRING_SECRETS; }
bool needs_transfers(std::uint8_t t) { return t >= ps::MSG_TRANSFER_OFFER && t <= ps::MSG_TRANSFER_PAUSE; }

// Covers the stream rules' refusals; NotEstablished, Invalid and TooLarge come from Channel::send
// itself.
SendRefusal refusal_of(ps::SendRefusal r) {
  switch (r) {
    case ps::SendRefusal::WrongStreamClass: return SendRefusal::WrongStream;
    case ps::SendRefusal::EndFlag: return SendRefusal::BadFlag;
    case ps::SendRefusal::PeerStream: return SendRefusal::WrongParity;
    case ps::SendRefusal::NotOpened: return SendRefusal::StreamNotOpen;
    case ps::SendRefusal::AlreadyClosed: return SendRefusal::StreamClosed;
  }
  return SendRefusal::WrongStream;
}

std::string code_text(std::uint32_t code) {
  auto name = ErrorCode::from_u16(code).name();
  return name.empty() ? std::to_string(code) : std::string(name);
}

}  // namespace

// A code this side chose is shown by name where it has one; a code the peer sent stays a number.
std::string to_text(const SessionEndReason& r) {
  using K = SessionEndReason::Kind;
  switch (r.kind) {
    case K::Local: return "Local(" + code_text(r.code) + ")";
    case K::PeerFatal: return "PeerFatal(" + std::to_string(r.code) + ")";
    case K::Refused: return "Refused(" + std::to_string(r.code) + ")";
    case K::DeadPeer: return "DeadPeer";
    case K::PeerClosed: return "PeerClosed";
    case K::Broken: return "Broken";
  }
  return "Unknown";
}

// The two times carry meaning for ClockSkew alone; PossibleDowngrade is built with both at zero.
std::string to_text(const SessionWarning& w) {
  if (w.kind == SessionWarning::Kind::PossibleDowngrade) return "PossibleDowngrade";
  return "ClockSkew { peer_ms: " + std::to_string(w.peer_ms) + ", local_ms: " + std::to_string(w.local_ms) + " }";
}

// The stream table reads config_, not the moved-from parameter, which works because config_ is
// declared first. The opening exchange does not move last_send_, so the first ping falls due 10 s
// after creation rather than 10 s after Ready.
Channel::Channel(ChannelConfig config, const clock::Timestamp& now)
    : config_(std::move(config)),
      last_recv_(now.mono),
      last_send_(now.mono),
      // Initiators open odd ids (role bit 0), responders even ids.
      streams_(config_.responder ? 1 : 0) {}

std::pair<Channel, Actions> Channel::create(ChannelConfig config, const clock::Timestamp& now) {
  Channel ch(std::move(config), now);
  ps::Hello hello;
  hello.major = 1;
  hello.minor = 0;
  hello.supported_majors = {1};
  hello.time_ms = now.unix_ms;
  // While pairing, the configured platform, name and client string are held back and fixed
  // placeholders go out in their place.
  if (ch.config_.pairing) {
    hello.platform.number = 0;
    hello.name = "-";
    hello.agent = "vantor";
  } else {
    hello.platform.number = ch.config_.platform;
    hello.name = ch.config_.name;
    hello.agent = ch.config_.client;
  }
  ps::Capabilities caps;
  const auto& c = ch.config_;
  caps.entries.push_back(cap(1, c.max_message_size));
  caps.entries.push_back(cap(2, c.clipboard));
  caps.entries.push_back(cap(3, c.max_clipboard_size));
  caps.entries.push_back(cap(4, c.transfers));
  caps.entries.push_back(cap(5, c.partial_resume));
  caps.entries.push_back(cap(6, c.max_transfers));
  caps.entries.push_back(cap(7, c.transfer_window));
  Actions out;
  // The order matters: the receiving side accepts HELLO first and CAPABILITIES second, and closes
  // on anything else. Neither waits for the peer's own.
  out.emplace_back(action::Send{Message(std::move(hello)), 0, false});
  out.emplace_back(action::Send{Message(std::move(caps)), 0, false});
  return {std::move(ch), std::move(out)};
}

// The phase changes first, so a second close gives no actions. ERROR precedes Close, and Close is
// not immediate, so the queued ERROR can still be flushed to the peer.
Actions Channel::close_with(std::uint32_t code) {
  Actions out;
  if (phase_ == Phase::Closed) return out;
  phase_ = Phase::Closed;
  out.emplace_back(action::Send{Message(ps::ErrorMessage{code, true, std::nullopt}), 0, false});
  out.emplace_back(action::Close{{SessionEndReason::Kind::Local, code}, false});
  return out;
}

Actions Channel::close(std::uint32_t code) { return close_with(code); }

Actions Channel::recv(const clock::Timestamp& now, Message message, std::uint32_t stream_id, bool flag) {
  if (phase_ == Phase::Closed) return {};
  // Any message counts as a sign of life, even one the handler then rejects.
  last_recv_ = now.mono;
  switch (phase_) {
    case Phase::AwaitHello: return recv_hello(now, message, stream_id, flag);
    case Phase::AwaitCapabilities: return recv_capabilities(message, stream_id, flag);
    case Phase::Ready: return recv_ready(now, std::move(message), stream_id, flag);
    case Phase::Closed: break;
  }
  return {};
}

Actions Channel::recv_hello(const clock::Timestamp& now, Message& m, std::uint32_t stream_id, bool flag) {
  if (stream_id != 0 || flag) return close_with(ErrorCode::ProtocolViolation);
  // Applies to the initiator alone. A non-fatal ERROR, or one reaching a responder here, fails the
  // HELLO test below and closes with ProtocolViolation.
  if (const auto* err = as<ps::ErrorMessage>(m); err && err->fatal && !config_.responder) {
    // The responder refused us before saying hello: nothing is sent back.
    phase_ = Phase::Closed;
    Actions out;
    out.emplace_back(action::Close{{SessionEndReason::Kind::Refused, err->code}, false});
    return out;
  }
  auto* hello = std::get_if<ps::Hello>(&m);
  if (!hello) return close_with(ErrorCode::ProtocolViolation);
  if (hello->major != 1) return close_with(ErrorCode::ProtocolVersion);
  const auto& majors = hello->supported_majors;
  // A HELLO that speaks major 1 but does not list it contradicts itself. The warning is placed
  // ahead of the close actions, so the owner handles it first.
  if (std::find(majors.begin(), majors.end(), std::uint16_t{1}) == majors.end()) {
    Actions out;
    out.emplace_back(action::Warning{{SessionWarning::Kind::PossibleDowngrade, 0, 0}});
    for (auto& a : close_with(ErrorCode::ProtocolVersion)) out.push_back(std::move(a));
    return out;
  }
  Actions out;
  // The smaller time is taken from the larger because the values are unsigned. A difference of
  // exactly 300000 ms passes quietly, 300001 ms warns; either way the session goes on.
  const std::uint64_t diff = hello->time_ms > now.unix_ms ? hello->time_ms - now.unix_ms : now.unix_ms - hello->time_ms;
  if (diff > MAX_SKEW_MS)
    out.emplace_back(action::Warning{{SessionWarning::Kind::ClockSkew, hello->time_ms, now.unix_ms}});
  peer_hello_ = std::move(*hello);
  phase_ = Phase::AwaitCapabilities;
  return out;
}

Actions Channel::recv_capabilities(Message& m, std::uint32_t stream_id, bool flag) {
  if (stream_id != 0 || flag) return close_with(ErrorCode::ProtocolViolation);
  const auto* caps = as<ps::Capabilities>(m);
  if (!caps) return close_with(ErrorCode::ProtocolViolation);
  auto peer = ps::check_options(caps->entries);
  if (!peer) {
    switch (peer.error().kind) {
      case ps::CapabilityError::Kind::Missing: return close_with(ErrorCode::ProtocolViolation);
      case ps::CapabilityError::Kind::WrongKind: return close_with(ErrorCode::LimitExceeded);
      case ps::CapabilityError::Kind::UnsupportedCritical: return close_with(ErrorCode::UnsupportedCritical);
    }
  }
  // Sizes and counts take the smaller offer, and features need both sides, so each end reaches the
  // same result from the same two offers.
  Limits l;
  l.max_message_size = std::min(peer->max_message_size, config_.max_message_size);
  const std::uint64_t clip = std::min(peer->max_clipboard_size, config_.max_clipboard_size);
  l.max_transfers = std::min(peer->max_transfers, config_.max_transfers);
  l.transfer_window = std::min(peer->transfer_window, config_.transfer_window);
  // A transfer count of zero on either side ends the session, even if transfers are switched off.
  if (l.max_message_size < MIN_MESSAGE_SIZE || clip < MIN_CLIPBOARD_SIZE || l.max_transfers == 0 ||
      l.transfer_window < MIN_TRANSFER_WINDOW)
    return close_with(ErrorCode::LimitExceeded);
  // Clipboard text must fit in one message with its overhead. With a message size of 65536 and a
  // clipboard offer of 262144, the limit becomes 65536 - 128 = 65408.
  l.clipboard_limit = std::min(clip, l.max_message_size - CLIPBOARD_OVERHEAD);
  l.clipboard = peer->clipboard && config_.clipboard;
  l.transfers = peer->transfers && config_.transfers;
  l.partial_resume = peer->partial_resume && config_.partial_resume;
  if (!peer_hello_) return close_with(ErrorCode::ProtocolViolation);
  // Must be set before the phase becomes Ready: recv_ready() and send() use negotiated_ without
  // testing it.
  negotiated_ = l;
  phase_ = Phase::Ready;
  SessionInfo info;
  info.platform = peer_hello_->platform.number;
  info.name = peer_hello_->name;
  info.client = peer_hello_->agent;
  info.supported_majors = peer_hello_->supported_majors;
  info.time_ms = peer_hello_->time_ms;
  info.major = peer_hello_->major;
  info.minor = peer_hello_->minor;
  info.negotiated = l;
  Actions out;
  out.emplace_back(action::Established{std::move(info)});
  return out;
}

Actions Channel::recv_ready(const clock::Timestamp& now, Message m, std::uint32_t stream_id, bool flag) {
  const std::uint8_t t = ps::type_of(m);
  if (t == ps::MSG_HELLO || t == ps::MSG_CAPABILITIES) return close_with(ErrorCode::ProtocolViolation);
  // Each mode refuses the other's message types; types in neither group pass on to the checks
  // below.
  if (config_.pairing ? session_only(t) : pairing_only(t)) return close_with(ErrorCode::ProtocolViolation);
  // The proof travels from initiator to responder and the reveal the other way, so either one
  // arriving at its own sender's role is a violation.
  if ((t == ps::MSG_PAIRING_PROOF && !config_.responder) || (t == ps::MSG_SAS_REVEAL && config_.responder))
    return close_with(ErrorCode::ProtocolViolation);
  if ((needs_transfers(t) && !negotiated_->transfers) || (t == ps::MSG_CLIPBOARD_ITEM && !negotiated_->clipboard))
    return close_with(ErrorCode::ProtocolViolation);
  auto verdict = ps::check_stream(streams_, stream_id, flag, m);
  if (!verdict) return close_with(ErrorCode::ProtocolViolation);
  if (*verdict == ps::StreamVerdict::Opened) {
    if (const auto* offer = as<ps::TransferOffer>(m)) transfer_streams_[stream_id] = offer->transfer_id;
  }
  // Tracking comes first, then forgetting: an OFFER on a stream that is already closed is entered
  // by the first call and removed by the second.
  track_transfer(m, stream_id);
  forget_if_closed(stream_id);

  Actions out;
  // An ERROR on another stream does not end the session here; it is delivered like an ordinary
  // message.
  if (const auto* err = as<ps::ErrorMessage>(m); err && stream_id == 0) {
    if (err->fatal) {
      phase_ = Phase::Closed;
      out.emplace_back(action::Close{{SessionEndReason::Kind::PeerFatal, err->code}, false});
    } else {
      out.emplace_back(action::PeerError{err->code});
    }
    return out;
  }
  if (const auto* ping = as<ps::Ping>(m)) {
    // The Pong counts as traffic, so it puts off this side's next ping.
    last_send_ = now.mono;
    out.emplace_back(action::Send{Message(ps::Pong{ping->value}), 0, false});
    return out;
  }
  // Its work was done when recv() updated last_recv_; the value is not matched against
  // ping_counter_.
  if (t == ps::MSG_PONG) return out;
  const std::uint8_t event = *verdict == ps::StreamVerdict::Opened ? 1 : *verdict == ps::StreamVerdict::Stale ? 2 : 0;
  out.emplace_back(action::Deliver{std::move(m), stream_id, flag, event});
  return out;
}

void Channel::track_transfer(const Message& m, std::uint32_t stream_id) {
  if (const auto* offer = as<ps::TransferOffer>(m)) {
    transfer_streams_[stream_id] = offer->transfer_id;
    return;
  }
  // On stream 0 a cancel or pause names a transfer, not a stream, so the map is searched for it.
  // On a data stream, forget_if_closed() tidies the entry instead.
  if (stream_id != 0) return;
  const TransferId* id = nullptr;
  if (const auto* c = as<ps::TransferCancel>(m)) id = &c->transfer_id;
  if (const auto* p = as<ps::TransferPause>(m)) id = &p->transfer_id;
  if (!id) return;
  for (auto it = transfer_streams_.begin(); it != transfer_streams_.end(); ++it) {
    if (it->second == *id && streams_.is_open(it->first)) {
      streams_.close(it->first);
      // Erasing invalidates the iterator, so the walk must stop here. If two open streams carried
      // the same id, the lower one would be closed.
      transfer_streams_.erase(it);
      return;
    }
  }
}

void Channel::forget_if_closed(std::uint32_t stream_id) {
  // Stream ids are never reused, so a closed stream's entry only lengthens every later
  // walk: a session that carried thousands of files would walk them all per offer.
  if (stream_id != 0 && !streams_.is_open(stream_id)) transfer_streams_.erase(stream_id);
}

void Channel::bytes_received(const clock::Timestamp& now) {
  // An older time cannot move the dead-peer limit backwards.
  if (phase_ != Phase::Closed) last_recv_ = std::max(last_recv_, now.mono);
}

// Shape and size are checked before the stream table is consulted, so a message refused for those
// reasons never reaches it. The send time is recorded as the action is handed out, so the owner
// has to carry it out.
Result<action::Send, SendRefusal> Channel::send(const clock::Timestamp& now, std::uint32_t stream_id, bool flag,
                                                Message message) {
  if (phase_ != Phase::Ready) return unexpected(SendRefusal::NotEstablished);
  if (!ps::validate_message(message)) return unexpected(SendRefusal::Invalid);
  if (const auto* data = as<ps::TransferData>(message)) {
    // With a limit of 65536, 65504 data bytes pass and 65505 are refused.
    if (data->data.size() + DATA_OVERHEAD > negotiated_->max_message_size) return unexpected(SendRefusal::TooLarge);
  }
  if (const auto* item = as<ps::ClipboardItem>(message)) {
    if (item->text.size() + CLIPBOARD_OVERHEAD > negotiated_->max_message_size ||
        item->text.size() > negotiated_->clipboard_limit)
      return unexpected(SendRefusal::TooLarge);
  }
  auto ok = ps::check_stream_send(streams_, stream_id, flag, message);
  if (!ok) return unexpected(refusal_of(ok.error()));
  track_transfer(message, stream_id);
  forget_if_closed(stream_id);
  last_send_ = now.mono;
  return action::Send{std::move(message), stream_id, flag};
}

Actions Channel::poll_event(const clock::Timestamp& now) {
  Actions out;
  switch (phase_) {
    case Phase::AwaitHello:
    case Phase::AwaitCapabilities:
      // Measured from the start of the attempt, so messages arriving during the opening exchange
      // do not extend it.
      if (now.mono >= config_.start + OPENING_BUDGET) return close_with(ErrorCode::Timeout);
      return out;
    case Phase::Ready:
      // Tested before the ping. With both times at 0 and a silent peer, pings go out at 10 s and
      // 20 s, and at 30 s the channel closes. No ERROR is sent, and queued data is not flushed.
      if (now.mono >= last_recv_ + DEAD_AFTER) {
        phase_ = Phase::Closed;
        out.emplace_back(action::Close{{SessionEndReason::Kind::DeadPeer, 0}, true});
        return out;
      }
      if (now.mono >= last_send_ + PING_AFTER) {
        ++ping_counter_;
        last_send_ = now.mono;
        out.emplace_back(action::Send{Message(ps::Ping{ping_counter_}), 0, false});
      }
      return out;
    case Phase::Closed: return out;
  }
  return out;
}

// Must mirror the conditions in poll_event(), or the owner wakes late or for nothing. Last sent at
// 12 s and last received at 5 s gives min(22, 35) = 22 s. Receiving and sending move the result,
// so ask again after each.
std::optional<clock::Instant> Channel::next_deadline() const {
  switch (phase_) {
    case Phase::AwaitHello:
    case Phase::AwaitCapabilities: return config_.start + OPENING_BUDGET;
    case Phase::Ready: return std::min(last_send_ + PING_AFTER, last_recv_ + DEAD_AFTER);
    case Phase::Closed: return std::nullopt;
  }
  return std::nullopt;
}

std::vector<TransferId> Channel::open_transfers() const {
  std::vector<TransferId> out;
  for (const auto& [sid, tid] : transfer_streams_)
    if (streams_.is_open(sid)) out.push_back(tid);
  return out;
}

Actions close_event(Channel& channel, const protocol::session::FrameError& failure) {
  return channel.close(failure.session_code().number());
}

}  // namespace vantor::session::channel

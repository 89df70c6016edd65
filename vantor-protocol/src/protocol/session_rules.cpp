/*
 * Decides whether a message may travel on a given stream, and turns a peer's capability list into
 * a set of typed options. Both stream checks work on the caller's OpenStreams: open_local
 * registers our own streams, check_stream registers the peer's when an offer arrives, and either
 * check removes a stream once its closing message passes. Results therefore depend on calls being
 * made in the order messages are sent and received. The capability functions are independent of
 * that state.
 */
#include "protocol/session_rules.hpp"

namespace vantor::protocol::session {

namespace {

enum class StreamClass : std::uint8_t { Control, Data, Either };

// Types not listed fall to Control, so a new message is confined to stream 0 until it is given a
// case here.
StreamClass class_of(std::uint8_t type) noexcept {
  switch (type) {
    case MSG_TRANSFER_OFFER:
    case MSG_TRANSFER_ACCEPT:
    case MSG_TRANSFER_DATA:
    case MSG_TRANSFER_FIN:
      return StreamClass::Data;
    case MSG_ERROR:
    case MSG_TRANSFER_CANCEL:
    case MSG_TRANSFER_PAUSE:
      return StreamClass::Either;
    default:
      return StreamClass::Control;
  }
}

bool wrong_class(std::uint8_t type, std::uint32_t stream_id) noexcept {
  const StreamClass c = class_of(type);
  return (c == StreamClass::Control && stream_id != 0) || (c == StreamClass::Data && stream_id == 0);
}

// Whether a message on an open data stream must carry the end-of-stream flag.
// fin_closes: whether a MSG_TRANSFER_FIN in this direction is the one that ends the stream.
bool flag_required(const Message& m, bool fin_closes) noexcept {
  // A whole transfer shows the rule: the sender's offer, data and FIN carry no flag, and the
  // receiver's FIN then carries it and closes the stream. Cancel, pause, a declining accept and a
  // non-fatal error close it early. A fatal error must come without the flag.
  switch (type_of(m)) {
    case MSG_TRANSFER_CANCEL:
    case MSG_TRANSFER_PAUSE:
      return true;
    case MSG_TRANSFER_ACCEPT:
      return !std::get<TransferAccept>(m).accepted();
    case MSG_ERROR:
      return !std::get<ErrorMessage>(m).fatal;
    case MSG_TRANSFER_FIN:
      return fin_closes;
    default:  // data, and an offer (which never reaches here on an open stream)
      return false;
  }
}

// Adding 2 to this gives 0xFFFFFFFF, the largest 32-bit id; from any higher value the next step
// would wrap around.
constexpr std::uint32_t LAST_OPENABLE = 0xFFFFFFFDu;

}  // namespace

// Ids advance by 2 so the two sides never collide: role_bit_ 0 yields 1, 3, 5 and role_bit_ 1
// yields 2, 4, 6. A highest_local_ of 0 means none opened yet. When ids run out it returns nothing
// and changes no state.
std::optional<std::uint32_t> OpenStreams::open_local() {
  if (highest_local_ > LAST_OPENABLE) return std::nullopt;
  const std::uint32_t id = highest_local_ == 0 ? role_bit_ + 1u : highest_local_ + 2u;
  highest_local_ = id;
  open_.insert(id);
  return id;
}

Result<StreamVerdict, StreamViolation> check_stream(OpenStreams& s, std::uint32_t stream_id, bool end_of_stream,
                                                    const Message& m) {
  const std::uint8_t type = type_of(m);
  if (wrong_class(type, stream_id)) return unexpected(StreamViolation::WrongStreamClass);
  if (stream_id == 0) {
    if (end_of_stream) return unexpected(StreamViolation::EndFlag);
    return StreamVerdict::Deliver;
  }
  if (type == MSG_TRANSFER_OFFER) {
    // A peer's offer needs an id from its own side above all its earlier ones. Gaps are allowed:
    // after 2, an offer on 6 is accepted, and one on 4 is then refused.
    if (s.is_local(stream_id) || stream_id <= s.highest_peer_) return unexpected(StreamViolation::UnknownStream);
    s.highest_peer_ = stream_id;
    s.open_.insert(stream_id);
    if (end_of_stream) return unexpected(StreamViolation::EndFlag);
    return StreamVerdict::Opened;
  }
  if (!s.is_open(stream_id)) {
    if (stream_id > s.highest_of_side(stream_id)) return unexpected(StreamViolation::UnknownStream);
    // A late message for a stream already closed is no violation: both sides may have sent at the
    // same time, so the caller is told it is stale.
    return StreamVerdict::Stale;
  }
  // The receiver's last FIN ends a stream; it arrives on a stream we opened as sender.
  const bool required = flag_required(m, s.is_local(stream_id));
  // Fails in both directions, for a flag that is missing as well as for one that should not be
  // there.
  if (end_of_stream != required) return unexpected(StreamViolation::EndFlag);
  if (end_of_stream) s.open_.erase(stream_id);
  return StreamVerdict::Deliver;
}

// Success on a closing message removes the stream at once, so call this once per message: a second
// call with the same FIN returns AlreadyClosed. A refusal leaves the state unchanged.
Result<void, SendRefusal> check_stream_send(OpenStreams& s, std::uint32_t stream_id, bool end_of_stream,
                                            const Message& m) {
  const std::uint8_t type = type_of(m);
  if (wrong_class(type, stream_id)) return unexpected(SendRefusal::WrongStreamClass);
  if (stream_id == 0) {
    if (end_of_stream) return unexpected(SendRefusal::EndFlag);
    return {};
  }
  // This test also covers offers, unlike on the receiving side: open_local has to supply the id
  // before the offer is checked.
  if (!s.is_open(stream_id)) {
    if (stream_id > s.highest_of_side(stream_id)) return unexpected(SendRefusal::NotOpened);
    return unexpected(SendRefusal::AlreadyClosed);
  }
  if (type == MSG_TRANSFER_OFFER) {
    if (!s.is_local(stream_id)) return unexpected(SendRefusal::PeerStream);
    if (end_of_stream) return unexpected(SendRefusal::EndFlag);
    return {};
  }
  // Our FIN ends the stream only when we are the receiver, on a stream the peer opened.
  const bool required = flag_required(m, !s.is_local(stream_id));
  if (end_of_stream != required) return unexpected(SendRefusal::EndFlag);
  if (end_of_stream) s.open_.erase(stream_id);
  return {};
}

Result<CapabilitySet, CapabilityError> check_options(const std::vector<Capability>& entries) {
  using K = CapabilityError::Kind;
  // Runs first, so an unsupported critical id is reported ahead of any missing one. Unknown ids
  // that are not critical are ignored.
  for (const Capability& c : entries)
    if ((c.id < 1 || c.id > 7) && c.critical) return unexpected(CapabilityError{K::UnsupportedCritical, c.id});

  auto first = [&](std::uint16_t id) -> const Capability* {
    for (const Capability& c : entries)
      if (c.id == id) return &c;
    return nullptr;
  };
  CapabilitySet set;
  // Finds the entry and insists on the number alternative; a flag stored under that id is
  // WrongKind, not converted.
  auto number = [&](std::uint16_t id, std::uint64_t& out) -> Result<void, CapabilityError> {
    const Capability* c = first(id);
    if (!c) return unexpected(CapabilityError{K::Missing, id});
    const auto* n = std::get_if<std::uint64_t>(&c->value);
    if (!n) return unexpected(CapabilityError{K::WrongKind, id});
    out = *n;
    return {};
  };
  auto flag = [&](std::uint16_t id, bool& out) -> Result<void, CapabilityError> {
    const Capability* c = first(id);
    if (!c) return unexpected(CapabilityError{K::Missing, id});
    const auto* b = std::get_if<bool>(&c->value);
    if (!b) return unexpected(CapabilityError{K::WrongKind, id});
    out = *b;
    return {};
  };
  // All seven steps run before any result is looked at, and the loop then returns the first error
  // in id order. Every id from 1 to 7 is mandatory, with no defaults, and a partly filled set is
  // never returned.
  Result<void, CapabilityError> steps[] = {
      number(1, set.max_message_size), flag(2, set.clipboard),      number(3, set.max_clipboard_size),
      flag(4, set.transfers),          flag(5, set.partial_resume), number(6, set.max_transfers),
      number(7, set.transfer_window),
  };
  for (auto& step : steps)
    if (!step) return unexpected(step.error());
  return set;
}

// Entries are added in ascending id order, as the Validator demands. The low byte of feature_bits
// switches transfers and the high byte partial resume: 0x0001 gives transfers without resume,
// 0x0101 gives both.
Capabilities own_capabilities(std::uint64_t max_clipboard_size, std::uint16_t feature_bits) {
  // Typed as std::uint64_t so the values land in the number alternative, the one check_options
  // expects for ids 6 and 7.
  constexpr std::uint64_t MAX_TRANSFERS = 4;
  constexpr std::uint64_t TRANSFER_WINDOW = 67108864;
  Capabilities c;
  c.entries.push_back({1, false, LOCAL_MAX_MESSAGE_SIZE});
  c.entries.push_back({2, false, true});
  c.entries.push_back({3, false, max_clipboard_size});
  c.entries.push_back({4, false, (feature_bits & 0xFF) != 0});
  c.entries.push_back({5, false, (feature_bits >> 8) != 0});
  c.entries.push_back({6, false, MAX_TRANSFERS});
  c.entries.push_back({7, false, TRANSFER_WINDOW});
  return c;
}

}  // namespace vantor::protocol::session

/*
 * Converts relay control messages between the RelayMessage variant and their CBOR bytes. For
 * sending, fields_of lists a message's fields under their keys, and encode_message puts the kind
 * in front as key 0 and serializes the map. For receiving, decode_message parses the map, bounds
 * its containers, takes the kind and has decode_kind take the fields that kind needs. The key
 * numbers in fields_of and decode_kind must agree, since nothing else ties the two directions
 * together. Working copies of tokens are wiped on the way.
 */
#include "protocol/relay_control.hpp"

#include <algorithm>
#include <type_traits>

#include "protocol/cbor.hpp"
#include "protocol/fields.hpp"

namespace vantor::protocol::relay {

namespace {

using cbor::Map;
using cbor::Value;
using E = DecodeError;

// These numbers go on the wire, so they must not shift: DECLINE comes out as 6 and RELAY_ERROR as
// 20, and 7 to 15 are no kind.
enum Kind : std::uint64_t {
  REGISTER_SLOT = 1, JOIN_SLOT, DIAL, ACCEPT, TOKEN_SET, DECLINE,
  WAITING = 16, CONNECTED, TOKEN_SET_ACK, INCOMING, RELAY_ERROR,
};
// Equals the last RelayErrorCode, overloaded, and has to be raised together with it.
constexpr std::uint64_t RELAY_ERROR_CODE_MAX = 11;

Value bytes_of(ByteView b) { return Value::from_bytes(Bytes(b.begin(), b.end())); }
// The copy is plain bytes outside the token's own protection; encode_message wipes it with the
// rest of the tree.
Value token_value(const Token& t) { return bytes_of(t.reveal()); }

// Copies a decoded 32-byte field into a token and zeroes the plain copy.
Token to_token(fields::Bytes32& b) {
  Token t(b);
  wipe(b);
  return t;
}

// Keys are added in ascending order from 1, leaving 0 for encode_message to put in front.
Map fields_of(const RelayMessage& msg) {
  Map m;
  auto put = [&](std::uint64_t key, Value v) { m.push_back({key, std::move(v)}); };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Connected has no branch and so yields an empty map. A new alternative without a branch
        // would compile just the same and lose its fields silently.
        if constexpr (std::is_same_v<T, RegisterSlot>) {
          put(1, token_value(x.rendezvous_id));
          put(2, Value::from_u64(x.ttl_secs));
        } else if constexpr (std::is_same_v<T, JoinSlot>) {
          put(1, token_value(x.rendezvous_id));
        } else if constexpr (std::is_same_v<T, Dial>) {
          put(1, token_value(x.token));
        } else if constexpr (std::is_same_v<T, Accept>) {
          put(1, bytes_of(x.connection_id));
        } else if constexpr (std::is_same_v<T, TokenSet>) {
          cbor::Array tokens;
          tokens.reserve(x.tokens.size());
          for (const Token& t : x.tokens) tokens.push_back(token_value(t));
          put(1, Value::from_array(std::move(tokens)));
        } else if constexpr (std::is_same_v<T, Decline>) {
          put(1, bytes_of(x.connection_id));
          put(2, Value::from_u64(x.reason.wire()));
        } else if constexpr (std::is_same_v<T, Waiting>) {
          put(1, Value::from_u64(x.value));
        } else if constexpr (std::is_same_v<T, TokenSetAck>) {
          put(1, Value::from_u64(x.first));
          put(2, Value::from_u64(x.second));
        } else if constexpr (std::is_same_v<T, Incoming>) {
          put(1, bytes_of(x.connection_id));
          put(2, token_value(x.token));
          put(3, Value::from_text(x.text));
        } else if constexpr (std::is_same_v<T, RelayError>) {
          put(1, Value::from_u64(static_cast<std::uint64_t>(x.code)));
          // An absent optional leaves its key out and the later keys keep their numbers: an error
          // with only a reason has keys 1 and 4.
          if (x.message) put(2, Value::from_text(*x.message));
          if (x.connection_id) put(3, bytes_of(*x.connection_id));
          if (x.reason) put(4, Value::from_u64(x.reason->wire()));
        }
      },
      msg);
  return m;
}

// A hostile relay must not make us hold large nested structures: every container
// is bounded to 64 entries, except the list of a token set, which only the
// decoder's own limit bounds.
bool within_nested_bound(const Map& m) {
  if (m.size() > RELAY_NESTED_ENTRIES_MAX) return false;
  // Only peeks at the kind, because this runs before key 0 is taken from the map. If the first
  // entry is not key 0 with an unsigned value, the ordinary bound applies to everything.
  const bool token_set = !m.empty() && m.front().key == 0 && m.front().value.if_unsigned() &&
                         *m.front().value.if_unsigned() == TOKEN_SET;
  return std::all_of(m.begin(), m.end(), [&](const cbor::Entry& e) {
    // The exemption covers key 1 alone: an array under another key of a token set is still held to
    // 64.
    if (token_set && e.key == 1 && e.value.if_array()) return true;
    return cbor::entries_within(e.value, RELAY_NESTED_ENTRIES_MAX);
  });
}

template <class T>
using Read = fields::Read<T>;

Read<Token> take_token(Map& m, std::uint64_t key) {
  auto b = fields::take_bytes32(m, key);
  if (!b) return unexpected(b.error());
  return to_token(*b);
}

// The kind must have passed is_kind, since the default case treats whatever is left as
// RELAY_ERROR. The first field that fails decides the error, and keys that a case does not ask for
// raise none here.
Read<RelayMessage> decode_kind(std::uint64_t kind, Map& m) {
  switch (kind) {
    case REGISTER_SLOT: {
      auto id = take_token(m, 1);
      if (!id) return unexpected(id.error());
      auto ttl = fields::take_u32(m, 2);
      if (!ttl) return unexpected(ttl.error());
      return RelayMessage(RegisterSlot{std::move(*id), *ttl});
    }
    case JOIN_SLOT: {
      auto id = take_token(m, 1);
      if (!id) return unexpected(id.error());
      return RelayMessage(JoinSlot{std::move(*id)});
    }
    case DIAL: {
      auto token = take_token(m, 1);
      if (!token) return unexpected(token.error());
      return RelayMessage(Dial{std::move(*token)});
    }
    case ACCEPT: {
      auto id = fields::take_id(m, 1);
      if (!id) return unexpected(id.error());
      return RelayMessage(Accept{*id});
    }
    case TOKEN_SET: {
      auto list = fields::take_bytes32_list(m, 1);
      if (!list) return unexpected(list.error());
      TokenSet set;
      set.tokens.reserve(list->size());
      // Taken by reference so that to_token wipes the list's own element and not a copy of it.
      for (fields::Bytes32& b : *list) set.tokens.push_back(to_token(b));
      return RelayMessage(std::move(set));
    }
    case DECLINE: {
      auto id = fields::take_id(m, 1);
      if (!id) return unexpected(id.error());
      auto reason = fields::take_u64(m, 2);
      if (!reason) return unexpected(reason.error());
      return RelayMessage(Decline{*id, Reason::from_wire(*reason)});
    }
    case WAITING: {
      auto value = fields::take_u64(m, 1);
      if (!value) return unexpected(value.error());
      return RelayMessage(Waiting{*value});
    }
    case CONNECTED:
      return RelayMessage(Connected{});
    case TOKEN_SET_ACK: {
      auto first = fields::take_u32(m, 1);
      if (!first) return unexpected(first.error());
      auto second = fields::take_u32(m, 2);
      if (!second) return unexpected(second.error());
      return RelayMessage(TokenSetAck{*first, *second});
    }
    case INCOMING: {
      auto id = fields::take_id(m, 1);
      if (!id) return unexpected(id.error());
      auto token = take_token(m, 2);
      if (!token) return unexpected(token.error());
      auto text = fields::take_text(m, 3);
      if (!text) return unexpected(text.error());
      return RelayMessage(Incoming{*id, std::move(*token), std::move(*text)});
    }
    default: {  // RELAY_ERROR
      auto code = fields::take_enum(m, 1, 1, RELAY_ERROR_CODE_MAX);
      if (!code) return unexpected(code.error());
      auto message = fields::take_opt_text_in(m, 2, 0, RELAY_ERROR_TEXT_MAX);
      if (!message) return unexpected(message.error());
      auto id = fields::take_opt_id(m, 3);
      if (!id) return unexpected(id.error());
      auto reason = fields::take_opt_u64(m, 4);
      if (!reason) return unexpected(reason.error());
      RelayError err;
      // The index from take_enum counts from 0 while the enumerators start at 1: wire code 4
      // arrives as 3 and becomes not_found again.
      err.code = static_cast<RelayErrorCode>(*code + 1);
      err.message = std::move(*message);
      // Both id and reason are results holding an optional: one star gives the optional, empty if
      // the key was absent, and a second star gives the number.
      err.connection_id = *id;
      if (*reason) err.reason = Reason::from_wire(**reason);
      return RelayMessage(std::move(err));
    }
  }
}

bool is_kind(std::uint64_t k) noexcept {
  return (k >= REGISTER_SLOT && k <= DECLINE) || (k >= WAITING && k <= RELAY_ERROR);
}

}  // namespace

// Any number is accepted, so this cannot fail: 9 becomes Kind::other with number 9, and wire()
// gives 9 back. 0 is other as well.
Reason Reason::from_wire(std::uint64_t n) noexcept {
  Reason r;
  r.kind = n == 1 ? Kind::busy : n == 2 ? Kind::unsupported : Kind::other;
  r.number = n;
  return r;
}

std::string_view name(RelayErrorCode c) noexcept {
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when a code is added.
  switch (c) {
    case RelayErrorCode::bad_request: return "BadRequest";
    case RelayErrorCode::unauthorized: return "Unauthorized";
    case RelayErrorCode::rate_limited: return "RateLimited";
    case RelayErrorCode::not_found: return "NotFound";
    case RelayErrorCode::slot_exists: return "SlotExists";
    case RelayErrorCode::no_listener: return "NoListener";
    case RelayErrorCode::timeout: return "Timeout";
    case RelayErrorCode::rejected: return "Rejected";
    case RelayErrorCode::version_mismatch: return "VersionMismatch";
    case RelayErrorCode::limit_exceeded: return "LimitExceeded";
    case RelayErrorCode::overloaded: return "Overloaded";
  }
  return "";
}

std::uint64_t kind_of(const RelayMessage& m) noexcept {
  // Indexed by the variant's alternative, so the order must match RelayMessage exactly: Waiting is
  // alternative 6 and maps to 16.
  static constexpr std::uint64_t kinds[] = {REGISTER_SLOT, JOIN_SLOT, DIAL, ACCEPT,       TOKEN_SET,  DECLINE,
                                            WAITING,       CONNECTED, TOKEN_SET_ACK, INCOMING, RELAY_ERROR};
  return kinds[m.index()];
}

Bytes encode_message(const RelayMessage& msg) {
  Map m = fields_of(msg);
  // The kind has to be the first entry, as within_nested_bound looks for it only there.
  m.insert(m.begin(), {0, Value::from_u64(kind_of(msg))});
  Value v = Value::from_map(std::move(m));
  // Sized once: a buffer that grew would leave copies of tokens in the blocks it gave up.
  Bytes out;
  out.reserve(static_cast<std::size_t>(cbor::encoded_len(v)));
  cbor::encode_value(v, out);
  // The tree still holds plain token copies, so it is cleared before its memory is released. The
  // returned bytes contain the tokens too and are not wiped here.
  cbor::wipe_value(v);
  return out;
}

Result<RelayMessage, DecodeError> decode_message(ByteView bytes) {
  auto m = fields::decode_top_map(bytes, cbor::RELAY_CONTROL_LIMITS);
  if (!m) return unexpected(m.error());
  // Declared after the map, so it is destroyed while the map still exists, on each return below.
  fields::LeftoverWipe leftover(*m);
  // Must come before the kind is taken: without key 0 at the front, a long token set would lose
  // its exemption.
  if (!within_nested_bound(*m)) return unexpected(E::from_cbor(cbor::CborError::TooManyEntries));
  auto kind = fields::take_u64(*m, 0);
  if (!kind) return unexpected(kind.error());
  if (!is_kind(*kind)) return unexpected(E::unknown_relay_message_kind(*kind));
  return decode_kind(*kind, *m);
}

}  // namespace vantor::protocol::relay

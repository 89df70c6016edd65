/*
 * Turns pairing calls into work for the pairing engine and its answers into CBOR maps. Parameters
 * are read and checked before the engine is asked, so a malformed call starts nothing. Each
 * coroutine holds its own shared pointer, which keeps the pairing engine alive while it waits,
 * whereas params is a reference and must outlive the reading of its fields.
 */
#include "engine/api/pairing_methods.hpp"

#include "engine/api/methods.hpp"
#include "protocol/api_put.hpp"
#include "protocol/fields.hpp"
#include "util/bytes.hpp"

namespace vantor::engine::api {
namespace {

namespace fields = protocol::fields;
using boost::asio::awaitable;
using protocol::api::put;
using protocol::cbor::Map;
using protocol::cbor::Value;

constexpr std::uint32_t DEFAULT_TTL = 180;
constexpr std::size_t LINK_MAX = 2048;
constexpr std::uint16_t RELAY_CLASS_SINCE = 3;

// Copies the fixed-size handle into a CBOR byte string, the form in which both invite and join
// return it.
Value handle_value(const pairing_mgr::Handle& h) { return Value::from_bytes(Bytes(h.begin(), h.end())); }

}  // namespace

awaitable<Outcome> pair_invite(PairingPtr pairing, std::uint32_t negotiated, Map& params) {
  auto ttl = fields::take_opt_u32(params, 1);
  if (!ttl) co_return unexpected(from_decode(ttl.error()));
  auto use_relay = fields::take_opt_bool(params, 2);
  if (!use_relay) co_return unexpected(from_decode(use_relay.error()));
  // An absent lifetime becomes 180 here, but an absent relay choice is passed on as absent, so the
  // default for it is not decided in this method.
  auto made = co_await pairing_mgr::create_invite(pairing, ttl->value_or(DEFAULT_TTL), *use_relay);
  if (!made) co_return unexpected(std::move(made).error());
  Map m;
  put(m, 1, handle_value(made->handle));
  put(m, 2, Value::from_text(made->link));  // the result's copy is wiped with the frame
  put(m, 3, Value::from_u64(made->expires_at));
  // Key 4 is left out for clients below minor 3 and when the invite has no relay class. The number
  // sent is the enum value plus one, so an enum value of 0 goes out as 1.
  if (made->relay_class && record_minor(negotiated) >= RELAY_CLASS_SINCE)
    put(m, 4, Value::from_u64(static_cast<std::uint64_t>(*made->relay_class) + 1));
  // Has to follow the put above, which copies the link into the result.
  wipe(made->link);
  co_return result(Value::from_map(std::move(m)));
}

awaitable<Outcome> pair_join(PairingPtr pairing, Map& params) {
  auto link = fields::take_text_in(params, 1, 1, LINK_MAX);
  if (!link) co_return unexpected(from_decode(link.error()));
  // join() wipes the text once it has parsed it, on every path.
  auto h = co_await pairing_mgr::join(pairing, std::move(*link));
  if (!h) co_return unexpected(std::move(h).error());
  Map m;
  put(m, 1, handle_value(*h));
  co_return result(Value::from_map(std::move(m)));
}

awaitable<Outcome> pair_confirm(PairingPtr pairing, Map& params) {
  auto h = fields::take_id(params, 1);
  if (!h) co_return unexpected(from_decode(h.error()));
  auto accept = fields::take_bool(params, 2);
  if (!accept) co_return unexpected(from_decode(accept.error()));
  // Not awaited: the manager answers at once, and only its error is passed on, since success
  // carries no value.
  auto done = pairing->manager->decide_sas(*h, *accept);
  if (!done) co_return unexpected(std::move(done).error());
  co_return no_result();
}

awaitable<Outcome> pair_cancel(PairingPtr pairing, Map& params) {
  auto h = fields::take_id(params, 1);
  if (!h) co_return unexpected(from_decode(h.error()));
  auto done = pairing->manager->cancel(*h);
  if (!done) co_return unexpected(std::move(done).error());
  co_return no_result();
}

awaitable<Outcome> pair_list(PairingPtr pairing, std::uint32_t negotiated) {
  // Taken once, so all sessions in the answer are encoded for the same minor, which is 0 before
  // any hello.
  const auto minor = record_minor(negotiated);
  protocol::cbor::Array out;
  for (const auto& s : pairing->manager->list()) out.push_back(protocol::api::encode_pairing_session(s, minor));
  co_return result(Value::from_array(std::move(out)));
}

}  // namespace vantor::engine::api

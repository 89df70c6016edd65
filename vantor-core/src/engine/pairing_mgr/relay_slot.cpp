/*
 * Keeps an invitation reachable through a relay: it registers a slot, waits for a joiner to arrive
 * on that connection, checks the stream's selector and runs the inviter session on it. One
 * connection serves one arrival, so after a failure or a session that does not use up the
 * invitation the loop starts again with a fresh connection and a newly computed ttl. The loop ends
 * at the deadline, when the invitation is no longer open or is claimed, when there is no relay TLS
 * setup, or when a session consumes the invitation. Failure classes go to the manager under the
 * invitation's handle.
 */
#include <boost/asio/this_coro.hpp>

#include "engine/net/peeked_stream.hpp"
#include "engine/pairing_mgr/pairing_engine.hpp"
#include "engine/relay/accept.hpp"
#include "pairing/handshake.hpp"
#include "pairing/joiner.hpp"
#include "relay_client/connect.hpp"
#include "rt/select.hpp"
#include "transport/ws_stream.hpp"
#include "util/log.hpp"

namespace vantor::engine::pairing_mgr {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using rt::Clock;

constexpr std::string_view LOG = "vantor_core::engine::pairing_mgr";
constexpr auto SLOT_RETRY_DELAY = std::chrono::seconds(2);
constexpr auto SLOT_PEER_GRACE = std::chrono::seconds(10);
constexpr auto SELECTOR_READ_LIMIT = std::chrono::seconds(15);

using Registered = Result<relay_client::RelayConnection, relay_client::RelayError>;

// The connection is handed back only after the relay has confirmed that the slot is waiting. On an
// earlier failure it dies with this coroutine, so the caller never holds a half-registered slot.
awaitable<Registered> register_once(relay_client::RelayTls tls, relay_client::RelayTarget target,
                                    std::array<std::uint8_t, 32> rid, std::uint32_t ttl) {
  const std::vector<std::string> protocols{"vantor.v1"};
  const auto send_token = target.token ? relay_client::SendToken::yes : relay_client::SendToken::no;
  auto conn = co_await relay_client::connect::connect(tls, target, protocols, send_token);
  if (!conn) co_return unexpected(std::move(conn).error());
  protocol::relay::RelayMessage msg = protocol::relay::RegisterSlot{protocol::relay::Token(ByteView(rid)), ttl};
  auto sent = co_await relay_client::connect::request(conn->stream, msg);
  if (!sent) co_return unexpected(std::move(sent).error());
  auto waiting = co_await relay_client::connect::expect_waiting(conn->stream);
  if (!waiting) co_return unexpected(std::move(waiting).error());
  co_return std::move(*conn);
}

// Exactly one of the two is set. The reader tests conn first and may then dereference error
// without a further check.
struct Arrived {
  std::optional<relay_client::RelayConnection> conn;
  std::optional<relay_client::RelayError> error;
};
// Owns the connection for the whole wait, so aborting the task that runs this also drops the
// connection. Any message within the limit counts as the arrival; its content is not looked at.
awaitable<Arrived> await_peer(relay_client::RelayConnection conn, Clock::duration limit) {
  auto r = co_await relay_client::connect::expect_message(conn.stream, limit);
  Arrived out;
  if (r) out.conn.emplace(std::move(conn));
  else out.error = std::move(r).error();
  co_return out;
}

}  // namespace

// Adds one second to the whole seconds left, so the slot does not run out at the relay before the
// deadline unless the cap cuts it: 90.5 s left gives 90 + 1 = 91. Zero or negative time gives 1,
// and nothing exceeds MAX_INVITE_TTL.
std::uint32_t slot_ttl(Clock::duration left) {
  const auto s = left.count() <= 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(left).count();
  std::uint64_t ttl = static_cast<std::uint64_t>(s) + 1;
  if (ttl > UINT32_MAX) ttl = MAX_INVITE_TTL;
  ttl = std::min<std::uint64_t>(ttl, MAX_INVITE_TTL);
  return ttl == 0 ? 1 : static_cast<std::uint32_t>(ttl);
}

awaitable<void> register_slot(std::shared_ptr<PairingEngine> eng, SlotStart start) {
  auto& inv = *start.invitation;
  // Subscribed before the first status check, so a change between that check and a later wait is
  // still noticed.
  auto changed = inv.subscribe();
  std::optional<RelayClass> last_failure;
  std::uint32_t attempts = 0;
  auto ex = co_await asio::this_coro::executor;

  for (;;) {
    const auto now = Clock::now();
    if (now >= start.deadline || !inv.is_open(now) || inv.status() == InvitationStatus::claimed) break;
    const auto ttl = slot_ttl(start.deadline - now);
    if (!eng->relay_tls) break;
    relay_client::RelayTarget target{start.url, std::nullopt};
    // Cloned on each pass, because the target is moved into the attempt and a later pass needs the
    // token again.
    if (start.token) target.token = start.token->clone();
    auto reg = co_await register_once(*eng->relay_tls, std::move(target), start.rendezvous_id, ttl);
    const std::optional<RelayClass> cls = reg ? std::nullopt : pairing::joiner::relay_class_of(reg.error());
    // Success clears the class shown for the invitation; an error that maps to no class counts as
    // unreachable.
    eng->manager->set_relay_class(start.handle, reg ? std::nullopt : std::optional(cls.value_or(RelayClass::unreachable)));
    // Whoever started the slot hears of the first attempt only. The reset keeps later passes from
    // answering a second time.
    if (start.first_outcome) {
      auto reply = std::move(*start.first_outcome);
      start.first_outcome.reset();
      (void)reply.send(reg ? std::nullopt : std::optional(cls.value_or(RelayClass::unreachable)));
    }
    if (!reg) {
      const auto c = cls.value_or(RelayClass::unreachable);
      // An empty last_failure differs from every class, so the first failure warns. The run
      // unreachable, unreachable, timeout logs a warning, then debug with attempts 2, then a
      // warning with the count back at 1.
      if (last_failure != c) {
        attempts = 1;
        log::warn(LOG, "pairing slot not registered at the relay; retrying", {{"class", relay_class_text(c)}});
      } else {
        if (attempts != UINT32_MAX) ++attempts;
        log::debug(LOG, "pairing slot registration failed again", {{"class", relay_class_text(c)}, {"attempts", attempts}});
      }
      last_failure = c;
      (void)co_await rt::receive_until(*changed, Clock::now() + SLOT_RETRY_DELAY);  // a change is looked at on the next pass
      continue;
    }
    if (last_failure) log::info(LOG, "pairing slot registered at the relay after failures", {{"attempts", attempts}});
    else log::debug(LOG, "pairing slot registered at the relay");
    last_failure.reset();

    // One place is enough, since the waiter sends a single result and then ends.
    auto arrived_box = rt::Inbox<std::optional<Arrived>>::bounded(ex, 1);
    auto waiter_body = [](relay_client::RelayConnection c, Clock::duration limit,
                          std::shared_ptr<rt::Inbox<std::optional<Arrived>>> box) -> awaitable<void> {
      std::optional<Arrived> a(co_await await_peer(std::move(c), limit));
      (void)box->try_send(std::move(a));
    };
    // The grace lets the relay's own timeout answer come in before the local limit strikes: with a
    // ttl of 91 the wait lasts up to 101 seconds.
    auto waiter = rt::spawn(ex, waiter_body(std::move(*reg), std::chrono::seconds(ttl) + SLOT_PEER_GRACE, arrived_box),
                            "pairing slot wait");
    rt::Select select(*arrived_box, *changed);
    auto ev = co_await select.next();
    // Only a real result under index 1 goes on. Unlike during the retry pause, where a change
    // merely cuts the pause short, a change here ends the whole task.
    if (ev.index() != 1 || !std::get<1>(ev) || !*std::get<1>(ev)) {
      waiter.abort();  // a change, or the wait was cancelled: the connection closes with the waiter
      break;
    }
    auto arrived = std::move(**std::get<1>(ev));
    if (!arrived.conn) {
      const auto& err = *arrived.error;
      auto c = pairing::joiner::relay_class_of(err).value_or(RelayClass::unreachable);
      // The relay's timeout answer and the local limit are treated alike: an expected end, so the
      // manager's class is left as it is. If the capped ttl ran out before the deadline, the next
      // pass registers the slot again.
      const bool timed_out = err.kind == relay_client::RelayError::Kind::Timeout ||
                             (err.kind == relay_client::RelayError::Kind::Relay &&
                              err.code == protocol::relay::RelayErrorCode::timeout);
      if (timed_out) c = RelayClass::timeout;
      if (timed_out || Clock::now() >= start.deadline) {
        log::debug(LOG, "pairing slot ended at the relay", {{"class", relay_class_text(c)}});
      } else {
        log::warn(LOG, "pairing slot lost at the relay; registering it again", {{"class", relay_class_text(c)}});
        eng->manager->set_relay_class(start.handle, c);
      }
      co_await rt::sleep_for(SLOT_RETRY_DELAY);
      continue;
    }

    // Taken before the selector is read, so the selector read and the session both count from the
    // moment the joiner came.
    const auto arrival = Clock::now();
    std::unique_ptr<rt::ByteStream> ws = std::make_unique<transport::ws::WsStream>(
        std::move(arrived.conn->stream), transport::ws::ExpectSelector::yes, transport::ws::SendSelector::no);
    auto selected = co_await relay::read_selector_from(std::move(ws), arrival, SELECTOR_READ_LIMIT);
    if (!selected) continue;  // the joiner's stream is dropped without a word
    std::optional<rt::Permit> permit;
    if (eng->permits) {
      // Does not wait for a free permit: with none left the joiner is dropped and the slot
      // registered anew. Without a permit pool there is no limit.
      permit = eng->permits->try_acquire();
      if (!permit) continue;
    }
    if (selected->selector != relay::SELECTOR_PAIRING) continue;  // the permit goes back with it
    std::unique_ptr<rt::ByteStream> stream = std::move(selected->stream);
    const bool consumed = co_await run_inviter_session(eng, start.handle, start.invitation, std::move(stream), arrival,
                                                       std::nullopt, std::move(permit));
    // A session that did not consume the invitation leaves it to another joiner, through a new
    // slot.
    if (consumed) break;
  }
  if (start.token) start.token->clear();
}

}  // namespace vantor::engine::pairing_mgr

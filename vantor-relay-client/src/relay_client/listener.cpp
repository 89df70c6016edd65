/*
 * Keeps a control connection to the relay open, registers the token set over it and passes
 * announced calls on. control_task() opens one connection after another with a growing delay;
 * control_loop() serves a single one, fed by commands, a reader coroutine and a token watcher, and
 * hands received items to on_item(). Results leave through watches for status, failure and failed
 * attempts, and through a bounded queue of announcements. The task and its helpers share the
 * strand made in spawn(), so the Listener's fields need no lock.
 */
#include "relay_client/listener.hpp"

#include <sys/random.h>

#include <atomic>
#include <deque>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "rt/select.hpp"
#include "util/log.hpp"

namespace vantor::relay_client::listener {
namespace {

namespace asio = boost::asio;
namespace relay = protocol::relay;
namespace ws = transport::ws;
constexpr std::string_view LOG = "vantor_relay_client::listener";
constexpr std::string_view CONTROL_PROTOCOL = "vantor-relay-control.v1";
// With this many announcements untaken, on_item() declines the next one as busy.
constexpr std::size_t INCOMING_QUEUE = 32;
// Items of one connection waiting for the loop; the reader waits while it is full, so
// a relay that floods us fills the socket's buffers, not our memory.
constexpr std::size_t LOOP_EVENTS = 32;
constexpr std::uint32_t COUNT_MAX = 0xffffffffu;

// Joins two random bytes, high byte first, into 0 to 65535. The fallback of 1000 gives the longest
// delay because backoff_delay() takes the value modulo 1001.
std::uint16_t random_u16() {
  std::uint8_t b[2] = {0, 0};
  if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    // No randomness: wait the longest delay of the step rather than none.
    return 1000;
  }
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

// Stops at the maximum: a wrap to 0 would restart the backoff at its shortest delay and publish a
// failure count of zero.
std::uint32_t saturating_inc(std::uint32_t v) { return v == COUNT_MAX ? v : v + 1; }

// What the helpers of one connection hand to its loop.
struct TokensChanged {};
struct TokensGone {};
// Read errors travel through the same inbox as items, so the loop learns of a broken connection
// the same way it learns of a message.
struct ConnItem {
  Result<ws::WsItem, ws::WsError> item;
};
using LoopEvent = std::variant<TokensChanged, TokensGone, ConnItem>;

}  // namespace

// Shared by the handles, the task and its completion handler. The flags are atomic because handles
// may touch them from outside the strand; the signal may be used only on the strand.
struct TaskHandle::State {
  asio::any_io_executor strand;
  asio::cancellation_signal signal;
  std::atomic<bool> aborted{false};
  std::atomic<bool> finished{false};
};

// Sets the flag at once, then emits the signal on the strand, as a cancellation signal must not be
// used from two threads at a time. The flag also stops a task that was between two waits when the
// signal came. An empty handle does nothing.
void TaskHandle::abort() const {
  if (!state) return;
  state->aborted = true;
  asio::post(state->strand, [s = state] { s->signal.emit(asio::cancellation_type::terminal); });
}

bool TaskHandle::finished() const { return state && state->finished; }

// Reduces an error to what the status display needs. The middle group means that the relay was
// reached but refused or broke the protocol; only HTTP 401 points to the token, so a 503 counts as
// Unreachable.
Failure classify(const RelayError& e) {
  using K = RelayError::Kind;
  switch (e.kind) {
    case K::Tls: return Failure::TlsFailure;
    case K::HttpStatus: return e.number == 401 ? Failure::TokenRefused : Failure::Unreachable;
    case K::Relay:
    case K::Protocol:
    case K::ClosedWithCode: return Failure::RelayError;
    case K::InvalidUrl:
    case K::Unreachable:
    case K::Timeout:
    case K::Closed:
    case K::Random: return Failure::Unreachable;
  }
  return Failure::Unreachable;
}

// Doubles the unit with each step up to 60 units, then picks a point in the upper half of that,
// which spreads out clients that lost the relay together. With a unit of 1 s, step 3 and random
// 500: base 8 s, half 4 s, delay 4 + 2 = 6 s. At step 6 the base of 64 s is cut to 60 s, giving 30
// to 60 s. The shift stops at 16 because a large step would otherwise push the value out of 64
// bits.
Clock::duration backoff_delay(std::uint32_t step, std::uint16_t random, Clock::duration unit) {
  using std::chrono::nanoseconds;
  const auto unit_ns = std::chrono::duration_cast<nanoseconds>(unit).count();
  const std::uint64_t shift = std::min<std::uint32_t>(step, 16);
  std::uint64_t base = static_cast<std::uint64_t>(unit_ns) << shift;
  base = std::min<std::uint64_t>(base, 60 * static_cast<std::uint64_t>(unit_ns));
  const std::uint64_t half = base / 2;
  const std::uint64_t r = random % 1001;
  return nanoseconds(static_cast<std::int64_t>(half + (half * r) / 1000));
}

namespace {

class Listener {
 public:
  Listener(std::shared_ptr<const SharedTarget> target, rt::WatchReceiver<TokenList> tokens,
           rt::Receiver<Command> commands, rt::WatchSender<Status> status,
           rt::WatchSender<std::optional<Failure>> failure, rt::WatchSender<std::uint32_t> failed_attempts,
           rt::Sender<Announcement> incoming, Timings timings, std::shared_ptr<TaskHandle::State> task)
      : target_(std::move(target)),
        tokens_(std::move(tokens)),
        commands_(std::move(commands)),
        status_tx_(std::move(status)),
        failure_tx_(std::move(failure)),
        failed_tx_(std::move(failed_attempts)),
        incoming_(std::move(incoming)),
        timings_(timings),
        task_(std::move(task)) {}

  asio::awaitable<void> control_task();

 private:
  enum class Event : std::uint8_t { Connected, Registered };
  void set_status(Event e);
  asio::awaitable<Result<void, RelayError>> control_loop();
  asio::awaitable<Result<void, RelayError>> on_item(ws::WsConnection& conn, ws::WsItem item, bool& pending_send,
                                                    std::deque<Clock::time_point>& send_times);
  bool aborted() const { return task_->aborted; }
  // Serves the window, ping and silence arithmetic, where a test may supply the clock. The backoff
  // wait and the send limits read the steady clock directly.
  Clock::time_point now() const { return timings_.clock ? timings_.clock() : Clock::now(); }

  std::shared_ptr<const SharedTarget> target_;
  rt::WatchReceiver<TokenList> tokens_;
  rt::Receiver<Command> commands_;
  rt::WatchSender<Status> status_tx_;
  rt::WatchSender<std::optional<Failure>> failure_tx_;
  rt::WatchSender<std::uint32_t> failed_tx_;
  rt::Sender<Announcement> incoming_;
  Timings timings_;
  std::shared_ptr<TaskHandle::State> task_;

  std::uint32_t backoff_step_ = 0;
  bool reconnect_now_ = false;
  // Tells a connection that was lost after registering from one that never got that far; only the
  // latter raises the failure count.
  bool registered_this_attempt_ = false;
  bool commands_ended_ = false;
  Status status_ = Status::Disconnected;
  std::uint32_t failed_attempts_ = 0;
};

void Listener::set_status(Event e) {
  if (e == Event::Connected) {
    status_tx_.set(status_);  // wakes readers; a fresh connection is still Connecting
    return;
  }
  status_ = Status::Registered;
  registered_this_attempt_ = true;
  failed_attempts_ = 0;
  failed_tx_.set(0);
  failure_tx_.set(std::nullopt);
  // Last: whoever sees the registration sees the failure cleared.
  status_tx_.set(status_);
}

// Runs connections until the task is aborted or every command sender is gone. An error from
// control_loop() is published as a failure, while a plain end leaves the last failure as it was.
asio::awaitable<void> Listener::control_task() {
  while (!aborted()) {
    status_ = Status::Connecting;
    status_tx_.set(status_);
    registered_this_attempt_ = false;
    auto ended = co_await control_loop();
    if (aborted()) break;
    if (!ended) {
      // The count first: whoever sees the failure sees it counted.
      if (!registered_this_attempt_) {
        failed_attempts_ = saturating_inc(failed_attempts_);
        failed_tx_.set(failed_attempts_);
      }
      failure_tx_.set(classify(ended.error()));
    }
    status_ = Status::Disconnected;
    status_tx_.set(status_);
    // Set only by a Reconnect command on a live connection. It must be cleared here, or each later
    // loss would skip the delay too.
    if (reconnect_now_) {
      reconnect_now_ = false;
      continue;
    }
    if (!ended) log::debug(LOG, "relay control connection ended: " + ended.error().fmt());
    if (commands_ended_) break;
    const auto delay = backoff_delay(backoff_step_, random_u16(), timings_.backoff_unit);
    // Raised after the delay is computed, so the first wait uses step 0. A registered connection
    // that drops also waits, but starts low because the acknowledgement reset the step.
    backoff_step_ = saturating_inc(backoff_step_);
    const auto until = Clock::now() + delay;
    for (;;) {
      auto next = co_await rt::receive_until(commands_.inbox(), until);
      if (aborted()) co_return;
      if (!next) co_return;  // every sender is gone
      if (!*next) break;     // the delay has passed
      if (std::holds_alternative<Reconnect>(**next)) {
        backoff_step_ = 0;
        break;
      }
      // A decline with no connection to send it on is dropped.
    }
  }
}

// Serves one connection from opening to loss. An error means that the connection failed; success
// means that it ended for a local reason, which control_task() does not report as a failure.
asio::awaitable<Result<void, RelayError>> Listener::control_loop() {
  const std::vector<std::string> offered{std::string(CONTROL_PROTOCOL)};
  auto opened =
      co_await connect::connect(target_->tls, target_->target, offered, SendToken::yes, timings_.open_deadline);
  if (!opened) co_return unexpected(std::move(opened).error());
  // Shared with the reader coroutine, which may still hold the connection after this run has
  // returned.
  auto conn = std::make_shared<ws::WsConnection>(std::move(opened->stream));

  bool pending_send = true;
  std::deque<Clock::time_point> send_times;
  auto last_activity = now();
  auto next_tick = last_activity + timings_.ping_period;  // the first tick, due at once, is taken here
  set_status(Event::Connected);

  // Helpers feed the connection's items and the token set's changes into one bounded
  // inbox, waiting for room; they are cancelled when this connection's run ends.
  auto ex = co_await asio::this_coro::executor;
  auto events = rt::Inbox<LoopEvent>::bounded(ex, LOOP_EVENTS);
  // Each helper's completion handler keeps its signal alive: the helper may finish after
  // this run has ended.
  auto stop_items = std::make_shared<asio::cancellation_signal>();
  auto stop_tokens = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(
      ex,
      [conn, events]() -> asio::awaitable<void> {
        for (;;) {
          auto item = co_await conn->next_item();
          // Worked out before the item is moved into the event, as it can't be read afterwards.
          // Errors, close and end are passed on once and then stop the reader.
          const bool last = !item || item->kind == ws::ItemKind::close || item->kind == ws::ItemKind::end;
          // Cancellation comes from StopHelpers, when no loop is left to tell.
          if (!item && item.error().kind == ws::WsError::Kind::cancelled) co_return;
          LoopEvent ev = ConnItem{std::move(item)};  // named first: GCC 12 and co_await operands
          if (!co_await events->send(std::move(ev))) co_return;
          if (last) co_return;
        }
      },
      asio::bind_cancellation_slot(stop_items->slot(), [stop_items](std::exception_ptr) {}));
  // The set taken for the first TOKEN_SET below counts as seen.
  auto tokens = tokens_;
  if (tokens.has_changed()) (void)co_await tokens.changed();
  asio::co_spawn(
      ex,
      [tokens = std::move(tokens), events]() mutable -> asio::awaitable<void> {
        for (;;) {
          const bool changed = co_await tokens.changed();  // named: see rt/watch.hpp on GCC 12
          if (!changed) break;
          LoopEvent ev = TokensChanged{};
          if (!co_await events->send(std::move(ev))) co_return;
        }
        LoopEvent gone = TokensGone{};
        if (tokens.writer_gone()) co_await events->send(std::move(gone));
      },
      asio::bind_cancellation_slot(stop_tokens->slot(), [stop_tokens](std::exception_ptr) {}));
  // Its destructor stops both helpers on every way out from here on, including an exception, so no
  // return below has to do it. Shutting the inbox goes with it, as the helpers share ownership of
  // it.
  struct StopHelpers {
    std::shared_ptr<asio::cancellation_signal> a, b;
    std::shared_ptr<rt::Inbox<LoopEvent>> events;
    ~StopHelpers() {
      a->emit(asio::cancellation_type::terminal);
      b->emit(asio::cancellation_type::terminal);
      events->shut();
    }
  } stop{stop_items, stop_tokens, events};

  // When the send of the token set is due: now, or once the listen window has room.
  auto send_time = [&](Clock::time_point now) {
    while (!send_times.empty() && now - send_times.front() >= timings_.listen_window) send_times.pop_front();
    // No send is wanted, so the far end of the clock leaves the other deadlines to decide.
    if (!pending_send) return Clock::time_point::max();
    // A sliding window over past sends. With listen_max 3, a window of 10 s and sends at 0, 2 and
    // 5 s, the next is due at 10 s, when the first one drops out. listen_max must be at least 1,
    // since front() needs an entry.
    return send_times.size() >= timings_.listen_max ? send_times.front() + timings_.listen_window : now;
  };
  rt::Select select(commands_.inbox(), *events);
  for (;;) {
    // Deadlines first, on every pass: under a stream of items the select never times
    // out, and the send, the ping and the silence check must not wait for a lull.
    auto now = this->now();
    // Items still queued count as heard: the relay spoke, we were busy sending.
    if (now >= last_activity + timings_.silence && events->size() == 0) co_return unexpected(RelayError::Timeout());
    if (now >= send_time(now)) {
      relay::TokenSet set;
      set.tokens = tokens_.get();
      const relay::RelayMessage listen{std::move(set)};
      auto sent = co_await connect::request(*conn, listen);
      if (!sent) co_return unexpected(std::move(sent).error());
      send_times.push_back(this->now());
      // A token change during the send is not lost by this: it waits in the inbox and sets the
      // flag again when the loop reads it.
      pending_send = false;
      // The send may have taken seconds, so the ping check and the next deadline need a new
      // reading.
      now = this->now();
    }
    if (now >= next_tick) {
      next_tick += timings_.ping_period;
      // Missed ticks are skipped, not made up. With a period of 20 s and a tick due at 20 s but
      // served at 65 s, the next is set to 85 s and not 40 s.
      if (next_tick <= now) next_tick = now + timings_.ping_period;
      auto pinged = co_await conn->send_ping(Clock::now() + timings_.send_limit);
      if (!pinged) {
        // Both kinds classify as Unreachable; they differ only in the logged text.
        co_return unexpected(pinged.error().kind == ws::WsError::Kind::timeout ? RelayError::Timeout()
                                                                               : RelayError::Closed());
      }
      now = this->now();
    }
    // Waited for on the steady clock: a test clock ahead of it only makes the wait longer.
    const auto deadline = std::min(std::min(send_time(now), next_tick), last_activity + timings_.silence);

    auto ev = co_await select.next(deadline);
    // The value returned here doesn't matter, as control_task() checks aborted() before looking at
    // it.
    if (aborted()) co_return Result<void, RelayError>{};
    now = this->now();
    if (ev.index() == 0) continue;  // served at the top of the next pass

    if (ev.index() == 1) {
      auto& cmd = std::get<1>(ev);
      if (!cmd) {
        // Tells control_task() to stop instead of reconnecting, since nobody is left to give
        // commands.
        commands_ended_ = true;
        co_return Result<void, RelayError>{};
      }
      if (std::holds_alternative<Reconnect>(*cmd)) {
        backoff_step_ = 0;
        reconnect_now_ = true;
        co_return Result<void, RelayError>{};
      }
      const auto& d = std::get<Decline>(*cmd);
      const relay::RelayMessage decline{relay::Decline{d.connection_id, d.reason}};
      auto sent = co_await connect::request(*conn, decline);
      if (!sent) co_return unexpected(std::move(sent).error());
      continue;
    }

    auto& event = std::get<2>(ev);
    if (!event) co_return unexpected(RelayError::Closed());
    if (std::holds_alternative<TokensChanged>(*event)) {
      // Only a flag, so several changes before the next free slot lead to one TOKEN_SET, which
      // reads the newest set when it is sent.
      pending_send = true;
      continue;
    }
    if (std::holds_alternative<TokensGone>(*event)) co_return Result<void, RelayError>{};
    auto& item = std::get<ConnItem>(*event).item;
    // Only items from the connection count as signs of life. Commands and token changes are local
    // and must not hide a silent relay.
    last_activity = now;
    if (!item) co_return unexpected(RelayError::Closed());
    auto handled = co_await on_item(*conn, std::move(*item), pending_send, send_times);
    if (!handled) co_return handled;
  }
}

// Acts on one received item. Success keeps the connection, an error ends it. The two references
// let a rate limit answer schedule a new send in control_loop().
asio::awaitable<Result<void, RelayError>> Listener::on_item(ws::WsConnection& conn, ws::WsItem item,
                                                            bool& pending_send,
                                                            std::deque<Clock::time_point>& send_times) {
  switch (item.kind) {
    case ws::ItemKind::ping:
    case ws::ItemKind::pong:
      co_return Result<void, RelayError>{};
    case ws::ItemKind::text:
      wipe(item.data);
      co_return unexpected(RelayError::Protocol("text message"));
    case ws::ItemKind::close:
      // Codes from 4000 up are kept and classify as RelayError; a lower one such as 1001 becomes a
      // plain Closed and counts as Unreachable.
      if (item.close_code && *item.close_code >= 4000) co_return unexpected(RelayError::ClosedWithCode(*item.close_code));
      co_return unexpected(RelayError::Closed());
    case ws::ItemKind::end:
      co_return unexpected(RelayError::Closed());
    case ws::ItemKind::binary:
      break;
  }
  auto decoded = relay::decode_message(item.data);
  // Wiped before the result is checked, so that a malformed message is cleared as well.
  wipe(item.data);
  if (!decoded) co_return unexpected(RelayError::Protocol("malformed relay message"));
  auto& msg = *decoded;
  if (std::holds_alternative<relay::TokenSetAck>(msg)) {
    // Only an acknowledged token set resets the backoff. A relay that accepts connections but does
    // not acknowledge still meets growing delays.
    backoff_step_ = 0;
    set_status(Event::Registered);
    co_return Result<void, RelayError>{};
  }
  if (auto* inc = std::get_if<relay::Incoming>(&msg)) {
    // Copied before the move below, because the decline needs the id after the announcement has
    // been given away.
    const auto id = inc->connection_id;
    Announcement a = std::move(*inc);
    if (incoming_.try_send(std::move(a))) co_return Result<void, RelayError>{};
    // Full, or nobody takes announcements any more: the relay must not wait on us.
    const relay::RelayMessage decline{relay::Decline{id, relay::Reason::busy()}};
    auto sent = co_await connect::request(conn, decline);
    if (!sent) co_return unexpected(std::move(sent).error());
    co_return Result<void, RelayError>{};
  }
  if (auto* err = std::get_if<relay::RelayError>(&msg)) {
    if (err->code == relay::RelayErrorCode::rate_limited) {
      // Sends the set again, but the refusal takes a place in the window besides the one its send
      // took, so the window fills sooner. This check comes first, so it also applies when the
      // error names a connection.
      pending_send = true;
      send_times.push_back(now());
      co_return Result<void, RelayError>{};
    }
    if (err->connection_id) {
      log::debug(LOG, "the relay answered a slot error");
      co_return Result<void, RelayError>{};
    }
    if (err->code == relay::RelayErrorCode::limit_exceeded) {
      log::warn(LOG, "the relay refused the token set: limit exceeded");
      // The connection stays up and pending_send is untouched, so the refused set is not repeated
      // until the tokens change or a new connection opens.
      co_return Result<void, RelayError>{};
    }
    co_return unexpected(RelayError::Relay(err->code));
  }
  co_return unexpected(RelayError::Protocol("unexpected relay message"));
}

}  // namespace

// Builds the channels and starts the task on a new strand. The Listener gets the command receiver
// and the sending ends of the rest, the returned handle gets their counterparts, and both share
// the target. Commands are unbounded, announcements are limited to INCOMING_QUEUE.
ListenerHandle spawn(const rt::Executor& ex, RelayTls tls, RelayTarget target, rt::WatchReceiver<TokenList> tokens,
                     Timings timings) {
  auto strand = asio::make_strand(ex);
  auto shared = std::make_shared<const SharedTarget>(SharedTarget{std::move(target), std::move(tls)});
  auto [cmd_tx, cmd_rx] = rt::channel<Command>(strand, rt::Inbox<Command>::UNBOUNDED);
  auto [status_tx, status_rx] = rt::watch(strand, Status::Disconnected);
  auto [failure_tx, failure_rx] = rt::watch(strand, std::optional<Failure>{});
  auto [failed_tx, failed_rx] = rt::watch(strand, std::uint32_t{0});
  auto [incoming_tx, incoming_rx] = rt::channel<Announcement>(strand, INCOMING_QUEUE);
  auto state = std::make_shared<TaskHandle::State>();
  state->strand = strand;

  auto listener = std::make_shared<Listener>(shared, std::move(tokens), std::move(cmd_rx), std::move(status_tx),
                                             std::move(failure_tx), std::move(failed_tx), std::move(incoming_tx),
                                             timings, state);
  asio::co_spawn(
      strand,
      [listener, state]() -> asio::awaitable<void> {
        co_await listener->control_task();
        state->finished = true;
      },
      asio::bind_cancellation_slot(state->signal.slot(), [listener, state](std::exception_ptr) {
        // Also covers a coroutine that ends by an exception, as a cancelled wait can, where the
        // line after control_task() is not reached. The captured state keeps the signal alive as
        // long as the task can use its slot.
        state->finished = true;
      }));

  return ListenerHandle{shared,          std::move(cmd_tx),    std::move(status_rx), std::move(failure_rx),
                        std::move(failed_rx), TaskHandle{state}, std::move(incoming_rx)};
}

}  // namespace vantor::relay_client::listener

// The engine host task: decides where the engine runs (here, or a background engine
// that holds the state directory), runs the connection, reconnects, stops for an
// update, and falls back to the failed phase. It is the only reader of the bridge
// command channel; while a part of it runs, that part answers the commands.
#include "engine_bridge/host.hpp"

#include <boost/asio/this_coro.hpp>

#include "engine_bridge/dispatch.hpp"
#include "engine_bridge/host_records.hpp"
#include "engine_bridge/model.hpp"
#include "engine_bridge/recovery.hpp"
#include "keystore_os/os_store.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"

namespace brindlex::engine_bridge::host {

namespace rt = vantor::rt;
namespace ev = engine_view;
namespace ipc = vantor::ipc;

namespace {

constexpr auto ATTACH_RETRY = std::chrono::milliseconds(250);
// How long a start waits for the calls it gave up to end (a dismissed prompt answers
// at once; a store that hangs is left to its thread).
constexpr auto KEY_STORE_GIVE_UP = std::chrono::seconds(2);

void publish_starting(BridgeShared& shared) {
  model::change_and_publish(*shared.view, *shared.sink, [](ev::EngineSnapshot& s) {
    ev::EngineSnapshot fresh;
    fresh.revision = s.revision;
    s = std::move(fresh);
  });
}

}  // namespace

// base × min(2^(n−1), 15), the largest duration when it does not fit.
rt::Clock::duration reconnect_delay(rt::Clock::duration base, std::uint32_t n) {
  const std::uint32_t e = n == 0 ? 0 : n - 1;
  const std::int64_t factor = e >= 4 ? 15 : std::min<std::int64_t>(std::int64_t{1} << e, 15);
  const auto count = base.count();
  if (count > 0 && count > rt::Clock::duration::max().count() / factor) return rt::Clock::duration::max();
  return rt::Clock::duration(count * factor);
}

namespace {

rt::Clock::time_point deadline_after(rt::Clock::duration d) {
  const auto now = rt::Clock::now();
  if (d >= rt::Clock::time_point::max() - now) return rt::Clock::time_point::max() - std::chrono::seconds(1);
  return now + d;
}

std::string listen_text(const vantor::SocketAddr& a) { return a.to_string(); }

boost::asio::awaitable<void> close_embedded(Embedded& e) {
  co_await e.client.close();
  if (e.server) {
    co_await std::move(*e.server).shutdown();
    e.server.reset();
  }
  co_await vantor::engine::shutdown(e.engine);
  e.engine.reset();
}

struct AttachPhaseResult {
  std::optional<ipc::client::Client> client;
  std::optional<StartFailure> failure;
  bool ended = false;  // Shutdown acknowledged or the channel closed
};

// A command that arrives while no connection serves it.
enum class Waiting { go_on, retry, shutdown_ack, closed };

}  // namespace

// One attach attempt as a task of its own, so that commands are answered while it runs.
static boost::asio::awaitable<void> attempt_task(ipc::endpoint::Endpoint endpoint,
                                                 std::shared_ptr<rt::Inbox<std::optional<AttachOutcome>>> results) {
  auto out = co_await connect_daemon(std::move(endpoint));
  std::optional<AttachOutcome> done(std::move(out));
  results->try_send(std::move(done));
}

// The attach attempts, one every 250 ms until the span has passed, raced fairly against
// the command receiver: commands are answered at once and the attempt goes on.
static boost::asio::awaitable<AttachPhaseResult> attach_phase(BridgeShared& shared, const HostConfig& config,
                                                              rt::Clock::duration span,
                                                              std::optional<StartFailure> fallback) {
  AttachPhaseResult out;
  auto endpoint = ipc::endpoint::pipe_name(config.env);
  if (!endpoint) {
    out.failure = pipe_name_failure(endpoint.error());
    co_return out;
  }
  const auto deadline = deadline_after(span);
  const auto ex = co_await boost::asio::this_coro::executor;
  auto results = rt::Inbox<std::optional<AttachOutcome>>::unbounded(ex);
  rt::TaskHandle attempt = rt::spawn(ex, attempt_task(*endpoint, results), "attach attempt");
  bool running = true;
  auto wake = rt::Clock::time_point::max();
  rt::Select select(shared.commands.inbox(), *results);
  for (;;) {
    auto next = co_await select.next(running ? rt::Clock::time_point::max() : wake);
    if (next.index() == 0) {
      if (!running && rt::Clock::now() >= wake) {
        attempt = rt::spawn(ex, attempt_task(*endpoint, results), "attach attempt");
        running = true;
      }
      continue;
    }
    if (next.index() == 1) {
      auto& got = std::get<1>(next);
      if (!got) {
        attempt.abort();
        out.ended = true;
        co_return out;
      }
      BridgeCommand command = std::move(*got);
      if (auto* c = std::get_if<cmd::Shutdown>(&command)) {
        attempt.abort();
        c->reply.send(Ack{});
        out.ended = true;
        co_return out;
      }
      if (auto* c = std::get_if<cmd::ApplyUpdate>(&command)) {
        c->reply.send(Ack{});
        continue;
      }
      answer_unavailable(command);  // StartHere: the dropped reply answers not applicable
      continue;
    }
    auto& result = std::get<2>(next);
    running = false;
    if (!result || !*result) {
      out.failure = plain_failure("E_ENGINE_UNAVAILABLE", FailureKind::engine_unavailable);
      break;
    }
    auto& attempted = **result;
    if (auto* c = std::get_if<attach::Connected>(&attempted)) {
      out.client.emplace(std::move(c->client));
      co_return out;
    }
    if (std::holds_alternative<attach::NotDaemon>(attempted)) {
      out.failure = plain_failure("E_STATE_LOCKED", FailureKind::already_running);
      break;
    }
    if (auto* f = std::get_if<attach::Failed>(&attempted)) {
      out.failure = f->failure;
      break;
    }
    const bool missing = std::get<attach::Unreachable>(attempted).pipe_missing;
    if (rt::Clock::now() >= deadline) {
      out.failure = missing ? plain_failure("E_STATE_LOCKED", FailureKind::state_locked)
                            : plain_failure("E_ENGINE_UNAVAILABLE", FailureKind::engine_unavailable);
      break;
    }
    wake = rt::Clock::now() + ATTACH_RETRY;
  }
  if (fallback && out.failure &&
      (out.failure->kind == FailureKind::state_locked || out.failure->kind == FailureKind::engine_unavailable))
    out.failure = std::move(fallback);
  co_return out;
}

boost::asio::awaitable<LoopExit> connection_loop(EngineConnection connection, BridgeShared& shared,
                                                 const HostConfig& config) {
  if (auto* e = std::get_if<Embedded>(&connection)) {
    vantor::log::info(LOG, "the engine runs in this app");
    const auto listen = listen_text(e->listen);
    const auto peer_id = e->engine->peer_id;
    model::change_and_publish(*shared.view, *shared.sink, [&](ev::EngineSnapshot& s) {
      s.mode = ev::Mode::embedded;
      s.connection = ev::Connection::connected;
      s.reconnect_attempt = 0;
      s.own = ev::OwnIdentity{"", peer_id, std::nullopt, listen};
    });
    shared.reset_context = e->engine;
    // Damage the engine meets while it runs ends the run: the engine is stopped and
    // the failure page takes over, as for damage found at the start.
    auto damaged = rt::Inbox<bool>::unbounded(co_await boost::asio::this_coro::executor);
    if (e->engine->damage)
      e->engine->damage->on_trip([weak = std::weak_ptr<rt::Inbox<bool>>(damaged)] {
        if (auto inbox = weak.lock()) inbox->try_send(true);
      });
    auto outcome = co_await dispatch(e->client, shared, config, *damaged);
    shared.reset_context.reset();
    const auto damage = e->engine->damage ? e->engine->damage->error() : std::nullopt;
    const auto state_dir = e->engine->state_dir;
    co_await close_embedded(*e);
    if (auto* o = std::get_if<dispatch_outcome::Shutdown>(&outcome)) co_return loop_exit::Shutdown{std::move(o->reply)};
    if (auto* o = std::get_if<dispatch_outcome::ApplyUpdate>(&outcome))
      co_return loop_exit::StopForUpdate{std::move(o->reply)};
    if (auto* o = std::get_if<dispatch_outcome::Reset>(&outcome)) {
      auto done = co_await recovery::reset_state(*shared.rt, config, o->confirmation, o->keep_identity);
      recovery::log_reset(done);
      o->reply.send(std::move(done));
      co_return loop_exit::Restart{};
    }
    // Also when the run ended otherwise: a request that met the damage may have lost
    // the connection before the latch's message was taken.
    if (damage) co_return loop_exit::Failed{damaged_failure(*damage, state_dir)};
    co_return loop_exit::Failed{plain_failure("E_ENGINE_UNAVAILABLE", FailureKind::start_failed)};
  }

  auto client = std::move(std::get<Attached>(connection).client);
  vantor::log::info(LOG, "attached to a daemon");
  for (;;) {
    model::change_and_publish(*shared.view, *shared.sink, [](ev::EngineSnapshot& s) {
      s.mode = ev::Mode::attached;
      s.connection = ev::Connection::connected;
      s.reconnect_attempt = 0;
      s.own.reset();
    });
    auto never = rt::Inbox<bool>::unbounded(co_await boost::asio::this_coro::executor);
    auto outcome = co_await dispatch(client, shared, config, *never);
    co_await client.close();
    if (auto* o = std::get_if<dispatch_outcome::Shutdown>(&outcome)) co_return loop_exit::Shutdown{std::move(o->reply)};
    if (auto* o = std::get_if<dispatch_outcome::ApplyUpdate>(&outcome))
      co_return loop_exit::StopForUpdate{std::move(o->reply)};
    if (auto* o = std::get_if<dispatch_outcome::Reset>(&outcome)) {
      // Only an embedded run hands out a reset; answer it as not applicable here.
      o->reply.send(vantor::unexpected(ResetCommandError{}));
    }
    model::change_and_publish(*shared.view, *shared.sink, [](ev::EngineSnapshot& s) { s.pairings.clear(); });
    vantor::log::warn(LOG, "the connection to the daemon was lost");

    std::uint32_t attempt = 0;
    std::optional<ipc::client::Client> next_client;
    while (!next_client) {
      if (attempt != UINT32_MAX) ++attempt;
      const auto n = attempt;
      model::change_and_publish(*shared.view, *shared.sink, [n](ev::EngineSnapshot& s) {
        s.connection = ev::Connection::reconnecting;
        s.reconnect_attempt = n;
      });
      const auto wake = deadline_after(reconnect_delay(config.reconnect_base, n));
      bool waiting = true;
      while (waiting) {
        auto got = co_await rt::receive_until(shared.commands.inbox(), wake);
        if (!got) co_return loop_exit::Shutdown{};
        if (!*got) break;
        BridgeCommand command = std::move(**got);
        if (std::holds_alternative<cmd::Retry>(command)) {
          waiting = false;
        } else if (auto* c = std::get_if<cmd::Shutdown>(&command)) {
          co_return loop_exit::Shutdown{std::move(c->reply)};
        } else if (auto* c = std::get_if<cmd::ApplyUpdate>(&command)) {
          co_return loop_exit::StopForUpdate{std::move(c->reply)};
        } else if (auto* c = std::get_if<cmd::StartHere>(&command)) {
          auto started = co_await start_embedded(config, *shared.rt);
          if (auto* ok = std::get_if<outcome::Embedded>(&started)) {
            c->reply.send({});
            co_return loop_exit::Switch{std::move(ok->connection)};
          }
          if (std::holds_alternative<outcome::Attach>(started))
            c->reply.send(vantor::unexpected(plain_failure("E_STATE_LOCKED", FailureKind::state_locked)));
          else if (auto* f = std::get_if<outcome::AttachOnce>(&started))
            c->reply.send(vantor::unexpected(f->failure));
          else
            c->reply.send(vantor::unexpected(std::get<outcome::Failed>(started).failure));
        } else {
          answer_unavailable(command);
        }
      }
      auto endpoint = ipc::endpoint::pipe_name(config.env);
      if (!endpoint) co_return loop_exit::Failed{pipe_name_failure(endpoint.error())};
      auto result = co_await connect_daemon(*endpoint);
      if (auto* c = std::get_if<attach::Connected>(&result)) {
        next_client.emplace(std::move(c->client));
      } else if (std::holds_alternative<attach::NotDaemon>(result)) {
        co_return loop_exit::Failed{plain_failure("E_STATE_LOCKED", FailureKind::already_running)};
      } else if (auto* f = std::get_if<attach::Failed>(&result)) {
        co_return loop_exit::Failed{f->failure};
      }
    }
    client = std::move(*next_client);
  }
}

namespace {

// The key-store calls a failed start left running, waiting for the person to answer
// the store's prompt while the failure shows. They are given up when the failure is
// left behind (the key file chosen, tried again, or the app closed); a write of theirs
// that lands before then is taken back by the timed store itself.
struct KeyStoreCallsLeft {
  std::shared_ptr<vantor::keystore_os::StoreCalls> calls;
  KeyStoreCallsLeft() = default;
  KeyStoreCallsLeft(const KeyStoreCallsLeft&) = delete;
  KeyStoreCallsLeft& operator=(const KeyStoreCallsLeft&) = delete;
  ~KeyStoreCallsLeft() {
    if (calls) calls->cancel_all(std::chrono::steady_clock::duration::zero());
  }
  boost::asio::awaitable<void> give_up(rt::Runtime& rt) {
    auto held = std::exchange(calls, nullptr);
    if (!held) co_return;
    auto job = [held] {
      held->cancel_all(KEY_STORE_GIVE_UP);
      return true;
    };
    auto waited = co_await rt::blocking(rt, std::move(job));
    if (!waited) held->cancel_all(std::chrono::steady_clock::duration::zero());  // cancelled all the same
  }
};

}  // namespace

boost::asio::awaitable<void> run_host(HostConfig config, BridgeShared shared) {
  std::optional<EngineConnection> pending;
  for (;;) {
    std::optional<EngineConnection> connection = std::exchange(pending, std::nullopt);
    std::optional<StartFailure> failure;
    KeyStoreCallsLeft left;
    if (!connection) {
      publish_starting(shared);
      auto started = co_await start_embedded(config, *shared.rt);
      if (auto* e = std::get_if<outcome::Embedded>(&started)) {
        connection.emplace(std::move(e->connection));
      } else if (auto* f = std::get_if<outcome::Failed>(&started)) {
        failure = f->failure;
        left.calls = f->key_store_calls;
      } else {
        std::optional<StartFailure> fallback;
        rt::Clock::duration span = config.pipe_deadline;
        if (auto* once = std::get_if<outcome::AttachOnce>(&started)) {
          fallback = once->failure;
          left.calls = once->key_store_calls;
          span = rt::Clock::duration::zero();
        }
        auto attached = co_await attach_phase(shared, config, span, std::move(fallback));
        if (attached.ended) co_return;
        if (attached.client) connection.emplace(Attached{std::move(*attached.client)});
        else failure = attached.failure;
      }
    }
    if (connection) {
      auto exit = co_await connection_loop(std::move(*connection), shared, config);
      if (auto* x = std::get_if<loop_exit::Shutdown>(&exit)) {
        x->reply.send(Ack{});
        co_return;
      }
      if (auto* x = std::get_if<loop_exit::Switch>(&exit)) {
        pending.emplace(std::move(x->connection));
        continue;
      }
      if (std::holds_alternative<loop_exit::Restart>(exit)) {
        shared.activity->clear();
        shared.sink->clipboard_reset();
        continue;
      }
      if (auto* x = std::get_if<loop_exit::Failed>(&exit)) {
        failure = x->failure;
      } else {
        auto& stop = std::get<loop_exit::StopForUpdate>(exit);
        stop.reply.send(Ack{});
        publish_starting(shared);
        // The update wait: only Shutdown, ApplyUpdate and InstallFailed mean anything.
        bool restart = false;
        while (!restart) {
          auto next = co_await shared.commands.receive();
          if (!next) co_return;
          if (auto* c = std::get_if<cmd::Shutdown>(&*next)) {
            c->reply.send(Ack{});
            co_return;
          }
          if (auto* c = std::get_if<cmd::ApplyUpdate>(&*next)) c->reply.send(Ack{});
          if (std::holds_alternative<cmd::InstallFailed>(*next)) restart = true;
        }
        shared.activity->clear();
        shared.sink->clipboard_reset();
        continue;
      }
    }
    auto end = co_await unavailable_loop(std::move(*failure), shared, config, left.calls);
    if (end == FailedPhaseEnd::stop) co_return;
    // Before the next start: its calls must not meet those of this one in the store.
    co_await left.give_up(*shared.rt);
  }
}

}  // namespace brindlex::engine_bridge::host

namespace brindlex::engine_bridge {

HostHandle spawn_host(vantor::rt::Runtime& rt, HostConfig config, std::shared_ptr<engine_view::EngineEventSink> sink) {
  auto view = std::make_shared<ViewModel>();
  auto activity = std::make_shared<ClipboardLog>();
  auto [tx, rx] = vantor::rt::channel<BridgeCommand>(rt.executor(), vantor::rt::Inbox<BridgeCommand>::UNBOUNDED);
  auto bridge = std::make_shared<EngineBridge>(view, activity, tx);
  BridgeShared shared{view, activity, std::move(rx), std::move(sink), std::nullopt, &rt};
  auto task = vantor::rt::spawn(rt.executor(), host::run_host(std::move(config), std::move(shared)), "engine host");
  return {bridge, task};
}

}  // namespace brindlex::engine_bridge

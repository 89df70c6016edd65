#include "discovery/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "crypto/derive.hpp"
#include "discovery/announcement.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"

namespace vantor::discovery::service {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

struct DiscoveryHandle::Shared {
  rt::Sender<Command> commands;
  rt::TaskHandle task;
  rt::Executor executor;
  ~Shared() { task.abort(); }
};

namespace {

constexpr std::uint64_t RETRY_SECS = 60;

struct ServiceState {
  ExpectedTags tags;
  std::optional<std::uint64_t> registered_hour;
  std::string label;
  std::shared_ptr<Clock> clock;
  FoundTable found;
  SecretArray<32> own_secret;
  std::uint16_t port = 0;
  std::uint64_t retry_at = 0;  // Unix seconds: no new attempt before, after a failed one
  std::optional<std::uint64_t> wanted_hour;  // the hour whose tags the backend was told
};

Result<void, std::string> register_for_hour(ServiceState& st, DiscoveryBackend& backend) {
  const std::uint64_t hour = st.clock->now_unix_secs() / 3600;
  auto tag = crypto::mdns_label(st.own_secret.reveal(), hour);
  if (!tag) return unexpected(std::string("tag derivation failed"));
  st.registered_hour.reset();
  const Registration reg{st.label, *tag, st.port};
  if (auto r = backend.register_service(reg); !r) return unexpected(r.error());
  st.registered_hour = hour;
  return {};
}

// Inside the task a failed registration is not fatal: the registered hour stays empty
// and the attempt is repeated a minute later.
void register_or_retry_later(ServiceState& st, DiscoveryBackend& backend) {
  if (register_for_hour(st, backend)) return;
  st.registered_hour.reset();
  st.retry_at = st.clock->now_unix_secs() + RETRY_SECS;
}

// Looked at on every pass, whatever woke the task: a network that keeps sending
// browse results must not hold off the hourly tag or the retry of a failed attempt.
void register_when_due(ServiceState& st, DiscoveryBackend& backend) {
  const auto t = st.clock->now_unix_secs();
  if (st.registered_hour == t / 3600 || t < st.retry_at) return;
  register_or_retry_later(st, backend);
}

// The backend hears which tags we look for whenever they change: a new peer list (which
// empties wanted_hour) or a new hour.
void publish_wanted_tags(ServiceState& st, DiscoveryBackend& backend) {
  const auto t = st.clock->now_unix_secs();
  if (st.wanted_hour == t / 3600) return;
  backend.set_wanted_tags(st.tags.current(t));
  st.wanted_hour = t / 3600;
}

// When the next registration falls due, as a wait from now (at most a minute, so that
// a clock that jumps is noticed soon).
std::chrono::seconds until_due(const ServiceState& st) {
  const auto t = st.clock->now_unix_secs();
  std::uint64_t wait = timer_seconds(t);
  if (st.registered_hour != t / 3600) wait = std::min<std::uint64_t>(wait, st.retry_at > t ? st.retry_at - t : 0);
  return std::chrono::seconds(wait);
}

// Withdrawing on the way out: a failure leaves nothing we could still do.
void withdraw(DiscoveryBackend& backend) {
  if (!backend.unregister_service()) return;
}

// False when the engine's end is gone.
awaitable<bool> deliver(rt::Sender<DiscoveryEvent>& events, std::vector<DiscoveryEvent> batch) {
  for (auto& ev : batch)
    if (!co_await events.send(std::move(ev))) co_return false;
  co_return true;
}

awaitable<void> run(ServiceState st, std::unique_ptr<DiscoveryBackend> backend, rt::Receiver<BrowseEvent> browse,
                    rt::Receiver<Command> commands, rt::Sender<DiscoveryEvent> events) {
  rt::Select<Command, BrowseEvent> select(commands.inbox(), browse.inbox());
  for (;;) {
    register_when_due(st, *backend);
    publish_wanted_tags(st, *backend);
    const auto deadline = rt::Clock::now() + until_due(st);
    auto next = co_await select.next(deadline);
    std::vector<DiscoveryEvent> batch;
    if (next.index() == 0) continue;  // the due time is looked at on the next pass
    if (next.index() == 1) {
      auto& command = std::get<1>(next);
      if (!command) break;
      if (auto* c = std::get_if<cmd::SetPeerSecrets>(&*command)) {
        batch = st.found.replace_peers(st.tags, std::move(c->peers));
        st.wanted_hour.reset();
      } else if (std::holds_alternative<cmd::RenewLabel>(*command)) {
        if (auto label = random_label()) {
          st.label = std::move(*label);
          register_or_retry_later(st, *backend);
        }
      } else if (auto* s = std::get_if<cmd::SetOwnSecret>(&*command)) {
        st.own_secret = s->secret;
        if (auto label = random_label()) st.label = std::move(*label);
        register_or_retry_later(st, *backend);
      } else if (auto* stop = std::get_if<cmd::Stop>(&*command)) {
        withdraw(*backend);
        if (stop->reply) stop->reply->send(true);
        co_return;
      }
    } else {
      auto& ev = std::get<2>(next);
      if (!ev) break;
      if (auto* removed = std::get_if<browse::Removed>(&*ev)) {
        batch = st.found.update_found(removed->name);
      } else {
        batch = st.found.handle_browse(std::get<browse::Resolved>(*ev).announcement, st.label, st.tags,
                                       st.clock->now_unix_secs());
      }
    }
    if (!co_await deliver(events, std::move(batch))) break;
  }
  withdraw(*backend);
}

}  // namespace

std::uint64_t timer_seconds(std::uint64_t t) {
  const std::uint64_t left = 3600 - t % 3600;
  return left < 60 ? left : 60;
}

awaitable<Result<void, DiscoveryError>> DiscoveryHandle::send(Command command) {
  const DiscoveryError stopped{DiscoveryError::Kind::TaskStopped, {}};
  if (!shared_) co_return unexpected(stopped);
  auto shared = shared_;
  const bool sent = co_await shared->commands.send(std::move(command));
  if (!sent) co_return unexpected(stopped);
  co_return Result<void, DiscoveryError>{};
}

awaitable<Result<void, DiscoveryError>> DiscoveryHandle::set_peer_secrets(std::vector<PeerSecret> peers) {
  Command c = cmd::SetPeerSecrets{std::move(peers)};
  co_return co_await send(std::move(c));
}

awaitable<Result<void, DiscoveryError>> DiscoveryHandle::renew_label() {
  Command c = cmd::RenewLabel{};
  co_return co_await send(std::move(c));
}

awaitable<Result<void, DiscoveryError>> DiscoveryHandle::set_own_secret(SecretArray<32> secret) {
  Command c = cmd::SetOwnSecret{std::move(secret)};
  co_return co_await send(std::move(c));
}

awaitable<void> DiscoveryHandle::stop() {
  if (!shared_) co_return;
  auto shared = shared_;
  // On a strand of its own: racing the send and the answer against 2 s is only safe there.
  auto body = [shared]() -> awaitable<void> {
    auto [reply, answer] = rt::oneshot<bool>(shared->executor);
    Command c = cmd::Stop{std::make_shared<rt::Reply<bool>>(std::move(reply))};
    auto exchange = [&]() -> awaitable<void> {
      if (!co_await shared->commands.send(std::move(c))) co_return;
      // Answered, or the reply dropped as the task ended: either way it is done.
      if (!co_await answer.get()) co_return;
    };
    auto race = exchange() || rt::sleep_for(STOP_LIMIT);
    co_await std::move(race);
  };
  co_await asio::co_spawn(asio::make_strand(shared->executor), body(), asio::use_awaitable);
}

Result<Started, DiscoveryError> start(rt::Runtime& rt, std::unique_ptr<DiscoveryBackend> backend,
                                      rt::Receiver<BrowseEvent> browse, std::uint16_t port, SecretArray<32> own_secret,
                                      std::vector<PeerSecret> peers, std::shared_ptr<Clock> clock) {
  auto [cmd_tx, cmd_rx] = rt::channel<Command>(rt.executor(), COMMAND_CAPACITY);
  auto [ev_tx, ev_rx] = rt::channel<DiscoveryEvent>(rt.executor(), EVENT_CAPACITY);
  auto label = random_label();
  if (!label) return unexpected(DiscoveryError{DiscoveryError::Kind::RandomnessUnavailable, {}});
  ServiceState st{ExpectedTags(std::move(peers)), std::nullopt, std::move(*label), std::move(clock), {},
                  std::move(own_secret), port, 0, std::nullopt};
  if (auto r = register_for_hour(st, *backend); !r)
    return unexpected(DiscoveryError{DiscoveryError::Kind::Backend, r.error()});
  auto shared = std::make_shared<DiscoveryHandle::Shared>();
  shared->commands = cmd_tx;
  shared->executor = rt.executor();
  shared->task = rt::spawn(rt.executor(),
                           run(std::move(st), std::move(backend), std::move(browse), std::move(cmd_rx),
                               std::move(ev_tx)),
                           "discovery");
  Started out;
  out.handle.shared_ = std::move(shared);
  out.events = std::move(ev_rx);
  return out;
}

}  // namespace vantor::discovery::service

// The request functions: send one command with a one-shot reply and wait for it.
#include "engine_bridge/bridge.hpp"

#include <boost/asio/this_coro.hpp>

#include "engine_view/names.hpp"
#include "rt/runtime.hpp"

namespace brindlex::engine_bridge {

namespace rt = vantor::rt;
using vantor::Result;
using vantor::unexpected;

// Takes the view model's mutex, so it must not be called from a function running inside with():
// the mutex is not recursive. A peer "Laptop" with the tag "3f2a" comes back as "Laptop · 3f2a",
// and with an empty tag as "Laptop".
std::optional<std::string> ViewModel::peer_name(std::string_view peer_id) const {
  std::lock_guard lock(mutex_);
  auto shown = engine_view::shown_name(snap_, peer_id);
  if (!shown) return std::nullopt;
  // At most 64 bytes of name: with its tag it still fits a notification's 80 characters.
  return shown->tag.empty() ? shown->name : shown->name + " \u00b7 " + shown->tag;
}

namespace {

// The shared path of the request functions: make puts the reply end into a command, the command is
// queued, and the other end is awaited here. An empty result means that the command was not queued
// or that its reply was dropped; an error the host itself sent arrives as a value inside the
// optional.
template <class Answer, class Make>
boost::asio::awaitable<std::optional<Answer>> ask(const rt::Sender<BridgeCommand>& commands, Make make) {
  auto [reply, answer] = rt::oneshot<Answer>(commands.executor());
  BridgeCommand command = make(std::move(reply));
  // commands is const here; the copy gives a sender that can be changed.
  auto sender = commands;
  // A refused command will get no answer, so this returns before waiting.
  if (!sender.try_send(std::move(command))) co_return std::nullopt;
  auto got = co_await answer.get();
  co_return got;
}

// Waits for the answer, or until the limit has passed.
template <class Answer>
boost::asio::awaitable<void> await_within(rt::Answer<Answer> answer, std::chrono::steady_clock::duration limit) {
  // Two spawned coroutines race to wake this one: the first waits for the answer, the second for
  // the limit. With a limit of 15 s and an answer after 2 s, the caller goes on at 2 s, while the
  // sleeper runs on to 15 s and then sends a false that no one reads.
  auto ex = co_await boost::asio::this_coro::executor;
  auto [wake, woken] = rt::oneshot<bool>(ex);
  // Shared, because either coroutine may finish last and both may outlive this function.
  auto shared_wake = std::make_shared<rt::Reply<bool>>(std::move(wake));
  auto waiter = std::make_shared<rt::Answer<Answer>>(std::move(answer));
  boost::asio::co_spawn(
      ex,
      [waiter, shared_wake]() -> boost::asio::awaitable<void> {
        auto got = co_await waiter->get();
        // A dropped reply sends false at once, so the caller does not sit out the whole limit.
        shared_wake->send(got.has_value());
      },
      rt::supervised("bridge reply wait"));
  boost::asio::co_spawn(
      ex,
      [shared_wake, limit]() -> boost::asio::awaitable<void> {
        co_await rt::sleep_for(limit);
        shared_wake->send(false);
      },
      rt::supervised("bridge reply limit"));
  // Answered, dropped or timed out: the caller goes on the same way.
  auto done = co_await woken.get();
  static_cast<void>(done);
}

}  // namespace

// Does not wait; the result only says whether the command was queued, not whether the host acted
// on it.
bool EngineBridge::send(BridgeCommand command) const {
  auto sender = commands_;
  return sender.try_send(std::move(command));
}

boost::asio::awaitable<Result<PairingAnswer, PairingCommandError>> EngineBridge::pairing_call(
    PairingRequest request) const {
  using A = Result<PairingAnswer, PairingCommandError>;
  // The lambda may capture request by reference and move from it: ask calls it once, while this
  // coroutine is suspended with request in its frame.
  auto got = co_await ask<A>(commands_, [&](rt::Reply<A> r) { return cmd::Pairing{std::move(request), std::move(r)}; });
  // The pairing errors have no unavailable kind, so not_applicable stands in for it.
  if (!got) co_return unexpected(PairingCommandError{PairingCommandError::Kind::not_applicable, {}});
  co_return std::move(*got);
}

boost::asio::awaitable<Result<TransferAnswer, TransferCommandError>> EngineBridge::transfer_call(
    TransferRequest request) const {
  using A = Result<TransferAnswer, TransferCommandError>;
  auto got =
      co_await ask<A>(commands_, [&](rt::Reply<A> r) { return cmd::Transfer{std::move(request), std::move(r)}; });
  // Only a lost command or reply ends here; an error from the host passes through the return below
  // unchanged.
  if (!got) co_return unexpected(TransferCommandError{TransferCommandError::Kind::unavailable, {}});
  co_return std::move(*got);
}

boost::asio::awaitable<Result<Done, TrustCommandError>> EngineBridge::trust_call(TrustRequest request) const {
  using A = Result<Done, TrustCommandError>;
  auto got = co_await ask<A>(commands_, [&](rt::Reply<A> r) { return cmd::Trust{std::move(request), std::move(r)}; });
  if (!got) co_return unexpected(TrustCommandError{TrustCommandError::Kind::unavailable, {}});
  co_return std::move(*got);
}

boost::asio::awaitable<Result<SettingsAnswer, SettingsCommandError>> EngineBridge::settings_call(
    SettingsRequest request) const {
  using A = Result<SettingsAnswer, SettingsCommandError>;
  auto got =
      co_await ask<A>(commands_, [&](rt::Reply<A> r) { return cmd::Settings{std::move(request), std::move(r)}; });
  if (!got) co_return unexpected(SettingsCommandError{SettingsCommandError::Kind::unavailable, {}});
  co_return std::move(*got);
}

boost::asio::awaitable<Result<vantor::protocol::api::ProvisionResult, TrustCommandError>> EngineBridge::relay_provision(
    std::string url) const {
  using A = Result<vantor::protocol::api::ProvisionResult, TrustCommandError>;
  auto got =
      co_await ask<A>(commands_, [&](rt::Reply<A> r) { return cmd::RelayProvision{std::move(url), std::move(r)}; });
  if (!got) co_return unexpected(TrustCommandError{TrustCommandError::Kind::unavailable, {}});
  co_return std::move(*got);
}

boost::asio::awaitable<std::optional<Result<void, engine_view::StartFailure>>> EngineBridge::start_here() const {
  using A = Result<void, engine_view::StartFailure>;
  auto got = co_await ask<A>(commands_, [&](rt::Reply<A> r) { return cmd::StartHere{std::move(r)}; });
  // The outer optional is kept, so the caller can tell three cases apart: empty for no answer, a
  // Result holding a StartFailure for a start that failed, and a successful Result.
  co_return got;
}

boost::asio::awaitable<std::optional<Result<void, std::string>>> EngineBridge::use_key_file() const {
  using A = Result<void, std::string>;
  auto got = co_await ask<A>(commands_, [&](rt::Reply<A> r) { return cmd::UseKeyFile{std::move(r)}; });
  co_return got;
}

boost::asio::awaitable<Result<ResetPreview, ResetCommandError>> EngineBridge::reset_preview(bool keep_identity) const {
  using A = Result<ResetPreview, ResetCommandError>;
  auto got = co_await ask<A>(commands_, [&](rt::Reply<A> r) { return cmd::ResetPreview{keep_identity, std::move(r)}; });
  // The defaults matter here: not_applicable, with unchanged set to true. Changing them in
  // ResetCommandError changes what a lost request reports.
  if (!got) co_return unexpected(ResetCommandError{});
  co_return std::move(*got);
}

boost::asio::awaitable<Result<ResetDone, ResetCommandError>> EngineBridge::reset(bool keep_identity) const {
  using A = Result<ResetDone, ResetCommandError>;
  auto got = co_await ask<A>(commands_, [&](rt::Reply<A> r) { return cmd::Reset{keep_identity, std::move(r)}; });
  if (!got) co_return unexpected(ResetCommandError{});
  co_return std::move(*got);
}

// The result of send is ignored here and in install_failed, so with the host gone both calls do
// nothing.
void EngineBridge::retry() const { send(cmd::Retry{}); }
void EngineBridge::install_failed() const { send(cmd::InstallFailed{}); }

// Does not use ask, which has no time limit: the exit path must go on even if the host never
// acknowledges.
boost::asio::awaitable<void> EngineBridge::shutdown() const {
  auto [reply, answer] = rt::oneshot<Ack>(commands_.executor());
  if (!send(cmd::Shutdown{std::move(reply)})) co_return;
  co_await await_within(std::move(answer), SHUTDOWN_WAIT);
}

// Returns the same way after an Ack, a dropped reply, a closed channel or the limit, so returning
// is no proof that the host has let go of the engine.
boost::asio::awaitable<void> EngineBridge::apply_update() const {
  auto [reply, answer] = rt::oneshot<Ack>(commands_.executor());
  if (!send(cmd::ApplyUpdate{std::move(reply)})) co_return;
  co_await await_within(std::move(answer), APPLY_UPDATE_WAIT);
}

}  // namespace brindlex::engine_bridge

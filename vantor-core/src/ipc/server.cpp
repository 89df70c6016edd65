/*
 * Accepts local clients and serves each one in a task of its own, while a single coroutine,
 * accept_loop, keeps all the bookkeeping. start_with creates the listener, spawns that loop and
 * hands back a Server holding the stop signal. The loop waits on three inboxes at once: results
 * from the acceptor task, the stop listener, and a nudge from each connection that ends. After a
 * stop it ends the acceptor, closes the listener, gives connections a shared grace period and
 * aborts those left over.
 */
#include "ipc/server.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/channel.hpp"
#include "rt/socket_stream.hpp"
#include "rt/select.hpp"
#include "rt/semaphore.hpp"

namespace vantor::ipc::server {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

struct Nudge {};
using NudgeInbox = rt::Inbox<Nudge>;
// A connected client, or none when the accept failed.
using Accepted = std::unique_ptr<LocalSocket>;

// Sending from a destructor covers a normal end, an exception and a cancelled coroutine alike. In
// connection_task it is declared before the permit, so it is destroyed after it: when the nudge
// arrives, the permit is already back.
struct NudgeOnExit {
  std::shared_ptr<NudgeInbox> inbox;
  ~NudgeOnExit() { inbox->try_send(Nudge{}); }
};

// Waits for clients; after a failed accept it pauses before the next attempt, so a
// lasting failure does not spin.
awaitable<void> accept_clients(std::shared_ptr<endpoint::Listener> listener, std::shared_ptr<rt::Inbox<Accepted>> out) {
  for (;;) {
    auto [ec, socket] = co_await listener->acceptor().async_accept(asio::as_tuple(asio::use_awaitable));
    Accepted got = ec ? nullptr : std::make_unique<LocalSocket>(std::move(socket));
    if (!co_await out->send(std::move(got))) co_return;
    if (ec && !co_await rt::sleep_for(IPC_ACCEPT_RETRY_DELAY)) co_return;
  }
}

awaitable<void> connection_task(std::unique_ptr<rt::ByteStream> stream, serve::Service service, StopListener stop,
                                serve::Timing timing, rt::Permit permit, std::shared_ptr<NudgeInbox> ended) {
  NudgeOnExit tell{std::move(ended)};
  rt::Permit held = std::move(permit);  // returned when this task ends, also when cancelled
  auto op = serve::serve_connection(std::move(stream), std::move(service), std::move(stop), timing);
  co_await std::move(op);
}

awaitable<void> accept_loop(std::shared_ptr<endpoint::Listener> listener, serve::Service service, StopListener stop,
                            Options options) {
  const auto ex = co_await asio::this_coro::executor;
  // With room for one result, the acceptor waits in send while the loop is busy instead of piling
  // up open sockets here.
  auto accepted = rt::Inbox<Accepted>::bounded(ex, 1);
  auto acceptor = rt::spawn(ex, accept_clients(listener, accepted), "ipc acceptor");
  rt::Semaphore permits(ex, IPC_MAX_CONNECTIONS);
  // Unbounded because the nudge comes from a destructor, which cannot wait for room.
  auto ended = NudgeInbox::unbounded(ex);
  std::vector<rt::TaskHandle> connections;
  std::size_t running = 0;

  // The argument order fixes the event index used below: 1 is an accept result, 2 the stop, 3 an
  // ended connection.
  rt::Select select(*accepted, stop.inbox(), *ended);
  for (bool listening = true; listening;) {
    auto ev = co_await select.next();
    switch (ev.index()) {
      case 1: {
        auto& got = std::get<1>(ev);
        if (!got) {
          listening = false;
          break;
        }
        if (!*got) break;  // a failed accept: the acceptor pauses and tries again
        LocalSocket& socket = **got;
        boost::system::error_code ignored;
        // Checked before a permit is taken, so clients of another account cannot use up the limit.
        if (!endpoint::client_is_same_user(socket)) {
          socket.close(ignored);
          break;
        }
        // Does not wait: with 64 permits out, the next client is closed at once and not queued.
        auto permit = permits.try_acquire();
        if (!permit) {
          socket.close(ignored);
          break;
        }
        // Finished handles are dropped only when a new client is admitted, which keeps the vector
        // from growing with every connection ever served.
        std::erase_if(connections, [](const rt::TaskHandle& h) { return h.is_finished(); });
        ++running;
        connections.push_back(rt::spawn(ex,
                                        connection_task(rt::socket_stream(std::move(socket)), service, stop.listen(),
                                                        options.timing, std::move(*permit), ended),
                                        "ipc connection"));
        break;
      }
      case 3:
        // The test keeps the unsigned count from wrapping below zero.
        if (std::get<3>(ev) && running > 0) --running;
        break;
      default:  // the stop signal, or its sender gone
        listening = false;
        break;
    }
  }

  // The acceptor uses the listener, so it must have ended before the listener is closed.
  acceptor.abort();
  co_await acceptor.finished();
  listener->close();
  accepted->shut();
  // One deadline for all connections together: with a grace of 4 s, a connection that ends after 3
  // s leaves the others 1 s.
  const auto grace_until = Clock::now() + options.shutdown_grace;
  while (running > 0) {
    auto done = co_await rt::receive_until(*ended, grace_until);
    if (!done || !*done) break;
    --running;
  }
  for (auto& c : connections) c.abort();
}

}  // namespace

awaitable<void> Server::shutdown() && {
  // The signal must come before the wait, since it is what makes the accept loop leave its select.
  stop_.stop();
  co_await task_.finished();
}

serve::Service engine_service(engine::Engine engine) {
  serve::Service s;
  s.register_connection = [engine] { return engine::start_helper(engine); };
  s.dispatch = [](engine::api::Request r, engine::api::RequestContext ctx) {
    return engine::api::dispatch(std::move(r), std::move(ctx));
  };
  s.answer_at_once = [](engine::api::Request& r, const engine::api::RequestContext& ctx) {
    return engine::api::answer_at_once(r, ctx);
  };
  return s;
}

Result<Server, endpoint::EndpointError> start(engine::Engine engine, endpoint::Endpoint endpoint) {
  // Taken before the engine is moved into the service on the next line.
  const auto ex = engine->runtime.executor();
  return start_with(ex, engine_service(std::move(engine)), std::move(endpoint));
}

Result<Server, endpoint::EndpointError> start_with(const rt::Executor& ex, serve::Service service,
                                                   endpoint::Endpoint endpoint, Options options) {
  auto listener = endpoint::create_listener(ex, endpoint);
  if (!listener) return unexpected(std::move(listener).error());
  StopSignal stop(ex);
  auto shared = std::make_shared<endpoint::Listener>(std::move(*listener));
  auto task = rt::spawn(ex, accept_loop(std::move(shared), std::move(service), stop.listen(), options), "ipc accept");
  // The listener passed to the task shares its state with the signal, so moving the signal keeps
  // them connected. The moved-from local holds no state, and its destructor therefore stops
  // nothing.
  return Server(std::move(endpoint), std::move(stop), std::move(task));
}

}  // namespace vantor::ipc::server

#pragma once
// The engine's local server: binds the endpoint before start returns (a live endpoint
// of another engine makes the start fail), then one accept task admits clients of
// this account, at most 64 at a time, each served by a task of its own. Clients of
// another account, or beyond the 64th, are closed without a byte read or written.
// Shutdown closes the endpoint, gives running connections 4 s, then cancels them.
//
//   auto server = ipc::server::start(engine, std::move(endpoint));
//   ...
//   co_await std::move(*server).shutdown();
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine/engine.hpp"
#include "ipc/endpoint.hpp"
#include "ipc/serve.hpp"
#include "ipc/stop_signal.hpp"
#include "rt/task.hpp"

namespace vantor::ipc::server {

inline constexpr std::size_t IPC_MAX_CONNECTIONS = 64;
inline constexpr std::chrono::milliseconds IPC_ACCEPT_RETRY_DELAY{50};
inline constexpr std::chrono::seconds IPC_SHUTDOWN_GRACE{4};

struct Options {
  serve::Timing timing;
  std::chrono::steady_clock::duration shutdown_grace = IPC_SHUTDOWN_GRACE;
};

class Server {
 public:
  Server(Server&&) noexcept = default;
  Server& operator=(Server&&) = delete;
  const endpoint::Endpoint& endpoint() const { return endpoint_; }
  // Stops accepting and waits for the accept task, which ends at most the grace period
  // after the signal. Dropping the handle instead stops it the same way, unwaited.
  boost::asio::awaitable<void> shutdown() &&;

 private:
  friend Result<Server, endpoint::EndpointError> start_with(const rt::Executor&, serve::Service, endpoint::Endpoint,
                                                           Options);
  Server(endpoint::Endpoint ep, StopSignal stop, rt::TaskHandle task)
      : endpoint_(std::move(ep)), stop_(std::move(stop)), task_(std::move(task)) {}
  endpoint::Endpoint endpoint_;
  StopSignal stop_;
  rt::TaskHandle task_;
};

// The running engine as a service: registration with its event hub, its dispatcher.
serve::Service engine_service(engine::Engine engine);

// Serves the engine on the endpoint; must be called on the engine's runtime.
Result<Server, endpoint::EndpointError> start(engine::Engine engine, endpoint::Endpoint endpoint);

// The same over any service.
Result<Server, endpoint::EndpointError> start_with(const rt::Executor& ex, serve::Service service,
                                                   endpoint::Endpoint endpoint, Options options = {});

}  // namespace vantor::ipc::server

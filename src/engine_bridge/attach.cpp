// One attempt to attach to a background engine of this account over its socket.
#include <boost/asio/this_coro.hpp>

#include "engine_bridge/host_records.hpp"

namespace brindlex::engine_bridge::host {

namespace ipc = vantor::ipc;

// Only an io error becomes E_STORAGE_FAILURE; the failure kind is engine_unavailable either way.
StartFailure pipe_name_failure(const ipc::endpoint::EndpointError& e) {
  return plain_failure(e.kind == ipc::endpoint::EndpointError::Kind::io ? "E_STORAGE_FAILURE" : "E_ENGINE_UNAVAILABLE",
                       FailureKind::engine_unavailable);
}

// Opens the socket, says hello, then sorts the reply into an outcome. Once the client has started,
// each path that does not hand it over in Connected closes it first.
boost::asio::awaitable<AttachOutcome> connect_daemon(ipc::endpoint::Endpoint endpoint) {
  using Kind = ipc::endpoint::OpenError::Kind;
  auto stream = co_await ipc::endpoint::open_client(std::move(endpoint));
  if (!stream) {
    switch (stream.error().kind) {
      // The flag sets a missing endpoint apart from one that exists but could not be opened.
      case Kind::missing: co_return attach::Unreachable{true};
      // Refused access, or a server that does not run as us: never talk to it.
      case Kind::not_accessible:
      case Kind::not_verified:
        co_return attach::Failed{plain_failure("E_ENGINE_UNAVAILABLE", FailureKind::endpoint_not_owned)};
      case Kind::other: co_return attach::Unreachable{false};
    }
    // Reached only if the kind is none of the enumerators above.
    co_return attach::Unreachable{false};
  }
  auto ex = co_await boost::asio::this_coro::executor;
  auto client = ipc::client::Client::start(std::move(*stream), ex);
  auto hello = co_await client.hello();
  if (!hello) {
    const auto& e = hello.error();
    // e refers into hello, a local of this coroutine, so it stays readable after the close.
    co_await client.close();
    if ((e.kind == ipc::client::ClientError::Kind::api && e.code == 0x8002) ||
        e.kind == ipc::client::ClientError::Kind::major_mismatch)
      co_return attach::Failed{plain_failure("E_IPC_VERSION", FailureKind::ipc_version)};
    co_return attach::Unreachable{false};
  }
  client.set_engine_info(*hello);
  // Tested before the minor version: an engine that is no daemon gives NotDaemon even when its
  // ipc_minor is 0.
  if (!hello->daemon) {
    co_await client.close();
    co_return attach::NotDaemon{};
  }
  if (hello->ipc_minor == 0) {
    co_await client.close();
    co_return attach::Failed{plain_failure("E_IPC_VERSION", FailureKind::ipc_version)};
  }
  co_return attach::Connected{std::move(client)};
}

}  // namespace brindlex::engine_bridge::host

#include "engine/dbq_jobs.hpp"

#include "protocol/error_code.hpp"

namespace vantor::engine::dbq {

boost::asio::awaitable<Result<std::vector<net::InterfaceAddress>, api::ApiError>> invitation_addresses(
    rt::Runtime& rt, net::SharedLocalInterfaces source) {
  auto job = [source = std::move(source)]() {
    // The listing only reads the system; a holder that failed earlier left nothing here
    // that it could spoil.
    auto held = source->lock_ignoring_poison();
    return held->interfaces();
  };
  auto got = co_await rt::blocking(rt, std::move(job));
  if (!got) co_return unexpected(api::ApiError{protocol::ErrorCode::StorageFailure, std::nullopt});
  co_return std::move(*got);
}

}  // namespace vantor::engine::dbq

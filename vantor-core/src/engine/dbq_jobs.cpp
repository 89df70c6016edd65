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

boost::asio::awaitable<Result<clipboard::TextRead, state::StateError>> current_clipboard_text(
    rt::Runtime& rt, std::shared_ptr<clipboard::ClipboardBackend> backend) {
  // No lock here: the backend takes its own inside get_text.
  auto job = [backend = std::move(backend)]() { return backend->read(); };
  auto got = co_await rt::blocking(rt, std::move(job));
  if (!got) co_return unexpected(state::StateError::io_other(CLIPBOARD_MUTEX_POISONED));
  co_return std::move(*got);
}

}  // namespace vantor::engine::dbq

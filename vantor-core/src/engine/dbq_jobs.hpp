#pragma once
// Blocking jobs of the pairing manager and the clipboard engine that read no database:
// each runs once on the blocking pool, takes no StateDb mutex and tells no storage
// observer. Name the source or backend handle before the co_await (GCC 12, see dbq.hpp).
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "clipboard/backend.hpp"
#include "engine/api_error.hpp"
#include "engine/net/local_addresses.hpp"
#include "rt/runtime.hpp"
#include "state/error.hpp"
#include "util/result.hpp"

namespace vantor::engine::dbq {

constexpr std::string_view CLIPBOARD_MUTEX_POISONED = "clipboard mutex poisoned";

// The addresses a pairing invitation chooses from: the source's listing, taken under
// its mutex (also when poisoned) and handed back unchanged. 302 (storage failure) when
// the worker delivered nothing.
boost::asio::awaitable<Result<std::vector<net::InterfaceAddress>, api::ApiError>> invitation_addresses(
    rt::Runtime& rt, net::SharedLocalInterfaces source);

// The backend's read outcome, unchanged; Io "clipboard mutex poisoned" when the
// worker delivered nothing.
boost::asio::awaitable<Result<clipboard::TextRead, state::StateError>> current_clipboard_text(
    rt::Runtime& rt, std::shared_ptr<clipboard::ClipboardBackend> backend);

}  // namespace vantor::engine::dbq

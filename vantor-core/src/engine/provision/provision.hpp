#pragma once
// Adding a relay whose access token the relay itself issues (engine API method 73):
//
//   browser-mode refusal -> form check -> canonical parse -> already stored? ->
//   single flight per normalised URL -> issue at "/relay/v1/token" -> store the row
//   (provisioned, not shared) -> relay wake-up, so the listener starts at once
//
// Concurrent requests for one relay share one attempt. Nothing is retried or logged;
// the caller gets the outcome, or an API error for a request it must change.
//
// Trust: the URL comes from an engine client; the answer from the relay's token
// service (the relay client's token API holds it to its limits).
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/relay/context.hpp"
#include "engine/relay/tables.hpp"
#include "errors/api_error.hpp"
#include "protocol/api_results.hpp"
#include "relay_client/token_api.hpp"
#include "relay_client/url.hpp"

namespace vantor::engine::provision {

using ProvisionOutcome = protocol::api::ProvisionOutcome;
using ProvisionResult = protocol::api::ProvisionResult;
using ProvisionAnswer = Result<ProvisionResult, api::ApiError>;

inline constexpr std::string_view NO_RELAY_TOKENS_TEXT = "this mode keeps no token that a relay issued";
inline constexpr std::string_view URL_FORM_TEXT = "a relay URL must be wss:// without query or fragment";
inline constexpr std::string_view NOT_A_RELAY_URL_TEXT = "not a relay URL";
inline constexpr std::string_view TYPED_RELAY_TEXT = "this relay has a token that was entered: remove it first";

boost::asio::awaitable<ProvisionAnswer> provision_relay(relay::ContextPtr ctx, std::string url);

// What is stored under the URL: none, or a provisioned relay's record; a typed relay
// and a failed job are errors.
boost::asio::awaitable<Result<std::optional<relay::RelayStatus>, api::ApiError>> store_job(relay::ContextPtr ctx,
                                                                                           std::string url);
boost::asio::awaitable<ProvisionAnswer> issue_and_store(relay::ContextPtr ctx, std::string requested,
                                                        std::string normalised,
                                                        relay_client::CanonicalRelayUrl address);
// Own, not shared; live state from the listener table, provision state from the map.
relay::RelayStatus relay_record(relay::Context& ctx, std::string_view url);

// The outcome of every answer but Issued (which is stored first).
ProvisionOutcome outcome_of(const relay_client::token_api::IssueOutcome& answer);

}  // namespace vantor::engine::provision

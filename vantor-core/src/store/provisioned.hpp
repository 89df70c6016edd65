#pragma once
// Tokens of provisioned relays (issued by the relay itself): stored sealed under the
// row id, read back, and replaced under an optimistic check, so a renewal never
// overwrites a token that changed while it was talking to the relay.
#include <cstdint>
#include <optional>
#include <string_view>

#include "state/open.hpp"
#include "store/common.hpp"

namespace vantor::store {

// False when a relay designated by the URL already exists (typed or provisioned).
DbResult<bool> add_provisioned_relay(state::OpenedDb& db, std::string_view url, ByteView token,
                                     std::int64_t token_expires_at, std::int64_t added_at);
// None for an unknown URL, a typed relay, or a token that does not open.
DbResult<std::optional<SecretBytes>> relay_token(state::OpenedDb& db, std::string_view url);
// True when the row was updated: it is still provisioned and holds the presented token.
// No new token: only the expiry changes.
DbResult<bool> update_provisioned_token(state::OpenedDb& db, std::string_view url, ByteView presented,
                                        std::optional<ByteView> new_token, std::int64_t new_expires_at);

}  // namespace vantor::store

#pragma once
// Small pieces the stores share: sealing under the state key with the store's error
// rules, drawing secrets, and the "value exceeds INTEGER" guard.
#include <cstdint>
#include <optional>
#include <string_view>

#include "crypto/seal.hpp"
#include "state/open.hpp"
#include "store/sqlite.hpp"
#include "util/bytes.hpp"

namespace vantor::store {

using SecretKey32 = SecretArray<32>;

// RandomFailure for a failed random source, SecretAuthFailed for anything else.
state::StateError seal_failure(crypto::SealFailure f);

DbResult<Bytes> seal(const state::OpenedDb& db, std::string_view table, std::string_view column,
                     std::string_view row_key, ByteView plaintext);
// None when the value does not open under this binding.
std::optional<SecretBytes> open_sealed(const state::OpenedDb& db, std::string_view table, std::string_view column,
                                       std::string_view row_key, ByteView sealed);
// A sealed 32-byte secret; SecretAuthFailed when it does not open or has another length.
DbResult<SecretKey32> open_secret32(const state::OpenedDb& db, std::string_view table, std::string_view column,
                                    std::string_view row_key, ByteView sealed);

// 32 bytes from the system's random source; RandomFailure when it fails.
DbResult<SecretKey32> draw_secret32();

// Io "value exceeds INTEGER" for a number SQLite cannot hold.
DbResult<std::int64_t> to_integer(std::uint64_t v);

}  // namespace vantor::store

/*
 * Wraps the crypto and random calls so that the stores get their failures as state errors. Sealing
 * and opening both take the key from the OpenedDb and pass on table, column and row key, so a
 * value must be opened with the same three names it was sealed with.
 */
#include "store/common.hpp"

#include <limits>

#include "crypto/random.hpp"

namespace vantor::store {

using state::StateErrc;
using state::StateError;

StateError seal_failure(crypto::SealFailure f) {
  return StateError(f == crypto::SealFailure::random ? StateErrc::RandomFailure : StateErrc::SecretAuthFailed);
}

DbResult<Bytes> seal(const state::OpenedDb& db, std::string_view table, std::string_view column,
                     std::string_view row_key, ByteView plaintext) {
  auto sealed = crypto::seal_secret(db.key(), table, column, row_key, plaintext);
  if (!sealed) return unexpected(seal_failure(sealed.error()));
  return std::move(*sealed);
}

// Drops the reason for the failure, leaving the caller to decide whether an unreadable value is an
// error; open_secret32 makes it one.
std::optional<SecretBytes> open_sealed(const state::OpenedDb& db, std::string_view table, std::string_view column,
                                       std::string_view row_key, ByteView sealed) {
  auto opened = crypto::open_secret(db.key(), table, column, row_key, sealed);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

DbResult<SecretKey32> open_secret32(const state::OpenedDb& db, std::string_view table, std::string_view column,
                                    std::string_view row_key, ByteView sealed) {
  auto opened = open_sealed(db, table, column, row_key, sealed);
  // The length is tested before the bytes are used to build the fixed 32-byte key.
  if (!opened || opened->size() != 32) return unexpected(StateError(StateErrc::SecretAuthFailed));
  return SecretKey32(opened->reveal());  // `opened` wipes itself when it goes
}

DbResult<SecretKey32> draw_secret32() {
  SecretKey32 out;
  if (!crypto::fill_random(out.reveal_mut())) return unexpected(StateError(StateErrc::RandomFailure));
  return out;
}

// The largest value let through is 9223372036854775807; one more would turn negative in the cast.
DbResult<std::int64_t> to_integer(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return unexpected(StateError::io_other("value exceeds INTEGER"));
  return static_cast<std::int64_t>(v);
}

}  // namespace vantor::store

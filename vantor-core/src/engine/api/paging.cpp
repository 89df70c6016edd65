/*
 * Cuts list pages by record count and encoded size, and turns cursor bytes back into a sort
 * position. Both parsers check the length before reading, because read_be64 does not.
 */
#include "engine/api/paging.hpp"

#include <algorithm>
#include <limits>

#include "engine/api_params.hpp"

namespace vantor::engine::api {
namespace {

constexpr std::string_view INVALID_CURSOR = "invalid cursor";

// The caller must pass at least 8 bytes.
std::uint64_t read_be64(ByteView b) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 8; ++i) n = (n << 8) | b[i];
  return n;
}

}  // namespace

bool PageCut::admit(std::uint64_t encoded_len) noexcept {
  // Saturates instead of wrapping, since a wrapped total would look small and let more records in.
  total_ = encoded_len > std::numeric_limits<std::uint64_t>::max() - total_ ? std::numeric_limits<std::uint64_t>::max()
                                                                            : total_ + encoded_len;
  // The total includes the refused record, so once false is returned it stays false. Two records
  // of 300000 bytes make 600000, over 524288, so the second ends the page.
  if (count_ > 0 && (count_ >= limit_ || total_ > LIST_PAGE_MAX_BYTES)) return false;
  ++count_;
  return true;
}

Result<PeerCursor, ApiError> parse_peer_cursor(ByteView cursor) {
  if (cursor.size() < PEER_CURSOR_MIN) return unexpected(ApiError::invalid_params(INVALID_CURSOR));
  PeerCursor c;
  c.paired_at = static_cast<std::int64_t>(read_be64(cursor));
  c.peer_id.assign(cursor.begin() + PEER_CURSOR_MIN, cursor.end());
  return c;
}

bool after_peer_cursor(const PeerCursor& c, std::int64_t paired_at, std::string_view peer_id) noexcept {
  if (paired_at != c.paired_at) return paired_at > c.paired_at;
  const auto* id = reinterpret_cast<const std::uint8_t*>(peer_id.data());
  // Strictly after: the cursor's own row compares equal and is not listed twice.
  return std::lexicographical_compare(c.peer_id.begin(), c.peer_id.end(), id, id + peer_id.size());
}

Result<TransferCursor, ApiError> parse_transfer_cursor(ByteView cursor) {
  if (cursor.size() != TRANSFER_CURSOR_LEN) return unexpected(ApiError::invalid_params(INVALID_CURSOR));
  TransferCursor c;
  c.created_at = read_be64(cursor);
  c.direction = cursor[8];
  // The exact length check leaves 16 bytes here, just what the array holds.
  std::copy(cursor.begin() + 9, cursor.end(), c.transfer_id.begin());
  return c;
}

}  // namespace vantor::engine::api

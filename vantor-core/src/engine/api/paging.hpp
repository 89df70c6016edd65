#pragma once
// How the list methods cut a page and read back the cursor they handed out. A page
// holds at most `limit` records and, from its second record on, at most
// LIST_PAGE_MAX_BYTES of encoded records; its first record always joins, so a client
// can page past a record of any size.
//
// Trust: cursors come back from local clients; any byte string of 1..64 bytes may
// arrive here, and a malformed one is refused, never read beyond its length.
#include <array>
#include <cstdint>
#include <string_view>

#include "errors/api_error.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace vantor::engine::api {

inline constexpr std::uint64_t LIST_PAGE_MAX_BYTES = 524'288;
inline constexpr std::size_t PEER_CURSOR_MIN = 8;

// Decides record by record, in listing order, whether the next one joins the page.
class PageCut {
 public:
  explicit PageCut(std::uint32_t limit) : limit_(limit) {}
  // True when the record of this encoded size joins; false ends the page.
  bool admit(std::uint64_t encoded_len) noexcept;
  std::uint32_t count() const noexcept { return count_; }

 private:
  std::uint32_t limit_;
  std::uint32_t count_ = 0;
  std::uint64_t total_ = 0;  // saturating
};

// peers.list: the paired_at of the last record (8 bytes, big-endian, signed) and its
// peer id bytes (possibly none). Fewer than 8 bytes: 0x8004 "invalid cursor".
struct PeerCursor {
  std::int64_t paired_at = 0;
  Bytes peer_id;
};
Result<PeerCursor, ApiError> parse_peer_cursor(ByteView cursor);
// Whether a row sorted by (paired_at, peer id) comes strictly after the cursor; peer
// ids compare bytewise, a proper prefix first.
bool after_peer_cursor(const PeerCursor& c, std::int64_t paired_at, std::string_view peer_id) noexcept;

// transfer.list: exactly 25 bytes (created_at unsigned big-endian, direction 1 or 2 as
// given, transfer id), else 0x8004 "invalid cursor".
struct TransferCursor {
  std::uint64_t created_at = 0;
  std::uint8_t direction = 0;
  std::array<std::uint8_t, 16> transfer_id{};
};
Result<TransferCursor, ApiError> parse_transfer_cursor(ByteView cursor);

}  // namespace vantor::engine::api

#pragma once
// Parameter checks and list paging that many engine API methods share. Parameter
// maps come from local clients; every refusal is 0x8004 with a fixed text and
// changes nothing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "errors/api_error.hpp"
#include "protocol/api_records.hpp"
#include "protocol/cbor.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace vantor::engine::api {

inline constexpr std::uint32_t PAGE_LIMIT_DEFAULT = 100;
inline constexpr std::uint32_t PAGE_LIMIT_MIN = 1;
inline constexpr std::uint32_t PAGE_LIMIT_MAX = 500;
inline constexpr std::size_t CURSOR_MAX = 64;
inline constexpr std::size_t TRANSFER_CURSOR_LEN = 25;

// Whether a text holds '?' or '#' anywhere (a relay URL with a query or fragment).
bool has_query_or_fragment(std::string_view text) noexcept;

// The text as a path when it is absolute, else 0x8004 "<what> must be an absolute path".
Result<std::filesystem::path, ApiError> require_absolute_path(std::string_view text, std::string_view what);
// Absent stays absent; a given directory must be absolute.
Result<std::optional<std::filesystem::path>, ApiError> require_destination_dir(std::optional<std::string_view> dir);

struct PageRequest {
  std::uint32_t limit = PAGE_LIMIT_DEFAULT;
  std::optional<Bytes> cursor;  // handed back by the client as we gave it out
};
// Removes keys 10 (limit) and 11 (cursor) from the parameter map, valid or not.
Result<PageRequest, ApiError> take_limit_param(protocol::cbor::Map& params);

// {1: [items], 2: next cursor}; key 2 only when a further page exists.
protocol::cbor::Value list_page_result(protocol::cbor::Array items, std::optional<Bytes> next_cursor);
inline protocol::cbor::Value page_result(protocol::cbor::Array items, std::optional<Bytes> next_cursor) {
  return list_page_result(std::move(items), std::move(next_cursor));
}

// The cursor of a list ordered by time, then id: the time as 8 bytes big-endian
// (two's complement), then the id's bytes.
Bytes cursor_encode(std::int64_t sort_time, ByteView id);
// 25 bytes: creation time big-endian, direction code (1 incoming, 2 outgoing), id.
Bytes cursor_encode_transfer(const protocol::api::TransferRecord& t);

}  // namespace vantor::engine::api

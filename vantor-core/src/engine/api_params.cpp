/*
 * Checks parameters and builds list pages for the engine's API methods, without touching the
 * database or the file system. A list call goes through it twice: take_limit_param reads the limit
 * and cursor at the start, and the page builder packs the items with the next cursor at the end.
 * Cursors are plain bytes, a big-endian time followed by what tells rows of equal time apart. The
 * path checks look at the text alone, so whether a path exists is left to the caller.
 */
#include "engine/api_params.hpp"

#include <limits>

#include "protocol/fields.hpp"

namespace vantor::engine::api {

namespace {

using protocol::cbor::Value;

constexpr std::uint64_t KEY_LIMIT = 10;
constexpr std::uint64_t KEY_CURSOR = 11;
constexpr std::string_view LIMIT_RANGE_TEXT = "limit must be 1..=500";
constexpr std::string_view NOT_ABSOLUTE_SUFFIX = " must be an absolute path";
constexpr std::string_view DESTINATION_DIR = "destination directory";

// Writes the highest byte first: the cast keeps the low 8 bits of each shift, so 258 becomes six
// zero bytes, then 1 and 2.
void append_be64(Bytes& out, std::uint64_t n) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
}

}  // namespace

bool has_query_or_fragment(std::string_view text) noexcept {
  // Both characters are ASCII, and no byte of a multi-byte UTF-8 character is ASCII,
  // so a byte scan finds exactly the characters.
  return text.find_first_of("?#") != std::string_view::npos;
}

Result<std::filesystem::path, ApiError> require_absolute_path(std::string_view text, std::string_view what) {
  std::filesystem::path p(text);
  // A NUL would cut the path short at every system call: the file named is another one.
  if (!p.is_absolute() || text.find('\0') != std::string_view::npos)
    return unexpected(ApiError::invalid_params(std::string(what) + std::string(NOT_ABSOLUTE_SUFFIX)));
  return p;
}

Result<std::optional<std::filesystem::path>, ApiError> require_destination_dir(std::optional<std::string_view> dir) {
  // An absent directory is a success with an empty value, so callers can pass an optional
  // parameter straight in.
  if (!dir) return std::optional<std::filesystem::path>();
  auto p = require_absolute_path(*dir, DESTINATION_DIR);
  if (!p) return unexpected(std::move(p).error());
  return std::optional(std::move(*p));
}

Result<PageRequest, ApiError> take_limit_param(protocol::cbor::Map& params) {
  // Both keys leave the map before anything is judged, so neither outlives a refusal.
  auto limit = protocol::fields::take_field(params, KEY_LIMIT);
  auto cursor = protocol::fields::take_field(params, KEY_CURSOR);
  PageRequest page;
  std::optional<ApiError> refusal;
  // A value that is not an unsigned integer, or needs more than 32 bits, gets the schema text; one
  // that fits but lies outside 1 to 500 gets the range text. So 0 and 501 name the range, while
  // 4294967296 does not. An absent limit keeps the default of 100.
  if (limit) {
    const std::uint64_t* n = limit->if_unsigned();
    if (!n || *n > std::numeric_limits<std::uint32_t>::max())
      refusal = ApiError::invalid_params(PARAMS_SCHEMA_TEXT);
    else if (*n < PAGE_LIMIT_MIN || *n > PAGE_LIMIT_MAX)
      refusal = ApiError::invalid_params(LIMIT_RANGE_TEXT);
    else
      page.limit = static_cast<std::uint32_t>(*n);
  }
  // Judged only if the limit passed, so the limit's error wins when both are bad. An empty cursor
  // is refused, not taken as the first page; leaving the key out asks for that.
  if (cursor && !refusal) {
    Bytes* b = cursor->if_bytes();
    if (!b || b->empty() || b->size() > CURSOR_MAX)
      refusal = ApiError::invalid_params(PARAMS_SCHEMA_TEXT);
    else
      page.cursor = std::move(*b);
  }
  // The wipe runs on refusal too, which is why errors are collected in refusal instead of being
  // returned where they are found.
  if (limit) protocol::cbor::wipe_value(*limit);
  if (cursor) protocol::cbor::wipe_value(*cursor);
  if (refusal) return unexpected(std::move(*refusal));
  return page;
}

protocol::cbor::Value list_page_result(protocol::cbor::Array items, std::optional<Bytes> next_cursor) {
  protocol::cbor::Map m;
  m.emplace_back();
  m.back().key = 1;
  m.back().value = Value::from_array(std::move(items));
  // Key 2 is left out altogether when there is no next page, so a client can take its absence as
  // the end of the list.
  if (next_cursor) {
    m.emplace_back();
    m.back().key = 2;
    m.back().value = Value::from_bytes(std::move(*next_cursor));
  }
  return Value::from_map(std::move(m));
}

Bytes cursor_encode(std::int64_t sort_time, ByteView id) {
  Bytes out;
  out.reserve(8 + id.size());
  // The cast keeps the bit pattern, so a time of -1 is written as eight 0xFF bytes.
  append_be64(out, static_cast<std::uint64_t>(sort_time));
  out.insert(out.end(), id.begin(), id.end());
  return out;
}

Bytes cursor_encode_transfer(const protocol::api::TransferRecord& t) {
  Bytes out;
  out.reserve(TRANSFER_CURSOR_LEN);
  append_be64(out, t.created_at);
  // The enum counts from 0 and the cursor's code from 1, hence the added one. With 8 bytes of time
  // and 16 of id, this byte makes up the 25 reserved above.
  out.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(t.direction) + 1));
  out.insert(out.end(), t.transfer_id.begin(), t.transfer_id.end());
  return out;
}

}  // namespace vantor::engine::api

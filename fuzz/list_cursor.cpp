// List parameters from local clients: any CBOR map goes through the limit and cursor
// reading of the list methods, and any cursor bytes through both cursor parsers. What
// parses must encode back to the same bytes, and a cursor never places its own row
// after itself.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "engine/api/paging.hpp"
#include "engine/api_params.hpp"

using namespace vantor;
using namespace vantor::engine::api;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void parse_cursor(ByteView cursor) {
  if (auto p = parse_peer_cursor(cursor)) {
    check(cursor.size() >= PEER_CURSOR_MIN);
    const Bytes again = cursor_encode(p->paired_at, p->peer_id);
    check(std::equal(again.begin(), again.end(), cursor.begin(), cursor.end()));
    const std::string_view id(reinterpret_cast<const char*>(p->peer_id.data()), p->peer_id.size());
    check(!after_peer_cursor(*p, p->paired_at, id));
    if (p->paired_at < INT64_MAX) check(after_peer_cursor(*p, p->paired_at + 1, ""));
  } else {
    check(cursor.size() < PEER_CURSOR_MIN);
  }
  if (auto t = parse_transfer_cursor(cursor)) {
    check(cursor.size() == TRANSFER_CURSOR_LEN);
    const Bytes again = cursor_encode(static_cast<std::int64_t>(t->created_at), t->transfer_id);
    check(again.size() == 24 && std::equal(again.begin(), again.begin() + 8, cursor.begin()) &&
          t->direction == cursor[8] && std::equal(again.begin() + 8, again.end(), cursor.begin() + 9));
  } else {
    check(cursor.size() != TRANSFER_CURSOR_LEN);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  parse_cursor(ByteView(data, size));
  auto v = protocol::cbor::decode(ByteView(data, size), protocol::cbor::IPC_LIMITS);
  if (!v || !v->if_map()) return 0;
  auto page = take_limit_param(*v->if_map());
  if (!page) return 0;
  check(page->limit >= PAGE_LIMIT_MIN && page->limit <= PAGE_LIMIT_MAX);
  if (page->cursor) {
    check(!page->cursor->empty() && page->cursor->size() <= CURSOR_MAX);
    parse_cursor(*page->cursor);
  }
  PageCut cut(page->limit);
  std::uint32_t joined = 0;
  for (std::uint64_t len : {std::uint64_t{600'000}, std::uint64_t{1}, UINT64_MAX, std::uint64_t{7}})
    if (cut.admit(len)) ++joined;
  check(joined >= 1 && joined <= page->limit && cut.count() == joined);
  return 0;
}

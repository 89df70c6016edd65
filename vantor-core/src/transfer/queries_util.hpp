#pragma once
// Helpers the two query files share (not for other callers).
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "store/sqlite.hpp"
#include "transfer/queries.hpp"
#include "util/encoding.hpp"
#include "util/log.hpp"

namespace vantor::transfer::store::detail {

// Decodes every row; the first step or decode error fails the whole list.
template <class Row, class Decode>
TResult<std::vector<Row>> read_rows(::vantor::store::Statement& st, Decode decode) {
  std::vector<Row> out;
  for (;;) {
    auto row = st.step();
    if (!row) return unexpected(from_db(std::move(row).error()));
    if (!*row) return out;
    auto r = decode(st);
    if (!r) return unexpected(std::move(r).error());
    out.push_back(std::move(*r));
  }
}

// Decodes rows until `want` have been read. A row that does not decode (damage the
// integrity check cannot see) is left out with a warning and does not count, so one
// such row neither hides the others nor shortens the page. A failed step still fails.
template <class Row, class Decode>
TResult<std::vector<Row>> read_page_rows(::vantor::store::Statement& st, Decode decode, std::uint64_t want,
                                         std::string_view table, int id_column) {
  std::vector<Row> out;
  while (out.size() < want) {
    auto row = st.step();
    if (!row) return unexpected(from_db(std::move(row).error()));
    if (!*row) break;
    auto r = decode(st);
    if (r) {
      out.push_back(std::move(*r));
      continue;
    }
    auto id = st.column_blob(id_column);
    log::warn("vantor_core::transfer::store", "a transfer row cannot be read; it is left out of the list",
              {{"table", table}, {"transfer", id ? hex_encode(*id) : std::string("?")}, {"why", r.error().fmt()}});
  }
  return out;
}

// The changed row count of one statement.
template <class... A>
TResult<std::int64_t> run(Conn& c, std::string_view sql, const A&... a) {
  auto st = c.cached(sql);
  if (!st) return unexpected(from_db(std::move(st).error()));
  if (auto b = st->bind_all(a...); !b) return unexpected(from_db(std::move(b).error()));
  auto n = st->execute();
  if (!n) return unexpected(from_db(std::move(n).error()));
  return *n;
}

// One integer, negative read as 0.
template <class... A>
TResult<std::uint64_t> scalar_u64(Conn& c, std::string_view sql, const A&... a) {
  auto st = c.cached(sql);
  if (!st) return unexpected(from_db(std::move(st).error()));
  if constexpr (sizeof...(A) > 0)
    if (auto b = st->bind_all(a...); !b) return unexpected(from_db(std::move(b).error()));
  auto row = st->step();
  if (!row) return unexpected(from_db(std::move(row).error()));
  if (!*row) return unexpected(from_db(::vantor::store::no_row()));
  auto v = st->column_int64(0);
  if (!v) return unexpected(from_db(std::move(v).error()));
  return *v < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(*v);
}

// The first column of every row, as text.
inline TResult<std::vector<std::string>> read_texts(::vantor::store::Statement& st) {
  std::vector<std::string> out;
  auto r = st.for_each_row([&](const ::vantor::store::Statement& s) -> ::vantor::store::DbResult<void> {
    auto t = s.column_text(0);
    if (!t) return unexpected(std::move(t).error());
    out.push_back(std::move(*t));
    return {};
  });
  if (!r) return unexpected(from_db(std::move(r).error()));
  return out;
}

template <class... A>
TResult<std::vector<std::string>> texts(Conn& c, std::string_view sql, const A&... a) {
  auto st = c.cached(sql);
  if (!st) return unexpected(from_db(std::move(st).error()));
  if constexpr (sizeof...(A) > 0)
    if (auto b = st->bind_all(a...); !b) return unexpected(from_db(std::move(b).error()));
  return read_texts(*st);
}

// ?1 clamped time, ?2 sign of the order bytes' difference, ?3 id, ?4 peer, ?5 limit.
// No limit: read_page_rows stops at q.fetch readable rows, counting none it leaves out.
inline ::vantor::store::DbResult<void> bind_page(::vantor::store::Statement& st, const PageQuery& q) {
  // The callers refuse a cursor time above INT64_MAX before they get here.
  const std::int64_t at = q.after ? static_cast<std::int64_t>(q.after->created_at) : -1;
  std::int64_t sign = 0;
  if (q.after) sign = q.rank > q.after->rank ? 1 : (q.rank < q.after->rank ? -1 : 0);
  const ByteView id = q.after ? ByteView(q.after->transfer_id) : ByteView();
  return st.bind_all(at, sign, id, q.peer_id, std::int64_t{-1});
}

}  // namespace vantor::transfer::store::detail

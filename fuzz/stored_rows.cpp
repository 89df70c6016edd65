// Rows of state.db as a damaged or foreign file holds them (see stored_db.hpp), read
// back by every store reader the engine uses at start and on its API: peers, relays
// and their tokens, meta, peer addresses, incoming and outgoing transfers. A reader
// refuses what it cannot read; what it accepts must keep the promises of its record.
#include <cstdint>
#include <cstdlib>

#include "store/addresses.hpp"
#include "store/meta.hpp"
#include "store/peers.hpp"
#include "store/provisioned.hpp"
#include "store/relays.hpp"
#include "stored_db.hpp"
#include "transfer/queries.hpp"
#include "util/unicode.hpp"

using namespace vantor;
namespace ts = vantor::transfer::store;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class Row>
void check_transfer_rows(const std::vector<Row>& rows) {
  for (const auto& r : rows) {
    check(ts::parse_incoming_state(ts::state_text(r.state)) || ts::parse_outgoing_state(ts::state_text(r.state)));
    check(r.chunk_size > 0);
    check(unicode::is_valid_utf8(r.peer_id) && unicode::is_valid_utf8(r.file_name));
  }
}

}  // namespace

// Each run prepares a few dozen statements; with ASan's default 256 MB quarantine every
// run touches fresh pages, which costs more than the run. 16 MB still holds many runs'
// worth of freed memory.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto columns = fuzz_stored::real_columns();
  static state::OpenedDb db = [] {
    check(columns.size() == std::size(fuzz_stored::TABLES));
    auto conn = store::Connection::open_in_memory();
    check(conn && fuzz_stored::create(*conn, columns));
    conn->set_cache_capacity(store::ENGINE_STATEMENT_CACHE);
    return state::OpenedDb{state::StateKeyBytes(Bytes(32, 9)), std::move(*conn)};
  }();
  fuzz_stored::Reader in(data, size);
  if (!fuzz_stored::fill(db.connection, columns, in)) return 0;
  auto& c = db.connection;

  std::string some_peer = "0123456789abcdef0123456789abcdef";
  if (auto peers = store::list_peers(c)) {
    for (const auto& p : *peers) {
      check(store::parse_status(store::status_text(p.status)) == p.status);
      check(!p.platform || *p.platform <= 7);
      check(unicode::is_valid_utf8(p.peer_id) && unicode::is_valid_utf8(p.display_name));
      some_peer = p.peer_id;
    }
  }
  (void)store::get_peer(c, some_peer);
  (void)store::trusted_peer_ids(c);
  (void)store::trusted_discovery_secrets(db);
  (void)store::peer_addresses(c, some_peer);

  std::string some_url = "wss://relay.example:443/";
  if (auto overview = store::relay_overview(c)) {
    for (const auto& r : *overview) {
      check(unicode::is_valid_utf8(r.url));
      some_url = r.url;
    }
  }
  (void)store::relay_configuration(db);
  (void)store::relay_configuration_for(db, some_peer);
  (void)store::list_relays(c, some_url);
  (void)store::relay_by_url(c, some_url);
  (void)store::relay_token(db, some_url);

  (void)store::display_name(c);
  (void)store::sealed_discovery_secret(c);
  (void)store::confirmed_relays(c);

  if (auto rows = ts::list_incoming_all(c)) check_transfer_rows(*rows);
  if (auto rows = ts::list_outgoing_all(c)) check_transfer_rows(*rows);
  (void)ts::peer_transfer_policy(c, some_peer);
  (void)ts::list_incoming_unfinished_or_expired(c, 1'700'000'000'000);
  (void)ts::incoming_staging_places(c);
  (void)ts::incoming_part_owner(c, ts::Id16{});
  (void)ts::incoming_peers_over(c, 1, 1);
  (void)ts::outgoing_peers_over(c, 1, 1);
  (void)ts::count_unfinished_incoming_for_peer(c, some_peer);
  (void)ts::pending_incoming_bytes_for_peer(c, some_peer);
  (void)ts::oldest_completed_incoming(c);
  (void)ts::completed_final_paths_except(c, some_peer, ts::Id16{}, "/tmp/in/a.txt");
  (void)ts::resumable_outgoing_for_peer(c, some_peer);
  (void)ts::outgoing_for_peer_session(c, some_peer, 0);
  ts::PageQuery q;
  q.fetch = 2;
  q.include_final = true;
  q.rank = 1;
  for (int page = 0; page < 3; ++page) {
    auto rows = ts::page_incoming(c, q);
    if (!rows || rows->empty()) break;
    q.after = ts::PageCursor{static_cast<std::uint64_t>(std::max<std::int64_t>(rows->back().created_at, 0)), 1,
                             rows->back().transfer_id};
  }
  q.after.reset();
  q.rank = 2;
  (void)ts::page_outgoing(c, q);
  return 0;
}

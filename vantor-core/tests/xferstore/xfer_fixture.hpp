/*
 * Builds complete, valid transfer rows in memory and inserts them through the store's own
 * functions, so a test changes only the fields it is about. Rows from the builders are not stored
 * until they are passed to `put`. Both builders derive ids from one small number, which lets tests
 * recognise a row by a single byte.
 */
#pragma once
// A real state.db with two paired peers, and row builders for the transfer tables.
#include <gtest/gtest.h>

#include "stores/store_fixture.hpp"
#include "transfer/queries.hpp"

namespace vantor::testing {

using transfer::store::Id16;
using transfer::store::IncomingState;
using transfer::store::IncomingTransferRow;
using transfer::store::OutgoingState;
using transfer::store::OutgoingTransferRow;

inline Id16 tid(std::uint8_t b) {
  Id16 id{};
  id.fill(b);
  return id;
}

// The base is constructed before the members, so the database is ready when the two peers are
// paired.
struct XferDb : StoreDb {
  std::string a = pair(1);
  std::string b = pair(2);

  IncomingTransferRow incoming(const std::string& peer, std::uint8_t id, IncomingState st = IncomingState::receiving,
                               std::int64_t created = 100) {
    IncomingTransferRow r;
    r.peer_id = peer;
    r.transfer_id = tid(id);
    r.file_name = "f.bin";
    r.file_size = 1000;
    r.expected_hash.fill(9);
    r.chunk_size = 65536;
    // Flipping the top bit keeps the part id apart from the transfer id: id 1 gives bytes of 0x81.
    // The first byte then marks the peer, so equal ids under a and b do not clash.
    r.part_id = tid(static_cast<std::uint8_t>(id ^ 0x80));
    r.part_id[0] = static_cast<std::uint8_t>(peer == a ? 0xa : 0xb);
    r.state = st;
    r.created_at = created;
    r.updated_at = created;
    r.last_activity_at = created;
    r.expires_at = created + 1000;
    return r;
  }

  OutgoingTransferRow outgoing(const std::string& peer, std::uint8_t id, OutgoingState st = OutgoingState::queued,
                               std::int64_t created = 100) {
    OutgoingTransferRow r;
    r.transfer_id = tid(id);
    r.peer_id = peer;
    r.source_path = "/src/f.bin";
    r.file_name = "f.bin";
    r.file_size = 1000;
    r.file_hash = transfer::store::Hash32{};
    r.chunk_size = 65536;
    r.state = st;
    r.created_at = created;
    r.updated_at = created;
    r.last_activity_at = created;
    r.expires_at = created + 1000;
    return r;
  }

  void put(const IncomingTransferRow& r) {
    auto ok = transfer::store::insert_incoming(c(), r);
    // A failed ASSERT leaves only `put`; the calling test runs on.
    ASSERT_TRUE(ok) << ok.error().fmt();
  }
  void put(const OutgoingTransferRow& r) {
    auto ok = transfer::store::insert_outgoing(c(), r);
    ASSERT_TRUE(ok) << ok.error().fmt();
  }
};

}  // namespace vantor::testing

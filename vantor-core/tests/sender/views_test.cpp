// The API records of transfer rows and their order.
#include <gtest/gtest.h>

#include "transfer/engine.hpp"

namespace vantor::transfer::engine {
namespace {

using protocol::api::TransferDirection;
using protocol::api::TransferState;

// No final path is set here; a test that wants one adds it to the row.
store::IncomingTransferRow incoming(std::uint8_t id, std::int64_t created, store::IncomingState st) {
  store::IncomingTransferRow r;
  r.peer_id = std::string(32, 'p');
  r.transfer_id.fill(id);
  r.file_name = "f";
  r.state = st;
  r.created_at = created;
  return r;
}

store::OutgoingTransferRow outgoing(std::uint8_t id, std::int64_t created) {
  store::OutgoingTransferRow r;
  r.peer_id = std::string(32, 'p');
  r.transfer_id.fill(id);
  r.source_path = "/home/u/f";
  r.state = store::OutgoingState::queued;
  r.created_at = created;
  return r;
}

// Rows go in out of time order, and ids are chosen so that sorting by id alone would give a
// different result.
TEST(TransferViews, SortedByCreationThenIncomingFirstThenId) {
  rt::Runtime rt{1, 1};
  TransferEngine e(rt, nullptr);
  e.file_hook = fs::os_file_hook();
  auto done = incoming(5, 20, store::IncomingState::completed);
  done.final_path = "/home/u/Downloads/f";
  auto no_path = incoming(6, 30, store::IncomingState::completed);
  auto receiving = incoming(7, 10, store::IncomingState::receiving);
  receiving.final_path = "/x";
  auto views = views_of(e, {done, no_path, receiving, incoming(2, -5, store::IncomingState::paused)},
                        {outgoing(1, 10), outgoing(3, 0), outgoing(9, 10)});
  std::vector<std::pair<std::uint8_t, TransferDirection>> order;
  // The id's first byte is enough, since the helpers fill the whole id with one value.
  for (const auto& v : views) order.emplace_back(v.transfer_id[0], v.direction);
  // Three rows share time 10: incoming 7 comes before outgoing 1 and 9 despite its larger id, then
  // 1 before 9. Row 2, created at -5, leads row 3 at 0 whether its time is compared raw or as 0,
  // because incoming also wins a tie.
  const std::vector<std::pair<std::uint8_t, TransferDirection>> want = {
      {2, TransferDirection::incoming},  {3, TransferDirection::outgoing}, {7, TransferDirection::incoming},
      {1, TransferDirection::outgoing},  {9, TransferDirection::outgoing}, {5, TransferDirection::incoming},
      {6, TransferDirection::incoming}};
  EXPECT_EQ(order, want);
  EXPECT_EQ(views[0].created_at, 0u);  // a damaged negative time shows as 0
  EXPECT_EQ(views[0].state, TransferState::paused);
  EXPECT_EQ(views[1].state, TransferState::queued);
  EXPECT_EQ(views[1].path, "/home/u/f");
  // The row does carry the final path "/x", so it is the state that keeps it out of the view.
  EXPECT_FALSE(views[2].path);  // receiving: no path yet
  EXPECT_EQ(views[5].path, "/home/u/Downloads/f");
  EXPECT_FALSE(views[6].path);  // completed without a final path
}

}  // namespace
}  // namespace vantor::transfer::engine

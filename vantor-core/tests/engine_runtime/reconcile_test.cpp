#include <gtest/gtest.h>

#include "engine/network_monitor.hpp"
#include "engine/reconcile.hpp"

namespace vantor::engine::reconcile {
namespace {

namespace api = protocol::api;
using namespace std::chrono_literals;
using api::TransferState;

TransferRecord rec(std::uint8_t id, TransferState s, std::uint64_t offset,
                   api::TransferDirection dir = api::TransferDirection::incoming) {
  TransferRecord r;
  r.transfer_id.fill(id);
  r.peer_id = std::string(32, 'p');
  r.direction = dir;
  r.state = s;
  r.offset = offset;
  return r;
}

std::vector<std::uint16_t> kinds(const std::vector<protocol::ipc::Event>& evs) {
  std::vector<std::uint16_t> out;
  for (const auto& e : evs) out.push_back(e.kind());
  return out;
}

const Clock::time_point T0{std::chrono::seconds(1000)};

TEST(ReconcilePass, AFreshPassRecordsButPublishesNothing) {
  State s;
  EXPECT_TRUE(s.fresh());
  EXPECT_TRUE(s.changed(0));
  auto evs = s.apply({rec(1, TransferState::pending_accept, 0), rec(2, TransferState::receiving, 10)}, true, 3, T0);
  EXPECT_TRUE(evs.empty());
  EXPECT_EQ(s.size(), 2u);
  EXPECT_FALSE(s.changed(3));
  EXPECT_TRUE(s.changed(4));
}

TEST(ReconcilePass, NewTransfersAreOfferedOrChangedByDirectionAndState) {
  State s;
  (void)s.apply({}, true, 0, T0);
  auto evs = s.apply({rec(1, TransferState::pending_accept, 0),
                      rec(2, TransferState::queued, 0, api::TransferDirection::outgoing),
                      rec(3, TransferState::receiving, 0)},
                     true, 1, T0);
  EXPECT_EQ(kinds(evs), (std::vector<std::uint16_t>{4, 5, 5}));
}

TEST(ReconcilePass, ProgressAtMostEvery500msWithTheSaturatingRate) {
  State s;
  (void)s.apply({rec(1, TransferState::receiving, 1000)}, true, 0, T0);
  EXPECT_TRUE(s.apply({rec(1, TransferState::receiving, 2000)}, false, 0, T0 + 499ms).empty());
  auto evs = s.apply({rec(1, TransferState::receiving, 3000)}, false, 0, T0 + 500ms);
  ASSERT_EQ(kinds(evs), std::vector<std::uint16_t>{6});
  const auto& p = std::get<protocol::ipc::TransferProgress>(evs[0]);
  EXPECT_EQ(p.bytes_transferred, 3000u);
  EXPECT_EQ(p.rate, 4000u);  // measured from the first observation: 2000 bytes in 0.5 s
  EXPECT_TRUE(s.apply({rec(1, TransferState::receiving, 4000)}, false, 0, T0 + 900ms).empty());
  // Backwards: rate 0 once the interval has passed.
  evs = s.apply({rec(1, TransferState::receiving, 10)}, false, 0, T0 + 1000ms);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<protocol::ipc::TransferProgress>(evs[0]).rate, 0u);
  // A huge jump saturates instead of wrapping.
  evs = s.apply({rec(1, TransferState::receiving, UINT64_MAX)}, false, 0, T0 + 2000ms);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<protocol::ipc::TransferProgress>(evs[0]).rate, UINT64_MAX / 1000);
}

TEST(ReconcilePass, StateChangeWithMoreBytesIsOneChangedEventAndNoProgress) {
  State s;
  (void)s.apply({rec(1, TransferState::receiving, 0)}, true, 0, T0);
  auto evs = s.apply({rec(1, TransferState::completed, 5000)}, true, 1, T0 + 2s);
  EXPECT_EQ(kinds(evs), std::vector<std::uint16_t>{5});
}

TEST(ReconcilePass, OtherFieldsAloneChangeNothingAndVanishedRowsLeaveQuietly) {
  State s;
  (void)s.apply({rec(1, TransferState::receiving, 0), rec(2, TransferState::receiving, 0)}, true, 0, T0);
  auto renamed = rec(1, TransferState::receiving, 0);
  renamed.file_name = "other";
  renamed.updated_at = 99;
  EXPECT_TRUE(s.apply({renamed}, false, 0, T0 + 1s).empty());
  EXPECT_EQ(s.size(), 2u);  // a partial listing removes nothing
  EXPECT_TRUE(s.apply({renamed}, true, 1, T0 + 1s).empty());
  EXPECT_EQ(s.size(), 1u);
}

TEST(ReconcilePass, AnUnfinishedTransferMissingFromThePartialListingAsksForAFullOne) {
  State s;
  (void)s.apply({rec(1, TransferState::receiving, 0), rec(2, TransferState::completed, 0)}, true, 0, T0);
  EXPECT_FALSE(s.needs_full_listing({rec(1, TransferState::receiving, 0)}));
  EXPECT_TRUE(s.needs_full_listing({}));
  s.clear();
  EXPECT_TRUE(s.fresh());
  EXPECT_FALSE(s.needs_full_listing({}));
}

}  // namespace
}  // namespace vantor::engine::reconcile

namespace vantor::engine::netmon {
namespace {

net::AddressSnapshot snap(std::initializer_list<std::pair<const char*, const char*>> entries) {
  net::AddressSnapshot s;
  for (auto [name, addr] : entries) s.emplace(name, *SocketAddr::parse(addr));
  return s;
}

TEST(NetworkMonitor, ReportsOnlyRealDifferencesOncePerChange) {
  Monitor m(snap({{"eth0", "10.0.0.2:0"}, {"wlan0", "192.168.1.5:0"}}));
  struct Step {
    const char* what;
    net::AddressSnapshot next;
    bool changed;
  };
  const Step steps[] = {
      {"same list", snap({{"wlan0", "192.168.1.5:0"}, {"eth0", "10.0.0.2:0"}}), false},
      {"port differs only", snap({{"eth0", "10.0.0.2:7"}, {"wlan0", "192.168.1.5:0"}}), false},
      {"address added", snap({{"eth0", "10.0.0.2:0"}, {"eth0", "10.0.0.3:0"}, {"wlan0", "192.168.1.5:0"}}), true},
      {"seen again", snap({{"eth0", "10.0.0.2:0"}, {"eth0", "10.0.0.3:0"}, {"wlan0", "192.168.1.5:0"}}), false},
      {"adapter renamed", snap({{"eth1", "10.0.0.2:0"}, {"eth1", "10.0.0.3:0"}, {"wlan0", "192.168.1.5:0"}}), true},
      {"v6 replaces v4", snap({{"eth1", "[fd00::2]:0"}, {"eth1", "10.0.0.3:0"}, {"wlan0", "192.168.1.5:0"}}), true},
      {"listing failed", snap({}), true},
      {"still nothing", snap({}), false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(m.observe(s.next), s.changed);
  }
}

}  // namespace
}  // namespace vantor::engine::netmon

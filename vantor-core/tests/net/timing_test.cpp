/*
 * Checks how the timing events of a connection turn durations and addresses into numbers, and what
 * reaches the log. The first two tests call the conversion and counting functions directly. The
 * last emits the events and reads them back through an observer, so it also pins the message texts
 * and the names and order of the fields.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "engine/net/timing.hpp"
#include "util/log.hpp"

namespace vantor::engine::net {
namespace {

TEST(TimingEvents, MillisecondsTruncateAndSaturate) {
  // Fractions of a millisecond are dropped, not rounded: 2 s and 999,999,999 ns is 2999.999999 ms
  // and gives 2999.
  EXPECT_EQ(duration_ms(2, 999'999'999), 2999u);
  EXPECT_EQ(duration_ms(18446744073709551ull, 615'000'000), 18446744073709551615ull);
  // 615 ms brought the sum exactly to the 64-bit maximum; one more must stay there instead of
  // wrapping to 0.
  EXPECT_EQ(duration_ms(18446744073709551ull, 616'000'000), 18446744073709551615ull);
  EXPECT_EQ(duration_ms(UINT64_MAX, 0), UINT64_MAX);
  EXPECT_EQ(duration_ms(std::chrono::nanoseconds(-5)), 0u);
  EXPECT_EQ(duration_ms(std::chrono::milliseconds(1500)), 1500u);
}

TEST(TimingEvents, CandidateCountsIgnorePorts) {
  std::vector<SocketAddr> c;
  for (auto t : {"192.168.1.5:7000", "10.0.0.2:7000", "172.31.255.1:7000", "172.32.0.1:7000", "127.0.0.1:7000",
                 "[fe80::1]:7000"})
    c.push_back(*SocketAddr::parse(t));
  const auto got = count_candidates(c);
  EXPECT_EQ(got.private_v4, 3u);
  EXPECT_EQ(got.other, 3u);
  const auto none = count_candidates({});
  EXPECT_EQ(none.private_v4, 0u);
  EXPECT_EQ(none.other, 0u);
}

TEST(TimingEvents, WrittenWithTheirFieldsInOrder) {
  log::init("vantor_core::engine::net=debug");
  std::vector<log::Record> seen;
  log::Observer obs([&](const log::Record& r) { seen.push_back(r); });
  direct_attempt_event("dial", AttemptOutcome::timeout, 2, std::chrono::milliseconds(10001));
  direct_attempt_event("pair", AttemptOutcome::handshake_error, 0, std::chrono::nanoseconds(0));
  direct_candidates_event("dial", {*SocketAddr::parse("10.0.0.1:1")});
  pairing_timing_event("bound", std::chrono::milliseconds(42));
  ASSERT_EQ(seen.size(), 4u);
  using F = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(seen[0].message, "direct attempt");
  EXPECT_EQ(seen[0].target, "vantor_core::engine::net");
  EXPECT_EQ(seen[0].fields, (F{{"path", "dial"}, {"outcome", "timeout"}, {"index", "2"}, {"elapsed_ms", "10001"}}));
  EXPECT_EQ(seen[1].fields[1].second, "handshake_error");
  EXPECT_EQ(seen[2].message, "direct candidates");
  EXPECT_EQ(seen[2].fields, (F{{"path", "dial"}, {"private_v4", "1"}, {"other", "0"}}));
  EXPECT_EQ(seen[3].message, "pairing timing");
  EXPECT_EQ(seen[3].fields, (F{{"step", "bound"}, {"since_join_ms", "42"}}));
  log::init("info");
}

}  // namespace
}  // namespace vantor::engine::net

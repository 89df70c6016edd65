/*
 * Checks how dial candidates are ordered, how long the dialer backs off after failures, and which
 * peer-supplied relays survive filtering. The first two are pure functions driven by tables, so a
 * new rule is mostly a new row. The relay tests build a configuration, let filter_supplied_relays
 * edit it in place, and read back the peer relays that remain. A PolicyProbe stands behind the
 * policy and remembers reported hosts, so calls that share one probe also share its memory.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/dialer/candidates.hpp"
#include "engine/dialer/supplied_relay.hpp"
#include "relay_client/url.hpp"

namespace vantor::engine::dialer {
namespace {

using store::AddressSource;
using store::PeerAddress;

// EXPECT is used because ASSERT cannot return from a function with a result. A bad literal is
// reported with its text and becomes a default address, so the rest of the table still runs.
PeerAddress row(AddressSource src, const char* addr, std::optional<std::int64_t> success = std::nullopt) {
  auto a = SocketAddr::parse(addr);
  EXPECT_TRUE(a) << addr;
  return PeerAddress{a ? *a : SocketAddr{}, src, success};
}

std::vector<std::string> texts(const std::vector<SocketAddr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.to_string());
  return out;
}

TEST(OrderCandidates, Table) {
  struct Case {
    const char* name;
    std::vector<PeerAddress> rows;
    std::vector<const char*> own;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"source first, link-local never",
       {row(AddressSource::observed, "203.0.113.9:7000", 1000), row(AddressSource::mdns, "192.168.1.7:7000"),
        row(AddressSource::pairing, "10.0.0.5:7000", 500), row(AddressSource::observed, "169.254.3.3:7000", 2000)},
       {},
       {"192.168.1.7:7000", "10.0.0.5:7000", "203.0.113.9:7000"}},
      {"recent success first, none last",
       {row(AddressSource::observed, "8.8.8.1:1"), row(AddressSource::observed, "8.8.8.2:1", 5000),
        row(AddressSource::observed, "8.8.8.3:1", 9000)},
       {},
       {"8.8.8.3:1", "8.8.8.2:1", "8.8.8.1:1"}},
      {"class without own addresses",
       {row(AddressSource::pairing, "10.0.0.5:7000"), row(AddressSource::pairing, "192.168.1.7:7000")},
       {},
       {"192.168.1.7:7000", "10.0.0.5:7000"}},
      {"own subnet wins",
       {row(AddressSource::pairing, "192.168.1.7:7000"), row(AddressSource::pairing, "10.0.0.5:7000")},
       {"10.0.0.20:0"},
       {"10.0.0.5:7000", "192.168.1.7:7000"}},
      {"equal class: IPv4 before IPv6, then address, then port",
       {row(AddressSource::mdns, "[2001:db8::1]:5"), row(AddressSource::mdns, "8.8.8.8:9"),
        row(AddressSource::mdns, "8.8.8.8:3"), row(AddressSource::mdns, "1.1.1.1:9")},
       {},
       {"1.1.1.1:9", "8.8.8.8:3", "8.8.8.8:9", "[2001:db8::1]:5"}},
      {"IPv6 link-local is kept (only IPv4 link-local is dropped)",
       {row(AddressSource::mdns, "[fe80::1]:5")}, {}, {"[fe80::1]:5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SocketAddr> own;
    // Own addresses are dereferenced straight after parsing, so each literal in that column must
    // be valid.
    for (auto o : c.own) own.push_back(*SocketAddr::parse(o));
    EXPECT_EQ(texts(order_candidates(c.rows, own)), c.want);
  }
}

TEST(Backoff, RangesPerFailureCount) {
  using std::chrono::milliseconds;
  struct Case {
    std::uint32_t failures;
    long lo_ms, hi_ms;
  };
  // The lower bound doubles from 500 ms and the upper bound is twice the lower. Five failures give
  // 500 * 32 = 16000 ms; six would give 32000, so the cap of 30000 applies. UINT32_MAX guards
  // against the doubling overflowing for huge counts.
  const Case cases[] = {{0, 500, 1000},     {1, 1000, 2000},   {2, 2000, 4000}, {3, 4000, 8000},
                        {5, 16000, 32000},  {6, 30000, 60000}, {40, 30000, 60000}, {UINT32_MAX, 30000, 60000}};
  for (const auto& c : cases) {
    EXPECT_EQ(backoff_delay(c.failures, 0), milliseconds(c.lo_ms)) << c.failures;
    EXPECT_EQ(backoff_delay(c.failures, 1000), milliseconds(c.hi_ms)) << c.failures;
    EXPECT_EQ(backoff_delay(c.failures, 1001), milliseconds(c.lo_ms)) << c.failures;  // v mod 1001
  }
  // 65535 % 1001 is 470, so the delay is 500 ms + 500 ms * 470 / 1000 = 735 ms. The ll suffix
  // matters: 500'000'000 * 470 does not fit in 32 bits.
  EXPECT_EQ(backoff_delay(0, 65535), std::chrono::nanoseconds(500'000'000 + 500'000'000ll * (65535 % 1001) / 1000));
}

// The policy's callbacks capture this, so a probe must stay in place and outlive each policy made
// from it.
struct PolicyProbe {
  std::set<std::string> confirmed;
  std::set<std::string> reported;
  std::vector<std::pair<std::string, std::string>> hook_calls;
  SuppliedRelayPolicy policy(bool with_hook) {
    SuppliedRelayPolicy p;
    p.is_confirmed = [this](std::string_view h) { return confirmed.count(std::string(h)) != 0; };
    // insert().second is true just for the first insertion of a host, which is what makes a repeat
    // report answer false.
    p.first_report = [this](std::string_view h) { return reported.insert(std::string(h)).second; };
    if (with_hook)
      p.unconfirmed_hook = [this](const std::string& h, const std::string& peer) { hook_calls.emplace_back(h, peer); };
    return p;
  }
};

store::RelayConfiguration config_with(std::vector<std::string> own, std::vector<std::pair<std::string, std::string>> supplied) {
  store::RelayConfiguration c;
  for (auto& u : own) c.relays.push_back(store::ConfiguredRelay{u, SecretBytes(Bytes{1}), false, false, std::nullopt});
  for (auto& [peer, url] : supplied)
    c.peer_relays.push_back(
        store::PeerRelay{peer, store::ConfiguredRelay{url, SecretBytes(Bytes{2}), false, false, std::nullopt}});
  return c;
}

std::vector<std::string> supplied_urls(const store::RelayConfiguration& c) {
  std::vector<std::string> out;
  for (const auto& r : c.peer_relays) out.push_back(r.relay.url);
  return out;
}

TEST(SuppliedRelay, UnknownHostIsReportedOnceAndSkipped) {
  PolicyProbe probe;
  auto cfg = config_with({"wss://a.example", "wss://b.example"}, {{"peer1", "wss://r.example"}});
  filter_supplied_relays(probe.policy(true), cfg);
  EXPECT_TRUE(cfg.peer_relays.empty());
  ASSERT_EQ(probe.hook_calls.size(), 1u);
  EXPECT_EQ(probe.hook_calls[0].second, "peer1");

  // The filter has already emptied the first configuration, so a fresh one is needed. The policy
  // is new as well; the memory of the earlier report lives in the probe.
  auto again = config_with({"wss://a.example", "wss://b.example"}, {{"peer1", "wss://r.example"}});
  filter_supplied_relays(probe.policy(true), again);
  EXPECT_TRUE(again.peer_relays.empty());
  EXPECT_EQ(probe.hook_calls.size(), 1u) << "a host is reported only once";
}

TEST(SuppliedRelay, KeptWhenConfirmedOwnOrWithoutHook) {
  PolicyProbe probe;
  // p1 shares its host with the own relay, and the differing path does not matter. p2 is confirmed
  // below. p3 and p4 are neither, so both are dropped.
  auto cfg = config_with({"wss://a.example/relay"},
                         {{"p1", "wss://a.example/other"}, {"p2", "wss://c.example"}, {"p3", "https://a.example"},
                          {"p4", "wss://127.0.0.1:9"}});
  // The key comes from relay_host so that it has the same form as the host the filter looks up.
  probe.confirmed.insert(*relay_client::relay_host("wss://c.example"));
  filter_supplied_relays(probe.policy(true), cfg);
  EXPECT_EQ(supplied_urls(cfg), (std::vector<std::string>{"wss://a.example/other", "wss://c.example"}));
  EXPECT_EQ(probe.hook_calls.size(), 1u) << "the loopback host is reported; the non-wss URL has no host";

  PolicyProbe open;
  // Neither host is own or confirmed, yet both stay: without a hook nothing is filtered, and
  // first_report is not even asked.
  auto unfiltered = config_with({}, {{"p1", "wss://r.example"}, {"p2", "wss://127.0.0.1:9"}});
  filter_supplied_relays(open.policy(false), unfiltered);
  EXPECT_EQ(unfiltered.peer_relays.size(), 2u);
  EXPECT_TRUE(open.reported.empty());
}

}  // namespace
}  // namespace vantor::engine::dialer

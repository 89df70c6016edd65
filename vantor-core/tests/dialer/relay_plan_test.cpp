/*
 * Checks how a stored relay configuration becomes the plan for dialing one peer: which relays are
 * tried, in what order, and with which rendezvous token. Each test feeds config_for through a
 * policy built on a ConfirmedRelays registry. The registry carries the confirmed and already
 * reported hosts, so it has to be shared between calls whose reports should be counted together.
 */
#include <gtest/gtest.h>

#include "engine/dialer/store_host.hpp"
#include "engine/relay/rendezvous.hpp"
#include "relay/config_fixture.hpp"
#include "relay_client/url.hpp"

namespace vantor::engine::dialer {
namespace {

using namespace relay_testing;

struct HookLog {
  std::vector<std::pair<std::string, std::string>> calls;
};

// Every call builds an equal configuration, which lets a test derive the expected token separately
// from the plan under test.
store::RelayConfiguration config_for(const std::string& peer) {
  store::RelayConfiguration c;
  c.relays.push_back(own_relay("wss://a.example", 1));
  c.relays.push_back(own_relay("wss://b.example", 2));
  c.peer_relays.push_back(supplied_relay(peer, "wss://r.example", 3));
  c.rendezvous_keys.push_back(key_of(peer, 9));
  return c;
}

std::vector<std::string> urls(const RelayPlan& p) {
  std::vector<std::string> out;
  for (const auto& t : p.targets) out.push_back(t.url);
  return out;
}

TEST(RelayPlanFrom, SuppliedFirstThenOwnWithOneToken) {
  const auto peer = id_of(0x42);
  noise::PublicKey own{};
  own.fill(0x11);
  auto registry = std::make_shared<relay::ConfirmedRelays>();
  // The null hook turns filtering off, so r.example stays although the registry has not confirmed
  // it.
  auto plan = relay_plan_from(config_for(peer), supplied_relay_policy(registry, nullptr), own, peer);
  ASSERT_TRUE(plan);
  EXPECT_EQ(urls(*plan), (std::vector<std::string>{"wss://r.example", "wss://a.example", "wss://b.example"}));
  ASSERT_TRUE(plan->targets[0].token);
  const auto expected = relay::dial_token(crypto::StaticKey(own), peer, config_for(peer));
  ASSERT_TRUE(expected);
  EXPECT_TRUE(std::equal(plan->token.reveal().begin(), plan->token.reveal().end(), expected->token.reveal().begin()));
}

TEST(RelayPlanFrom, UnconfirmedSuppliedRelayIsReportedOnceAndSkipped) {
  const auto peer = id_of(0x42);
  noise::PublicKey own{};
  auto registry = std::make_shared<relay::ConfirmedRelays>();
  HookLog log;
  // The hook captures log by reference, so log must outlive the policy.
  auto policy = supplied_relay_policy(
      registry, [&](const std::string& host, const std::string& p) { log.calls.emplace_back(host, p); });
  auto first = relay_plan_from(config_for(peer), policy, own, peer);
  // Same policy and registry as the first call: the relay is skipped again, but the hook stays
  // silent.
  auto second = relay_plan_from(config_for(peer), policy, own, peer);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(urls(*first), (std::vector<std::string>{"wss://a.example", "wss://b.example"}));
  EXPECT_EQ(urls(*second), urls(*first));
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].second, peer);

  auto confirmed = std::make_shared<relay::ConfirmedRelays>(std::set<std::string>{*relay_client::relay_host("wss://r.example")});
  // The hook is set here, if empty, so the filter is active and the third target survives through
  // its confirmation alone.
  auto kept = relay_plan_from(config_for(peer), supplied_relay_policy(confirmed, [](auto&, auto&) {}), own, peer);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->targets.size(), 3u);
}

TEST(RelayPlanFrom, NoRendezvousKeyNoPlan) {
  const auto peer = id_of(0x42);
  auto c = config_for(peer);
  // The relays remain in place, so the missing key is the sole reason for getting no plan.
  c.rendezvous_keys.clear();
  EXPECT_FALSE(relay_plan_from(std::move(c), {}, noise::PublicKey{}, peer));
}

}  // namespace
}  // namespace vantor::engine::dialer

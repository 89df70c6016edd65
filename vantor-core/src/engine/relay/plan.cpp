/*
 * Turns the stored relay configuration into a listen plan and keeps track of which relay hosts are
 * expected. The plan is keyed by URL and supplying peer, so one URL can have separate listeners
 * with separate credentials and token sets. Host tracking is independent of the plan and takes one
 * mutex at a time, never two together.
 */
#include "engine/relay/plan.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vantor::engine::relay {

std::size_t RelayKeyHash::operator()(const RelayKey& k) const noexcept {
  const std::size_t h = std::hash<std::string>{}(k.url);
  if (!k.supplied_by) return h;
  // Mixes the peer into the URL's hash, so one URL supplied by several peers spreads over buckets.
  return h ^ (std::hash<std::string>{}(*k.supplied_by) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

bool token_less(const RendezvousToken& a, const RendezvousToken& b) {
  return std::memcmp(a.reveal().data(), b.reveal().data(), RendezvousToken::size()) < 0;
}

namespace {

TokenList copy_of(const TokenList& list) { return TokenList(list.begin(), list.end()); }

void insert(ListenPlan& plan, RelayKey key, const SecretBytes& token, TokenList tokens) {
  // A key met again replaces what the first insert put there.
  auto& entry = plan[std::move(key)];
  entry.access_token = token.clone();
  entry.tokens = std::move(tokens);
}

}  // namespace

ListenPlan listen_tokens(std::string_view own_id, const store::RelayConfiguration& config, std::uint64_t hour) {
  ListenPlan plan;
  TokenList combined;  // wipes every token when it goes
  // Up to three tokens per key, so two keys give at most six, and every relay configured here gets
  // a copy of them all.
  for (const auto& k : config.rendezvous_keys) {
    auto mine = rendezvous_tokens(own_id, k.peer_id, k.key.reveal(), hour);
    for (auto& t : mine) combined.push_back(std::move(t));
  }
  for (const auto& own : config.relays) insert(plan, RelayKey{own.url, std::nullopt}, own.access_token, copy_of(combined));
  for (const auto& supplied : config.peer_relays) {
    const auto key = std::find_if(config.rendezvous_keys.begin(), config.rendezvous_keys.end(),
                                  [&](const store::PeerRendezvousKey& k) { return k.peer_id == supplied.peer_id; });
    // Without a rendezvous key there are no tokens to register, so the relay gets no listener.
    if (key == config.rendezvous_keys.end()) continue;
    insert(plan, RelayKey{supplied.relay.url, supplied.peer_id}, supplied.relay.access_token,
           rendezvous_tokens(own_id, key->peer_id, key->key.reveal(), hour));
  }
  // A fixed order matters: reconcile compares token lists position by position, so the same tokens
  // in another order would count as a change.
  for (auto& [key, entry] : plan) std::sort(entry.tokens.begin(), entry.tokens.end(), token_less);
  return plan;
}

bool ConfirmedRelays::contains(std::string_view host) {
  auto held = confirmed_.lock_ignoring_poison();
  return held->find(host) != held->end();
}

bool ConfirmedRelays::report(std::string_view host) {
  auto held = reported_.lock_ignoring_poison();
  return held->emplace(host).second;
}

std::optional<std::string> ConfirmedRelays::note_supplied(std::string_view peer_id, std::string_view host,
                                                          const std::set<std::string>& own_hosts) {
  // Copied so that the confirmed lock is released before the supplied one is taken.
  std::set<std::string, std::less<>> ours(own_hosts.begin(), own_hosts.end());
  {
    auto held = confirmed_.lock_ignoring_poison();
    ours.insert(held->begin(), held->end());
  }
  bool expected = ours.count(host) != 0;
  std::optional<std::string> last;
  {
    auto held = supplied_.lock_ignoring_poison();
    auto it = held->find(peer_id);
    if (it == held->end()) {
      held->emplace(std::string(peer_id), std::string(host));
    } else {
      // The new host is stored even when unexpected, so a change from A to B returns A once, and B
      // again returns nothing.
      expected = expected || it->second == host;
      last = std::exchange(it->second, std::string(host));
    }
  }
  if (expected || (!last && ours.empty())) return std::nullopt;
  if (last) return last;
  std::string all;
  for (const auto& h : ours) all += (all.empty() ? "" : ", ") + h;
  return all;
}

}  // namespace vantor::engine::relay

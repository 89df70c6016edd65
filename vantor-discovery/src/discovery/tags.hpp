#pragma once
// Recognising paired peers on the local network. An announcement names no device: it
// carries a random instance label and a tag that only holders of the announcer's
// discovery secret can compute (crypto::mdns_label of the secret and the hour). We
// expect each peer's tags of the previous, current and next hour, and keep the
// instances we recognised in the found table, reporting Found and Lost to the engine.
//
// Owned by the discovery task alone; the operations are pure and return the events
// to deliver, in order.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "discovery/types.hpp"

namespace vantor::discovery::service {

inline constexpr std::size_t MAX_FOUND = 256;

struct PeerSecret {
  std::string peer_id;
  SecretArray<32> secret;
};

namespace event {
struct Found {
  std::string peer_id;
  std::vector<SocketAddr> addresses;  // the announced IPs with its port
};
struct Lost {
  std::string peer_id;
};
}  // namespace event
using DiscoveryEvent = std::variant<event::Found, event::Lost>;

class ExpectedTags {
 public:
  explicit ExpectedTags(std::vector<PeerSecret> peers = {}) : peers_(std::move(peers)) {}
  // The peer whose tag (hour - 1 .. hour + 1) matches; the cache is rebuilt on the first
  // lookup in a new hour. Every cached tag is compared, in constant time each.
  std::optional<std::string> lookup(std::string_view received, std::uint64_t now_unix_secs);
  // Every tag expected now (the cache brought up to date first).
  std::vector<std::string> current(std::uint64_t now_unix_secs);
  bool has_peer(std::string_view peer_id) const;
  std::optional<std::uint64_t> cache_hour() const { return cache_hour_; }
  std::size_t cached() const { return tags_.size(); }

 private:
  void refresh(std::uint64_t hour);
  std::vector<PeerSecret> peers_;
  std::optional<std::uint64_t> cache_hour_;
  std::vector<std::pair<std::size_t, std::string>> tags_;
};

class FoundTable {
 public:
  // One resolved announcement whose instance is not our own label: validated, matched,
  // then recorded (Found) or forgotten.
  std::vector<DiscoveryEvent> handle_browse(const ResolvedAnnouncement& a, std::string_view own_label,
                                            ExpectedTags& tags, std::uint64_t now_unix_secs);
  // Forgets an instance; Lost when it was its peer's last one.
  std::vector<DiscoveryEvent> update_found(const std::string& instance);
  // A new peer list: instances of peers no longer in it are forgotten.
  std::vector<DiscoveryEvent> replace_peers(ExpectedTags& tags, std::vector<PeerSecret> peers);

  std::size_t size() const { return found_.size(); }
  std::optional<std::string> peer_of(const std::string& instance) const;

 private:
  void forget(const std::string& instance, std::vector<DiscoveryEvent>& out);
  std::unordered_map<std::string, std::string> found_;  // instance name -> peer id
};

}  // namespace vantor::discovery::service

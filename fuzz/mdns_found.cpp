// Announcements from anyone on the LAN through the record checks into the found table,
// mixed with removals, peer list changes and the passing hours. Announcements may
// carry a paired peer's real tag (the harness knows the secrets), so the table's
// bookkeeping is reached, not only the refusals. After every step: Found only for a
// paired peer, with at most 8 checked addresses on the announced port; Lost only for
// a peer that no longer has an instance; the table stays within its bound.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crypto/derive.hpp"
#include "discovery/announcement.hpp"
#include "discovery/tags.hpp"
#include "input_reader.hpp"

using namespace vantor;
using namespace vantor::discovery;
using namespace vantor::discovery::service;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

using fuzz_input::Reader;

constexpr std::uint64_t START = 1'700'000'000;
const std::string PEER_IDS[3] = {std::string(32, 'a'), std::string(32, 'b'), std::string(32, 'c')};

PeerSecret secret_of(int i) { return PeerSecret{PEER_IDS[i], SecretArray<32>(Bytes(32, static_cast<std::uint8_t>(i + 1)))}; }

std::vector<PeerSecret> peers_of(unsigned mask) {
  std::vector<PeerSecret> out;
  for (int i = 0; i < 3; ++i)
    if (mask & (1u << i)) out.push_back(secret_of(i));
  return out;
}

// An instance name: mostly one of a few, so that names meet again.
std::string instance(Reader& in) {
  const std::uint8_t b = in.byte();
  if (b < 200) return "i" + std::to_string(b % 8);
  return in.text(70);
}

// A peer's tag of an hour, derived once: the derivation costs more than a whole step.
const std::string& tag_of(int peer, std::uint64_t hour) {
  static std::map<std::pair<int, std::uint64_t>, std::string> made;
  auto [it, fresh] = made.try_emplace({peer, hour});
  if (fresh) {
    auto tag = crypto::mdns_label(secret_of(peer).secret.reveal(), hour);
    check(tag.has_value());
    it->second = std::move(*tag);
  }
  return it->second;
}

Bytes tag_value(Reader& in, std::uint64_t now) {
  const std::uint8_t b = in.byte();
  if (b < 160) {  // a peer's tag of the hour before, of this one, of the next, or further off
    const std::string& tag = tag_of(b % 3, now / 3600 + (b % 5) - 2);
    return Bytes(tag.begin(), tag.end());
  }
  const std::string t = in.text(20);
  return Bytes(t.begin(), t.end());
}

ResolvedAnnouncement announcement(Reader& in, std::uint64_t now) {
  ResolvedAnnouncement a;
  a.name = instance(in);
  a.port = static_cast<std::uint16_t>(in.byte() << 8 | in.byte());
  const std::uint8_t shape = in.byte();
  const int entries = shape < 128 ? 2 : shape % 40;
  for (int i = 0; i < entries; ++i) {
    TxtEntry e;
    const std::uint8_t k = in.byte();
    static const char* const KEYS[] = {"v", "t", "V", "T"};
    if (k < 200) e.key = KEYS[k % 4]; else e.key = in.text(255);
    const std::uint8_t v = in.byte();
    if (v < 100) e.value = e.key == "v" || e.key == "V" ? Bytes{'1'} : tag_value(in, now);
    else if (v < 230) { const std::string t = in.text(255); e.value = Bytes(t.begin(), t.end()); }
    a.txt.push_back(std::move(e));
  }
  for (int n = in.byte() % 12; n > 0; --n) {
    SocketAddr ip;
    const std::uint8_t kind = in.byte();
    ip.is_v6 = kind & 1;
    for (std::size_t i = 0; i < (ip.is_v6 ? 16u : 4u); ++i) ip.ip[i] = in.byte();
    if (kind & 2) { ip.ip[0] = 0xfe; ip.ip[1] = 0x80; }
    ip.port = 9;
    a.addresses.push_back(ip);
  }
  return a;
}

struct Model {
  FoundTable table;
  ExpectedTags tags{peers_of(7)};
  unsigned peers = 7;
  std::set<std::string> names;  // every instance name handed to the table
  // Instances per peer as the table held them after the last step: worked out once a
  // step and kept as the next one's "before" (the hours passing change nothing in it).
  std::map<std::string, int> held;

  std::map<std::string, int> per_peer() const {
    std::map<std::string, int> out;
    for (const auto& n : names)
      if (auto p = table.peer_of(n)) ++out[*p];
    return out;
  }

  void check_events(const std::vector<DiscoveryEvent>& events, const ResolvedAnnouncement* a) {
    std::map<std::string, int> after = per_peer();
    const std::map<std::string, int>& before = held;
    for (const auto& ev : events) {
      if (auto* f = std::get_if<event::Found>(&ev)) {
        check(tags.has_peer(f->peer_id) && a != nullptr && after.count(f->peer_id));
        check(f->addresses.size() <= MAX_ANNOUNCED_ADDRESSES);
        for (const auto& ip : f->addresses) {
          check(ip.port == a->port && ip.scope_id == 0);
          check(!(ip.is_v6 && ip.ip[0] == 0xfe && (ip.ip[1] & 0xc0) == 0x80));
        }
      } else {
        const auto& lost = std::get<event::Lost>(ev).peer_id;
        check(before.count(lost) && !after.count(lost));
      }
    }
    check(table.size() <= MAX_FOUND);
    held = std::move(after);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  Model m;
  std::uint64_t now = START;
  for (int steps = 0; steps < 64 && !in.empty(); ++steps) {
    switch (in.byte() % 6) {
      case 0:
      case 1: {
        const auto a = announcement(in, now);
        m.names.insert(a.name);
        auto events = m.table.handle_browse(a, "own", m.tags, now);
        m.check_events(events, &a);
        break;
      }
      case 2: {
        const std::string name = instance(in);
        m.names.insert(name);
        m.check_events(m.table.update_found(name), nullptr);
        break;
      }
      case 3:
        m.peers = in.byte() % 8;
        m.check_events(m.table.replace_peers(m.tags, peers_of(m.peers)), nullptr);
        for (const auto& [peer, n] : m.held) check(m.tags.has_peer(peer));
        break;
      case 4:
        now += std::uint64_t{in.byte()} * 300;
        break;
      default: {  // a crowd of instances with one peer's current tag, checked as one batch
        const int peer = in.byte() % 3;
        const std::string& tag = tag_of(peer, now / 3600);
        std::vector<DiscoveryEvent> events;
        ResolvedAnnouncement a{"", {TxtEntry{"v", Bytes{'1'}}, TxtEntry{"t", Bytes(tag.begin(), tag.end())}}, {}, 7};
        for (int i = 0, n = in.byte() + 100; i < n; ++i) {
          a.name = "crowd" + std::to_string(i);
          m.names.insert(a.name);
          for (auto& ev : m.table.handle_browse(a, "own", m.tags, now)) events.push_back(std::move(ev));
        }
        m.check_events(events, &a);
        break;
      }
    }
  }
  return 0;
}

// Two engines over paths as people have them (a small MTU, a slow bottleneck with a
// drop-tail buffer, a long round trip, loss), each reached directly and through a relay
// across the same path: a file arrives whole, a transfer paused mid-way and resumed
// arrives whole, and clipboard text pushed on one side arrives on the other.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "clipboard/support.hpp"
#include "path.hpp"
#include "test_relay.hpp"
#include "two_engines.hpp"
#include "../state/temp_dir.hpp"

namespace vantor::engine::e2e {
namespace {

using protocol::api::PeerLink;
using protocol::api::RelayConnection;
using Limit = std::chrono::steady_clock::duration;

constexpr std::uint16_t TRANSFER_PAUSE = 34, TRANSFER_RESUME = 35;
constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB;

enum class Link { direct, relayed };
enum class Pauser { sender, receiver };

struct PathCase {
  const char* name;
  netns::PathOptions path;
  std::size_t file_bytes;    // the plain transfer
  std::size_t paused_bytes;  // long enough that a pause a quarter of the way in lands mid-way
  Pauser pauser;
  Limit limit;  // each step's hang detector, sized for the path's rate
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

netns::PathOptions mtu(int bytes) {
  netns::PathOptions o;
  o.mtu = bytes;
  return o;
}
netns::PathOptions bottleneck(std::uint64_t bps, std::size_t buffer) {
  netns::PathOptions o;
  o.rate_bps = bps;
  o.buffer_bytes = buffer;
  return o;
}
netns::PathOptions round_trip(double ms) {
  netns::PathOptions o;
  o.round_trip_ms = ms;
  return o;
}
netns::PathOptions lossy(double share) {
  netns::PathOptions o;
  o.loss = share;
  return o;
}

// At 64 kbit/s a file moves at about 8 KB/s: the two there stay below 200 KiB (and so
// below a DATA message that would outlast the dead-peer rule).
const PathCase PATHS[] = {
    {"Mtu1280", mtu(1280), 6 * MiB + 7, 48 * MiB + 5, Pauser::receiver, 120s},
    {"Rate64kbit", bottleneck(64'000, 32 * KiB), 120 * KiB + 7, 180 * KiB + 5, Pauser::sender, 300s},
    {"RoundTrip200ms", round_trip(200), 6 * MiB + 7, 48 * MiB + 5, Pauser::receiver, 120s},
    {"Loss1Percent", lossy(0.01), 6 * MiB + 7, 48 * MiB + 5, Pauser::sender, 120s},
};

// The relay runs inside b's namespace, listening on all its addresses: b reaches it on
// its own loopback, a through a hop from its loopback across the path, both at the
// URL the relay's certificate names.
struct Relayed {
  std::unique_ptr<test_relay::TestRelay> relay;
  std::unique_ptr<netns::HopForward> hop;
  std::string error;

  static Relayed start(const netns::Path& path) {
    Relayed r;
    test_relay::Options o;
    o.listen_address = "0.0.0.0";
    r.relay = path.b().make([&] { return std::make_unique<test_relay::TestRelay>(o); });
    if (!r.relay) {
      r.error = "no relay inside " + path.b().ns;
      return r;
    }
    SocketAddr at = path.b().v4;
    at.port = r.relay->port();
    auto hop = netns::HopForward::start(path.a(), r.relay->port(), at);
    if (!hop) r.error = hop.error();
    else r.hop = std::move(*hop);
    return r;
  }
};

// Both engines, clipboards in memory, with their relay roots when relayed.
struct World {
  World(const netns::Path& path, Link link)
      : relayed(link == Link::relayed ? Relayed::start(path) : Relayed{}),
        a(path.a(), tmp.path / "a", "device a", std::make_shared<clipboard::testing::MemoryBackend>(), roots()),
        b(path.b(), tmp.path / "b", "device b", std::make_shared<clipboard::testing::MemoryBackend>(), roots()) {}
  std::vector<Bytes> roots() const {
    if (!relayed.relay) return {};
    return {relayed.relay->ca().root_der};
  }
  Relayed relayed;
  vantor::testing::TempDir tmp;
  Node a, b;
};

// The engine is given the relay through the API and listens there for its peers.
void listen_at(Node& n, const test_relay::TestRelay& relay, Limit limit) {
  n.answer(RELAYS_ADD, params(kv(1, text(relay.url())), kv(2, vantor::testing::bytes(Bytes(24, 0x5d)))));
  auto up = n.wait_for<ipcp::RelayChanged>([&](const ipcp::RelayChanged& c) {
    return c.relay.url == relay.url() && c.relay.connection == RelayConnection::connected && !c.removed;
  }, limit);
  ASSERT_TRUE(up) << n.dir << ": the relay listener never registered";
}

// Paired once, over the link the case names: {a's id of b, b's id of a}.
std::optional<std::pair<std::string, std::string>> pair_over(World& w, Link link, Limit limit) {
  if (link == Link::direct) return pair_up(w.a, w.b);
  listen_at(w.a, *w.relayed.relay, limit);
  listen_at(w.b, *w.relayed.relay, limit);
  if (::testing::Test::HasFatalFailure()) return std::nullopt;
  auto ids = pair_up(w.a, w.b, PairVia::relay);
  if (!ids) return ids;
  auto relayed = [](const std::string& who) {
    return std::function<bool(const ipcp::PeerChanged&)>(
        [who](const ipcp::PeerChanged& c) { return c.peer.peer_id == who && c.peer.link == PeerLink::relay; });
  };
  EXPECT_TRUE(w.a.wait_for<ipcp::PeerChanged>(relayed(ids->first), limit)) << "a never reached b through the relay";
  EXPECT_TRUE(w.b.wait_for<ipcp::PeerChanged>(relayed(ids->second), limit)) << "b never reached a through the relay";
  return ids;
}

std::filesystem::path write_file(const Node& n, const std::string& name, const std::string& bytes) {
  const auto file = n.dir / name;
  std::ofstream(file, std::ios::binary) << bytes;
  return file;
}

void clipboard_arrives(Node& a, Node& b, const std::string& a_id, const std::string& b_id, Limit limit) {
  share_clipboard(a, b_id);
  share_clipboard(b, a_id);
  const std::string copied = "copied on a \xE2\x9C\x93 across the path";
  protocol::cbor::Array to_b;
  to_b.push_back(text(b_id));
  a.answer(CLIP_PUSH_LOCAL, params(kv(1, text(copied)), kv(2, Value::from_array(std::move(to_b)))));
  auto clip = b.wait_for<ipcp::ClipboardReceived>(nullptr, limit);
  ASSERT_TRUE(clip) << "the clipboard text never reached b";
  EXPECT_EQ(clip->peer_id, a_id);
  ASSERT_TRUE(clip->item_id);
  auto item = b.answer(CLIP_GET, params(kv(1, id(*clip->item_id))));
  ASSERT_TRUE(field(item, 1) && field(item, 1)->if_text());
  EXPECT_EQ(*field(item, 1)->if_text(), copied);
}

void file_arrives(Node& a, Node& b, const std::string& b_id, std::size_t size, Limit limit) {
  const std::string bytes = pattern(size, 11);
  const auto file = write_file(a, "whole.bin", bytes);
  auto got = send_and_accept(a, b, b_id, file, limit);
  ASSERT_TRUE(got) << "the file never arrived";
  EXPECT_TRUE(*got == bytes) << "b received " << got->size() << " bytes of " << bytes.size();
}

// What `n` reports of `tid` in direction `dir` (its state and offset), for failures.
std::string where(Node& n, const protocol::fields::Id16& tid, const std::string& peer, TransferDirection dir) {
  const std::uint64_t wire_dir = dir == TransferDirection::incoming ? 1 : 2;
  auto got = n.call(TRANSFER_GET, params(kv(1, id(tid)), kv(2, text(peer)), kv(3, u(wire_dir))));
  if (!got || !*got) return "unknown";
  const Value& v = **got;
  auto number = [&](std::uint64_t key) {
    const auto* f = field(v, key);
    return f && f->if_unsigned() ? std::to_string(*f->if_unsigned()) : std::string("?");
  };
  return "state " + number(7) + " at offset " + number(6);
}

void paused_transfer_resumes(const netns::Path& path, Node& a, Node& b, const std::string& b_id,
                             const std::string& a_id, std::size_t size, Pauser pauser, Limit limit) {
  const std::string bytes = pattern(size, 12);
  const auto file = write_file(a, "paused.bin", bytes);
  a.forget();
  b.forget();
  const auto carried_before = path.carried_to_b();
  const auto tid = offer_and_accept(a, b, b_id, a_id, file, limit);
  ASSERT_TRUE(tid);
  auto seen = [&] {
    return "sender " + where(a, *tid, b_id, TransferDirection::outgoing) + ", receiver " +
           where(b, *tid, a_id, TransferDirection::incoming);
  };
  // Mid-way by what the path carried, not by reported offsets: the receiver records its
  // offset only at checkpoints, and a file below one DATA message has none before its end.
  const auto give_up = std::chrono::steady_clock::now() + limit;
  bool crossing = false;
  while (!(crossing = path.carried_to_b() - carried_before >= bytes.size() / 4) &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(crossing) << "the transfer never got a quarter of the way: " << seen();

  Node& by = pauser == Pauser::sender ? a : b;
  const std::string& peer = pauser == Pauser::sender ? b_id : a_id;
  const std::uint64_t dir = pauser == Pauser::sender ? 2 : 1;
  auto paused = by.call(TRANSFER_PAUSE, params(kv(1, id(*tid)), kv(2, text(peer)), kv(3, u(dir))));
  ASSERT_TRUE(paused) << "pause refused: " << paused.error().code << " " << paused.error().message.value_or("");
  // Both sides hold it paused, with the file not yet whole.
  auto paused_at = [&](Node& n, TransferDirection d) {
    return n.wait_for<ipcp::TransferChanged>([&](const ipcp::TransferChanged& c) {
      return c.transfer.transfer_id == *tid && c.transfer.direction == d && c.transfer.state == TransferState::paused;
    }, limit);
  };
  ASSERT_TRUE(paused_at(a, TransferDirection::outgoing)) << "the sender never showed the transfer paused: " << seen();
  auto at_b = paused_at(b, TransferDirection::incoming);
  ASSERT_TRUE(at_b) << "the receiver never showed the transfer paused: " << seen();
  EXPECT_LT(at_b->transfer.offset, bytes.size());

  a.forget();
  b.forget();
  auto resumed = by.call(TRANSFER_RESUME, params(kv(1, id(*tid)), kv(2, text(peer)), kv(3, u(dir))));
  ASSERT_TRUE(resumed) << "resume refused: " << resumed.error().code << " " << resumed.error().message.value_or("");
  auto done = end_of(b, *tid, TransferDirection::incoming, limit);
  ASSERT_TRUE(done) << "the resumed transfer never ended: " << seen();
  EXPECT_EQ(done->transfer.state, TransferState::completed);
  const std::string got = read_all(received_path(b, *done, file));
  EXPECT_TRUE(got == bytes) << "b received " << got.size() << " bytes of " << bytes.size();
}

class PathMatrix : public ::testing::TestWithParam<std::tuple<PathCase, Link>> {};

TEST_P(PathMatrix, FilePausedFileAndClipboardArrive) {
  const auto& [c, link] = GetParam();
  netns::PathOptions options = c.path;
  // A network that blocks UDP leaves the relay as the only way through.
  if (link == Link::relayed) options.carry = netns::Carry::no_udp;
  if (auto why = netns::Path::unavailable()) GTEST_SKIP() << *why;
  auto path = netns::Path::create(options);
  ASSERT_TRUE(path) << path.error();
  World w(**path, link);
  ASSERT_TRUE(w.relayed.error.empty()) << w.relayed.error;
  ASSERT_TRUE(w.a.engine && w.b.engine);
  const auto ids = pair_over(w, link, c.limit);
  ASSERT_TRUE(ids);
  const auto& [b_id, a_id] = *ids;

  {
    SCOPED_TRACE("clipboard");
    clipboard_arrives(w.a, w.b, a_id, b_id, c.limit);
  }
  {
    SCOPED_TRACE("file");
    file_arrives(w.a, w.b, b_id, c.file_bytes, c.limit);
  }
  {
    SCOPED_TRACE("paused file");
    paused_transfer_resumes(**path, w.a, w.b, b_id, a_id, c.paused_bytes, c.pauser, c.limit);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, PathMatrix,
                         ::testing::Combine(::testing::ValuesIn(PATHS), ::testing::Values(Link::direct, Link::relayed)),
                         [](const ::testing::TestParamInfo<std::tuple<PathCase, Link>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Link::direct ? "Direct" : "Relayed");
                         });

// Through the relay over a phone's uplink: one DATA message takes longer to cross than
// the 30 s after which a silent peer counts as dead, yet the relayed session holds while
// its bytes arrive and the file lands whole.
struct SlowRelayCase {
  const char* name;
  std::uint64_t bps;
  std::size_t size;
  Limit limit;  // several times what the rate needs for the file
};

void PrintTo(const SlowRelayCase& c, std::ostream* os) { *os << c.name; }

class SlowRelayedLink : public ::testing::TestWithParam<SlowRelayCase> {};

TEST_P(SlowRelayedLink, SessionHoldsWhileALargeMessageCrosses) {
  const auto& c = GetParam();
  netns::PathOptions options = bottleneck(c.bps, 32 * KiB);
  options.carry = netns::Carry::no_udp;
  if (auto why = netns::Path::unavailable()) GTEST_SKIP() << *why;
  auto path = netns::Path::create(options);
  ASSERT_TRUE(path) << path.error();
  World w(**path, Link::relayed);
  ASSERT_TRUE(w.relayed.error.empty()) << w.relayed.error;
  ASSERT_TRUE(w.a.engine && w.b.engine);
  const auto ids = pair_over(w, Link::relayed, 120s);
  ASSERT_TRUE(ids);
  const auto& [b_id, a_id] = *ids;

  const std::string bytes = pattern(c.size, 13);
  const auto file = write_file(w.a, "slow.bin", bytes);
  w.a.forget();
  w.b.forget();
  const auto tid = offer_and_accept(w.a, w.b, b_id, a_id, file, 120s);
  ASSERT_TRUE(tid);
  auto done = end_while_linked(w.a, w.b, *tid, a_id, b_id, PeerLink::relay, c.limit);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->transfer.state, TransferState::completed);
  const std::string got = read_all(received_path(w.b, *done, file));
  EXPECT_TRUE(got == bytes) << "b received " << got.size() << " bytes of " << bytes.size();
}

// 600 KiB at 64 kbit/s: about 80 s, its first 512 KiB message over 60 s of it; 2 MiB at
// 128 kbit/s: about 140 s, each 512 KiB message about 30 s.
INSTANTIATE_TEST_SUITE_P(Rates, SlowRelayedLink,
                         ::testing::Values(SlowRelayCase{"at_64kbit", 64'000, 600 * KiB + 7, 600s},
                                           SlowRelayCase{"at_128kbit", 128'000, 2 * MiB + 13, 900s}),
                         [](const ::testing::TestParamInfo<SlowRelayCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vantor::engine::e2e

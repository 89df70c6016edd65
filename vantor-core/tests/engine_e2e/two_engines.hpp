#pragma once
// Two engines, each in a network namespace of its own joined by a veth pair, driven
// only through the API and watched only through their events: the node that wraps
// one engine and its API client, and the steps the end-to-end tests share.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "engine/api/dispatch.hpp"
#include "engine/api/methods.hpp"
#include "engine/engine_parts.hpp"
#include "engineapi/api_fixture.hpp"
#include "engineapi/event_log.hpp"
#include "netns.hpp"
#include "protocol/api_events.hpp"
#include "protocol/api_put.hpp"
#include "protocol/api_records.hpp"
#include "protocol/ipc_frame.hpp"
#include "../state/temp_dir.hpp"

namespace vantor::engine::e2e {

namespace ipcp = protocol::ipc;
using protocol::cbor::Map;
using protocol::cbor::Value;
using protocol::api::TransferDirection;
using protocol::api::TransferState;
using namespace std::chrono_literals;

constexpr std::uint16_t HELLO = 0, PEERS_LIST = 10, PAIR_INVITE = 20, PAIR_JOIN = 21, PAIR_CONFIRM = 22, TRANSFER_SEND = 30,
                        TRANSFER_ACCEPT = 32, TRANSFER_GET = 36, PEERS_REVOKE = 12, PEERS_SET_POLICY = 13,
                        CLIP_PUSH_LOCAL = 40, CLIP_GET = 41, SUBSCRIBE = 50, RELAYS_ADD = 71;

using vantor::testing::field;
using vantor::testing::kv;
using vantor::testing::params;
using vantor::testing::text;
using vantor::testing::u;
inline Value id(const protocol::fields::Id16& i) { return Value::from_bytes(Bytes(i.begin(), i.end())); }

inline std::string read_all(const std::filesystem::path& p) { return vantor::testing::read_file(p); }

// Bytes that differ along the file, so a chunk written at the wrong offset shows.
inline std::string pattern(std::size_t size, std::uint32_t seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// One engine started on a runtime whose threads live inside a namespace, and a client
// of its API that has said hello and subscribed to every event kind.
struct Node {
  const netns::Side& side;
  std::filesystem::path dir;
  std::unique_ptr<rt::Runtime> rt;
  Engine engine;
  api::RequestContext ctx;
  vantor::testing::EventLog events;

  // `port`: where the engine listens on its side's address; 0 picks a free one.
  Node(const netns::Side& s, std::filesystem::path d, const std::string& name,
       std::shared_ptr<clipboard::ClipboardBackend> clip = nullptr, std::vector<Bytes> relay_roots = {},
       std::uint16_t port = 0)
      : side(s), dir(std::move(d)) {
    std::filesystem::create_directories(dir / "incoming");
    std::filesystem::create_directories(dir / "received");
    rt = side.make([] { return std::make_unique<rt::Runtime>(2, 2); });
    if (!rt) {
      ADD_FAILURE() << "no runtime inside " << side.ns;
      return;
    }
    auto o = testing::options_for(dir / "state", name);
    o.listen = side.v4;
    o.listen.port = port;
    o.incoming_dir = dir / "incoming";
    o.clipboard = std::move(clip);
    o.relay_roots = std::move(relay_roots);
    // As on the desktop: the engine watches its own interfaces for changes.
    o.network_watch.kind = NetworkWatch::Kind::System;
    auto started = testing::start_on(*rt, std::move(o));
    if (!started) {
      ADD_FAILURE() << started.error().display();
      return;
    }
    engine = *started;
    ctx = start_helper(engine);
    answer(HELLO, params(kv(1, u(1)), kv(2, u(api::IPC_MINOR)), kv(3, text("e2e test"))));
    protocol::cbor::Array kinds;
    for (std::uint64_t k = 1; k <= 12; ++k) kinds.push_back(u(k));
    answer(SUBSCRIBE, params(kv(1, Value::from_array(std::move(kinds)))));
  }
  ~Node() {
    if (engine) testing::stop(*rt, engine);
  }

  api::Outcome call(std::uint16_t method, Map p) {
    api::Request req{0, method, std::move(p)};
    return rt::block_on(*rt, api::dispatch(std::move(req), ctx));
  }
  Value answer(std::uint16_t method, Map p) {
    auto out = call(method, std::move(p));
    if (!out) {
      ADD_FAILURE() << "method " << method << " failed with " << out.error().code << " "
                    << out.error().message.value_or("");
      return Value::null();
    }
    if (!*out) return Value::null();
    return std::move(**out);
  }

  // Drops every event seen so far, so that a wait finds only later ones.
  void forget() { events.forget(ctx); }
  // The first event of type T that matches, waiting up to `limit`; earlier ones stay.
  template <class T>
  std::optional<T> wait_for(std::function<bool(const T&)> match = nullptr,
                            std::chrono::steady_clock::duration limit = 30s) {
    return events.wait_for<T>(ctx, match, limit);
  }
};

// Whether `n` is in session with `peer`, waiting up to `limit`. A node's engine starts
// before its client subscribes, so the event of a session made in between never comes:
// the peer's record is read too, after the subscription, and any later change is an event.
inline bool wait_in_session(Node& n, const std::string& peer, std::chrono::steady_clock::duration limit) {
  const Value page = n.answer(PEERS_LIST, {});
  if (const auto* items = field(page, 1); items && items->if_array())
    for (const auto& item : *items->if_array()) {
      auto rec = protocol::api::decode_peer(protocol::cbor::clone_value(item), 1);
      if (rec && rec->peer_id == peer && rec->link != protocol::api::PeerLink::offline) return true;
    }
  std::function<bool(const ipcp::PeerChanged&)> linked = [&](const ipcp::PeerChanged& c) {
    return c.peer.peer_id == peer && c.peer.link != protocol::api::PeerLink::offline;
  };
  return bool(n.wait_for<ipcp::PeerChanged>(linked, limit));
}

// Turns clipboard sharing on both ways for `peer` on `n`.
inline void share_clipboard(Node& n, const std::string& peer) {
  Map policy;
  protocol::api::put(policy, 5, Value::from_bool(true));
  protocol::api::put(policy, 6, Value::from_bool(true));
  n.answer(PEERS_SET_POLICY, params(kv(1, text(peer)), kv(2, Value::from_map(std::move(policy)))));
}

// What leaves `side` goes through a token bucket at `rate`, so that a transfer lasts long
// enough for a test to act inside it. False where the kernel has no such qdisc.
inline bool slow_link(const netns::Side& side, const std::string& rate, const std::string& burst) {
  return bool(side.exec("tc qdisc add dev " + side.device + " root tbf rate " + rate + " burst " + burst +
                        " latency 400ms"));
}

// A transfer of `file` that `from` offers and `to` (which knows `from` as `from_id`)
// accepts into its "received" folder: its id, or none with the test failed. `limit`
// covers the sender's hashing of the whole file before it offers.
inline std::optional<protocol::fields::Id16> offer_and_accept(Node& from, Node& to, const std::string& to_id,
                                                              const std::string& from_id,
                                                              const std::filesystem::path& file,
                                                              std::chrono::steady_clock::duration limit = 30s) {
  auto sent = from.answer(TRANSFER_SEND, params(kv(1, text(to_id)), kv(2, text(file.string()))));
  const auto* tid = field(sent, 1);
  if (!tid || !tid->if_bytes()) {
    ADD_FAILURE() << "the sender refused the file";
    return std::nullopt;
  }
  const Bytes want = *tid->if_bytes();
  auto offered = to.wait_for<ipcp::TransferOffered>([&](const ipcp::TransferOffered& o) {
    return Bytes(o.transfer.transfer_id.begin(), o.transfer.transfer_id.end()) == want;
  }, limit);
  if (!offered) {
    ADD_FAILURE() << "no offer reached the receiver";
    return std::nullopt;
  }
  to.answer(TRANSFER_ACCEPT, params(kv(1, id(offered->transfer.transfer_id)), kv(2, text(from_id)),
                                    kv(3, text((to.dir / "received").string()))));
  return offered->transfer.transfer_id;
}

// The first progress report of `tid` on `n` that `reached` accepts.
inline std::optional<ipcp::TransferProgress> progress_of(Node& n, const protocol::fields::Id16& tid,
                                                         std::function<bool(std::uint64_t)> reached,
                                                         std::chrono::steady_clock::duration limit = 30s) {
  return n.wait_for<ipcp::TransferProgress>(
      [&](const ipcp::TransferProgress& p) { return p.transfer_id == tid && reached(p.bytes_transferred); }, limit);
}

// The end (completed, failed or cancelled) of `tid` in direction `dir` as `n` reports it.
inline std::optional<ipcp::TransferChanged> end_of(Node& n, const protocol::fields::Id16& tid, TransferDirection dir,
                                                   std::chrono::steady_clock::duration limit = 30s) {
  return n.wait_for<ipcp::TransferChanged>([&](const ipcp::TransferChanged& c) {
    const auto s = c.transfer.state;
    return c.transfer.transfer_id == tid && c.transfer.direction == dir &&
           (s == TransferState::completed || s == TransferState::failed || s == TransferState::cancelled);
  }, limit);
}

// The end of `tid` on `to` (which knows `from` as `from_id`), waited for while both keep
// their session over `link`: either side leaving it fails the test at once, so a dropped
// session shows within seconds rather than at the hang bound. None when it did not end.
inline std::optional<ipcp::TransferChanged> end_while_linked(Node& from, Node& to, const protocol::fields::Id16& tid,
                                                             const std::string& from_id, const std::string& to_id,
                                                             protocol::api::PeerLink link,
                                                             std::chrono::steady_clock::duration limit) {
  auto left = [link](const std::string& who) {
    return std::function<bool(const ipcp::PeerChanged&)>(
        [who, link](const ipcp::PeerChanged& p) { return p.peer.peer_id == who && p.peer.link != link; });
  };
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    if (to.wait_for<ipcp::PeerChanged>(left(from_id), std::chrono::seconds(0))) {
      ADD_FAILURE() << "the receiver dropped its session with the sender mid-transfer";
      return std::nullopt;
    }
    if (from.wait_for<ipcp::PeerChanged>(left(to_id), std::chrono::seconds(0))) {
      ADD_FAILURE() << "the sender dropped its session with the receiver mid-transfer";
      return std::nullopt;
    }
    if (auto done = end_of(to, tid, TransferDirection::incoming, std::chrono::seconds(1))) return done;
  }
  ADD_FAILURE() << "the transfer did not finish within the hang bound";
  return std::nullopt;
}

// Where the receiver placed a completed transfer's file.
inline std::filesystem::path received_path(const Node& to, const ipcp::TransferChanged& done,
                                           const std::filesystem::path& sent) {
  return done.transfer.path ? std::filesystem::path(*done.transfer.path) : to.dir / "received" / sent.filename();
}

// Sends a file from `from` to `to` (peer id `to_id`), accepts it on the receiver and
// answers the received file's content; none when any step did not happen within
// `limit` (for each step).
inline std::optional<std::string> send_and_accept(Node& from, Node& to, const std::string& to_id,
                                                  const std::filesystem::path& file,
                                                  std::chrono::steady_clock::duration limit = 30s) {
  auto sent = from.answer(TRANSFER_SEND, params(kv(1, text(to_id)), kv(2, text(file.string()))));
  const auto* tid = field(sent, 1);
  if (!tid || !tid->if_bytes()) return std::nullopt;
  const Bytes want = *tid->if_bytes();
  auto same = [&](const protocol::api::TransferRecord& r) {
    return Bytes(r.transfer_id.begin(), r.transfer_id.end()) == want;
  };
  auto offered =
      to.wait_for<ipcp::TransferOffered>([&](const ipcp::TransferOffered& o) { return same(o.transfer); }, limit);
  if (!offered) {
    ADD_FAILURE() << "no offer reached the receiver";
    return std::nullopt;
  }
  EXPECT_EQ(offered->transfer.file_name, file.filename().string());
  EXPECT_EQ(offered->transfer.state, TransferState::pending_accept);
  to.answer(TRANSFER_ACCEPT, params(kv(1, id(offered->transfer.transfer_id)), kv(2, text(offered->transfer.peer_id)),
                                    kv(3, text((to.dir / "received").string()))));
  auto done = to.wait_for<ipcp::TransferChanged>([&](const ipcp::TransferChanged& c) {
    return same(c.transfer) && c.transfer.direction == TransferDirection::incoming &&
           (c.transfer.state == TransferState::completed || c.transfer.state == TransferState::failed ||
            c.transfer.state == TransferState::cancelled);
  }, limit);
  if (!done) {
    ADD_FAILURE() << "the receiver never finished the transfer";
    return std::nullopt;
  }
  EXPECT_EQ(done->transfer.state, TransferState::completed);
  auto sender_done = from.wait_for<ipcp::TransferChanged>([&](const ipcp::TransferChanged& c) {
    return same(c.transfer) && c.transfer.direction == TransferDirection::outgoing &&
           c.transfer.state == TransferState::completed;
  }, limit);
  EXPECT_TRUE(sender_done) << "the sender never saw its transfer complete";
  const std::filesystem::path at = done->transfer.path ? std::filesystem::path(*done->transfer.path)
                                                       : to.dir / "received" / file.filename();
  return read_all(at);
}

enum class PairVia { direct, relay };

// Pairs a and b through the API: the link from a's invitation, joined by b, and each
// side confirming the six digits its own events showed; paired directly, both then see
// the other online over the direct path. Answers {a's id of b, b's id of a}.
inline std::optional<std::pair<std::string, std::string>> pair_up(Node& a, Node& b, PairVia via = PairVia::direct) {
  std::optional<std::pair<std::string, std::string>> ids;
  [&] {
    auto invite = a.answer(PAIR_INVITE, via == PairVia::relay ? params(kv(1, u(120)), kv(2, Value::from_bool(true)))
                                                              : params(kv(1, u(120))));
    ASSERT_TRUE(field(invite, 2) && field(invite, 2)->if_text());
    auto joined = b.answer(PAIR_JOIN, params(kv(1, text(*field(invite, 2)->if_text()))));
    ASSERT_TRUE(field(joined, 1));
    auto sas_a = a.wait_for<ipcp::PairingSas>();
    auto sas_b = b.wait_for<ipcp::PairingSas>();
    ASSERT_TRUE(sas_a && sas_b);
    EXPECT_EQ(sas_a->sas, sas_b->sas);
    EXPECT_EQ(sas_a->sas.size(), 6u);
    EXPECT_EQ(Bytes(sas_b->handle.begin(), sas_b->handle.end()), *field(joined, 1)->if_bytes());
    a.answer(PAIR_CONFIRM, params(kv(1, id(sas_a->handle)), kv(2, Value::from_bool(true))));
    b.answer(PAIR_CONFIRM, params(kv(1, id(sas_b->handle)), kv(2, Value::from_bool(true))));
    auto done_a = a.wait_for<ipcp::PairingFinished>();
    auto done_b = b.wait_for<ipcp::PairingFinished>();
    ASSERT_TRUE(done_a && done_b);
    ASSERT_TRUE(done_a->success && done_b->success);
    ASSERT_TRUE(done_a->peer_id && done_b->peer_id);
    const std::string b_id = *done_a->peer_id, a_id = *done_b->peer_id;
    EXPECT_EQ(sas_a->remote_name, "device b");
    EXPECT_EQ(sas_b->remote_name, "device a");
    if (via == PairVia::relay) {
      ids.emplace(b_id, a_id);
      return;
    }

    // Each side sees the other come online over the direct path.
    auto online = [](const std::string& who) {
      return std::function<bool(const ipcp::PeerChanged&)>([who](const ipcp::PeerChanged& c) {
        return c.peer.peer_id == who && c.peer.link == protocol::api::PeerLink::direct;
      });
    };
    ASSERT_TRUE(a.wait_for<ipcp::PeerChanged>(online(b_id)));
    ASSERT_TRUE(b.wait_for<ipcp::PeerChanged>(online(a_id)));
    ids.emplace(b_id, a_id);
  }();
  return ids;
}

}  // namespace vantor::engine::e2e

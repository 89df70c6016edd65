// What a subscribed client sees of a drop: for each transfer, in order, its offer first
// (on the receiver), then only changes that change something, progress only while it
// runs, and one completion as its last event, each record naming the transfer as its
// row does.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "two_engines.hpp"
#include "../state/temp_dir.hpp"

namespace vantor::engine::e2e {
namespace {

using protocol::api::TransferRecord;
using Tid = protocol::fields::Id16;

// Every event the node's client was sent so far, taken into its log.
const std::vector<ipcp::Event>& drained(Node& n) {
  n.wait_for<ipcp::TransferChanged>([](const ipcp::TransferChanged&) { return false; }, 50ms);
  return n.events.seen;
}

const TransferRecord* record_of(const ipcp::Event& e) {
  if (auto* o = std::get_if<ipcp::TransferOffered>(&e)) return &o->transfer;
  if (auto* c = std::get_if<ipcp::TransferChanged>(&e)) return &c->transfer;
  return nullptr;
}

bool completed(const std::vector<ipcp::Event>& seen, const Tid& tid, TransferDirection dir) {
  return std::any_of(seen.begin(), seen.end(), [&](const ipcp::Event& e) {
    auto* c = std::get_if<ipcp::TransferChanged>(&e);
    return c && c->transfer.transfer_id == tid && c->transfer.direction == dir &&
           c->transfer.state == TransferState::completed;
  });
}

// The states a transfer of a clean drop may show, per direction. Which of them a client
// sees, and how often a sender goes back to offering (an offer answered "waiting for the
// user", a paused one resumed), depends on when the passes run.
const std::set<TransferState>& states_of(TransferDirection dir) {
  static const std::set<TransferState> incoming{TransferState::pending_accept, TransferState::paused,
                                                TransferState::receiving, TransferState::verifying,
                                                TransferState::completed};
  static const std::set<TransferState> outgoing{
      TransferState::hashing, TransferState::queued,  TransferState::offered,         TransferState::pending_accept,
      TransferState::paused,  TransferState::sending, TransferState::awaiting_verify, TransferState::completed};
  return dir == TransferDirection::incoming ? incoming : outgoing;
}

struct Sent {
  std::string name;
  std::uint64_t size = 0;
};

// The events of one transfer in one direction, in the order the client got them.
void check_stream(const std::vector<ipcp::Event>& seen, const Tid& tid, TransferDirection dir, const Sent& file,
                  const std::string& peer) {
  std::vector<const ipcp::Event*> mine;
  for (const auto& e : seen) {
    const TransferRecord* r = record_of(e);
    auto* p = std::get_if<ipcp::TransferProgress>(&e);
    if ((r && r->transfer_id == tid && r->direction == dir) || (p && p->transfer_id == tid && p->direction == dir))
      mine.push_back(&e);
  }
  ASSERT_FALSE(mine.empty());
  if (dir == TransferDirection::incoming) {
    auto* offer = std::get_if<ipcp::TransferOffered>(mine.front());
    ASSERT_TRUE(offer) << "the receiver's first event is its offer";
    EXPECT_EQ(offer->transfer.state, TransferState::pending_accept);
  }
  const auto& states = states_of(dir);
  const TransferRecord* last = nullptr;
  bool done = false;
  for (const auto* e : mine) {
    ASSERT_FALSE(done) << "an event after the completion";
    if (auto* p = std::get_if<ipcp::TransferProgress>(e)) {
      EXPECT_EQ(p->peer_id, peer);
      EXPECT_LE(p->bytes_transferred, file.size);
      continue;
    }
    const TransferRecord& r = *record_of(*e);
    if (dir == TransferDirection::outgoing) EXPECT_FALSE(std::holds_alternative<ipcp::TransferOffered>(*e));
    EXPECT_EQ(r.peer_id, peer);
    EXPECT_EQ(r.file_name, file.name);
    EXPECT_EQ(r.file_size, file.size);
    if (last) {
      EXPECT_FALSE(r.state == last->state && r.sender_paused == last->sender_paused &&
                   r.receiver_paused == last->receiver_paused && r.reason_code == last->reason_code)
          << "a change that changed nothing";
    }
    EXPECT_TRUE(states.count(r.state)) << "state " << static_cast<int>(r.state);
    last = &r;
    if (r.state == TransferState::completed) {
      done = true;
      EXPECT_EQ(r.offset, file.size);
      ASSERT_TRUE(r.path);
      EXPECT_EQ(std::filesystem::path(*r.path).filename().string(), file.name);
    }
  }
  EXPECT_TRUE(done);
}

TEST(EngineInNamespaces, ADropShowsEachTransferOnceInOrderOnBothSides) {
  auto pair = netns::Pair::create();
  if (!pair) GTEST_SKIP() << "network namespaces unavailable: " << pair.error();
  vantor::testing::TempDir tmp;
  Node a((*pair)->a(), tmp.path / "a", "device a");
  Node b((*pair)->b(), tmp.path / "b", "device b");
  ASSERT_TRUE(a.engine && b.engine);
  const auto ids = pair_up(a, b);
  ASSERT_TRUE(ids);
  const auto& [b_id, a_id] = *ids;
  a.forget();
  b.forget();

  // Files of one chunk and of several, sent back to back as the desktop sends a drop.
  const std::vector<std::size_t> sizes{1, 4096, 300 * 1024 + 7, 2 * 1024 * 1024 + 3, 17};
  std::map<Tid, Sent> sent;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto file = a.dir / ("drop" + std::to_string(i) + ".bin");
    std::ofstream(file, std::ios::binary) << pattern(sizes[i], static_cast<std::uint32_t>(i + 1));
    auto out = a.answer(TRANSFER_SEND, params(kv(1, text(b_id)), kv(2, text(file.string()))));
    const auto* tid = field(out, 1);
    ASSERT_TRUE(tid && tid->if_bytes() && tid->if_bytes()->size() == 16);
    Tid t{};
    std::copy(tid->if_bytes()->begin(), tid->if_bytes()->end(), t.begin());
    sent[t] = Sent{file.filename().string(), sizes[i]};
  }

  // The receiver asks: each offer is accepted as its event arrives, until all are done.
  std::set<Tid> accepted;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto all_done = [&] {
    const auto& at_a = drained(a);
    const auto& at_b = drained(b);
    return std::all_of(sent.begin(), sent.end(), [&](const auto& kv) {
      return completed(at_a, kv.first, TransferDirection::outgoing) &&
             completed(at_b, kv.first, TransferDirection::incoming);
    });
  };
  while (!all_done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      for (Node* n : {&a, &b}) {
        auto rows = rt::block_on(*n->rt, transfer::engine::list_all(n->engine->parts->transfers));
        ASSERT_TRUE(rows);
        for (const auto& r : *rows)
          ADD_FAILURE() << (n == &a ? "a " : "b ") << r.file_name << " dir " << int(r.direction) << " state "
                        << int(r.state) << " seen completed "
                        << completed(n->events.seen, r.transfer_id, r.direction);
      }
      FAIL() << "the drop did not complete";
    }
    for (const auto& e : b.events.seen) {
      auto* o = std::get_if<ipcp::TransferOffered>(&e);
      if (!o || !sent.count(o->transfer.transfer_id) || !accepted.insert(o->transfer.transfer_id).second) continue;
      b.answer(TRANSFER_ACCEPT, params(kv(1, id(o->transfer.transfer_id)), kv(2, text(a_id)),
                                      kv(3, text((b.dir / "received").string()))));
    }
    std::this_thread::sleep_for(20ms);
  }
  // Later passes would show anything that came after a completion.
  std::this_thread::sleep_for(1500ms);
  const auto& at_a = drained(a);
  const auto& at_b = drained(b);
  for (const auto& [tid, file] : sent) {
    SCOPED_TRACE(file.name);
    check_stream(at_a, tid, TransferDirection::outgoing, file, b_id);
    check_stream(at_b, tid, TransferDirection::incoming, file, a_id);
    EXPECT_EQ(read_all(b.dir / "received" / file.name), pattern(file.size, static_cast<std::uint32_t>(
                                                                              std::stoi(file.name.substr(4)) + 1)));
  }
}

}  // namespace
}  // namespace vantor::engine::e2e

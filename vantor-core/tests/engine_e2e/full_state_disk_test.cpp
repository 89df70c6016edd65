// A receiver whose state.db sits on a small tmpfs that fills during a drop of many small
// files and empties again: without a restart every row ends settled, every completed
// file is the file that was sent, and no row names a file that is not there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "../state/temp_dir.hpp"
#include "store/sqlite.hpp"
#include "util/log.hpp"
#include "two_engines.hpp"

namespace vantor::engine::e2e {
namespace {

namespace fs = std::filesystem;

struct RowView {
  std::string state;
  std::optional<std::int64_t> reason;
  std::string id;
  std::string file_name;
  std::optional<std::string> part_path;
  std::optional<std::string> final_path;
};

// The rows of one table as the engine left them, read beside the running engine.
std::vector<RowView> rows_of(const fs::path& db, const std::string& table) {
  std::vector<RowView> out;
  auto c = store::Connection::open(db.string(), store::OpenMode::read_only);
  if (!c) {
    ADD_FAILURE() << c.error().fmt();
    return out;
  }
  const bool incoming = table == "incoming_transfers";
  auto st = c->prepare(incoming ? "SELECT state, file_name, part_path, final_path, reason_code, hex(transfer_id) FROM incoming_transfers"
                                : "SELECT state, file_name, NULL, NULL, reason_code, hex(transfer_id) FROM outgoing_transfers");
  if (!st) {
    ADD_FAILURE() << st.error().fmt();
    return out;
  }
  auto walked = st->for_each_row([&](const store::Statement& r) -> store::DbResult<void> {
    RowView v;
    auto s = r.column_text(0);
    auto n = r.column_text(1);
    auto p = r.column_opt_text(2);
    auto f = r.column_opt_text(3);
    auto why = r.column_opt_int64(4);
    if (!s || !n || !p || !f || !why) return unexpected(state::StateError::io_other("unreadable row"));
    auto hex = r.column_text(5);
    if (!hex) return unexpected(state::StateError::io_other("unreadable row"));
    out.push_back(RowView{*s, *why, *hex, *n, *p, *f});
    return {};
  });
  if (!walked) ADD_FAILURE() << walked.error().fmt();
  return out;
}

bool unsettled(const std::string& state) {
  return state == "receiving" || state == "verifying" || state == "sending" || state == "offered" ||
         state == "awaiting_verify";
}

// Grows one file until its file system refuses more.
bool fill(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(64 * 1024, 'f');
  for (;;) {
    const auto n = ::write(fd, block.data(), block.size());
    if (n <= 0) break;
  }
  ::fsync(fd);
  ::close(fd);
  return true;
}

void drop_through_a_full_disk(const netns::Pair& pair, std::string& skipped) {
  vantor::testing::TempDir tmp;
  const fs::path state_b = tmp.path / "b" / "state";
  fs::create_directories(state_b);
  if (::mount("tmpfs", state_b.c_str(), "tmpfs", 0, "size=24m,mode=0700") != 0) {
    skipped = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    return;
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{state_b};

  Node a(pair.a(), tmp.path / "a", "device a");
  Node b(pair.b(), tmp.path / "b", "device b");
  ASSERT_TRUE(a.engine && b.engine);
  const auto ids = pair_up(a, b);
  ASSERT_TRUE(ids);
  const auto& [b_id, a_id] = *ids;
  Map policy;
  protocol::api::put(policy, 1, u(2));  // accept automatically
  b.answer(PEERS_SET_POLICY, params(kv(1, text(a_id)), kv(2, Value::from_map(std::move(policy)))));

  constexpr int FILES = 300;
  std::map<std::string, std::string> sent;
  fs::create_directories(a.dir / "drop");
  for (int i = 0; i < FILES; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    sent[name] = pattern(3000 + static_cast<std::size_t>(i) * 37, static_cast<std::uint32_t>(i));
    std::ofstream(a.dir / "drop" / name, std::ios::binary) << sent[name];
  }
  for (const auto& [name, bytes] : sent)
    a.answer(TRANSFER_SEND, params(kv(1, text(b_id)), kv(2, text((a.dir / "drop" / name).string()))));

  // Some files in, the disk under state.db fills, and a few seconds later empties.
  const fs::path b_db = state_b / "state.db";
  auto completed = [&] {
    int n = 0;
    for (const auto& r : rows_of(b_db, "incoming_transfers")) n += r.state == "completed";
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (completed() < 20 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_GE(completed(), 20) << "the drop never got going";
  // Full until the receiver has had a write refused (however slow the build), and for
  // a few seconds in all.
  std::atomic<bool> refused{false};
  log::Observer refusals([&, path = b_db.string()](const log::Record& r) {
    if (r.message != "state.db cannot be written") return;
    for (const auto& [k, v] : r.fields)
      if (k == "path" && v == path) refused = true;
  });
  const fs::path filler = state_b / "filler";
  ASSERT_TRUE(fill(filler));
  const auto full_since = std::chrono::steady_clock::now();
  const auto refusal_limit = full_since + 300s;
  while (!refused && std::chrono::steady_clock::now() < refusal_limit) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_until(full_since + 5s);
  fs::remove(filler);
  ASSERT_TRUE(refused) << "the disk never refused a write: the test proves nothing";

  // Settled without a restart: nothing left in a state that a stream must carry on.
  auto settled = [&] {
    for (const auto& r : rows_of(b_db, "incoming_transfers"))
      if (unsettled(r.state)) return false;
    for (const auto& r : rows_of(a.dir / "state" / "state.db", "outgoing_transfers"))
      if (unsettled(r.state)) return false;
    return true;
  };
  bool done = false;
  for (int i = 0; i < 900 && !(done = settled()); ++i) std::this_thread::sleep_for(100ms);
  const auto incoming = rows_of(b_db, "incoming_transfers");
  int finished = 0;
  for (const auto& r : incoming) {
    SCOPED_TRACE(r.file_name + " " + r.state);
    EXPECT_FALSE(unsettled(r.state));
    if (r.part_path) EXPECT_TRUE(fs::exists(*r.part_path)) << "the row names a part file that is gone";
    if (r.state == "completed") {
      ++finished;
      ASSERT_TRUE(r.final_path);
      EXPECT_TRUE(read_all(*r.final_path) == sent[r.file_name]) << "the received file differs from the sent one";
    }
  }
  for (const auto& r : rows_of(a.dir / "state" / "state.db", "outgoing_transfers"))
    EXPECT_FALSE(unsettled(r.state)) << "the sender still holds " << r.file_name << " as " << r.state;
  EXPECT_TRUE(done) << "rows stayed unsettled after the disk had room again";
  EXPECT_GT(finished, 0);
}

// The warnings "state.db cannot be written" of each database, by its path.
struct Warnings {
  std::mutex mutex;
  std::map<std::string, int> by_path;
  log::Observer observer{[this](const log::Record& r) {
    if (r.message != "state.db cannot be written") return;
    std::lock_guard held(mutex);
    for (const auto& [k, v] : r.fields)
      if (k == "path") ++by_path[v];
  }};
  int of(const fs::path& db) {
    std::lock_guard held(mutex);
    return by_path[db.string()];
  }
};

std::optional<protocol::fields::Id16> send(Node& from, const std::string& to, const fs::path& file) {
  auto sent = from.answer(TRANSFER_SEND, params(kv(1, text(to)), kv(2, text(file.string()))));
  const auto* tid = field(sent, 1);
  if (!tid || !tid->if_bytes() || tid->if_bytes()->size() != 16) return std::nullopt;
  protocol::fields::Id16 out{};
  std::copy(tid->if_bytes()->begin(), tid->if_bytes()->end(), out.begin());
  return out;
}

std::string state_of(const fs::path& db, const std::string& table, const std::string& name) {
  for (const auto& r : rows_of(db, table))
    if (r.file_name == name) return r.state;
  return "none";
}

constexpr std::uint16_t TRANSFER_PAUSE = 34, TRANSFER_RESUME = 35;

void both_disks_fill(const netns::Pair& pair, std::string& skipped) {
  vantor::testing::TempDir tmp;
  std::vector<fs::path> mounted;
  struct Unmount {
    std::vector<fs::path>& at;
    ~Unmount() {
      for (const auto& p : at) ::umount2(p.c_str(), MNT_DETACH);
    }
  } unmount{mounted};
  for (const char* side : {"a", "b"}) {
    const fs::path state = tmp.path / side / "state";
    fs::create_directories(state);
    if (::mount("tmpfs", state.c_str(), "tmpfs", 0, "size=24m,mode=0700") != 0) {
      skipped = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted.push_back(state);
  }
  // Slow enough that the large files are still on their way when the disks fill.
  if (!slow_link(pair.a(), "16mbit", "64kb")) {
    skipped = "no token bucket qdisc to slow the link";
    return;
  }
  Warnings warnings;
  const fs::path a_db = tmp.path / "a" / "state" / "state.db", b_db = tmp.path / "b" / "state" / "state.db";
  auto a = std::make_unique<Node>(pair.a(), tmp.path / "a", "device a");
  Node b(pair.b(), tmp.path / "b", "device b");
  ASSERT_TRUE(a->engine && b.engine);
  const auto ids = pair_up(*a, b);
  ASSERT_TRUE(ids);
  const auto [b_id, a_id] = *ids;
  Map policy;
  protocol::api::put(policy, 1, u(2));  // accept automatically
  b.answer(PEERS_SET_POLICY, params(kv(1, text(a_id)), kv(2, Value::from_map(std::move(policy)))));

  std::map<std::string, std::string> sent;
  fs::create_directories(a->dir / "drop");
  auto make = [&](const std::string& name, std::string bytes) {
    sent[name] = std::move(bytes);
    std::ofstream(a->dir / "drop" / name, std::ios::binary) << sent[name];
  };
  // The pause must land before this file ends: through the slowed link it cannot end in
  // under half a minute, whatever else the machine is doing.
  make("paused-before.bin", pattern(64 << 20, 7001));
  // Still on its way once the disks are full: the slowed link needs over a minute for it
  // (40 MiB once ended first on a loaded machine).
  make("paused-during.bin", pattern(128 << 20, 7002));
  constexpr int FILES = 200;
  for (int i = 0; i < FILES; ++i)
    make("f" + std::to_string(i) + ".bin", pattern(3000 + static_cast<std::size_t>(i) * 37, static_cast<std::uint32_t>(i)));
  const auto before = send(*a, b_id, a->dir / "drop" / "paused-before.bin");
  const auto during = send(*a, b_id, a->dir / "drop" / "paused-during.bin");
  ASSERT_TRUE(before && during);
  for (int i = 0; i < FILES; ++i) send(*a, b_id, a->dir / "drop" / ("f" + std::to_string(i) + ".bin"));
  auto pause_incoming = [&](const protocol::fields::Id16& tid) {
    return b.call(TRANSFER_PAUSE, params(kv(1, id(tid)), kv(2, text(a_id)), kv(3, u(1))));
  };

  // One large transfer is paused by the person before anything goes wrong.
  ASSERT_TRUE(progress_of(b, *before, [](std::uint64_t n) { return n > 0; }, 60s)) << "the large file never started";
  auto paused = pause_incoming(*before);
  ASSERT_TRUE(paused) << paused.error().message.value_or("") << " in state "
                      << state_of(b_db, "incoming_transfers", "paused-before.bin");
  // The drop goes on; the other large file is on its way.
  ASSERT_TRUE(progress_of(b, *during, [](std::uint64_t n) { return n >= (2u << 20); }, 60s))
      << "the second large file never got going";
  ASSERT_EQ(state_of(b_db, "incoming_transfers", "paused-during.bin"), "receiving");

  // Both state disks fill.
  b.forget();
  const fs::path fill_a = tmp.path / "a" / "state" / "filler", fill_b = tmp.path / "b" / "state" / "filler";
  ASSERT_TRUE(fill(fill_a) && fill(fill_b));
  // A sender whose streams are all waiting may not write again on its own (a slow,
  // sanitized run): a new send gives its state.db a write to meet the full disk with.
  make("late.bin", pattern(5000, 7003));
  // Refused or not, it writes; a refusal is the full disk's.
  const auto late = a->call(TRANSFER_SEND, params(kv(1, text(b_id)), kv(2, text((a->dir / "drop" / "late.bin").string()))));
  if (!late) EXPECT_EQ(late.error().code, 302) << late.error().message.value_or("");
  // The receiver is refused at its next write, which a slow (sanitized, loaded) run may
  // reach only many seconds later. The sender may still find room in its log for what it
  // writes meanwhile, so its refusal is not required here; it comes once at most.
  for (int i = 0; i < 3600 && warnings.of(b_db) == 0; ++i) std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 100 && warnings.of(a_db) == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(warnings.of(b_db), 1) << "the receiver's state.db never refused a write";
  ASSERT_LE(warnings.of(a_db), 1) << "the sender's warning came more than once in one episode";
  // The person pauses the other large file (the record of it is refused), then the
  // sender quits while its disk is full.
  (void)pause_incoming(*during);  // refused or not: its stream ends either way
  std::function<bool(const ipcp::PeerChanged&)> gone = [&](const ipcp::PeerChanged& c) {
    return c.peer.peer_id == a_id && c.peer.link == protocol::api::PeerLink::offline;
  };
  EXPECT_FALSE(b.wait_for<ipcp::PeerChanged>(gone, 0s)) << "the receiver lost its session while the sender was still there";
  a.reset();
  fs::remove(fill_a);
  fs::remove(fill_b);

  // The receiver settles on its own; the sender, started again, settles with it.
  auto none_left = [&](const fs::path& db, const std::string& table) {
    for (const auto& r : rows_of(db, table))
      if (unsettled(r.state) || r.state == "hashing") return false;
    return true;
  };
  bool settled = false;
  for (int i = 0; i < 600 && !(settled = none_left(b_db, "incoming_transfers")); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(settled) << "the receiver left rows unsettled after its disk had room again";
  a = std::make_unique<Node>(pair.a(), tmp.path / "a", "device a");
  ASSERT_TRUE(a->engine);
  auto all_ended = [&] {
    for (const auto& r : rows_of(b_db, "incoming_transfers"))
      if (r.file_name == "paused-before.bin" ? r.state != "paused"
                                              : unsettled(r.state) || (r.state == "paused" && r.file_name[0] == 'f'))
        return false;
    return none_left(a_db, "outgoing_transfers");
  };
  // Back in session, the sender offers its interrupted rows again and the receiver
  // answers them: the rows are at rest once they stay so over a few polls after that.
  EXPECT_TRUE(wait_in_session(*a, b_id, 120s)) << "the sender did not reach the receiver again";
  bool ended = false;
  for (int i = 0, calm = 0; i < 1200 && !ended; ++i) {
    calm = all_ended() ? calm + 1 : 0;
    ended = calm >= 30;  // 3 s without a change back
    if (!ended) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ended) << "rows stayed unsettled once the sender was back";
  for (const auto& r : rows_of(b_db, "incoming_transfers")) {
    SCOPED_TRACE(r.file_name + " " + r.state + " " + std::to_string(r.reason.value_or(0)));
    if (r.file_name == "paused-before.bin") {
      EXPECT_EQ(r.state, "paused");
      continue;
    }
    if (r.file_name == "paused-during.bin") {
      // Paused by the person, or failed by a refused write that reached its stream
      // first (the sender told 302 with it).
      EXPECT_TRUE(r.state == "paused" || (r.state == "failed" && r.reason.value_or(0) == 302));
      continue;
    }
    // Ended by a storage failure during the episode, or carried through.
    if (r.state != "completed") EXPECT_EQ(r.reason.value_or(0), 302) << r.state;
    if (r.state == "completed" && r.final_path)
      EXPECT_TRUE(read_all(*r.final_path) == sent[r.file_name]) << "the received file differs from the sent one";
  }
  for (const auto& r : rows_of(a_db, "outgoing_transfers")) {
    EXPECT_FALSE(unsettled(r.state) || r.state == "hashing") << "the sender still holds " << r.file_name << " as " << r.state;
    // An offer the receiver could not record fails with 302 on both sides (the
    // receiver may have no row at all); nothing the receiver completed is failed here.
    const std::string there = state_of(b_db, "incoming_transfers", r.file_name);
    if (r.state == "failed") {
      EXPECT_EQ(r.reason.value_or(0), 302) << r.file_name;
      EXPECT_NE(there, "completed") << r.file_name << " failed here, completed there";
    } else {
      // Queued ones wait for the peer's back-off after the refusals.
      EXPECT_TRUE(r.state == "completed" || r.state == "paused" || r.state == "queued")
          << r.file_name << " " << r.state;
      if (r.state == "completed") EXPECT_EQ(there, "completed") << r.file_name;
    }
  }

  // The paused ones resume and arrive whole, at the link's full speed: its slowness was
  // for the episode only.
  EXPECT_TRUE(pair.a().exec("tc qdisc del dev " + pair.a().device + " root"));
  std::vector<protocol::fields::Id16> resumable{*before};
  if (state_of(b_db, "incoming_transfers", "paused-during.bin") == "paused") resumable.push_back(*during);
  for (const auto& tid : resumable) {
    auto resumed = b.call(TRANSFER_RESUME, params(kv(1, id(tid)), kv(2, text(a_id)), kv(3, u(1))));
    ASSERT_TRUE(resumed) << resumed.error().message.value_or("");
    auto done = end_of(b, tid, TransferDirection::incoming, 120s);
    ASSERT_TRUE(done) << "a resumed transfer never ended";
    EXPECT_EQ(done->transfer.state, TransferState::completed);
    ASSERT_TRUE(done->transfer.path);
    EXPECT_TRUE(read_all(*done->transfer.path) == sent[done->transfer.file_name]) << done->transfer.file_name;
  }
  EXPECT_EQ(warnings.of(b_db), 1) << "the receiver's warning came more than once in one episode";
}

struct HeldRow {
  std::string state;
  std::int64_t reason = 0;
  std::int64_t offset = 0;
  std::optional<std::string> part_path;
  bool sender_paused = false;
};

// The incoming row of `name` as the receiver left it.
std::optional<HeldRow> held_row(const fs::path& db, const std::string& name) {
  auto c = store::Connection::open(db.string(), store::OpenMode::read_only);
  if (!c) return std::nullopt;
  auto st = c->prepare(
      "SELECT state, coalesce(reason_code, 0), received_offset, part_path, sender_paused FROM incoming_transfers "
      "WHERE file_name = ?1");
  if (!st || !st->bind_all(name)) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto s = st->column_text(0);
  auto why = st->column_int64(1);
  auto at = st->column_int64(2);
  auto part = st->column_opt_text(3);
  auto by_sender = st->column_int64(4);
  if (!s || !why || !at || !part || !by_sender) return std::nullopt;
  return HeldRow{*s, *why, *at, *part, *by_sender != 0};
}

struct MovingOutcomes {
  int parked = 0;          // transfers that came to rest paused at their durable offset
  int failed = 0;          // transfers that ended failed on either side
  int receiver_pause_ok = 0, receiver_pause_refused = 0;
  int carried = 0;         // went on to the end untouched by the refusals
  int arrived = 0;         // resumed afterwards (or carried) and arrived whole
};

// Large transfers still moving when the receiver's state disk fills: one goes on, one
// the sender pauses and one the receiver pauses while the disk is full. Each comes to
// rest paused where its part file is whole, and each resumes and arrives.
void moving_through_a_full_receiver_disk(const netns::Pair& pair, std::string& skipped, MovingOutcomes& got) {
  vantor::testing::TempDir tmp;
  const fs::path state_b = tmp.path / "b" / "state";
  fs::create_directories(state_b);
  if (::mount("tmpfs", state_b.c_str(), "tmpfs", 0, "size=24m,mode=0700") != 0) {
    skipped = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    return;
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{state_b};
  // Slow enough that none of them can end while the disk is full.
  if (!slow_link(pair.a(), "16mbit", "64kb")) {
    skipped = "no token bucket qdisc to slow the link";
    return;
  }
  Warnings warnings;
  const fs::path b_db = state_b / "state.db";
  Node a(pair.a(), tmp.path / "a", "device a");
  Node b(pair.b(), tmp.path / "b", "device b");
  ASSERT_TRUE(a.engine && b.engine);
  const auto ids = pair_up(a, b);
  ASSERT_TRUE(ids);
  const auto& [b_id, a_id] = *ids;
  Map policy;
  protocol::api::put(policy, 1, u(2));  // accept automatically
  b.answer(PEERS_SET_POLICY, params(kv(1, text(a_id)), kv(2, Value::from_map(std::move(policy)))));

  const char* const NAMES[] = {"goes-on.bin", "sender-pauses.bin", "receiver-pauses.bin"};
  std::map<std::string, std::string> sent;
  std::map<std::string, protocol::fields::Id16> tids;
  fs::create_directories(a.dir / "drop");
  for (std::uint32_t i = 0; i < std::size(NAMES); ++i) {
    sent[NAMES[i]] = pattern(64 << 20, 8100 + i);
    std::ofstream(a.dir / "drop" / NAMES[i], std::ios::binary) << sent[NAMES[i]];
    const auto tid = send(a, b_id, a.dir / "drop" / NAMES[i]);
    ASSERT_TRUE(tid);
    tids[NAMES[i]] = *tid;
  }
  for (const auto& [name, tid] : tids)
    ASSERT_TRUE(progress_of(b, tid, [](std::uint64_t n) { return n >= (1u << 20); }, 120s)) << name << " never got going";

  b.forget();
  const fs::path filler = state_b / "filler";
  ASSERT_TRUE(fill(filler));
  const auto full_since = std::chrono::steady_clock::now();
  for (int i = 0; i < 3600 && warnings.of(b_db) == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(warnings.of(b_db), 1) << "the receiver's state.db never refused a write: the test proves nothing";
  // Both pauses while the disk is full.
  auto by_sender = a.call(TRANSFER_PAUSE, params(kv(1, id(tids["sender-pauses.bin"])), kv(2, text(b_id)), kv(3, u(2))));
  EXPECT_TRUE(by_sender) << by_sender.error().code << " " << by_sender.error().message.value_or("");
  auto by_receiver =
      b.call(TRANSFER_PAUSE, params(kv(1, id(tids["receiver-pauses.bin"])), kv(2, text(a_id)), kv(3, u(1))));
  ++(by_receiver ? got.receiver_pause_ok : got.receiver_pause_refused);
  EXPECT_TRUE(by_receiver) << "the receiver's own pause: " << by_receiver.error().code << " "
                           << by_receiver.error().message.value_or("");
  std::this_thread::sleep_until(full_since + 5s);
  fs::remove(filler);

  // At rest without a restart: each paused where its part file holds what the row says.
  auto at_rest = [&] {
    for (const auto* name : NAMES) {
      const auto r = held_row(b_db, name);
      if (!r || unsettled(r->state)) return false;
    }
    return true;
  };
  bool rested = false;
  for (int i = 0; i < 900 && !(rested = at_rest()); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(rested) << "rows stayed unsettled after the disk had room again";
  for (const auto* name : NAMES) {
    SCOPED_TRACE(name);
    const auto r = held_row(b_db, name);
    ASSERT_TRUE(r);
    if (r->state == "failed" || state_of(a.dir / "state" / "state.db", "outgoing_transfers", name) == "failed") {
      ++got.failed;
      ADD_FAILURE() << "failed " << r->reason << " with " << r->offset << " bytes held";
      continue;
    }
    if (r->state == "completed" && std::string(name) == "goes-on.bin") {
      ++got.carried;  // none of its records met the full disk
      continue;
    }
    EXPECT_EQ(r->state, "paused");
    if (r->offset > 0) {
      ASSERT_TRUE(r->part_path && fs::exists(*r->part_path)) << "the part file is gone";
      const std::string held = read_all(*r->part_path);
      EXPECT_TRUE(held.size() >= static_cast<std::size_t>(r->offset) &&
                  held.compare(0, r->offset, sent[name], 0, r->offset) == 0)
          << "the part file does not hold the " << r->offset << " bytes the row claims";
    }
    ++got.parked;
  }

  // Each resumes, by whoever holds it, and arrives whole at the link's full speed.
  EXPECT_TRUE(pair.a().exec("tc qdisc del dev " + pair.a().device + " root"));
  for (const auto* name : NAMES) {
    SCOPED_TRACE(name);
    const auto r = held_row(b_db, name);
    if (!r || r->state != "paused") continue;
    // The sender's own pause first (refused where it holds none), then the receiver's.
    const auto by_a = a.call(TRANSFER_RESUME, params(kv(1, id(tids[name])), kv(2, text(b_id)), kv(3, u(2))));
    if (r->sender_paused) EXPECT_TRUE(by_a) << by_a.error().message.value_or("");
    // The sender's resume comes as a new offer; the receiver's own pause, if any, stays.
    for (int i = 0; i < 300 && held_row(b_db, name)->sender_paused; ++i) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(500ms);
    if (const auto now = held_row(b_db, name); now && now->state == "paused") {
      auto resumed = b.call(TRANSFER_RESUME, params(kv(1, id(tids[name])), kv(2, text(a_id)), kv(3, u(1))));
      EXPECT_TRUE(resumed) << resumed.error().message.value_or("");
    }
  }
  for (const auto* name : NAMES) {
    SCOPED_TRACE(name);
    const auto r = held_row(b_db, name);
    if (r && r->state == "completed") {
      const auto placed = rows_of(b_db, "incoming_transfers");
      for (const auto& p : placed)
        if (p.file_name == name && p.final_path && read_all(*p.final_path) == sent[name]) ++got.arrived;
      continue;
    }
    auto done = end_of(b, tids[name], TransferDirection::incoming, 120s);
    if (!done) {
      const auto now = held_row(b_db, name);
      ADD_FAILURE() << "a resumed transfer never ended: the receiver holds it "
                    << (now ? now->state + (now->sender_paused ? " sender-paused" : "") : std::string("nowhere"))
                    << ", the sender " << state_of(a.dir / "state" / "state.db", "outgoing_transfers", name);
      continue;
    }
    EXPECT_EQ(done->transfer.state, TransferState::completed);
    ASSERT_TRUE(done->transfer.path);
    const bool whole = read_all(*done->transfer.path) == sent[name];
    EXPECT_TRUE(whole) << "the received file differs from the sent one";
    if (whole && done->transfer.state == TransferState::completed) ++got.arrived;
  }
}

// Runs `body` on a thread of a private mount namespace, so that the tmpfs it mounts
// exists only for that thread and those it starts, which are the engines' runtimes.
// Answers why the test must be skipped, or nothing.
std::string in_private_mounts(const netns::Pair& pair, void (*body)(const netns::Pair&, std::string&)) {
  std::string skipped;
  std::thread run([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skipped = std::string("no private mount namespace: ") + std::strerror(errno);
      return;
    }
    body(pair, skipped);
  });
  run.join();
  return skipped;
}

TEST(EngineInNamespaces, BothStateDisksFillWithATransferPausedAndTheSenderQuittingAndAllSettles) {
  auto pair = netns::Pair::create();
  if (!pair) GTEST_SKIP() << "network namespaces unavailable: " << pair.error();
  if (const auto skipped = in_private_mounts(**pair, both_disks_fill); !skipped.empty()) GTEST_SKIP() << skipped;
}

// BRINDLEX_FULL_DISK_RUNS repeats it and prints the outcomes of all the runs.
TEST(EngineInNamespaces, LargeTransfersMovingWhenTheReceiversStateDiskFillsParkAndArrive) {
  auto pair = netns::Pair::create();
  if (!pair) GTEST_SKIP() << "network namespaces unavailable: " << pair.error();
  const char* env = std::getenv("BRINDLEX_FULL_DISK_RUNS");
  const int runs = env ? std::max(1, std::atoi(env)) : 1;
  static MovingOutcomes got;
  got = {};
  int done = 0;
  for (; done < runs && !HasFatalFailure(); ++done) {
    const auto skipped = in_private_mounts(**pair, [](const netns::Pair& p, std::string& why) {
      moving_through_a_full_receiver_disk(p, why, got);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
  }
  std::printf("%d runs: %d transfers parked, %d carried through, %d failed, %d arrived whole in the end; the "
              "receiver's pause answered ok %d, refused %d\n",
              done, got.parked, got.carried, got.failed, got.arrived, got.receiver_pause_ok,
              got.receiver_pause_refused);
}

TEST(EngineInNamespaces, AReceiverWhoseStateDiskFillsSettlesOnceItHasRoomAgain) {
  auto pair = netns::Pair::create();
  if (!pair) GTEST_SKIP() << "network namespaces unavailable: " << pair.error();
  if (const auto skipped = in_private_mounts(**pair, drop_through_a_full_disk); !skipped.empty())
    GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace vantor::engine::e2e

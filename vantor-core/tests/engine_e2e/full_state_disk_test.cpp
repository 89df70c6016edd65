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
#include <cstring>
#include <map>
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
  auto st = c->prepare(incoming ? "SELECT state, file_name, part_path, final_path FROM incoming_transfers"
                                : "SELECT state, file_name, NULL, NULL FROM outgoing_transfers");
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
    if (!s || !n || !p || !f) return unexpected(state::StateError::io_other("unreadable row"));
    out.push_back(RowView{*s, *n, *p, *f});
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

TEST(EngineInNamespaces, AReceiverWhoseStateDiskFillsSettlesOnceItHasRoomAgain) {
  auto pair = netns::Pair::create();
  if (!pair) GTEST_SKIP() << "network namespaces unavailable: " << pair.error();
  // The tmpfs exists only for the threads of a private mount namespace: this thread and
  // those it starts, which are the engines' runtimes.
  std::string skipped;
  std::thread body([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skipped = std::string("no private mount namespace: ") + std::strerror(errno);
      return;
    }
    drop_through_a_full_disk(**pair, skipped);
  });
  body.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace vantor::engine::e2e

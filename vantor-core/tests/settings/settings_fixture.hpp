/*
 * Provides the two ends of a settings change for the tests: a database that holds the stored rows,
 * and a target object that records what the change hands on. Calls to the engine's parts are
 * written down as short strings in arrival order, while published items are kept in a separate
 * list. Tests compare both with exact expected sequences.
 */
#pragma once
// A real state.db file holding only the meta table, and a stand-in for the engine's
// parts that a settings change passes values on to.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "engine/settings_change.hpp"
#include "rt/runtime.hpp"
#include "state/temp_dir.hpp"

namespace vantor::engine::settings::testing {

// The directory is declared before the database, because the constructor opens the file inside it.
// On destruction the order reverses, so the database goes first and the directory after it.
struct MetaDb {
  MetaDb() : db(open(dir.path)) {}

  static store::StateDb open(const std::filesystem::path& dir) {
    auto c = store::Connection::open((dir / "state.db").string(), store::OpenMode::read_write_create);
    EXPECT_TRUE(c);
    // In a STRICT table an ANY column keeps the type of each value as inserted. A size written as
    // '4096' therefore stays text and is not turned into a number.
    EXPECT_TRUE(c->exec_batch("CREATE TABLE meta (key TEXT PRIMARY KEY, value ANY NOT NULL) STRICT"));
    return store::StateDb(state::OpenedDb{state::StateKeyBytes{}, std::move(*c)});
  }
  void exec(const std::string& sql) {
    auto held = db.lock();
    ASSERT_TRUE(held);
    auto r = (*held)->connection.exec_batch(sql);
    ASSERT_TRUE(r) << r.error().fmt();
  }
  // The meta row's value as SQLite prints it; "<none>" without a row.
  std::string row(const std::string& key) {
    auto held = db.lock();
    auto st = (*held)->connection.prepare("SELECT quote(value) FROM meta WHERE key = ?1");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind(1, key));
    auto got = st->step();
    if (!got || !*got) return "<none>";
    return *st->column_text(0);
  }

  vantor::testing::TempDir dir;
  store::StateDb db;
};

struct RecordingTargets final : ChangeTargets {
  explicit RecordingTargets(rt::Runtime& rt) : rt(rt) {}
  void clipboard_apply_settings(bool enabled) override { note("clipboard_sync=" + std::to_string(enabled)); }
  void clipboard_set_max_size(std::uint64_t n) override { note("max_size=" + std::to_string(n)); }
  void clipboard_set_deliver_latest(bool on) override { note("deliver_latest=" + std::to_string(on)); }
  void discard_pending_clipboard_item() override { note("discard_pending"); }
  void send_local_session_params(LocalSessionParams p) override {
    note("session_params max=" + std::to_string(p.max_clipboard_size) + " name=" + p.device_name);
  }
  boost::asio::awaitable<void> apply_storage_limits(IncomingDir dir, std::uint64_t margin) override {
    {
      // The lock covers the counters and is released before the co_await, since the coroutine may
      // resume on another thread. Two overlapping calls would raise in_flight to 2, and
      // max_in_flight keeps that peak after both have ended.
      std::lock_guard lk(mu);
      max_in_flight = std::max(max_in_flight, ++in_flight);
    }
    // Give a concurrent change every chance to overlap, if the change lock let it.
    auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
    co_await rt::blocking(rt, std::move(pause));
    {
      std::lock_guard lk(mu);
      --in_flight;
    }
    // Runs after the block above has released the mutex, because note locks it again and
    // std::mutex is not recursive.
    note("storage_limits dir=" + dir.path + " margin=" + std::to_string(margin));
  }
  void publish_settings_changed(std::vector<SettingItem> items) override {
    std::lock_guard lk(mu);
    events.push_back(std::move(items));
  }
  void note(std::string s) {
    std::lock_guard lk(mu);
    actions.push_back(std::move(s));
  }

  rt::Runtime& rt;
  std::mutex mu;
  std::vector<std::string> actions;
  std::vector<std::vector<SettingItem>> events;
  int in_flight = 0, max_in_flight = 0;
};

}  // namespace vantor::engine::settings::testing

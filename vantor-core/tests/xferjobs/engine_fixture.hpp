#pragma once
// A transfer engine over a receiver fixture's state.db and incoming folder, on a small
// runtime of its own, and the way its tests make a job lose its batch.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "receiver/receiver_fixture.hpp"
#include "transfer/engine.hpp"

namespace vantor::testing {

struct EngineFixture {
  ReceiverFixture f;
  rt::Runtime rt{1, 2};
  transfer::engine::EnginePtr engine;

  // `crash` stands in for the fixture's crash hook when given.
  explicit EngineFixture(transfer::engine::CrashHookPtr crash = nullptr) {
    f.set_mode("auto");
    transfer::engine::StartHandles h(f.db);
    h.clock = f.clock;
    h.crash_points = crash ? std::move(crash) : f.crash;
    h.file_hook = f.hook;
    h.free_space = f.space;
    h.incoming_dir = f.incoming();
    h.min_free_space_margin = 0;
    engine = transfer::engine::start(rt, std::move(h), transfer::engine::StartSettings{}).engine;
  }
  ~EngineFixture() { engine.reset(); }

  // Returns once the runtime's one io thread has run every handler posted before: each
  // task spawned until then has gone as far as its first suspension.
  void io_caught_up() {
    std::promise<void> done;
    auto reached = done.get_future();
    boost::asio::post(rt.executor(), [&done] { done.set_value(); });
    ASSERT_EQ(reached.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }

  // Spawns `start()`'s job between a job that writes and one after it that rolls the
  // transaction back (as SQLite does by itself after some refused writes), all held
  // behind one half so they share a batch: what the job stored is gone, what it changed
  // in memory stays, and its result reads as lost. Returns the future `start` made.
  // A job that only reads is kept out of that batch, and the writer's then commits:
  // `writer_lost` false says so.
  // Each is queued before the next is spawned: a task queues its job before it first
  // suspends, and the runtime's one io thread runs the spawns in turn.
  template <class Half, class Start>
  auto lose_with_batch(Start start, bool writer_lost = true) -> decltype(start()) {
    namespace te = transfer::engine;
    constexpr bool receiving = std::is_same_v<Half, ReceiverState>;
    auto& store = *engine->store;
    auto& half = [&]() -> auto& {
      if constexpr (receiving) return store.receiver;
      else return store.sender;
    }();
    using Out = Result<int, engine::EngineError>;
    auto spawn = [this](auto op) {
      if constexpr (receiving) {
        return boost::asio::co_spawn(rt.executor(), te::run_receiver_job(rt, engine->store, std::move(op)),
                                     boost::asio::use_future);
      } else {
        return boost::asio::co_spawn(rt.executor(), te::run_sender_job(rt, engine->store, std::move(op)),
                                     boost::asio::use_future);
      }
    };
    std::future<Out> writer, rollback;
    decltype(start()) task;
    {
      auto held = half.lock();
      EXPECT_TRUE(held);
      auto write = [](Half& h) -> Out {
        auto db = h.db.lock();
        testing::exec((**db).connection, "UPDATE peers SET accept_mode = accept_mode");
        return 1;
      };
      writer = spawn(std::move(write));
      io_caught_up();
      task = start();
      io_caught_up();
      auto undo = [](Half& h) -> Out {
        auto db = h.db.lock();
        if (!(**db).connection.exec_batch("ROLLBACK"))
          return unexpected(engine::EngineError::io_other("no transaction"));
        return 2;
      };
      rollback = spawn(std::move(undo));
      io_caught_up();
      // The engine's own tick may have queued a job among them (it finds this half
      // held); lost with the same batch, it changes nothing the tests look at.
    }
    EXPECT_EQ(writer.get().has_value(), !writer_lost);
    EXPECT_FALSE(rollback.get());
    return task;
  }
};

}  // namespace vantor::testing

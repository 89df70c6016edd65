#pragma once
// The two-half transfer store over a receiver fixture's state.db, with a runtime to run
// its jobs on.
#include <memory>
#include <utility>

#include "receiver/receiver_fixture.hpp"
#include "rt/runtime.hpp"
#include "transfer/store_jobs.hpp"

namespace vantor::testing {

struct StoreFixture {
  ReceiverFixture f;
  transfer::engine::TransferStorePtr store = std::make_shared<transfer::engine::TransferStore>(
      ReceiverState(f.db, f.clock, f.crash, f.hook, f.space),
      transfer::sender::SenderState(f.db, f.clock, f.crash, f.hook), false);
  rt::Runtime rt{1, 2};

  template <class Aw>
  auto wait(Aw aw) {
    return rt::block_on(rt, std::move(aw));
  }
};

}  // namespace vantor::testing

// A reconcile pass reads a half only for what was written there, except where a
// browser host's outgoing views follow files that no write tells of.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/reconcile.hpp"
#include "transfer/queries.hpp"
#include "xferjobs/engine_fixture.hpp"

namespace vantor::testing {
namespace {

namespace te = transfer::engine;
namespace rc = engine::reconcile;
namespace ipcp = protocol::ipc;

// The host's file behind a "web:" path, there or not as the test says.
class HostFiles : public transfer::fs::ForwardingFileHook {
 public:
  using ForwardingFileHook::ForwardingFileHook;
  std::optional<std::string> browser_file_name(const std::filesystem::path&) override {
    if (present) return std::string("picked.bin");
    return std::nullopt;
  }
  std::atomic<bool> present{true};
};

struct Host {
  explicit Host(te::HostKind kind) : files(std::make_shared<HostFiles>(f.hook)) {
    te::StartHandles h(f.db);
    h.clock = f.clock;
    h.crash_points = f.crash;
    h.file_hook = files;
    h.free_space = f.space;
    h.incoming_dir = f.incoming();
    h.min_free_space_margin = 0;
    te::StartSettings s;
    s.browser_host = kind == te::HostKind::browser;
    s.host_kind = kind;
    engine = te::start(rt, std::move(h), s).engine;
    // One queued outgoing transfer of that file.
    transfer::store::OutgoingTransferRow r;
    r.transfer_id = id16(7);
    r.peer_id = f.peer;
    r.source_path = "web:token";
    r.file_name = "picked.bin";
    r.file_size = 10;
    r.chunk_size = 65504;
    r.state = transfer::store::OutgoingState::queued;
    r.created_at = r.updated_at = r.last_activity_at = f.clock->now_ms();
    r.expires_at = r.created_at + 86'400'000;
    auto held = f.db.lock();
    auto ok = transfer::store::insert_outgoing((**held).connection, r);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().fmt());
  }
  ~Host() { engine.reset(); }

  // One pass's fold, bounded: a half held by the test holds it up.
  std::optional<std::vector<ipcp::Event>> fold() {
    auto done = boost::asio::co_spawn(rt.executor(), rc::fold(engine, state), boost::asio::use_future);
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
    return done.get();
  }

  ReceiverFixture f;
  std::shared_ptr<HostFiles> files;
  rt::Runtime rt{1, 2};
  te::EnginePtr engine;
  rc::State state;
};

// Only incoming rows were written: the pass reads them with the sender's half held
// elsewhere, since it has no job for that half.
TEST(FoldHalves, APassWithOnlyIncomingNotesLeavesTheSenderHalfAlone) {
  Host h(te::HostKind::desktop);
  ASSERT_TRUE(h.fold());  // the first pass lists every row
  h.engine->touched->incoming(h.f.peer, id16(1));
  std::optional<std::vector<ipcp::Event>> got;
  {
    auto held = h.engine->store->sender.lock();
    ASSERT_TRUE(held);
    got = h.fold();
  }
  ASSERT_TRUE(got) << "the pass waited for the sender's half";
  EXPECT_TRUE(got->empty());
}

// A browser host's outgoing view shows the file gone on the next pass, though no row
// was written, and again when only the other half was.
TEST(FoldHalves, ABrowserHostsOutgoingViewsFollowTheirFilesOnEveryPass) {
  Host h(te::HostKind::browser);
  ASSERT_TRUE(h.fold());
  h.files->present = false;
  auto gone = h.fold();
  ASSERT_TRUE(gone);
  ASSERT_EQ(gone->size(), 1u);
  const auto* changed = std::get_if<ipcp::TransferChanged>(&(*gone)[0]);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->transfer.sender_paused, std::optional<bool>(true));

  h.files->present = true;
  h.engine->touched->incoming(h.f.peer, id16(1));
  auto back = h.fold();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  changed = std::get_if<ipcp::TransferChanged>(&(*back)[0]);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->transfer.sender_paused, std::optional<bool>(false));
}

}  // namespace
}  // namespace vantor::testing

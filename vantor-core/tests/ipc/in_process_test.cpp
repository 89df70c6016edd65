// The in-process client on a real engine: the same calls and events as over the socket.
#include "db/db_fixture.hpp"
#include "engine_runtime/engine_fixture.hpp"
#include "ipc/client.hpp"
#include "ipc_support.hpp"

namespace vantor::ipc::testing {
namespace {

using client::Client;
using client::ClientError;
using client::Method;

// Starts a real engine on the fixture's own runtime and drives it through a client built on a
// request context instead of a socket. The context from start_helper is kept next to the client,
// so a test can push frames into its queue or look at that queue after the client has closed. If
// the engine fails to start, the client stays empty, which is why the tests on this fixture check
// it first. The canonical_copy test needs no engine and runs without the fixture.
struct InProcess {
  vantor::testing::DbDir dir;
  rt::Runtime rt{2, 2};
  engine::Engine engine;
  engine::api::RequestContext ctx;
  std::optional<Client> client;

  InProcess() {
    auto started = engine::testing::start_on(rt, engine::testing::options_for(dir.path() / "state", "here"));
    // gtest's fatal ASSERT macros cannot be used in a constructor, so the failure is recorded and
    // the early return leaves client unset.
    if (!started) {
      ADD_FAILURE() << started.error().display();
      return;
    }
    engine = *started;
    ctx = engine::start_helper(engine);
    client.emplace(Client::in_process(ctx));
  }
  // The client closes while the engine still runs, and only then is the engine stopped. Both
  // checks are needed because the constructor may have returned early.
  ~InProcess() {
    if (client) rt::block_on(rt, client->close());
    if (engine) engine::testing::stop(rt, engine);
  }
};

// Wraps the number 1 in the given number of arrays: nested(2) is [[1]], and nested(0) is the bare
// number.
Value nested(int levels) {
  Value v = Value::from_u64(1);
  for (int i = 0; i < levels; ++i) {
    protocol::cbor::Array a;
    a.push_back(std::move(v));
    v = Value::from_array(std::move(a));
  }
  return v;
}

TEST(InProcess, HelloThenTypedCalls) {
  InProcess p;
  ASSERT_TRUE(p.client);
  // Without a hello and set_engine_info the engine's minor counts as 0, below the 1 this call
  // needs.
  auto early = rt::block_on(p.rt, p.client->get_settings(std::nullopt));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), ClientError::api(0x8003, "the engine speaks IPC minor 0, this needs 1"));
  auto hello = rt::block_on(p.rt, p.client->hello());
  ASSERT_TRUE(hello) << hello.error().message;
  EXPECT_FALSE(hello->daemon);
  EXPECT_EQ(hello->display_name, "here");
  p.client->set_engine_info(*hello);
  auto settings = rt::block_on(p.rt, p.client->get_settings(std::vector<protocol::api::SettingId>{1}));
  ASSERT_TRUE(settings) << settings.error().message;
  ASSERT_EQ(settings->size(), 1u);
  EXPECT_EQ((*settings)[0].id, 1u);
  auto stop = rt::block_on(p.rt, p.client->call(Method::daemon_stop, {}));
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().kind, ClientError::Kind::api);
  EXPECT_EQ(stop.error().message, "only a daemon can be stopped");
}

TEST(InProcess, ParamsBreakingTheProfileNeverReachTheEngine) {
  InProcess p;
  ASSERT_TRUE(p.client);
  ASSERT_TRUE(rt::block_on(p.rt, p.client->hello()));
  Map deep;
  protocol::api::put(deep, 1, nested(8));  // with the params map: nine levels
  auto refused = rt::block_on(p.rt, p.client->call(Method::device_set_name, std::move(deep)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ClientError::protocol("nesting too deep"));
  Map eight;
  // Seven arrays inside the params map make eight levels, the deepest that still passes; the
  // innermost number adds none.
  protocol::api::put(eight, 1, nested(7));
  auto reached = rt::block_on(p.rt, p.client->call(Method::device_set_name, std::move(eight)));
  ASSERT_FALSE(reached);
  EXPECT_EQ(reached.error().code, 0x8004u);  // the engine's own refusal: it was called
}

TEST(InProcess, CanonicalCopyLimits) {
  auto array_of = [](std::size_t n) {
    protocol::cbor::Array a(n);
    for (auto& v : a) v = Value::from_u64(0);
    return Value::from_array(std::move(a));
  };
  EXPECT_EQ(client::canonical_copy(array_of(1025)).error(), ClientError::protocol("too many entries in a map or array"));
  EXPECT_TRUE(client::canonical_copy(array_of(1024)));
  auto big = client::canonical_copy(Value::from_bytes(Bytes(2'000'000, 3)));  // no frame limit in-process
  ASSERT_TRUE(big);
  EXPECT_EQ(big->if_bytes()->size(), 2'000'000u);
}

TEST(InProcess, EventsArriveThroughTheQueueAndEndWithClose) {
  InProcess p;
  ASSERT_TRUE(p.client);
  auto hello = rt::block_on(p.rt, p.client->hello());
  ASSERT_TRUE(hello);
  p.client->set_engine_info(*hello);
  Map kinds;
  protocol::cbor::Array list;
  list.push_back(Value::from_u64(10));
  protocol::api::put(kinds, 1, Value::from_array(std::move(list)));
  ASSERT_TRUE(rt::block_on(p.rt, p.client->call(Method::events_subscribe, std::move(kinds))));
  // A response frame in the queue is not an event: dropped, and the next event still comes.
  p.ctx.queue->push(frame_bytes(pi::ResponseFrame{1, std::nullopt}), false);
  // The response frame was queued before this change, so it is ahead of the event. A single
  // receive yielding kind 10 shows that it was skipped.
  std::vector<protocol::api::SettingChange> change{{1, protocol::api::SettingValue(false)}};
  ASSERT_TRUE(rt::block_on(p.rt, p.client->change_settings(change)));
  auto event = rt::block_on(p.rt, p.client->events().receive());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind(), 10u);

  // The fixture's destructor closes the client again, so close has to bear a second call.
  rt::block_on(p.rt, p.client->close());
  EXPECT_TRUE(p.ctx.queue->closed());  // the event task does not outlive the client
}

}  // namespace
}  // namespace vantor::ipc::testing

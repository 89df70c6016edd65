// The socket client against a scripted engine on the other end of an in-memory stream.
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "ipc/client.hpp"
#include "ipc_support.hpp"
#include "protocol/api_status.hpp"

namespace vantor::ipc::testing {
namespace {

using client::Client;
using client::ClientError;
using client::Method;
using Kind = ClientError::Kind;

// Joins the client under test to an engine that the test plays by hand: start a call, take its
// request, answer it, then collect the future.
struct Linked {
  // Declared first, so it is built before and destroyed after the two stream ends that run on its
  // executor.
  rt::Runtime rt{2, 1};
  std::unique_ptr<RawClient> engine;  // the scripted engine's end
  std::optional<Client> client;

  Linked() {
    auto [ours, theirs] = rt::memory_stream_pair(rt.executor(), 1 << 22);
    engine = std::make_unique<RawClient>(rt, std::move(theirs));
    client.emplace(Client::start(std::move(ours), rt.executor()));
  }
  ~Linked() {
    // Dropping the engine's end first ends the connection for the client; `close()` is then
    // awaited while the runtime still runs. A test may have reset `engine` already, which makes
    // this a no-op.
    engine.reset();
    if (client) rt::block_on(rt, client->close());
  }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> call) {
    // Returns at once with the call running on the pool. Blocking on the call instead would hang,
    // because its answer is sent by the same test thread afterwards.
    return boost::asio::co_spawn(rt.executor(), std::move(call), boost::asio::use_future);
  }
  // The next request the client wrote.
  pi::RequestFrame take_request() {
    auto f = engine->expect_frame();
    auto* r = std::get_if<pi::RequestFrame>(&f);
    EXPECT_NE(r, nullptr);
    // Another frame type has already been recorded as a failure; the empty request lets the test
    // go on without a null dereference.
    return r ? std::move(*r) : pi::RequestFrame{};
  }
  // The id is the caller's choice, so a test can answer late, twice or for nobody. An empty
  // `result` sends a success that carries none.
  void answer(std::uint32_t id, std::optional<Value> result) { engine->send(frame_bytes(pi::ResponseFrame{id, std::move(result)})); }
};

// The defaults, 1 and 5, equal the version the client sends in its own hello; tests pass others to
// play an older or incompatible engine.
protocol::api::HelloResult engine_hello(std::uint16_t major = 1, std::uint16_t minor = 5) {
  return protocol::api::HelloResult{major, minor, "0.8.6", std::string(32, 'a'), "desk", true};
}

TEST(Client, HelloIsRequestOneAndCarriesTheFixedName) {
  Linked l;
  auto hello = l.start(l.client->hello());
  auto req = l.take_request();
  EXPECT_EQ(req.id, 1u);
  EXPECT_EQ(req.method, 0u);
  auto params = engine::api::take_hello_params(req.params);
  ASSERT_TRUE(params);
  EXPECT_EQ(params->major, 1u);
  EXPECT_EQ(params->minor, 5u);
  // Looks at the locally built parameters, not at the request received above.
  EXPECT_EQ(*client::hello_params()[2].value.if_text(), "vantor-client/0.8.6");
  l.answer(1, protocol::api::encode_hello_result(engine_hello()));
  auto got = hello.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, engine_hello());

  auto next = l.start(l.client->call(Method::peers_list, {}));
  EXPECT_EQ(l.take_request().id, 2u);
  l.answer(2, std::nullopt);
  auto none = next.get();
  ASSERT_TRUE(none);
  // Two layers: the outer value says the call succeeded, the inner optional that no result came.
  EXPECT_FALSE(*none);  // success without a result
}

TEST(Client, HelloAnswersThatAreRefused) {
  struct Case {
    const char* name;
    std::optional<Value> result;
    ClientError want;
  };
  // The map is moved out within this one expression, while the temporary `Value` that owns it is
  // still alive.
  Map lacks_peer_id = std::move(*protocol::api::encode_hello_result(engine_hello()).if_map());
  // Only key 4 goes, so the rest of the answer stays valid and the error has to name that field.
  std::erase_if(lacks_peer_id, [](const auto& e) { return e.key == 4; });
  Case cases[] = {
      {"major 2", protocol::api::encode_hello_result(engine_hello(2)), ClientError::major_mismatch(2)},
      {"no result", std::nullopt, ClientError::protocol("hello without a result")},
      {"no peer id", Value::from_map(std::move(lacks_peer_id)), ClientError::protocol("missing field 4")},
  };
  // Not const, because each row's result is moved into its answer.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection for each row, so the hello is request 1 every time.
    Linked l;
    auto hello = l.start(l.client->hello());
    l.take_request();
    l.answer(1, std::move(c.result));
    auto got = hello.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST(Client, HelloWithoutAnAnswerInTimeGivesUp) {
  Linked l;
  auto got = rt::block_on(l.rt, l.client->hello_within(50ms));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ClientError::api(0x8001, "the engine does not answer"));
  // The hello was written although nobody answered it; it is read here so that the next
  // `take_request` does not return it.
  l.take_request();
  l.answer(1, protocol::api::encode_hello_result(engine_hello()));  // late: dropped
  // The late answer must neither break the connection nor reach this call, which waits for id 2.
  auto next = l.start(l.client->call(Method::engine_status, {}));
  EXPECT_EQ(l.take_request().id, 2u);
  l.answer(2, Value::from_u64(1));
  EXPECT_TRUE(next.get());
}

TEST(Client, MinimumMinorIsCheckedAgainstTheAnnouncedMinorBeforeSending) {
  Linked l;
  // No hello has taken place, so the announced minor counts as 0 and the call ends without an
  // engine's answer.
  auto refused = rt::block_on(l.rt, l.client->get_settings(std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ClientError::api(0x8003, "the engine speaks IPC minor 0, this needs 1"));
  // Sets the announced version directly instead of through a hello, so no request id is used up.
  // Minor 1 meets a minimum of 1 exactly.
  l.client->set_engine_info(engine_hello(1, 1));
  auto change = l.start(l.client->change_settings({}));
  auto req = l.take_request();
  EXPECT_EQ(req.id, 1u);  // the refusal drew no request id
  EXPECT_EQ(req.method, 4u);
  l.answer(req.id, std::nullopt);
  EXPECT_TRUE(change.get());
  l.client->set_engine_info(engine_hello(1, 4));
  auto too_new = l.client->require_minor(Method::clip_send_current);
  ASSERT_FALSE(too_new);
  EXPECT_EQ(too_new.error().message, "the engine speaks IPC minor 4, this needs 5");
}

TEST(Client, CallsAreRoutedByIdWhateverTheOrder) {
  Linked l;
  auto a = l.start(l.client->call_value(Method::engine_status, {}));
  // Taken before the second call starts, which ties this id to `a`; with both started first, the
  // pool could write them in either order.
  auto ra = l.take_request();
  auto b = l.start(l.client->call_value(Method::peers_list, {}));
  auto rb = l.take_request();
  l.answer(77, Value::from_u64(0));  // nobody waits for 77: ignored
  l.answer(rb.id, Value::from_text("b"));
  l.answer(rb.id, Value::from_text("again"));  // answered already: ignored
  // Error frames are matched by id just as responses are, and their code and text reach the caller
  // unchanged.
  l.engine->send(frame_bytes(pi::ErrorFrame{ra.id, 0x8005, "gone away"}));
  auto got_b = b.get();
  ASSERT_TRUE(got_b);
  EXPECT_EQ(*got_b->if_text(), "b");
  auto got_a = a.get();
  ASSERT_FALSE(got_a);
  EXPECT_EQ(got_a.error(), ClientError::api(0x8005, "gone away"));

  // `call_value` turns a missing result into an error, where `call` reports it as an empty
  // success.
  auto c = l.start(l.client->call_value(Method::peers_list, {}));
  l.answer(l.take_request().id, std::nullopt);
  EXPECT_EQ(c.get().error(), ClientError::protocol("the answer has no result"));
}

TEST(Client, OversizedRequestIsRefusedWithoutWriting) {
  Linked l;
  Map big;
  // The bytes alone fill the limit of 1,048,576, so the map and byte string heads around them push
  // the frame over it.
  protocol::api::put(big, 1, Value::from_bytes(Bytes(pi::IPC_MAX_FRAME, 1)));
  auto got = rt::block_on(l.rt, l.client->call(Method::device_set_name, std::move(big)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ClientError::protocol("request exceeds 1 MiB"));
  auto next = l.start(l.client->call(Method::engine_status, {}));
  // The first frame to arrive is the small call's, method 1, so nothing of the refused request got
  // onto the stream.
  auto req = l.take_request();
  EXPECT_EQ(req.method, 1u);
  l.answer(req.id, std::nullopt);
  EXPECT_TRUE(next.get());
}

TEST(Client, EventsAreDecodedUnknownKindsSkipped) {
  Linked l;
  const pi::Event known{pi::ConditionChanged{protocol::api::EngineCondition::storage_failure, true}};
  // Sent ahead of the known event, so receiving that one first shows that the unknown kind was
  // passed over without ending the stream.
  l.engine->send(frame_bytes(pi::EventFrame{20, {}}));
  l.engine->send(frame_bytes(pi::encode_event(known, 5)));
  auto ev = rt::block_on(l.rt, l.client->events().receive());
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, known);
}

// However the engine's side ends, waiting callers get Closed, queued events are still
// delivered, the event stream ends, and a later call fails at once.
TEST(Client, EndOfTheConnectionClosesEveryCall) {
  // Empty bytes stand for dropping the engine's end. The last row is a bare prefix, 0x00100001 =
  // 1,048,577, one over the limit, so it must be refused without waiting for a payload.
  const std::pair<const char*, Bytes> enders[] = {
      {"the engine closes", {}},
      {"the engine sends a request", request(1, 0)},
      {"a frame over the limit", Bytes{0x00, 0x10, 0x00, 0x01}},
  };
  for (const auto& [name, bytes] : enders) {
    SCOPED_TRACE(name);
    Linked l;
    std::vector<std::future<client::Answer>> calls;
    for (int i = 0; i < 3; ++i) {
      calls.push_back(l.start(l.client->call(Method::engine_status, {})));
      // Seeing each request proves that the call is pending before the connection ends, not one
      // that failed at the start.
      l.take_request();
    }
    const pi::Event ev{pi::ConditionChanged{}};
    // Written before the ender, so the client reads it first and has it queued when the connection
    // goes down.
    l.engine->send(frame_bytes(pi::encode_event(ev, 5)));
    if (bytes.empty()) l.engine.reset(); else l.engine->send(bytes);
    // Waiting for these also makes sure the client has noticed the end before the later call below
    // is made.
    for (auto& c : calls) EXPECT_EQ(c.get().error(), ClientError::closed());
    EXPECT_TRUE(rt::block_on(l.rt, l.client->events().receive()));
    EXPECT_FALSE(rt::block_on(l.rt, l.client->events().receive()));
    auto later = rt::block_on(l.rt, l.client->call(Method::engine_status, {}));
    EXPECT_EQ(later.error(), ClientError::closed());
  }
}

TEST(Client, ListTransfersSendsOnlyTheGivenParts) {
  Linked l;
  auto page = l.start(l.client->list_transfers({}));
  auto req = l.take_request();
  EXPECT_EQ(req.method, 31u);
  // Parts not given are left out of the map altogether, not sent as empty values.
  EXPECT_TRUE(req.params.empty());
  Map result;
  // Only the list is filled in; the absent cursor has to decode as none rather than as an error.
  protocol::api::put(result, 1, Value::from_array({}));
  l.answer(req.id, Value::from_map(std::move(result)));
  auto got = page.get();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->transfers.empty());
  EXPECT_FALSE(got->next_cursor);
}

}  // namespace
}  // namespace vantor::ipc::testing

// Serving one connection, over an in-memory stream, against the scripted service.
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ipc/stop_signal.hpp"
#include "ipc_support.hpp"
#include "rt/task.hpp"

namespace vantor::ipc::testing {
namespace {

// Runs serve_connection as a task on one end of an in-memory stream pair, while the test writes
// raw bytes and reads frames on the other end. The scripted service stands behind the connection:
// its starts inbox tells a test that SLOW requests are running, and its release inbox lets them
// finish one at a time. That makes the order of events certain without sleeping. Except where the
// first frame itself is under test, a test calls hello before its other requests.
struct Served {
  // Declared first and so destroyed last, because the script, the stop signal and the client all
  // use it.
  rt::Runtime rt{2, 1};
  ScriptedService script{rt};
  StopSignal stop{rt.executor()};
  std::unique_ptr<RawClient> client;
  rt::TaskHandle task;

  explicit Served(serve::Timing timing = {}) {
    auto [ours, theirs] = rt::memory_stream_pair(rt.executor(), 1 << 22);
    client = std::make_unique<RawClient>(rt, std::move(ours));
    task = rt::spawn(rt.executor(), serve::serve_connection(std::move(theirs), script.service(), stop.listen(), timing),
                     "served connection");
  }
  // The order matters. Stopping ends the serving, and the releases free SLOW requests still parked
  // in receive; 100 is more than the 65 that the largest test here starts, and spare ones do no
  // harm. The wait comes last because the task reaches script through a raw pointer and must be
  // over before the members are destroyed.
  ~Served() {
    stop.stop();
    for (int i = 0; i < 100; ++i) script.release->try_send(0);
    client.reset();
    rt::block_on(rt, task.finished());
  }
  // A failed ASSERT in this helper leaves only the helper, so the calling test still goes on to
  // its next line.
  void hello() {
    client->send(request(1, HELLO, hello_map()));
    auto f = client->expect_frame();
    ASSERT_TRUE(std::holds_alternative<pi::ResponseFrame>(f));
  }
  // Takes n entries out of starts, so a later call counts only newer starts. SLOW raises its
  // counters before it announces itself, so started is at least n once this returns.
  void wait_started(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(rt::block_on(rt, script.starts->receive()));
  }
};

// The opening rules: what the first frame decides.
TEST(Serve, FirstFrameRules) {
  struct Case {
    const char* name;
    Bytes first;
    bool answered;  // an error frame comes before the end
    std::uint32_t code;
    std::string text;
    // How often the service was asked for a context: once for a request frame, even a refused one,
    // and not at all when the first frame is no request or cannot be read.
    int registered;
  };
  // Lengths are four bytes, high byte first: 00 10 00 01 is 1,048,577, one more than 1 MiB. As no
  // body follows, the server has to end the connection on the length alone.
  const Case cases[] = {
      {"a request other than hello", request(7, ECHO), true, 0x8002, "the first request must be hello", 1},
      {"hello of another major", request(7, HELLO, hello_map(2)), true, 0x8002,
       "the IPC major version of the client and the engine differ", 1},
      {"hello with a name of 65 bytes", request(7, HELLO, hello_map(1, 5, std::string(65, 'n'))), true, 0x8004,
       "parameters do not match the schema", 1},
      {"an event frame", frame_bytes(pi::EventFrame{1, {}}), false, 0, "", 0},
      {"a zero length", Bytes{0, 0, 0, 0}, false, 0, "", 0},
      {"a length over 1 MiB, body never sent", Bytes{0x00, 0x10, 0x00, 0x01}, false, 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection for each case, since only one frame can be the first and the registration
    // count must start at zero.
    Served s;
    s.client->send(c.first);
    if (c.answered) {
      auto f = s.client->expect_frame();
      auto* e = std::get_if<pi::ErrorFrame>(&f);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->id, 7u);
      EXPECT_EQ(e->code, c.code);
      EXPECT_EQ(e->message.value_or(""), c.text);
    }
    EXPECT_TRUE(s.client->at_end());
    EXPECT_EQ(s.script.registered.load(), c.registered);
  }
}

TEST(Serve, SilentClientIsClosedAfterTheHelloTimeWithoutABytewritten) {
  // 50 ms is the time allowed for the hello, 2 s the close wait. at_end reads one frame, so an
  // error frame sent before the close would fail the check.
  Served s(serve::Timing{50ms, 2s});
  EXPECT_TRUE(s.client->at_end());
  EXPECT_EQ(s.script.registered.load(), 0);
}

TEST(Serve, AnswersInCompletionOrder) {
  Served s;
  s.hello();
  s.client->send(request(2, SLOW));
  // SLOW must be running before ECHO is sent, or the order of the answers would prove nothing.
  s.wait_started(1);
  Map p;
  protocol::api::put(p, 9, Value::from_text("x"));
  s.client->send(request(3, ECHO, std::move(p)));
  EXPECT_EQ(answer_id(s.client->expect_frame()), 3u);
  s.script.release->try_send(0);
  EXPECT_EQ(answer_id(s.client->expect_frame()), 2u);
}

// A burst of requests in one write, some answered by the loop itself and some in
// tasks: every id is answered once, with its own result (the params of those that go
// to a task reach it whole), and the loop's own answers leave in request order.
TEST(Serve, PipelinedRequestsAreEachAnsweredOnceWithTheirOwnResult) {
  Served s;
  s.hello();
  Bytes burst;
  // Ids 2 to 401 make 400 requests, split by remainder: 2 goes to ECHO with 14, 3 to NO_RESULT, 4
  // to ECHO_LATER with 28. As id * 7 differs for each id, a result sent under the wrong id shows
  // up.
  for (std::uint32_t id = 2; id < 402; ++id) {
    Map p;
    protocol::api::put(p, 1, Value::from_u64(id * 7));
    const Bytes r = id % 3 == 0 ? request(id, NO_RESULT) : request(id, id % 3 == 1 ? ECHO_LATER : ECHO, std::move(p));
    burst.insert(burst.end(), r.begin(), r.end());
  }
  s.client->send(burst);
  std::set<std::uint32_t> answered;
  std::uint32_t last_echo = 0;
  for (int i = 0; i < 400; ++i) {
    auto f = s.client->expect_frame();
    auto* r = std::get_if<pi::ResponseFrame>(&f);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(answered.insert(r->id).second) << "answered twice: " << r->id;
    if (r->id % 3 == 0) {
      EXPECT_FALSE(r->result);
      continue;
    }
    ASSERT_TRUE(r->result && r->result->if_map());
    const auto& m = *r->result->if_map();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(*m[0].value.if_unsigned(), r->id * 7);
    // ECHO_LATER answers come from separate tasks and may finish in any order, so only the ECHO
    // ids, with remainder 2, go into the order check.
    if (r->id % 3 == 1) continue;
    EXPECT_GT(r->id, last_echo);
    last_echo = r->id;
  }
  EXPECT_EQ(answered.size(), 400u);
}

TEST(Serve, SixtyFifthRequestWaitsUnreadThenIsServed) {
  Served s;
  s.hello();
  for (std::uint32_t id = 10; id < 10 + 65; ++id) s.client->send(request(id, SLOW));
  s.wait_started(64);
  EXPECT_EQ(s.script.started.load(), 64);
  s.script.release->try_send(0);
  s.wait_started(1);  // only now is the 65th read and started
  EXPECT_EQ(s.script.started.load(), 65);
  // With the one release above this makes 65, one for each SLOW request.
  for (int i = 0; i < 64; ++i) s.script.release->try_send(0);
  std::set<std::uint32_t> answered;
  for (int i = 0; i < 65; ++i) {
    auto f = s.client->expect_frame();
    ASSERT_TRUE(std::holds_alternative<pi::ResponseFrame>(f));  // never refused
    answered.insert(answer_id(f));
  }
  EXPECT_EQ(answered.size(), 65u);
}

TEST(Serve, ErrorsAndOversizedResultsKeepTheConnection) {
  Served s;
  s.hello();
  s.client->send(request(2, LONG_ERR));
  auto f = s.client->expect_frame();
  auto* e = std::get_if<pi::ErrorFrame>(&f);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message->size(), 510u);  // cut before the character that crosses byte 512
  EXPECT_EQ(*e->message, long_error_text().substr(0, 510));

  // The result is one byte larger than a whole frame may be, so an error under the same id takes
  // its place.
  s.client->send(request(3, HUGE));
  f = s.client->expect_frame();
  // e points into f, so it has to be fetched again after f is assigned.
  e = std::get_if<pi::ErrorFrame>(&f);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->id, 3u);
  EXPECT_EQ(e->code, 6u);
  EXPECT_EQ(*e->message, "the result exceeds the IPC message limit");

  s.client->send(request(4, NO_RESULT));
  f = s.client->expect_frame();
  auto* r = std::get_if<pi::ResponseFrame>(&f);
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->result);
}

// After the hello, these end the connection; a request already running still gets
// its answer out if it finishes within the close wait.
TEST(Serve, EndsOnForeignFramesAndBadLengthsButFinishesRunningRequests) {
  // The last entry has a valid length of 1, but its payload is the bare CBOR number 1.
  const std::pair<const char*, Bytes> enders[] = {
      {"a response from the client", frame_bytes(pi::ResponseFrame{5, std::nullopt})},
      {"a length over 1 MiB", Bytes{0x00, 0x10, 0x00, 0x01}},
      {"a payload that is not a frame", Bytes{0, 0, 0, 1, 0x01}},
  };
  for (const auto& [name, bytes] : enders) {
    SCOPED_TRACE(name);
    Served s;
    s.hello();
    s.client->send(request(2, SLOW));
    // The request must have started before the ending frame arrives, as the reading stops there.
    s.wait_started(1);
    s.client->send(bytes);
    s.script.release->try_send(0);
    EXPECT_EQ(answer_id(s.client->expect_frame()), 2u);
    EXPECT_TRUE(s.client->at_end());
  }
}

TEST(Serve, StopGivesRunningRequestsTheCloseWaitThenEnds) {
  // A short close wait of 100 ms, because this request is not released until the destructor runs
  // and the test sits through the whole wait.
  Served s(serve::Timing{10s, 100ms});
  s.hello();
  s.client->send(request(2, SLOW));
  s.wait_started(1);
  s.stop.stop();
  EXPECT_TRUE(s.client->at_end());  // the request never finished: no answer, just the end
}

TEST(Serve, ASecondHelloIsAnOrdinaryRequestAndKeepsTheFirstMinor) {
  Served s;
  s.hello();
  s.client->send(request(2, HELLO, hello_map(1, 1)));
  auto f = s.client->expect_frame();
  auto* r = std::get_if<pi::ResponseFrame>(&f);
  ASSERT_TRUE(r && r->result);
  // HELLO answers with the negotiated minor: still 5 from the first hello, although this one
  // offered 1.
  EXPECT_EQ(*r->result->if_unsigned(), 5u);
  s.client->send(request(3, HELLO, hello_map(2)));  // refused, but the connection stays
  f = s.client->expect_frame();
  EXPECT_TRUE(std::holds_alternative<pi::ErrorFrame>(f));
  s.client->send(request(4, NO_RESULT));
  EXPECT_EQ(answer_id(s.client->expect_frame()), 4u);
}

}  // namespace
}  // namespace vantor::ipc::testing

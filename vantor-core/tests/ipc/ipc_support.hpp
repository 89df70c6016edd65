#pragma once
// Small pieces the IPC tests share: raw frames, a scripted service in place of the
// engine (hello negotiates as the engine's does; the other methods are test behaviours),
// and a client end that reads frames back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "engine/api/hello.hpp"
#include "engine/api/methods.hpp"
#include "ipc/framing.hpp"
#include "ipc/serve.hpp"
#include "protocol/api_put.hpp"
#include "protocol/ipc_frame.hpp"
#include "rt/channel.hpp"
#include "rt/memory_stream.hpp"
#include "rt/runtime.hpp"

namespace vantor::ipc::testing {

namespace pi = protocol::ipc;
using protocol::cbor::Map;
using protocol::cbor::Value;
using namespace std::chrono_literals;

// Methods of the scripted service.
enum : std::uint16_t {
  HELLO = 0,
  ECHO = 1,     // answers its params as the result, at once
  SLOW = 2,     // waits for a release, then answers {1: its id}
  HUGE = 3,     // a result above the frame limit
  LONG_ERR = 4, // an error whose 600-byte text has a 3-byte character across byte 512
  NO_RESULT = 5,
  ECHO_LATER = 6,  // answers its params as the result, in a request task
};

inline Map hello_map(std::uint64_t major = 1, std::uint64_t minor = 5, std::string name = "tests") {
  Map m;
  protocol::api::put(m, 1, Value::from_u64(major));
  protocol::api::put(m, 2, Value::from_u64(minor));
  protocol::api::put(m, 3, Value::from_text(std::move(name)));
  return m;
}

inline Bytes frame_bytes(const pi::Frame& f) {
  auto b = pi::encode_frame(f);
  EXPECT_TRUE(b);
  return b ? std::move(*b) : Bytes{};
}
inline Bytes request(std::uint32_t id, std::uint16_t method, Map params = {}) {
  return frame_bytes(pi::RequestFrame{id, method, std::move(params)});
}

inline std::string long_error_text() {
  std::string s(510, 'a');
  s += "\xe2\x82\xac";  // bytes 511..513
  s += std::string(600 - s.size(), 'b');
  return s;
}

// The scripted engine: counts registrations, lets SLOW requests go one release at a time.
struct ScriptedService {
  rt::Runtime& rt;
  std::atomic<int> registered{0};
  std::atomic<int> started{0};
  std::atomic<int> running{0};      // SLOW requests started and not yet answered
  std::atomic<int> most_running{0};
  std::shared_ptr<rt::Inbox<int>> release = rt::Inbox<int>::unbounded(rt.executor());
  std::shared_ptr<rt::Inbox<int>> starts = rt::Inbox<int>::unbounded(rt.executor());

  explicit ScriptedService(rt::Runtime& r) : rt(r) {}

  serve::Service service() {
    serve::Service s;
    s.register_connection = [this] {
      ++registered;
      engine::api::RequestContext ctx;
      ctx.queue = std::make_shared<FrameQueue>(rt.executor(), DEFAULT_EVENT_BUFFER_LIMIT);
      ctx.mask = std::make_shared<std::atomic<std::uint32_t>>(0);
      ctx.minor = std::make_shared<std::atomic<std::uint32_t>>(NO_MINOR);
      return ctx;
    };
    s.dispatch = [this](engine::api::Request r, engine::api::RequestContext ctx) { return run(this, std::move(r), std::move(ctx)); };
    // ECHO is answered by the serving loop itself, the rest in request tasks.
    s.answer_at_once = [](engine::api::Request& r, const engine::api::RequestContext&) {
      return r.method == ECHO ? std::optional(engine::api::result(Value::from_map(std::move(r.params))))
                              : std::nullopt;
    };
    return s;
  }

  static boost::asio::awaitable<engine::api::Outcome> run(ScriptedService* self, engine::api::Request r,
                                                          engine::api::RequestContext ctx) {
    namespace api = engine::api;
    switch (r.method) {
      case HELLO: {
        auto p = api::take_hello_params(r.params);
        if (!p) co_return unexpected(p.error());
        auto m = api::negotiate(*p, *ctx.minor);
        if (!m) co_return unexpected(m.error());
        co_return api::result(Value::from_u64(*m));
      }
      case ECHO:
      case ECHO_LATER: co_return api::result(Value::from_map(std::move(r.params)));
      case SLOW: {
        ++self->started;
        const int now = ++self->running;
        for (int top = self->most_running.load(); now > top && !self->most_running.compare_exchange_weak(top, now);) {
        }
        self->starts->try_send(int(r.id));
        co_await self->release->receive();
        --self->running;
        Map m;
        protocol::api::put(m, 1, Value::from_u64(r.id));
        co_return api::result(Value::from_map(std::move(m)));
      }
      case HUGE: co_return api::result(Value::from_bytes(Bytes(pi::IPC_MAX_FRAME + 1, 7)));
      case LONG_ERR: co_return unexpected(api::ApiError{300, long_error_text()});
      case NO_RESULT: co_return api::no_result();
      default: co_return unexpected(api::ApiError{protocol::ErrorCode::IpcUnknownMethod, std::nullopt});
    }
  }
};

// The client's end of a connection: writes raw bytes, reads frames.
struct RawClient {
  rt::Runtime& rt;
  std::shared_ptr<rt::ByteStream> stream;
  std::optional<rt::ReadHalf> in;
  std::optional<rt::WriteHalf> out;

  RawClient(rt::Runtime& r, std::unique_ptr<rt::ByteStream> s) : rt(r), stream(std::move(s)) {
    in.emplace(stream);
    out.emplace(stream);
  }
  void send(const Bytes& b) { ASSERT_TRUE(rt::block_on(rt, out->write_all(b))); }
  Result<pi::Frame, framing::ReadError> next() { return rt::block_on(rt, framing::read_frame(*in)); }
  // The next frame must be an answer: {id, ok} or {id, error code}.
  pi::Frame expect_frame() {
    auto f = next();
    EXPECT_TRUE(f) << "no frame";
    return f ? std::move(*f) : pi::Frame{};
  }
  bool at_end() {
    auto f = next();
    return !f && f.error().kind == framing::ReadError::Kind::closed;
  }
};

inline std::uint32_t answer_id(const pi::Frame& f) {
  if (auto* r = std::get_if<pi::ResponseFrame>(&f)) return r->id;
  if (auto* e = std::get_if<pi::ErrorFrame>(&f)) return e->id;
  return 0xFFFFFFFF;
}

}  // namespace vantor::ipc::testing

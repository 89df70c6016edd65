// One served local connection fed by a hostile client: a valid hello, then the input as
// raw bytes on the stream, then the end of the stream. The serving loop runs for real
// on the runtime over an in-memory stream, against a small stand-in dispatcher (echo,
// errors with long texts, a result too large for a frame, unknown methods). Whatever
// arrives, the connection must end, and everything it wrote must be whole frames that
// decode as answers to requests.
#include <cstdint>
#include <cstdlib>

#include "ipc/framing.hpp"
#include "ipc/serve.hpp"
#include "ipc/stop_signal.hpp"
#include "protocol/api_put.hpp"
#include "protocol/error_code.hpp"
#include "rt/memory_stream.hpp"
#include "rt/task.hpp"

using namespace vantor;
namespace pi = vantor::protocol::ipc;
using protocol::cbor::Map;
using protocol::cbor::Value;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

boost::asio::awaitable<engine::api::Outcome> stand_in(engine::api::Request r, engine::api::RequestContext ctx) {
  using engine::api::ApiError;
  switch (r.method) {
    case 0:
      if (r.params.empty()) co_return unexpected(ApiError{protocol::ErrorCode::IpcInvalidParams, "schema"});
      ctx.minor->store(5);
      co_return engine::api::result(Value::from_u64(5));
    case 1: co_return engine::api::result(Value::from_map(std::move(r.params)));
    case 2: {
      std::string text = "x";
      for (int i = 0; i < 350; ++i) text += "\xc3\xa9";  // the cut at 512 bytes falls inside one
      co_return unexpected(ApiError{300, std::move(text)});
    }
    case 3: co_return engine::api::result(Value::from_bytes(Bytes(pi::IPC_MAX_FRAME, 1)));
    case 4: co_return engine::api::no_result();
    default: co_return unexpected(ApiError{protocol::ErrorCode::IpcUnknownMethod, std::nullopt});
  }
}

ipc::serve::Service service(rt::Runtime& rt) {
  ipc::serve::Service s;
  s.register_connection = [&rt] {
    engine::api::RequestContext ctx;
    ctx.queue = std::make_shared<ipc::FrameQueue>(rt.executor(), ipc::DEFAULT_EVENT_BUFFER_LIMIT);
    ctx.mask = std::make_shared<std::atomic<std::uint32_t>>(0);
    ctx.minor = std::make_shared<std::atomic<std::uint32_t>>(ipc::NO_MINOR);
    return ctx;
  };
  s.dispatch = stand_in;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One io thread: an input must replay the same way to be a finding. Races between the
  // serving tasks are the thread-sanitizer run's business, not the fuzzer's.
  static rt::Runtime rt(1, 1);
  auto [ours, theirs] = rt::memory_stream_pair(rt.executor(), 1 << 23);
  ipc::StopSignal stop(rt.executor());
  auto task = rt::spawn(rt.executor(),
                        ipc::serve::serve_connection(std::move(theirs), service(rt), stop.listen(),
                                                     ipc::serve::Timing{std::chrono::seconds(5), std::chrono::seconds(2)}),
                        "fuzzed connection");

  std::shared_ptr<rt::ByteStream> client(std::move(ours));
  rt::ReadHalf in(client);
  rt::WriteHalf out(client);
  Map hello;
  protocol::api::put(hello, 1, Value::from_u64(1));
  auto first = pi::encode_frame(pi::RequestFrame{1, 0, std::move(hello)});
  check(first.has_value());
  Bytes input(first->begin(), first->end());
  input.insert(input.end(), data, data + size);
  check(bool(rt::block_on(rt, out.write_all(input))));
  check(bool(rt::block_on(rt, out.shutdown())));

  for (;;) {
    auto frame = rt::block_on(rt, ipc::framing::read_frame(in));
    if (!frame) {
      check(frame.error().kind == ipc::framing::ReadError::Kind::closed);
      break;
    }
    check(std::holds_alternative<pi::ResponseFrame>(*frame) || std::holds_alternative<pi::ErrorFrame>(*frame));
  }
  rt::block_on(rt, task.finished());
  return 0;
}

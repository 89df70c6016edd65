// One served local connection fed by a hostile client: a valid hello, then the input as
// raw bytes on the stream, then the end of the stream. The serving loop runs for real
// on one io_context over an in-memory stream, against a small stand-in dispatcher (echo,
// errors with long texts, a result too large for a frame, unknown methods). Whatever
// arrives, the connection must end, and everything it wrote must be whole frames that
// decode as answers to requests.
#include <cstdint>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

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

ipc::serve::Service service(const rt::Executor& ex) {
  ipc::serve::Service s;
  s.register_connection = [ex] {
    engine::api::RequestContext ctx;
    ctx.queue = std::make_shared<ipc::FrameQueue>(ex, ipc::DEFAULT_EVENT_BUFFER_LIMIT);
    ctx.mask = std::make_shared<std::atomic<std::uint32_t>>(0);
    ctx.minor = std::make_shared<std::atomic<std::uint32_t>>(ipc::NO_MINOR);
    return ctx;
  };
  s.dispatch = stand_in;
  return s;
}

// The client: the hello and the input, the end of its side, then every frame the
// connection writes until it ends.
boost::asio::awaitable<void> client(std::unique_ptr<rt::ByteStream> ours, Bytes input, bool& ended_cleanly) {
  std::shared_ptr<rt::ByteStream> stream(std::move(ours));
  rt::ReadHalf in(stream);
  rt::WriteHalf out(stream);
  check(bool(co_await out.write_all(input)));
  check(bool(co_await out.shutdown()));
  for (;;) {
    auto frame = co_await ipc::framing::read_frame(in);
    if (!frame) {
      check(frame.error().kind == ipc::framing::ReadError::Kind::closed);
      break;
    }
    check(std::holds_alternative<pi::ResponseFrame>(*frame) || std::holds_alternative<pi::ErrorFrame>(*frame));
  }
  ended_cleanly = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One io_context run on this thread, kept for the whole run: an input replays the
  // same way, and no input pays for threads or hand-offs between them. Races between
  // the serving tasks are the thread-sanitizer run's business, not the fuzzer's.
  static auto* io = new boost::asio::io_context(1);
  const rt::Executor ex = io->get_executor();
  auto [ours, theirs] = rt::memory_stream_pair(ex, 1 << 23);
  bool ended_cleanly = false;
  {
    ipc::StopSignal stop(ex);
    auto task = rt::spawn(ex,
                          ipc::serve::serve_connection(std::move(theirs), service(ex), stop.listen(),
                                                       ipc::serve::Timing{std::chrono::seconds(5), std::chrono::seconds(2)}),
                          "fuzzed connection");
    Map hello;
    protocol::api::put(hello, 1, Value::from_u64(1));
    auto first = pi::encode_frame(pi::RequestFrame{1, 0, std::move(hello)});
    check(first.has_value());
    Bytes input(first->begin(), first->end());
    input.insert(input.end(), data, data + size);
    boost::asio::co_spawn(ex, client(std::move(ours), std::move(input), ended_cleanly), boost::asio::detached);
    io->restart();
    // Runs until nothing is left: the connection and everything it started have ended.
    io->run();
    check(task.is_finished());
  }
  check(ended_cleanly);
  return 0;
}

#include "ipc/serve.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "ipc/framing.hpp"
#include "protocol/cbor.hpp"
#include "protocol/error_code.hpp"
#include "rt/channel.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"

namespace vantor::ipc::serve {
namespace {

using boost::asio::awaitable;
using engine::api::ApiError;
using engine::api::Outcome;
using engine::api::Request;
using engine::api::RequestContext;
using protocol::ipc::RequestFrame;
using Clock = std::chrono::steady_clock;

struct Nudge {};
// A run of queued frames is copied into one buffer up to about this size.
constexpr std::size_t WRITE_RUN_BYTES = 65536;
using ReadOutcome = Result<protocol::ipc::Frame, framing::ReadError>;
using NudgeInbox = rt::Inbox<Nudge>;

// Closes an inbox when it goes, however its task ends: the inbox's end is the signal.
struct CloseOnExit {
  std::shared_ptr<NudgeInbox> inbox;
  ~CloseOnExit() { inbox->close(); }
};
// What a request's decoded tree holds, counted as the decoder charges it against the
// frame's limit.
constexpr std::size_t STRING_BLOCK_COST = 32;
std::size_t tree_bytes(const protocol::cbor::Map& m);
std::size_t tree_bytes(const protocol::cbor::Value& v) {
  if (const auto* b = v.if_bytes()) return b->empty() ? 0 : b->size() + STRING_BLOCK_COST;
  if (const auto* t = v.if_text()) return t->empty() ? 0 : t->size() + STRING_BLOCK_COST;
  if (const auto* m = v.if_map()) return tree_bytes(*m);
  const auto* a = v.if_array();
  if (!a) return 0;
  std::size_t n = a->size() * sizeof(protocol::cbor::Value);
  for (const auto& item : *a) n += tree_bytes(item);
  return n;
}
std::size_t tree_bytes(const protocol::cbor::Map& m) {
  std::size_t n = m.size() * sizeof(protocol::cbor::Entry);
  for (const auto& e : m) n += tree_bytes(e.value);
  return n;
}
// The most one frame may decode into: a frame is asked for only while that still fits.
constexpr std::size_t FRAME_TREE_MAX = protocol::cbor::IPC_FRAME_LIMITS.max_tree_bytes;
static_assert(FRAME_TREE_MAX <= IPC_MAX_DECODED_IN_FLIGHT);

// Tells the serving loop that a request slot is free and its decoded bytes are gone,
// however the request task ends.
using FinishedInbox = rt::Inbox<std::size_t>;
struct FreeSlotOnExit {
  std::shared_ptr<FinishedInbox> finished;
  std::size_t decoded;
  ~FreeSlotOnExit() { finished->try_send(std::size_t{decoded}); }
};

// What the reader needs to answer the service's at-once requests itself; handed over by
// the serving loop with its first request for a frame after the hello.
struct AtOnce {
  RequestContext ctx;
  std::function<std::optional<Outcome>(Request&, const RequestContext&)> answer;
};
struct Want {
  std::shared_ptr<const AtOnce> at_once;
};
using WantInbox = rt::Inbox<Want>;

// Hands over one frame per request for one, so the serving loop decides when frames are
// taken. Requests that the service answers at once are answered here on the way, with
// no task and no hand-off to the loop: they never wait, so reading goes on at once.
awaitable<void> read_loop(std::shared_ptr<rt::ReadHalf> in, std::shared_ptr<WantInbox> want,
                          std::shared_ptr<rt::Inbox<ReadOutcome>> frames) {
  framing::FrameReader reader(std::move(in));
  std::shared_ptr<const AtOnce> at_once;
  for (;;) {
    auto asked = co_await want->receive();
    if (!asked) co_return;
    if (asked->at_once) at_once = std::move(asked->at_once);
    for (;;) {
      auto frame = co_await reader.next();
      auto* request = frame && at_once ? std::get_if<RequestFrame>(&*frame) : nullptr;
      if (request) {
        Request now{request->id, request->method, std::move(request->params)};
        if (auto outcome = at_once->answer(now, at_once->ctx)) {
          server::send_response(*at_once->ctx.queue, now.id, std::move(*outcome));
          continue;
        }
        request->params = std::move(now.params);  // for the serving loop's request task
      }
      const bool failed = !frame;
      const bool sent = co_await frames->send(std::move(frame));
      if (!sent || failed) co_return;
      break;
    }
  }
}

awaitable<void> writer_task(rt::WriteHalf out, FrameQueuePtr queue, std::shared_ptr<NudgeInbox> ended) {
  CloseOnExit signal{std::move(ended)};
  co_await write_loop(std::move(out), std::move(queue));
}

awaitable<void> request_task(Request request, RequestContext ctx, Dispatch dispatch,
                             std::shared_ptr<FinishedInbox> finished, std::size_t decoded) {
  FreeSlotOnExit slot{std::move(finished), decoded};
  const std::uint32_t id = request.id;
  auto queue = ctx.queue;
  auto op = dispatch(std::move(request), std::move(ctx));
  auto outcome = co_await std::move(op);
  server::send_response(*queue, id, std::move(outcome));
}

// The connection's helpers, stopped on every way out of serve_connection. A serving
// loop that is cancelled (the server's grace ran out) also takes its writer down.
struct Connection {
  rt::TaskHandle reader;
  std::shared_ptr<WantInbox> want;
  rt::TaskHandle writer;
  FrameQueuePtr queue;
  bool finished = false;

  void stop_reading() {
    reader.abort();
    want->shut();
  }
  ~Connection() {
    stop_reading();
    if (finished) return;
    if (queue) queue->close();
    writer.abort();
  }
};

}  // namespace

awaitable<void> write_loop(rt::WriteHalf out, FrameQueuePtr queue) {
  // Frames queued together leave in one write. They are gathered first and joined in a
  // buffer of their total size: a buffer grown frame by frame would hand back blocks
  // that still hold the earlier frames. What holds frame bytes across a write wipes
  // itself, so an abandoned write leaves nothing behind either.
  std::vector<Bytes> batch;
  while (auto frame = co_await queue->next()) {
    std::optional<Bytes> more = frame->size() < WRITE_RUN_BYTES ? queue->try_pop() : std::nullopt;
    if (!more) {
      const SecretBytes one(std::move(*frame));
      auto written = co_await framing::write_frame(out, one.reveal());
      if (!written) break;  // what is left stays queued; the queue wipes it when it goes
      continue;
    }
    std::size_t total = frame->size();
    batch.push_back(std::move(*frame));
    do {
      total += more->size();
      batch.push_back(std::move(*more));
    } while (total < WRITE_RUN_BYTES && (more = queue->try_pop()));
    SecretBytes run(total);
    auto at = run.reveal_mut().begin();
    for (auto& b : batch) {
      at = std::copy(b.begin(), b.end(), at);
      protocol::wipe_buffer(b);
    }
    batch.clear();
    auto written = co_await framing::write_frame(out, run.reveal());
    if (!written) break;
  }
  auto flushed = co_await out.flush();
  if (!flushed) co_return;  // the connection is over either way
}

awaitable<void> serve_connection(std::unique_ptr<rt::ByteStream> stream, Service service, StopListener stop,
                                 Timing timing) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto [read_half, write_half] = rt::split(std::move(stream));
  auto frames = rt::Inbox<ReadOutcome>::bounded(ex, 1);
  Connection conn;
  conn.want = WantInbox::bounded(ex, 1, rt::Handoff::continuation);
  conn.reader = rt::spawn(ex, read_loop(std::make_shared<rt::ReadHalf>(std::move(read_half)), conn.want, frames),
                          "ipc connection reader");

  // Opening: one frame within the hello time; anything but a request ends it unanswered.
  conn.want->try_send(Want{});
  auto first = co_await rt::receive_until(*frames, Clock::now() + timing.hello_timeout);
  if (!first || !*first || !**first) co_return;
  auto* hello = std::get_if<RequestFrame>(&***first);
  if (!hello) co_return;

  RequestContext ctx = service.register_connection();
  conn.queue = ctx.queue;
  auto writer_ended = NudgeInbox::unbounded(ex);
  conn.writer = rt::spawn(ex, writer_task(std::move(write_half), ctx.queue, writer_ended), "ipc connection writer");

  bool refused = hello->method != 0;
  if (refused) {
    protocol::cbor::wipe_entries(hello->params);
    ApiError first_not_hello{protocol::ErrorCode::IpcVersion, std::string(FIRST_MUST_BE_HELLO)};
    server::send_response(*ctx.queue, hello->id, unexpected(std::move(first_not_hello)));
  } else {
    // Inline: nothing else is read until the connection has its minor.
    Request request{hello->id, hello->method, std::move(hello->params)};
    auto op = service.dispatch(std::move(request), ctx);
    auto answer = co_await std::move(op);
    refused = !answer;
    server::send_response(*ctx.queue, hello->id, std::move(answer));
  }
  if (refused) {
    // The error must reach the client before the socket closes.
    ctx.queue->close();
    conn.stop_reading();
    co_await writer_ended->receive();
    conn.finished = true;
    co_return;
  }

  // Requests. The reader is asked for a frame only while a slot is free and the trees
  // of the requests running leave room for the largest a frame decodes into, so with
  // 64 requests running, or a few large ones, the socket is not read at all.
  auto finished = FinishedInbox::unbounded(ex);
  std::size_t in_flight = 0;
  std::size_t decoded = 0;  // the trees of the requests in flight
  auto may_read = [&] {
    return in_flight < IPC_MAX_IN_FLIGHT && decoded + FRAME_TREE_MAX <= IPC_MAX_DECODED_IN_FLIGHT;
  };
  Want first_after_hello;
  if (service.answer_at_once)
    first_after_hello.at_once = std::make_shared<const AtOnce>(AtOnce{ctx, service.answer_at_once});
  bool reading = conn.want->try_send(std::move(first_after_hello));
  bool writer_gone = false;
  bool overflowed = false;
  rt::Select select(*frames, stop.inbox(), *writer_ended, *finished, ctx.queue->overflowed());
  for (bool serving = true; serving;) {
    auto ev = co_await select.next();
    switch (ev.index()) {
      case 1: {
        auto& got = std::get<1>(ev);
        auto* request = got && *got ? std::get_if<RequestFrame>(&**got) : nullptr;
        if (!request) {  // any other frame, the end of the stream, a read failure
          serving = false;
          break;
        }
        const std::size_t tree = tree_bytes(request->params);
        ++in_flight;
        decoded += tree;
        Request next{request->id, request->method, std::move(request->params)};
        boost::asio::co_spawn(boost::asio::make_strand(ex),
                              request_task(std::move(next), ctx, service.dispatch, finished, tree),
                              boost::asio::detached);
        reading = may_read() && conn.want->try_send(Want{});
        break;
      }
      case 4:
        if (auto& gone = std::get<4>(ev)) {
          --in_flight;
          decoded -= *gone;
          if (!reading) reading = may_read() && conn.want->try_send(Want{});
        }
        break;
      case 3:
        writer_gone = true;
        serving = false;
        break;
      case 5:
        overflowed = true;
        serving = false;
        break;
      default:  // the server stops
        serving = false;
        break;
    }
  }

  // Orderly end.
  conn.stop_reading();
  // A client that stopped reading lost its queued frames already; its writer may be
  // stuck in a write for good, so it is stopped rather than waited for (by Connection).
  if (overflowed) co_return;
  const auto requests_until = Clock::now() + timing.close_wait;
  while (in_flight > 0) {
    auto done = co_await rt::receive_until(*finished, requests_until);
    if (!done || !*done) break;  // the rest answer into a closed queue
    --in_flight;
  }
  ctx.queue->close();
  // A writer still busy after the wait finishes on its own, detached.
  if (!writer_gone) co_await rt::receive_until(*writer_ended, Clock::now() + timing.close_wait);
  conn.finished = true;
}

}  // namespace vantor::ipc::serve

namespace vantor::ipc::server {

PushOutcome send_response(FrameQueue& queue, std::uint32_t id, engine::api::Outcome outcome) {
  namespace pi = protocol::ipc;
  pi::Frame frame;
  if (outcome) {
    frame = pi::ResponseFrame{id, std::move(*outcome)};
  } else {
    auto& e = outcome.error();
    frame = pi::ErrorFrame{id, e.code, std::move(e.message)};
  }
  auto bytes = pi::encode_frame(frame);
  if (auto* r = std::get_if<pi::ResponseFrame>(&frame); r && r->result) protocol::cbor::wipe_value(*r->result);
  if (!bytes) {
    const pi::Frame too_large = pi::ErrorFrame{id, protocol::ErrorCode::LimitExceeded, std::string(serve::RESULT_TOO_LARGE)};
    bytes = pi::encode_frame(too_large);
    if (!bytes) return PushOutcome::dropped;
  }
  return queue.push(std::move(*bytes), false);
}

}  // namespace vantor::ipc::server

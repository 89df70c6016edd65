// The in-process transport: each request is a task that runs the dispatcher on this
// connection's context; params and results cross as canonical copies, exactly the
// values the wire would carry (without its 1 MiB limit). Events take the wire path:
// encoded frames in the connection's queue, decoded here.
#include "engine/api/run_to_end.hpp"
#include "ipc/client_internal.hpp"
#include "protocol/ipc_frame.hpp"

namespace vantor::ipc::client {

using boost::asio::awaitable;
namespace pi = protocol::ipc;
using protocol::cbor::Value;

Result<Value, ClientError> canonical_copy(Value value) {
  Bytes encoded;
  encoded.reserve(static_cast<std::size_t>(protocol::cbor::encoded_len(value)));
  protocol::cbor::encode_value(value, encoded);
  protocol::cbor::wipe_value(value);
  auto back = protocol::cbor::decode(encoded, protocol::cbor::IPC_LIMITS);
  protocol::wipe_buffer(encoded);
  if (!back) return unexpected(ClientError::protocol(std::string(protocol::cbor::to_text(back.error()))));
  return std::move(*back);
}

awaitable<engine::api::Outcome> run_in_process_request(engine::api::RequestContext ctx, std::uint16_t wire,
                                                       Params params) {
  engine::api::Request request{0, wire, std::move(params)};
  co_return co_await engine::api::dispatch(std::move(request), std::move(ctx));
}

awaitable<Answer> call_in_process(std::shared_ptr<Client::Shared> s, std::uint16_t wire, Params params) {
  auto copied = canonical_copy(Value::from_map(std::move(params)));
  if (!copied) co_return unexpected(std::move(copied).error());
  auto* map = copied->if_map();
  if (!map) {
    protocol::cbor::wipe_value(*copied);
    co_return unexpected(ClientError::protocol("parameters are not a map"));
  }
  engine::api::RequestContext ctx = *s->ctx;
  rt::Runtime& rt = ctx.engine->runtime;
  // A caller that stops waiting leaves the request to finish; its answer is dropped.
  auto work = run_in_process_request(std::move(ctx), wire, std::move(*map));
  auto op = engine::api::run_to_end(rt, std::move(work), "ipc in-process request");
  auto out = co_await std::move(op);
  if (!out) co_return unexpected(ClientError::closed());
  if (!*out) {
    auto& e = out->error();
    co_return unexpected(ClientError::api(e.code, e.message.value_or("")));
  }
  if (!**out) co_return Answer(std::optional<Value>());
  auto result = canonical_copy(std::move(***out));
  if (!result) co_return unexpected(std::move(result).error());
  co_return Answer(std::optional<Value>(std::move(*result)));
}

awaitable<void> forward_in_process_events(FrameQueuePtr queue, rt::Sender<pi::Event> events) {
  while (auto frame = co_await queue->next()) {
    const ByteView bytes(*frame);
    const ByteView payload = bytes.size() >= pi::IPC_FRAME_PREFIX ? bytes.subspan(pi::IPC_FRAME_PREFIX) : ByteView();
    auto decoded = pi::decode_frame(payload);
    if (auto* ev = decoded ? std::get_if<pi::EventFrame>(&*decoded) : nullptr) {
      auto event = pi::decode_event(ev->kind, std::move(ev->payload));
      if (event)
        if (auto* e = std::get_if<pi::Event>(&*event)) events.try_send(std::move(*e));
    }
    protocol::wipe_buffer(*frame);  // anything but a readable event is dropped
  }
}

Client Client::in_process(engine::api::RequestContext ctx) {
  const auto ex = ctx.engine->runtime.executor();
  auto [tx, rx] = rt::channel<pi::Event>(ex, rt::Inbox<pi::Event>::UNBOUNDED);
  auto s = std::make_shared<Shared>(ex);
  s->event_task = rt::spawn(ex, forward_in_process_events(ctx.queue, std::move(tx)), "ipc in-process events");
  s->ctx = std::move(ctx);
  return Client(std::move(s), std::move(rx));
}

}  // namespace vantor::ipc::client

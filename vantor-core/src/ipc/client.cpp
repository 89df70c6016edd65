// The socket transport: request ids, the pending table, the single writer lock and the
// connection task that routes answers and events.
#include "ipc/client_internal.hpp"

#include <vector>

#include "ipc/framing.hpp"
#include "protocol/ipc_frame.hpp"

namespace vantor::ipc::client {
namespace {

using boost::asio::awaitable;
namespace pi = protocol::ipc;

// Fails the waiting calls however the connection task ends, even when its coroutine is destroyed
// while suspended.
struct CloseOnExit {
  std::shared_ptr<PendingTable> pending;
  ~CloseOnExit() { pending->close_all(); }
};

// Holds a reference, so it must be declared after the buffer it wipes; locals are destroyed in
// reverse order.
struct WipeOnExit {
  Bytes& bytes;
  ~WipeOnExit() { protocol::wipe_buffer(bytes); }
};

}  // namespace

bool PendingTable::insert(std::uint32_t id, rt::Reply<Answer> reply) {
  rt::Reply<Answer> replaced;  // dropped outside the lock: its caller reads Closed
  std::lock_guard lock(mutex_);
  // Checked under the mutex that close_all takes, so no reply can enter the table after the final
  // sweep and wait for an answer that can't come.
  if (closed_) return false;
  auto [it, fresh] = waiting_.try_emplace(id, std::move(reply));
  if (!fresh) {
    replaced = std::move(it->second);
    // try_emplace leaves its argument untouched when the id is already present, so reply is still
    // whole here and takes over the entry.
    it->second = std::move(reply);
  }
  return true;
}

void PendingTable::remove(std::uint32_t id) {
  // Declared before the lock so that the reply is destroyed after the mutex is released.
  rt::Reply<Answer> gone;
  std::lock_guard lock(mutex_);
  if (auto it = waiting_.find(id); it != waiting_.end()) {
    gone = std::move(it->second);
    waiting_.erase(it);
  }
}

void PendingTable::complete(std::uint32_t id, Answer answer) {
  rt::Reply<Answer> reply;
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;  // never issued, or answered already
    reply = std::move(it->second);
    waiting_.erase(it);
  }
  // Sent after the lock is released, so a caller woken by the answer can start its next call
  // without meeting a held mutex.
  reply.send(std::move(answer));
}

void PendingTable::close_all() {
  std::vector<rt::Reply<Answer>> replies;
  {
    std::lock_guard lock(mutex_);
    // Set in the same locked section that empties the table: each reply is either swept here or
    // refused by insert.
    closed_ = true;
    for (auto& [id, r] : waiting_) replies.push_back(std::move(r));
    waiting_.clear();
  }
  for (auto& r : replies) r.send(unexpected(ClientError::closed()));
}

awaitable<void> run_connection(std::shared_ptr<rt::ReadHalf> in, std::shared_ptr<PendingTable> pending,
                               rt::Sender<pi::Event> events) {
  CloseOnExit closing{pending};
  framing::FrameReader reader(std::move(in));
  for (;;) {
    auto frame = co_await reader.next();
    // Returning is what fails the waiting calls, through CloseOnExit; the reader makes no attempt
    // to resume.
    if (!frame) co_return;
    if (auto* r = std::get_if<pi::ResponseFrame>(&*frame)) {
      pending->complete(r->id, Answer(std::move(r->result)));
    } else if (auto* e = std::get_if<pi::ErrorFrame>(&*frame)) {
      // A missing message and an empty one look the same from here on.
      pending->complete(e->id, unexpected(ClientError::api(e->code, e->message.value_or(""))));
    } else if (auto* ev = std::get_if<pi::EventFrame>(&*frame)) {
      auto decoded = pi::decode_event(ev->kind, std::move(ev->payload));
      if (!decoded) continue;  // an event we cannot read is skipped, not fatal
      // start makes this queue unbounded, so a slow event consumer doesn't hold back the answers
      // read by this same loop.
      if (auto* event = std::get_if<pi::Event>(&*decoded)) events.try_send(std::move(*event));
    } else {
      co_return;  // an engine never sends a request
    }
  }
}

awaitable<Answer> call_socket(std::shared_ptr<Client::Shared> s, std::uint16_t wire, Params params) {
  const std::uint32_t id = s->next_id.fetch_add(1);
  // The connection's reader hands the answer over and goes back to reading.
  auto [reply, answer] = rt::oneshot<Answer>(s->ex, rt::Handoff::continuation);
  // Registered before the request is written; otherwise a quick answer could arrive with no entry
  // to match and be dropped.
  if (!s->pending->insert(id, std::move(reply))) {
    protocol::cbor::wipe_entries(params);
    co_return unexpected(ClientError::closed());
  }
  pi::Frame frame = pi::RequestFrame{id, wire, std::move(params)};
  auto encoded = pi::encode_frame(frame);
  // The encoded bytes are separate from the params, which are wiped before the result is checked
  // so that the failure path is covered too.
  protocol::cbor::wipe_entries(std::get<pi::RequestFrame>(frame).params);
  if (!encoded) {
    s->pending->remove(id);
    co_return unexpected(ClientError::protocol("request exceeds 1 MiB"));
  }
  WipeOnExit wipe{*encoded};
  {
    // The turn lasts until this block ends. It keeps two requests from mixing their bytes on the
    // stream, and is given up before the wait for the answer so that other calls can write
    // meanwhile.
    auto turn = co_await s->write_lock->acquire();
    if (!turn) {
      s->pending->remove(id);
      co_return unexpected(ClientError::closed());
    }
    auto written = co_await framing::write_frame(*s->write, *encoded);
    if (!written) {
      s->pending->remove(id);
      co_return unexpected(ClientError::closed());
    }
  }
  auto got = co_await answer.get();
  // The reply was dropped without an answer, for example replaced in the table by a later call
  // with the same id.
  if (!got) co_return unexpected(ClientError::closed());
  co_return std::move(*got);
}

Client Client::start(std::unique_ptr<rt::ByteStream> stream, const rt::Executor& ex) {
  auto [read_half, write_half] = rt::split(std::move(stream));
  auto [tx, rx] = rt::channel<pi::Event>(ex, rt::Inbox<pi::Event>::UNBOUNDED);
  auto s = std::make_shared<Shared>(ex);
  s->pending = std::make_shared<PendingTable>();
  s->write = std::make_shared<rt::WriteHalf>(std::move(write_half));
  s->write_lock.emplace(ex, 1);
  // The task gets the pending table and not Shared: Shared owns the task, so a reference back
  // would keep both alive. It also takes the only event sender, which is why the event stream ends
  // with the connection.
  s->task = rt::spawn(ex, run_connection(std::make_shared<rt::ReadHalf>(std::move(read_half)), s->pending, std::move(tx)),
                      "ipc client connection");
  return Client(std::move(s), std::move(rx));
}

Client::Client(std::shared_ptr<Shared> s, rt::Receiver<pi::Event> events) : s_(std::move(s)), events_(std::move(events)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

awaitable<Answer> call_shared(std::shared_ptr<Client::Shared> s, std::uint16_t wire, Params params) {
  // The client was closed or moved from.
  if (!s) co_return unexpected(ClientError::closed());
  if (s->ctx) co_return co_await call_in_process(std::move(s), wire, std::move(params));
  co_return co_await call_socket(std::move(s), wire, std::move(params));
}

awaitable<Answer> Client::call(Method method, Params params) const {
  // Passes a copy of s_, so a call under way keeps the shared state alive even if the client is
  // closed meanwhile.
  co_return co_await call_shared(s_, wire_id(method), std::move(params));
}

awaitable<void> Client::close() {
  // Emptied before the first wait, so new calls fail with Closed at once and a second close finds
  // nothing to do.
  auto s = std::move(s_);
  events_ = rt::Receiver<pi::Event>();
  if (!s) co_return;
  if (s->ctx) {
    // The event task ends with the queue instead of outliving the engine.
    s->ctx->queue->close();
    co_return;
  }
  // Held until the function returns, so no other request can be written between the flush and the
  // shutdown.
  auto turn = co_await s->write_lock->acquire();  // writes in progress finish first
  auto flushed = co_await s->write->flush();
  // Our end of the stream: the engine ends the connection and the reader ends with it.
  auto ended = co_await s->write->shutdown();
  if (!flushed || !ended) co_return;  // the connection is gone either way
}

}  // namespace vantor::ipc::client

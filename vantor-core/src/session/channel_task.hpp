#pragma once
// One I/O task per live session: it owns the session's byte stream and transport
// cipher, opens incoming frames and hands the plaintext to the hub, seals and writes
// what the hub queues (DATA within its budget), and closes as the hub asks. It holds
// no protocol state; the hub decodes with the session's Channel.
//
//   hub --OutItem (unbounded)--> task --TaskEvent (bounded 64, shared)--> hub
//                                     --Finished of a close the hub asked for (unbounded)--> hub
#include <cstdint>
#include <memory>
#include <variant>

#include "noise/noise.hpp"
#include "rt/byte_stream.hpp"
#include "rt/runtime.hpp"
#include "session/out_queue.hpp"
#include "util/bytes.hpp"

namespace vantor::rt {
template <class T>
class Inbox;
}

namespace vantor::session::channel {

namespace out {
struct Data {
  Bytes frame;  // an encoded DATA frame, or its file bytes when `head` is given
  std::uint32_t stream_id = 0;
  DataReply reply;  // 255 when admitted, 14 when the task ends first
  Bytes head;       // what comes before `frame` on the wire: the file bytes are sealed where they lie
};
struct Frame {
  Bytes frame;
  std::uint32_t stream_id = 0;
  bool flag = false;
};
struct CloseGraceful {};  // write out what is queued, shut the write side, end (at most 2 s)
struct CloseNow {};
struct SenderReleased {};  // pushed by OutSender when the hub lets go: no more items
}  // namespace out
using OutItem = std::variant<out::CloseNow, out::Data, out::Frame, out::CloseGraceful, out::SenderReleased>;

namespace event {
struct Received {
  SecretBytes plaintext;  // wiped wherever it is released
};
struct PeerClosed {};
struct Broken {};
struct Finished {};  // always the last event of a task
}  // namespace event
using ChannelEvent = std::variant<event::Finished, event::Received, event::PeerClosed, event::Broken>;

struct TaskEvent {
  ChannelEvent event;
  std::uint64_t session_id = 0;
};
using TaskEvents = rt::Inbox<TaskEvent>;

// The hub's end of a session's out queue. Releasing it tells the task that no more
// items will come (items already queued are still taken).
class OutSender {
 public:
  OutSender() = default;
  explicit OutSender(std::shared_ptr<rt::Inbox<OutItem>> inbox) : inbox_(std::move(inbox)) {}
  OutSender(OutSender&&) noexcept = default;
  OutSender& operator=(OutSender&& o) noexcept;
  ~OutSender();
  // False when the task has ended; the item is dropped.
  bool push(OutItem item);

 private:
  void release();
  std::shared_ptr<rt::Inbox<OutItem>> inbox_;
};

// Starts the session's I/O task on its own strand; large DATA frames are sealed and large
// received batches opened on `pool`, off the io threads. With `finished` (unbounded), the
// end of a task that the hub closed goes there instead of behind the other sessions' events.
OutSender spawn(const rt::Executor& ex, const rt::Executor& pool, std::uint64_t session_id,
                std::unique_ptr<rt::ByteStream> stream,
                noise::Transport transport, std::shared_ptr<TaskEvents> events,
                std::shared_ptr<TaskEvents> finished = nullptr);

// Waits for room; false when the hub is gone (the event is released, its bytes wiped).
boost::asio::awaitable<bool> send_event(TaskEvents& events, ChannelEvent event, std::uint64_t session_id);

}  // namespace vantor::session::channel

#pragma once
// Serving one accepted local connection from its first frame to its end:
//   first frame within 10 s, which must be a hello request (else an error, then the
//   end) -> hello answered inline -> requests, each in a task of its own, at most 64
//   at a time and holding at most IPC_MAX_DECODED_IN_FLIGHT of decoded trees together
//   (the next frame waits unread: back-pressure, not refusal), except those the
//   service answers at once, which the reader answers itself ->
//   answers and events leave in completion order through one writer task ->
//   orderly end: running requests get 2 s, the writer another 2 s.
// Nothing here logs: a failed connection just ends.
//
// Trust: every byte comes from a local client of this account (the accept loop checked
// its uid), which may still send anything: frames are size-checked before allocation
// and decoded strictly; parameters are the dispatcher's to check.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "engine/api/dispatch.hpp"
#include "ipc/frame_queue.hpp"
#include "ipc/stop_signal.hpp"
#include "rt/byte_stream.hpp"

namespace vantor::ipc::serve {

inline constexpr std::chrono::seconds IPC_HELLO_TIMEOUT{10};
inline constexpr std::size_t IPC_MAX_IN_FLIGHT = 64;
// Decoded trees that one connection's requests in flight hold together, the frame
// being read included: one client pipelining large requests holds no more than this.
inline constexpr std::size_t IPC_MAX_DECODED_IN_FLIGHT = 4'194'304;
inline constexpr std::chrono::seconds IPC_CLOSE_WAIT{2};
inline constexpr std::string_view FIRST_MUST_BE_HELLO = "the first request must be hello";
inline constexpr std::string_view RESULT_TOO_LARGE = "the result exceeds the IPC message limit";

using Dispatch =
    std::function<boost::asio::awaitable<engine::api::Outcome>(engine::api::Request, engine::api::RequestContext)>;

// What serving needs of the engine: a registered context per connection (its queue
// receives the engine's events) and the dispatcher that answers requests.
struct Service {
  std::function<engine::api::RequestContext()> register_connection;
  Dispatch dispatch;
  // The answer to a request whose answer never waits on anything (an in-memory read),
  // worked out by the connection's reader itself instead of in a request task; none
  // for a request that goes to dispatch, which must then find it untouched. Empty: none.
  std::function<std::optional<engine::api::Outcome>(engine::api::Request&, const engine::api::RequestContext&)>
      answer_at_once;
};

struct Timing {
  std::chrono::steady_clock::duration hello_timeout = IPC_HELLO_TIMEOUT;
  std::chrono::steady_clock::duration close_wait = IPC_CLOSE_WAIT;
};

// Returns when the connection has ended (its writer may still finish on its own).
boost::asio::awaitable<void> serve_connection(std::unique_ptr<rt::ByteStream> stream, Service service,
                                              StopListener stop, Timing timing = {});

// The single writer: takes frames from the queue until it is closed and drained, or a
// write fails. Frames already queued together leave in one write; every frame, and
// the buffer that joined them, is wiped once written.
boost::asio::awaitable<void> write_loop(rt::WriteHalf out, FrameQueuePtr queue);

}  // namespace vantor::ipc::serve

namespace vantor::ipc::server {

// Queues the answer to one request: a Response, or an Error (its text cut to 512
// bytes on a character boundary by the encoder). A result too large for a frame is
// answered with code 6 instead. Must not be dropped: a queue over its limit closes.
PushOutcome send_response(FrameQueue& queue, std::uint32_t id, engine::api::Outcome outcome);

}  // namespace vantor::ipc::server

// A session Channel driven by hostile peer input, as the hub drives it: the first byte
// chooses the channel's role and options, then records of [step][length u16 LE][bytes]
// arrive as decrypted session bytes, split anywhere. Each frame taken is handed to
// the channel; the step moves the made-up clock and may ask for the timers' turn.
// Whatever the peer sends, every message the channel sends must encode to a frame
// that decodes, nothing happens after a close, and the limits only narrow.
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "protocol/session_frame.hpp"
#include "session/channel.hpp"

using namespace vantor;
using namespace vantor::session::channel;
namespace ps = vantor::protocol::session;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::chrono::milliseconds STEPS[4] = {std::chrono::milliseconds(0), std::chrono::milliseconds(1500),
                                                std::chrono::seconds(11), std::chrono::seconds(31)};

struct Run {
  Channel channel;
  bool closed = false;

  void apply(Actions actions) {
    for (auto& a : actions) {
      check(!closed);  // a close is always the last action
      if (auto* send = std::get_if<action::Send>(&a)) {
        auto frame = ps::encode_message(send->message, send->stream_id, send->flag);
        check(frame.has_value());
        auto back = ps::decode_frame(*frame, 0xffffffffu);
        check(back && *back && (*back)->consumed == frame->size());
      } else if (std::holds_alternative<action::Close>(a)) {
        closed = true;
        check(channel.phase() == Phase::Closed);
      } else if (auto* est = std::get_if<action::Established>(&a)) {
        const auto& l = est->info.negotiated;
        const auto& c = channel.config();
        check(l.max_message_size <= c.max_message_size && l.max_transfers <= c.max_transfers &&
              l.transfer_window <= c.transfer_window && l.clipboard_limit <= c.max_clipboard_size);
        check(!l.clipboard || c.clipboard);
        check(!l.transfers || c.transfers);
        check(channel.phase() == Phase::Ready);
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  ChannelConfig config;
  config.platform = 2;
  config.name = "fuzz";
  config.client = "fuzz/1";
  config.responder = data[0] & 1;
  config.pairing = data[0] & 2;
  config.clipboard = !(data[0] & 4);
  config.transfers = !(data[0] & 8);
  config.partial_resume = !(data[0] & 16);
  clock::Timestamp now{1'700'000'000'000, clock::Instant{} + std::chrono::hours(1)};
  config.start = now.mono;

  auto [channel, first] = Channel::create(config, now);
  Run run{std::move(channel)};
  run.apply(std::move(first));

  ps::RecvBuffer recv;
  std::size_t at = 1;
  while (at + 3 <= size && !run.closed) {
    const std::uint8_t step = data[at];
    const std::size_t len = std::min<std::size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
    const ByteView chunk(data + at + 3, len);
    at += 3 + len;
    now.mono += STEPS[step & 3];
    now.unix_ms += static_cast<std::uint64_t>(std::chrono::milliseconds(STEPS[step & 3]).count());

    ps::reserve_frame(recv, chunk);
    while (!run.closed) {
      recv.set_limit(run.channel.recv_limit());
      auto frame = ps::take_from_buffer(recv);
      if (!frame) {
        run.apply(close_event(run.channel, frame.error()));
        check(run.channel.phase() == Phase::Closed);
        break;
      }
      if (!*frame) break;
      auto& f = **frame;
      run.apply(run.channel.recv(now, std::move(f.message), f.stream_id, f.end_of_stream));
    }
    if ((step & 4) && !run.closed) {
      const auto deadline = run.channel.next_deadline();
      check(deadline.has_value());
      if (step & 8) now.mono = std::max(now.mono, *deadline);
      run.apply(run.channel.poll_event(now));
    }
  }
  if (run.closed) {
    check(!run.channel.next_deadline());
    check(run.channel.recv(now, ps::Message(ps::Ping{1}), 0, false).empty());
    check(run.channel.poll_event(now).empty());
  }
  return 0;
}

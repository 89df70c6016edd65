#include "session/channel_task.hpp"

#include <deque>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "rt/channel.hpp"
#include "session/handshake.hpp"
#include "util/chunk_pool.hpp"

namespace vantor::session::channel {
namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::size_t READ_BUFFER = 131072;
constexpr std::size_t UNWRITTEN_LIMIT = 262144;
constexpr std::size_t COMPACT_AFTER = 65535;
constexpr auto CLOSE_GRACE = std::chrono::seconds(2);

// What the task's helpers report to its main loop; one inbox, so the loop never
// races two receives.
namespace in {
struct Item { OutItem item; };
struct OutClosed {};
struct Wrote { Result<std::size_t, IoError> r; };
struct Flushed { bool ok = false; };
struct Shut { bool ok = false; };
struct ReadEof {};
struct ReadFailed {};
struct HubGone {};
struct ReaderDone {};
struct OpDone {};
}  // namespace in
using Internal = std::variant<in::OpDone, in::Item, in::OutClosed, in::Wrote, in::Flushed, in::Shut, in::ReadEof,
                              in::ReadFailed, in::HubGone, in::ReaderDone>;

// A frame that was never sealed is plaintext (a SECRETS_UPDATE carries secrets): it is
// wiped wherever it is dropped.
void wipe_item(OutItem& item) {
  if (auto* d = std::get_if<out::Data>(&item)) wipe(d->frame);
  if (auto* f = std::get_if<out::Frame>(&item)) wipe(f->frame);
}
void wipe_internal(Internal& ev) {
  if (auto* it = std::get_if<in::Item>(&ev)) wipe_item(it->item);
}

struct Task : std::enable_shared_from_this<Task> {
  std::uint64_t id = 0;
  asio::strand<rt::Executor> strand;
  std::shared_ptr<rt::ByteStream> stream;
  noise::Transport transport;
  noise::FrameReader reader;
  std::shared_ptr<rt::Inbox<OutItem>> out;
  std::shared_ptr<TaskEvents> events;
  std::shared_ptr<TaskEvents> finished;  // unbounded; none: Finished goes to `events`
  std::shared_ptr<rt::Inbox<Internal>> self;

  OutQueue queue;
  Bytes output;
  std::size_t written_pos = 0;
  std::uint64_t appended_total = 0;
  std::uint64_t written_total = 0;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> marks;  // (appended total, DATA size)
  bool flush = false;
  std::optional<rt::Clock::time_point> close_deadline;
  bool eof = false, broken = false, out_closed = false, closing = false, shut = false;
  bool hub_closed = false;  // the hub asked for the close: it has its reason already
  bool op_in_flight = false, stopping = false, reader_done = false, forward_done = false;
  asio::cancellation_signal reader_cancel, op_cancel, forward_cancel;

  Task(const rt::Executor& ex) : strand(asio::make_strand(ex)) {}

  void post(Internal ev) { self->try_send(std::move(ev)); }

  std::size_t unwritten() const { return output.size() - written_pos; }

  // Seals queued frames into the output buffer: control frames always, DATA while
  // less than 256 KiB waits to be written.
  bool fill() {
    for (;;) {
      auto e = queue.next(unwritten() < UNWRITTEN_LIMIT);
      if (!e) return true;
      if (written_pos == output.size()) {
        output.clear();
        written_pos = 0;
      } else if (written_pos > COMPACT_AFTER && written_pos * 2 >= output.size()) {
        output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(written_pos));
        written_pos = 0;
      }
      const std::size_t before = output.size();
      auto sealed = transport.encrypt_framed(e->frame, output);
      // A DATA frame holds file bytes, no secret: its buffer is reused rather than wiped.
      if (e->size != 0) chunk_pool::give(std::move(e->frame));
      else wipe(e->frame);
      if (!sealed) {
        if (e->reply) e->reply(14);
        return false;
      }
      appended_total += output.size() - before;
      flush = true;
      if (e->size != 0) marks.emplace_back(appended_total, e->size);
    }
  }

  void start_op() {
    if (op_in_flight) return;
    enum class Op { none, write, flush, shutdown } op = Op::none;
    if (unwritten() > 0) op = Op::write;
    else if (flush) op = Op::flush;
    else if (closing && !shut && queue.empty()) op = Op::shutdown;
    if (op == Op::none) return;
    op_in_flight = true;
    auto me = shared_from_this();
    asio::co_spawn(strand, [me, op]() -> awaitable<void> {
      try {
        if (op == Op::write) {
          auto r = co_await me->stream->write(ByteView(me->output).subspan(me->written_pos));
          me->post(in::Wrote{std::move(r)});
        } else if (op == Op::flush) {
          auto r = co_await me->stream->flush();
          me->post(in::Flushed{r.has_value()});
        } else {
          auto r = co_await me->stream->shutdown();
          me->post(in::Shut{r.has_value()});
        }
      } catch (...) {
        me->post(in::Wrote{unexpected(IoError::bare(IoKind::interrupted))});
      }
      me->post(in::OpDone{});
    }, asio::bind_cancellation_slot(op_cancel.slot(), asio::detached));
  }

  awaitable<void> read_loop() {
    Bytes buf(READ_BUFFER, 0);
    try {
      while (!stopping) {
        auto n = co_await stream->read(buf);
        if (stopping) break;
        if (!n) { post(in::ReadFailed{}); break; }
        if (*n == 0) { post(in::ReadEof{}); break; }
        if (closing) continue;
        auto opened = open_incoming(reader, transport, ByteView(buf).first(*n));
        if (!opened.plaintext.empty()) {
          ChannelEvent ev = event::Received{SecretBytes(std::move(opened.plaintext))};
          if (!co_await send_event(*events, std::move(ev), id)) { post(in::HubGone{}); break; }
        }
        if (!opened.ok) { post(in::ReadFailed{}); break; }
      }
    } catch (...) {
      // Cancelled while the task ends.
    }
    wipe(buf);
    post(in::ReaderDone{});
  }

  awaitable<void> forward_loop() {
    try {
      for (;;) {
        auto item = co_await out->receive();
        if (!item) break;
        post(in::Item{std::move(*item)});
      }
    } catch (...) {
    }
    post(in::OutClosed{});
  }

  // The main loop; returns when the task must end.
  awaitable<void> main_loop() {
    for (;;) {
      // Looked at on every pass: a busy inbox never lets the receive below time out.
      if (close_deadline && rt::Clock::now() >= *close_deadline) co_return;
      if (!op_in_flight) {
        if (!fill()) { broken = true; co_return; }
        start_op();
      }
      auto deadline = close_deadline.value_or(rt::Clock::time_point::max());
      auto got = co_await rt::receive_until(*self, deadline);
      if (!got) co_return;
      if (!*got) co_return;  // the close deadline passed
      Internal ev = std::move(**got);
      if (auto* it = std::get_if<in::Item>(&ev)) {
        if (auto* d = std::get_if<out::Data>(&it->item)) {
          queue.push_data(std::move(d->frame), d->stream_id, std::move(d->reply));
        } else if (auto* f = std::get_if<out::Frame>(&it->item)) {
          queue.push_control(std::move(f->frame), f->stream_id, f->flag);
        } else if (std::holds_alternative<out::CloseGraceful>(it->item)) {
          closing = true;
          hub_closed = true;
          if (!close_deadline) close_deadline = rt::Clock::now() + CLOSE_GRACE;
        } else if (std::holds_alternative<out::SenderReleased>(it->item)) {
          if (!closing) co_return;
          out_closed = true;
        } else {
          hub_closed = true;
          co_return;  // CloseNow
        }
      } else if (std::holds_alternative<in::ReaderDone>(ev)) {
        reader_done = true;
      } else if (std::holds_alternative<in::OutClosed>(ev)) {
        forward_done = true;
        if (!closing) co_return;
        out_closed = true;
      } else if (auto* w = std::get_if<in::Wrote>(&ev)) {
        if (!w->r) { broken = true; co_return; }
        written_pos += *w->r;
        written_total += *w->r;
        while (!marks.empty() && marks.front().first <= written_total) {
          queue.written(marks.front().second);
          marks.pop_front();
        }
      } else if (auto* f = std::get_if<in::Flushed>(&ev)) {
        if (!f->ok) { broken = true; co_return; }
        flush = false;
      } else if (auto* s = std::get_if<in::Shut>(&ev)) {
        if (!s->ok) { broken = true; co_return; }
        shut = true;
        if (eof) co_return;
      } else if (std::holds_alternative<in::OpDone>(ev)) {
        op_in_flight = false;
      } else if (std::holds_alternative<in::ReadEof>(ev)) {
        eof = true;
        if (shut) co_return;
        if (hub_closed) continue;  // the hub closed the session itself: nothing to tell
        ChannelEvent pc = event::PeerClosed{};
        if (!co_await send_event(*events, std::move(pc), id)) co_return;
      } else if (std::holds_alternative<in::ReadFailed>(ev)) {
        broken = true;
        co_return;
      } else if (std::holds_alternative<in::HubGone>(ev)) {
        co_return;
      }
    }
  }

  awaitable<void> run() {
    auto me = shared_from_this();
    asio::co_spawn(strand, [me]() { return me->read_loop(); },
                   asio::bind_cancellation_slot(reader_cancel.slot(), asio::detached));
    asio::co_spawn(strand, [me]() { return me->forward_loop(); },
                   asio::bind_cancellation_slot(forward_cancel.slot(), asio::detached));
    co_await main_loop();

    // Ending: no more items, stop the helpers and wait until they have let go.
    stopping = true;
    out->close();  // later pushes fail (the hub wipes those); what is queued is wiped here
    while (auto left = out->try_receive()) wipe_item(*left);
    out->shut();
    queue.fail_all();
    reader_cancel.emit(asio::cancellation_type::terminal);
    op_cancel.emit(asio::cancellation_type::terminal);
    forward_cancel.emit(asio::cancellation_type::terminal);
    bool op_done = !op_in_flight;
    while (!(reader_done && op_done && forward_done)) {
      auto got = co_await self->receive();
      if (!got) break;
      if (std::holds_alternative<in::ReaderDone>(*got)) reader_done = true;
      else if (std::holds_alternative<in::OpDone>(*got)) op_done = true;
      else if (std::holds_alternative<in::OutClosed>(*got)) forward_done = true;
      // Items that still arrive are wiped and released here; a DATA reply dropped
      // unanswered reads as the session gone.
      wipe_internal(*got);
    }
    if (hub_closed && finished) {
      // The hub closed this session and has its reason: the end goes past whatever other
      // sessions have queued, so a flood elsewhere cannot hold up the removal.
      (void)finished->try_send(TaskEvent{event::Finished{}, id});  // refused only once the hub is gone
    } else {
      if (broken) {
        ChannelEvent b = event::Broken{};
        co_await send_event(*events, std::move(b), id);
      }
      ChannelEvent fin = event::Finished{};
      co_await send_event(*events, std::move(fin), id);
    }
    wipe(output);
    while (auto left = self->try_receive()) wipe_internal(*left);
    self->shut();
    stream.reset();
    events.reset();
  }
};

}  // namespace

OutSender& OutSender::operator=(OutSender&& o) noexcept {
  if (this != &o) {
    release();
    inbox_ = std::move(o.inbox_);
  }
  return *this;
}

OutSender::~OutSender() { release(); }

void OutSender::release() {
  // A marker rather than shut(): what is already queued (a final ERROR, a close
  // request) is still taken by the task first.
  if (inbox_) inbox_->try_send(OutItem(out::SenderReleased{}));
  inbox_.reset();
}

bool OutSender::push(OutItem item) {
  if (inbox_ && inbox_->try_send(std::move(item))) return true;
  wipe_item(item);  // refused: left as it was, and plaintext
  return false;
}

OutSender spawn(const rt::Executor& ex, std::uint64_t session_id, std::unique_ptr<rt::ByteStream> stream,
                noise::Transport transport, std::shared_ptr<TaskEvents> events, std::shared_ptr<TaskEvents> finished) {
  auto task = std::make_shared<Task>(ex);
  task->id = session_id;
  task->stream = std::shared_ptr<rt::ByteStream>(std::move(stream));
  task->transport = std::move(transport);
  task->out = rt::Inbox<OutItem>::unbounded(ex);
  task->events = std::move(events);
  task->finished = std::move(finished);
  task->self = rt::Inbox<Internal>::unbounded(ex);
  OutSender sender(task->out);
  asio::co_spawn(task->strand, [task]() { return task->run(); }, rt::supervised("session_channel"));
  return sender;
}

awaitable<bool> send_event(TaskEvents& events, ChannelEvent event, std::uint64_t session_id) {
  TaskEvent ev{std::move(event), session_id};
  co_return co_await events.send(std::move(ev));
}

}  // namespace vantor::session::channel

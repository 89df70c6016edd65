#include "session/channel_task.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "rt/channel.hpp"
#include "rt/oneshot.hpp"
#include "session/handshake.hpp"
#include "util/chunk_pool.hpp"
#include "util/log.hpp"

namespace vantor::session::channel {
namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::string_view LOG = "vantor_core::session::channel";

// DATA is taken from the queue while less than this waits to be sealed or written: enough
// for the next frames' sealing to overlap the current write, little enough that a control
// frame queued now is not held up for long.
constexpr std::size_t UNWRITTEN_LIMIT = 1048576;
// DATA admitted to the queue, in units of what the stream sends soon (about 100 ms).
constexpr std::size_t BUDGET_SOONS = 4;
// Received batches waiting to be delivered; the reader waits beyond this.
constexpr std::size_t OPEN_AHEAD = 4;
// A DATA frame of at most one noise message (about 20 us of ChaCha20-Poly1305), and a
// read's batch of at most one message's bytes, are sealed or opened on the io thread
// that has them: less than a hand-off costs. Larger ones go to the blocking pool, so a
// bulk transfer seals and opens on cores beside the two io threads, which are busy with
// QUIC. Each task has one lane per direction there: one pool job at a time works
// through what has queued meanwhile, in order, so a busy transfer hands off once per
// run of frames rather than once per frame, and a loaded machine, where the job waits
// longer to start, gives it more to do per hand-off.
// It is one noise message by definition, where the frame reader's DIRECT_FILL_MIN_PAYLOAD
// (a copy saved) only lies near it.
constexpr std::size_t SEAL_STEP = noise::NOISE_MAX_PLAINTEXT;
constexpr std::size_t OPEN_HERE_MAX = noise::NOISE_MAX_MESSAGE + 2;
constexpr auto CLOSE_GRACE = std::chrono::seconds(2);
// How long an ending task waits for its stream's read and write to give up once
// cancelled. A stream that ignores the cancel keeps only this task's memory and the
// stream itself, until its operation returns; the hub is told at once after this.
constexpr auto LET_GO_LIMIT = std::chrono::seconds(2);

// What the task's helpers report to its main loop; one inbox, so the loop never
// races two receives.
namespace in {
struct Item { OutItem item; };
struct OutClosed {};
struct Wrote { Result<std::size_t, IoError> r; };
struct Flushed { bool ok = false; };
struct Shut { bool ok = false; };
struct Sealed { std::uint64_t seq = 0; Bytes bytes; bool ok = false; };  // ciphertext: nothing to wipe
struct ReadEof {};
struct ReadFailed {};
struct HubGone {};
struct ReaderDone {};
struct DelivererDone {};
struct OpDone {};
}  // namespace in
using Internal = std::variant<in::OpDone, in::Item, in::OutClosed, in::Wrote, in::Flushed, in::Shut, in::Sealed,
                              in::ReadEof, in::ReadFailed, in::HubGone, in::ReaderDone, in::DelivererDone>;

// A frame that was never sealed is plaintext (a SECRETS_UPDATE carries secrets): it is
// wiped wherever it is dropped.
void wipe_item(OutItem& item) {
  if (auto* d = std::get_if<out::Data>(&item)) {
    wipe(d->frame);
    wipe(d->head);
  }
  if (auto* f = std::get_if<out::Frame>(&item)) wipe(f->frame);
}
void wipe_internal(Internal& ev) {
  if (auto* it = std::get_if<in::Item>(&ev)) wipe_item(it->item);
}

// Sealed bytes waiting to be written, in wire order. A large DATA frame's segment is
// sealed on the pool and stays unwritable until its bytes are back; small DATA
// frames and control frames are sealed at once, control frames into the newest segment
// where they can.
struct Segment {
  Bytes bytes;
  std::size_t size = 0;    // the sealed length, known when its nonces are taken
  std::size_t pos = 0;     // written so far
  std::uint64_t data = 0;  // a DATA frame's length, released to the queue once written
  bool ready = false;
};

// Received messages, opened, delivered in the order they were read.
namespace rd {
struct Opened {
  SecretBytes plaintext;  // wiped wherever it is released
  bool ok = false;
};
struct Batch { rt::Answer<Opened> answer; };
struct Eof {};
struct Failed {};
}  // namespace rd
using ReadItem = std::variant<rd::Eof, rd::Batch, rd::Failed>;

// Work for the blocking pool, done in the order it was queued by one pool job at a time;
// the strand queues, the job takes. Nonces were taken on the strand already.
template <class Job>
class Lane {
 public:
  // True when no job is working through the lane: the caller must post one.
  bool push(Job job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (running_) return false;
    running_ = true;
    return true;
  }
  // The next job's work; none ends the pool job (a later push posts another).
  std::optional<Job> next() {
    std::lock_guard lock(mutex_);
    if (jobs_.empty()) {
      running_ = false;
      return std::nullopt;
    }
    std::optional<Job> j(std::move(jobs_.front()));
    jobs_.pop_front();
    return j;
  }
  // Drops what waits (a dropped open's reply reads as the session gone).
  void clear() {
    std::deque<Job> gone;
    std::lock_guard lock(mutex_);
    gone.swap(jobs_);
  }

 private:
  std::mutex mutex_;
  std::deque<Job> jobs_;
  bool running_ = false;
};

struct SealJob {
  std::uint64_t seq = 0;
  noise::CipherRun run;
  Bytes head, frame;  // file bytes, no secret: the buffers are reused rather than wiped
  std::size_t size = 0;
};
struct OpenJob {
  noise::CipherRun run;
  noise::MessageSplitter::Batch batch;
  rt::Reply<rd::Opened> reply;
};

// Opens a read's messages; their plaintext goes to the reply, wiped wherever it is released.
void open_batch(OpenJob& job) {
  // A pooled buffer, written over rather than cleared first: its pages are in place, and
  // what opened is cut to size below.
  Bytes plain = chunk_pool::take(noise::plaintext_size(job.batch));
  const auto got = noise::open_messages(job.run, job.batch, std::span<std::uint8_t>(plain));
  const bool ok = got.messages == job.batch.count;
  plain.resize(got.bytes);
  job.batch.pieces.clear();  // the read buffers may go round again
  rd::Opened o{SecretBytes(std::move(plain)), ok};
  job.reply.send(std::move(o));
}

struct Task : std::enable_shared_from_this<Task> {
  std::uint64_t id = 0;
  asio::strand<rt::Executor> strand;
  rt::Executor pool;  // where large DATA frames are sealed and large batches opened
  Lane<SealJob> seals;
  Lane<OpenJob> opens;
  std::shared_ptr<rt::ByteStream> stream;
  noise::Transport transport;
  noise::MessageSplitter splitter;  // the read loop's alone
  std::shared_ptr<rt::Inbox<OutItem>> out;
  std::shared_ptr<TaskEvents> events;
  std::shared_ptr<TaskEvents> finished;  // unbounded; none: Finished goes to `events`
  std::shared_ptr<rt::Inbox<Internal>> self;
  std::shared_ptr<rt::Inbox<ReadItem>> opened;  // reader -> deliverer, bounded

  OutQueue queue;
  std::deque<Segment> segments;
  std::uint64_t front_seq = 0;  // the sequence number of segments.front()
  std::size_t unwritten_bytes = 0;
  bool flush = false;
  std::optional<rt::Clock::time_point> close_deadline;
  bool eof = false, broken = false, out_closed = false, closing = false, shut = false;
  bool hub_closed = false;  // the hub asked for the close: it has its reason already
  bool op_in_flight = false, reader_done = false, forward_done = false, deliverer_done = false;
  std::atomic<bool> stopping = false;  // the pool jobs look too
  asio::cancellation_signal reader_cancel, deliverer_cancel, forward_cancel;
  // The write, flush or shutdown in flight has a signal of its own, kept alive by its
  // completion handler. An op that returns without suspending still has a last step
  // queued, and that step clears the slot the op was given: were the signal shared,
  // the next op, started meanwhile, would lose its cancellation hook (freed memory
  // under it, and no way left to cancel it).
  std::shared_ptr<asio::cancellation_signal> op_cancel;

  Task(const rt::Executor& ex, const rt::Executor& pool_ex) : strand(asio::make_strand(ex)), pool(pool_ex) {}

  void post(Internal ev) { self->try_send(std::move(ev)); }

  std::size_t unwritten() const { return unwritten_bytes; }

  // Whether the next DATA frame may be sealed now, the stream sending `soon` bytes in a
  // short while. Once sealed, a frame holds its place in the wire order, so a control
  // frame queued later waits behind it: DATA is taken only while what waits unwritten
  // stays within `soon` (and within UNWRITTEN_LIMIT), or when nothing waits at all.
  bool data_allowed(std::size_t soon) const {
    if (soon >= UNWRITTEN_LIMIT) return unwritten() < UNWRITTEN_LIMIT;
    return unwritten() == 0 || unwritten() + queue.next_data_size() <= soon;
  }

  // Takes queued frames in wire order: control frames always, DATA as data_allowed()
  // says. Nonces are taken here, on the strand, so the wire order is the nonce order
  // whichever thread seals.
  bool fill() {
    // The admitted DATA follows the path's rate too: a sender's pause, or a new
    // transfer's first frame, waits behind a few tenths of a second of it at most.
    const std::size_t soon = stream->soon_bytes();
    queue.set_budget(soon >= OutQueue::BUDGET / BUDGET_SOONS ? OutQueue::BUDGET : soon * BUDGET_SOONS);
    for (;;) {
      auto e = queue.next(data_allowed(soon));
      if (!e) return true;
      if (e->size != 0) {
        const std::size_t plain = e->head.size() + e->frame.size();
        auto run = transport.reserve_framed(plain);
        if (!run) {
          chunk_pool::give(std::move(e->frame));
          return false;
        }
        const std::size_t size = noise::framed_size(plain);
        segments.push_back(Segment{{}, size, 0, e->size, false});
        unwritten_bytes += size;
        flush = true;
        const std::uint64_t seq = front_seq + segments.size() - 1;
        // A DATA frame holds file bytes, no secret: its buffers are reused rather than wiped.
        if (plain <= SEAL_STEP) {
          auto& seg = segments.back();
          seg.bytes = chunk_pool::take(size);
          const bool ok = noise::seal_framed(*run, e->head, e->frame, seg.bytes.data());
          chunk_pool::give(std::move(e->frame));
          if (!ok) return false;
          seg.ready = true;
          continue;
        }
        if (seals.push(SealJob{seq, std::move(*run), std::move(e->head), std::move(e->frame), size}))
          asio::post(pool, [me = shared_from_this()] { me->work_seals(); });
        continue;
      }
      // The segment being written is never touched: the write holds a view of its bytes.
      const bool writing_last = op_in_flight && segments.size() == 1;
      if (segments.empty() || !segments.back().ready || segments.back().data != 0 || writing_last)
        segments.push_back(Segment{{}, 0, 0, 0, true});
      auto& seg = segments.back();
      const std::size_t before = seg.bytes.size();
      auto sealed = transport.encrypt_framed(e->frame, seg.bytes);
      wipe(e->frame);
      if (!sealed) return false;
      seg.size = seg.bytes.size();
      unwritten_bytes += seg.size - before;
      flush = true;
    }
  }

  // A pool job: seals queued DATA frames in turn, each handed back as soon as it is sealed.
  void work_seals() {
    while (auto job = seals.next()) {
      if (stopping) continue;  // nobody writes it any more
      Bytes sealed = chunk_pool::take(job->size);
      const bool ok = noise::seal_framed(job->run, job->head, job->frame, sealed.data());
      chunk_pool::give(std::move(job->frame));
      post(in::Sealed{job->seq, std::move(sealed), ok});
    }
  }

  // A pool job: opens queued batches in turn.
  void work_opens() {
    while (auto job = opens.next()) {
      if (stopping) continue;  // the reply dropped unanswered ends the deliverer
      open_batch(*job);
    }
  }

  void on_sealed(in::Sealed& s) {
    if (s.seq < front_seq || s.seq - front_seq >= segments.size()) return;
    auto& seg = segments[static_cast<std::size_t>(s.seq - front_seq)];
    seg.bytes = std::move(s.bytes);
    seg.ready = true;
  }

  // A write accepted n bytes of the front segment.
  void on_written(std::size_t n) {
    auto& seg = segments.front();
    seg.pos += n;
    unwritten_bytes -= n;
    if (seg.pos < seg.size) return;
    if (seg.data != 0) {
      chunk_pool::give(std::move(seg.bytes));
      queue.written(seg.data);
    }
    segments.pop_front();
    ++front_seq;
  }

  void start_op() {
    if (op_in_flight) return;
    enum class Op { none, write, flush, shutdown } op = Op::none;
    if (!segments.empty()) {
      if (!segments.front().ready) return;  // still being sealed
      op = Op::write;
    } else if (flush) {
      op = Op::flush;
    } else if (closing && !shut && queue.empty()) {
      op = Op::shutdown;
    }
    if (op == Op::none) return;
    // Cleared as the flush starts, not when it ends: a frame taken while it runs is
    // written after it and needs a flush of its own (a stream that keeps the last
    // message until then would hold it until the next ping).
    if (op == Op::flush) flush = false;
    op_in_flight = true;
    auto me = shared_from_this();
    op_cancel = std::make_shared<asio::cancellation_signal>();
    auto on_done = [me, cancel = op_cancel](std::exception_ptr) { me->post(in::OpDone{}); };
    asio::co_spawn(strand, [me, op]() -> awaitable<void> {
      try {
        if (op == Op::write) {
          const auto& seg = me->segments.front();
          auto r = co_await me->stream->write(ByteView(seg.bytes).subspan(seg.pos));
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
    }, asio::bind_cancellation_slot(op_cancel->slot(), std::move(on_done)));
  }

  // Reads and splits the stream into messages and takes their nonces in order; a large
  // batch is opened on the pool, so the next read overlaps its opening.
  awaitable<void> read_loop() {
    try {
      while (!stopping) {
        // Held back until the message under way is whole: a bulk transfer's read then
        // completes a message each time rather than a few packets' worth.
        auto room = splitter.room();
        auto n = co_await stream->read_wanting(room, splitter.wanted());
        if (stopping) break;
        if (!n) { co_await opened->send(ReadItem(rd::Failed{})); break; }
        if (*n == 0) { co_await opened->send(ReadItem(rd::Eof{})); break; }
        if (closing) continue;
        // The messages are opened where they were read into.
        auto batch = splitter.take(*n);
        if (batch.count == 0) continue;
        auto run = transport.reserve_open(batch.count);
        if (!run) { co_await opened->send(ReadItem(rd::Failed{})); break; }
        std::size_t sealed_bytes = 0;
        for (const auto& p : batch.pieces) sealed_bytes += p.to - p.from;
        auto [reply, answer] = rt::oneshot<rd::Opened>(strand);
        OpenJob job{std::move(*run), std::move(batch), std::move(reply)};
        if (sealed_bytes <= OPEN_HERE_MAX) {
          open_batch(job);
        } else if (opens.push(std::move(job))) {
          asio::post(pool, [me = shared_from_this()] { me->work_opens(); });
        }
        ReadItem item = rd::Batch{std::move(answer)};
        if (!co_await opened->send(std::move(item))) break;
      }
    } catch (...) {
      // Cancelled while the task ends.
    }
    post(in::ReaderDone{});
  }

  // Hands opened plaintext to the hub in read order; the end of the stream, or a message
  // that did not open, comes after everything read before it.
  awaitable<void> deliver_loop() {
    try {
      for (;;) {
        auto item = co_await opened->receive();
        if (!item) break;
        if (std::holds_alternative<rd::Eof>(*item)) { post(in::ReadEof{}); break; }
        if (std::holds_alternative<rd::Failed>(*item)) { post(in::ReadFailed{}); break; }
        auto got = co_await std::get<rd::Batch>(*item).answer.get();
        if (!got) { post(in::ReadFailed{}); break; }
        if (!got->plaintext.empty()) {
          ChannelEvent ev = event::Received{std::move(got->plaintext)};
          if (!co_await send_event(*events, std::move(ev), id)) { post(in::HubGone{}); break; }
        }
        if (!got->ok) { post(in::ReadFailed{}); break; }
      }
    } catch (...) {
    }
    post(in::DelivererDone{});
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
      if (!fill()) { broken = true; co_return; }
      start_op();
      auto deadline = close_deadline.value_or(rt::Clock::time_point::max());
      auto got = co_await rt::receive_until(*self, deadline);
      if (!got) co_return;
      if (!*got) co_return;  // the close deadline passed
      Internal ev = std::move(**got);
      if (auto* it = std::get_if<in::Item>(&ev)) {
        if (auto* d = std::get_if<out::Data>(&it->item)) {
          queue.push_data(std::move(d->frame), d->stream_id, std::move(d->reply), std::move(d->head));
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
        on_written(*w->r);
      } else if (auto* sealed = std::get_if<in::Sealed>(&ev)) {
        if (!sealed->ok) { broken = true; co_return; }
        on_sealed(*sealed);
      } else if (std::holds_alternative<in::DelivererDone>(ev)) {
        deliverer_done = true;
      } else if (auto* f = std::get_if<in::Flushed>(&ev)) {
        if (!f->ok) { broken = true; co_return; }
      } else if (auto* s = std::get_if<in::Shut>(&ev)) {
        if (!s->ok) { broken = true; co_return; }
        shut = true;
        if (eof) co_return;
      } else if (std::holds_alternative<in::OpDone>(ev)) {
        op_in_flight = false;
        op_cancel.reset();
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
    asio::co_spawn(strand, [me]() { return me->deliver_loop(); },
                   asio::bind_cancellation_slot(deliverer_cancel.slot(), asio::detached));
    asio::co_spawn(strand, [me]() { return me->forward_loop(); },
                   asio::bind_cancellation_slot(forward_cancel.slot(), asio::detached));
    co_await main_loop();

    // Ending: no more items, stop the helpers and wait until they have let go.
    stopping = true;
    seals.clear();
    opens.clear();
    out->close();  // later pushes fail (the hub wipes those); what is queued is wiped here
    while (auto left = out->try_receive()) wipe_item(*left);
    out->shut();
    queue.fail_all();
    reader_cancel.emit(asio::cancellation_type::terminal);
    deliverer_cancel.emit(asio::cancellation_type::terminal);
    if (op_cancel) op_cancel->emit(asio::cancellation_type::terminal);
    forward_cancel.emit(asio::cancellation_type::terminal);
    bool op_done = !op_in_flight;
    const auto let_go_by = rt::Clock::now() + LET_GO_LIMIT;
    while (!(reader_done && deliverer_done && op_done && forward_done)) {
      auto got = co_await rt::receive_until(*self, let_go_by);
      if (!got || !*got) break;
      if (std::holds_alternative<in::ReaderDone>(**got)) reader_done = true;
      else if (std::holds_alternative<in::DelivererDone>(**got)) deliverer_done = true;
      else if (std::holds_alternative<in::OpDone>(**got)) op_done = true;
      else if (std::holds_alternative<in::OutClosed>(**got)) forward_done = true;
      // Items that still arrive are wiped and released here; a DATA reply dropped
      // unanswered reads as the session gone.
      wipe_internal(**got);
    }
    // A helper still running holds views into the segments and the stream, and may yet
    // hand an event on: those stay with this task, freed when the last helper lets go.
    const bool let_go = reader_done && deliverer_done && op_done && forward_done;
    if (!let_go) {
      log::warn(LOG, "session stream did not give up its operations after the close",
                {{"session", id}, {"read", !reader_done}, {"write", !op_done}});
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
    opened->shut();  // opened plaintext still queued is released, and wiped, with it
    while (auto left = self->try_receive()) wipe_internal(*left);
    self->shut();
    if (!let_go) co_return;
    for (auto& seg : segments) wipe(seg.bytes);
    segments.clear();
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

OutSender spawn(const rt::Executor& ex, const rt::Executor& pool, std::uint64_t session_id,
                std::unique_ptr<rt::ByteStream> stream, noise::Transport transport, std::shared_ptr<TaskEvents> events,
                std::shared_ptr<TaskEvents> finished) {
  auto task = std::make_shared<Task>(ex, pool);
  task->id = session_id;
  task->stream = std::shared_ptr<rt::ByteStream>(std::move(stream));
  task->transport = std::move(transport);
  task->out = rt::Inbox<OutItem>::unbounded(ex);
  task->events = std::move(events);
  task->finished = std::move(finished);
  task->self = rt::Inbox<Internal>::unbounded(ex);
  task->opened = rt::Inbox<ReadItem>::bounded(ex, OPEN_AHEAD);
  OutSender sender(task->out);
  asio::co_spawn(task->strand, [task]() { return task->run(); }, rt::supervised("session_channel"));
  return sender;
}

awaitable<bool> send_event(TaskEvents& events, ChannelEvent event, std::uint64_t session_id) {
  TaskEvent ev{std::move(event), session_id};
  co_return co_await events.send(std::move(ev));
}

}  // namespace vantor::session::channel

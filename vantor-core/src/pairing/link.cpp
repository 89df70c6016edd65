/*
 * Runs a session channel over an encrypted byte stream and turns what happens there into a queue
 * of events. Outgoing actions pass through flush, which encrypts and writes messages and queues
 * events for the caller. Incoming bytes come from a reader task through an inbox; recv decrypts
 * them, feeds the channel one message at a time and flushes its answers. The failed flag is shared
 * by both directions and is not reset, so after one write or decryption failure nothing more is
 * written and recv reports Failed once its queued events are gone.
 */
#include "pairing/link.hpp"

#include <deque>

#include <boost/asio/this_coro.hpp>

#include "clock/timestamp.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"

namespace vantor::pairing::link {
namespace {

namespace asio = boost::asio;
namespace ch = session::channel;
namespace ps = protocol::session;
using asio::awaitable;
using rt::Clock;

// data is filled for Data alone. End and Error are final: the reader stops after sending either.
struct ReadItem {
  enum class Kind : std::uint8_t { Data, End, Error };
  Kind kind = Kind::End;
  Bytes data;  // ciphertext only
};
using WriteDone = Result<void, IoError>;

// Reads ahead into a bounded inbox, so a recv that times out has consumed nothing.
awaitable<void> read_loop(std::shared_ptr<rt::ByteStream> stream, std::shared_ptr<rt::Inbox<ReadItem>> out) {
  Bytes buf(PAIRING_READ_BUFFER_SIZE, 0);
  for (;;) {
    auto n = co_await stream->read(buf);
    ReadItem item;
    if (!n) {
      item.kind = ReadItem::Kind::Error;
    } else if (*n == 0) {
      // A read of zero bytes is the orderly end of the stream, kept apart from an error so that
      // recv can report Ended.
      item.kind = ReadItem::Kind::End;
    } else {
      item.kind = ReadItem::Kind::Data;
      item.data.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    const bool last = item.kind != ReadItem::Kind::Data;
    // send waits while the inbox is full, which holds back further reads, and gives false once the
    // link has shut the inbox.
    if (!co_await out->send(std::move(item)) || last) break;
  }
}

// Owns its data and a share of the stream, so both stay valid if the waiting side gives up first.
// With shutdown set, the data is ignored.
awaitable<void> write_job(std::shared_ptr<rt::ByteStream> stream, Bytes data, bool shutdown,
                          std::shared_ptr<rt::Inbox<WriteDone>> out) {
  WriteDone r;
  if (shutdown) {
    r = co_await stream->shutdown();
  } else {
    r = co_await rt::write_all(*stream, data);
    if (r) r = co_await stream->flush();
  }
  (void)out->try_send(std::move(r));  // the link may have stopped waiting: nothing to tell then
}

// Clears the spare capacity too. With size 100 and capacity 128, the first wipe covers 100 bytes;
// the resize stays within the allocation, so the second covers all 128 before the memory is
// released.
void wipe_fully(Bytes& b) {
  wipe(b);
  b.resize(b.capacity());
  wipe(b);
  b.clear();
  b.shrink_to_fit();
}

}  // namespace

// State of one link. The tasks share ownership of the stream, but the cipher, the buffers and the
// flags are touched only by the coroutines of the link itself.
struct PairingLink::Impl {
  rt::Executor ex;
  std::shared_ptr<rt::ByteStream> stream;
  ch::Channel channel;
  noise::Transport transport;
  noise::FrameReader frames;
  ps::RecvBuffer inbound;
  std::deque<LinkEvent> events;
  // Set when recv takes the end of the stream from the inbox; messages already buffered are still
  // delivered.
  bool ended = false;
  bool failed = false;
  std::shared_ptr<rt::Inbox<ReadItem>> reads;
  rt::TaskHandle reader;
  rt::TaskHandle writer;

  Impl(rt::Executor e, std::shared_ptr<rt::ByteStream> s, ch::Channel c, noise::Transport t)
      : ex(std::move(e)), stream(std::move(s)), channel(std::move(c)), transport(std::move(t)) {}
  // Both tasks hold the stream, so they are aborted here rather than left to run on after the link
  // is gone.
  ~Impl() {
    reader.abort();
    writer.abort();
    if (reads) reads->shut();
  }

  // Starts the reader at most once, on the first wait in recv or close. A second reader would
  // split the incoming bytes between two inboxes.
  void start_reader() {
    if (reads) return;
    reads = rt::Inbox<ReadItem>::bounded(ex, 1);
    reader = rt::spawn(ex, read_loop(stream, reads), "pairing link reader");
  }

  // One write (or shutdown) under a deadline; false when it failed or ran out of time.
  awaitable<bool> write_until(Bytes data, bool shutdown, Clock::time_point deadline) {
    // A new inbox for each write, so a late result from an aborted writer cannot pass for the
    // result of the next one.
    auto done = rt::Inbox<WriteDone>::bounded(ex, 1);
    writer = rt::spawn(ex, write_job(stream, std::move(data), shutdown, done), "pairing link writer");
    auto got = co_await rt::receive_until(*done, deadline);
    // The outer value is missing when the writer ended without a result, the inner one when the
    // deadline passed. Either way the write may be half done, so it counts as failed.
    if (!got || !*got) {
      writer.abort();
      co_return false;
    }
    co_return (*got)->has_value();
  }

  awaitable<void> write_message(ch::action::Send& s) {
    if (failed) co_return;
    auto encoded = ps::encode_message(s.message, s.stream_id, s.flag);
    if (!encoded) {
      failed = true;
      co_return;
    }
    // The plaintext may hold pairing secrets: owned by a wiping buffer from here on, so
    // that an abort that unwinds this frame mid-write wipes it too.
    const SecretBytes plain(std::move(*encoded));
    // Encrypting advances the cipher's nonce counter. If the output then fails to go out, the peer
    // could not decrypt what follows, which is why each failure from here on ends the link.
    auto sealed = transport.encrypt_chunks(plain.reveal());
    if (!sealed) {
      failed = true;
      co_return;
    }
    Bytes out;
    bool too_long = false;
    for (const auto& m : *sealed) {
      if (m.size() > noise::NOISE_MAX_MESSAGE) too_long = true;
      // Each chunk is preceded by its length as two bytes, high byte first: 300 becomes 0x01 0x2c.
      out.push_back(static_cast<std::uint8_t>(m.size() >> 8));
      out.push_back(static_cast<std::uint8_t>(m.size() & 0xff));
      out.insert(out.end(), m.begin(), m.end());
    }
    if (too_long) {
      failed = true;
    } else {
      // One deadline of 30 seconds covers all chunks of the message, since they go out as a single
      // write.
      const auto deadline = Clock::now() + PAIRING_WRITE_TIMEOUT;
      if (!co_await write_until(std::move(out), false, deadline)) failed = true;
    }
  }

  // Carries out the actions in the order given. A failed write does not stop the loop, so a Closed
  // event behind a lost message still reaches the caller.
  awaitable<void> flush(ch::Actions actions) {
    for (auto& a : actions) {
      if (auto* s = std::get_if<ch::action::Send>(&a)) {
        co_await write_message(*s);
      } else if (std::holds_alternative<ch::action::Established>(a)) {
        LinkEvent e;
        e.kind = LinkEvent::Kind::Established;
        events.push_back(std::move(e));
      } else if (auto* d = std::get_if<ch::action::Deliver>(&a)) {
        LinkEvent e;
        e.kind = LinkEvent::Kind::Message;
        e.message.emplace(std::move(d->message));
        e.stream_id = d->stream_id;
        e.flag = d->flag;
        events.push_back(std::move(e));
      } else if (auto* c = std::get_if<ch::action::Close>(&a)) {
        LinkEvent e;
        e.kind = LinkEvent::Kind::Closed;
        e.reason = c->reason;
        events.push_back(std::move(e));
      }
      // PeerError and Warning are dropped: a pairing attempt has no use for them.
    }
  }

  void drain_frames(ByteView data) {
    frames.push(data);
    auto& q = frames.frames();
    while (!q.empty()) {
      Bytes frame = std::move(q.front());
      q.pop_front();
      // Frames must be decrypted in arrival order, as the nonce is counted and not sent. After one
      // failure the rest cannot be trusted to line up and is dropped.
      auto plain = transport.decrypt(frame);
      if (!plain) {
        failed = true;
        q.clear();
        return;
      }
      ps::reserve_frame(inbound, *plain);
      // The inbound buffer has its bytes by now, so this copy of the plaintext is cleared at once.
      wipe_fully(*plain);
    }
  }

  // Shuts down our sending side, then reads and discards until the peer ends, an error comes or
  // time runs out. One deadline of 2 seconds covers both steps.
  awaitable<void> close() {
    if (failed) co_return;
    const auto deadline = Clock::now() + PAIRING_CLOSE_WAIT;
    (void)co_await write_until(Bytes{}, true, deadline);  // a failed shutdown changes nothing here
    if (ended) co_return;
    start_reader();
    for (;;) {
      auto got = co_await rt::receive_until(*reads, deadline);
      if (!got || !*got) co_return;
      if ((*got)->kind != ReadItem::Kind::Data) co_return;
    }
  }
};

PairingLink::PairingLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PairingLink::~PairingLink() = default;
bool PairingLink::failed() const { return impl_->failed; }

// Writes the channel's first actions before returning. If that write fails, a link is still
// returned; the failure shows in failed() and in recv.
awaitable<std::unique_ptr<PairingLink>> PairingLink::open(std::unique_ptr<rt::ByteStream> stream,
                                                           noise::Transport transport, ch::ChannelConfig settings) {
  settings.pairing = true;
  auto [channel, first] = ch::Channel::create(std::move(settings), clock::Timestamp::now());
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_unique<Impl>(ex, std::shared_ptr<rt::ByteStream>(std::move(stream)), std::move(channel),
                                     std::move(transport));
  co_await impl->flush(std::move(first));
  co_return std::make_unique<PairingLink>(std::move(impl));
}

awaitable<void> PairingLink::refuse(std::unique_ptr<rt::ByteStream> stream, noise::Transport transport,
                                    ch::ChannelConfig settings, std::uint32_t code) {
  settings.pairing = true;
  // The channel's opening actions are left unsent on purpose, so that the error is the first
  // message the peer gets.
  auto [channel, unsent] = ch::Channel::create(std::move(settings), clock::Timestamp::now());
  auto ex = co_await asio::this_coro::executor;
  Impl impl(ex, std::shared_ptr<rt::ByteStream>(std::move(stream)), std::move(channel), std::move(transport));
  co_await impl.flush(impl.channel.close(code));
  co_await impl.close();
}

// The returned error is the channel's refusal alone. A failed write sets the failed flag instead.
awaitable<Result<void, ch::SendRefusal>> PairingLink::send(protocol::session::Message message) {
  auto s = impl_->channel.send(clock::Timestamp::now(), 0, false, std::move(message));
  if (!s) co_return unexpected(s.error());
  ch::Actions one;
  one.emplace_back(std::move(*s));
  co_await impl_->flush(std::move(one));
  co_return Result<void, ch::SendRefusal>{};
}

// Each round takes the first thing that applies: a queued event, failure, a buffered message, the
// stream's end, the channel's timer, the caller's deadline, and only then a wait. The order lets
// messages received before the end come out before Ended.
awaitable<LinkEvent> PairingLink::recv(std::optional<Clock::time_point> deadline, WakeInbox* wake) {
  auto& m = *impl_;
  for (;;) {
    if (!m.events.empty()) {
      LinkEvent e = std::move(m.events.front());
      m.events.pop_front();
      co_return e;
    }
    if (m.failed) {
      LinkEvent e;
      e.kind = LinkEvent::Kind::Failed;
      co_return e;
    }
    m.inbound.set_limit(m.channel.recv_limit());
    auto taken = ps::take_from_buffer(m.inbound);
    if (!taken) {
      if (m.channel.phase() == ch::Phase::Closed) {
        // The undecodable bytes stay at the front; answering again instead of waiting
        // keeps a caller that asks twice from spinning.
        LinkEvent e;
        e.kind = LinkEvent::Kind::Failed;
        co_return e;
      }
      // Lets the channel close itself over the bad bytes. The next round hands out the events this
      // queued.
      co_await m.flush(ch::close_event(m.channel, taken.error()));
      continue;
    }
    if (*taken) {
      auto& f = **taken;
      co_await m.flush(m.channel.recv(clock::Timestamp::now(), std::move(f.message), f.stream_id, f.end_of_stream));
      continue;
    }
    if (m.ended) {
      LinkEvent e;
      e.kind = LinkEvent::Kind::Ended;
      co_return e;
    }
    const auto now = clock::Timestamp::now();
    const auto timer = m.channel.next_deadline();
    // Checked before the caller's deadline, so when both are due the channel acts first.
    if (timer && now.mono >= *timer) {
      co_await m.flush(m.channel.poll_event(now));
      continue;
    }
    if (deadline && now.mono >= *deadline) {
      LinkEvent e;
      e.kind = LinkEvent::Kind::TimedOut;
      co_return e;
    }
    // Sleeps until the earlier of the two times, or without limit when neither is set.
    auto until = Clock::time_point::max();
    if (timer) until = std::min(until, *timer);
    if (deadline) until = std::min(until, *deadline);
    m.start_reader();
    std::optional<ReadItem> read;
    // An inbox that has ended would make the select return at once each time, so from then on only
    // the reads are awaited.
    if (wake && !wake->has_ended()) {
      rt::Select select(*m.reads, *wake);
      auto ev = co_await select.next(until);
      if (ev.index() == 0) continue;  // the wake-up time
      if (ev.index() == 2) {
        auto& v = std::get<2>(ev);
        if (!v) continue;  // nobody will wake us any more; the reads go on
        LinkEvent e;
        e.kind = LinkEvent::Kind::Woken;
        e.woken = *v;
        co_return e;
      }
      read = std::move(std::get<1>(ev));
    } else {
      auto got = co_await rt::receive_until(*m.reads, until);
      if (got && !*got) continue;  // the wake-up time
      if (got) read = std::move(**got);
    }
    if (!read) {
      m.failed = true;  // the reader is gone without a word: treat as a read failure
      continue;
    }
    auto& item = *read;
    switch (item.kind) {
      case ReadItem::Kind::Data: m.drain_frames(item.data); break;
      case ReadItem::Kind::End: m.ended = true; break;
      case ReadItem::Kind::Error: m.failed = true; break;
    }
  }
}

// On a link that has already failed, nothing is written and the close returns at once.
awaitable<void> PairingLink::abort(std::uint32_t code) {
  co_await impl_->flush(impl_->channel.close(code));
  co_await impl_->close();
}

awaitable<void> PairingLink::close() { co_await impl_->close(); }

}  // namespace vantor::pairing::link

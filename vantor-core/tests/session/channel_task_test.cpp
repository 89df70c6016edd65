// A session I/O task over a real loopback socket, its peer played by the test with
// the other end of the stream and the matching transport cipher.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>

#include "loopback.hpp"
#include "rt/channel.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"
#include "session/channel_task.hpp"
#include "session/handshake.hpp"

namespace vantor::session::channel {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

std::pair<noise::Transport, noise::Transport> transports() {
  noise::PrivateKey a(Bytes(32, 1)), b(Bytes(32, 2));
  noise::PublicKey b_pub{};
  EXPECT_TRUE(noise::prim::x25519_public(b.reveal(), b_pub));
  auto i = *noise::new_handshake(noise::Pattern::IK, noise::Role::initiator, a, b_pub);
  auto r = *noise::new_handshake(noise::Pattern::IK, noise::Role::responder, b, std::nullopt);
  EXPECT_TRUE(r.read_message(*i.write_message({})));
  EXPECT_TRUE(i.read_message(*r.write_message({})));
  return {*std::move(i).into_transport(), *std::move(r).into_transport()};
}

// Lets a test put its own stream between the task and the socket.
using Wrap = std::function<std::unique_ptr<rt::ByteStream>(rt::Runtime&, std::unique_ptr<rt::ByteStream>)>;

struct Fixture {
  rt::Runtime rt;
  std::unique_ptr<rt::ByteStream> peer;
  noise::Transport peer_cipher;
  noise::FrameReader peer_reader;
  std::shared_ptr<TaskEvents> events = TaskEvents::bounded(rt.executor(), 64);
  OutSender out;

  explicit Fixture(const Wrap& wrap = {}) : rt(2, 1) {
    auto [mine, theirs] = testing::loopback_pair(rt);
    auto [t_task, t_peer] = transports();
    peer = std::move(theirs);
    peer_cipher = std::move(t_peer);
    if (wrap) mine = wrap(rt, std::move(mine));
    out = spawn(rt.executor(), rt.blocking_executor(), 7, std::move(mine), std::move(t_task), events);
  }

  // The next event, or Finished-less failure after 5 s so a broken test cannot hang.
  std::optional<ChannelEvent> next_event() {
    return rt::block_on(rt, [this]() -> awaitable<std::optional<ChannelEvent>> {
      auto got = co_await rt::receive_until(*events, rt::Clock::now() + 5s);
      if (!got || !*got) co_return std::nullopt;
      EXPECT_EQ((*got)->session_id, 7u);
      co_return std::move((*got)->event);
    }());
  }

  void peer_write(ByteView bytes) {
    rt::block_on(rt, [&]() -> awaitable<void> { EXPECT_TRUE(co_await rt::write_all(*peer, bytes)); }());
  }

  // Reads and opens until `want` plaintext bytes arrived (or the stream ends).
  Bytes peer_read(std::size_t want) {
    return rt::block_on(rt, [&]() -> awaitable<Bytes> {
      Bytes plain;
      std::uint8_t buf[65536];
      while (plain.size() < want) {
        auto n = co_await peer->read(buf);
        if (!n || *n == 0) break;
        auto opened = open_incoming(peer_reader, peer_cipher, ByteView(buf, *n));
        EXPECT_TRUE(opened.ok);
        plain.insert(plain.end(), opened.plaintext.begin(), opened.plaintext.end());
        if (!opened.ok) break;
      }
      co_return plain;
    }());
  }

  bool peer_sees_end() {
    return rt::block_on(rt, [&]() -> awaitable<bool> {
      std::uint8_t buf[256];
      auto n = co_await peer->read(buf);
      co_return n && *n == 0;
    }());
  }
};

template <class E>
bool is(const std::optional<ChannelEvent>& e) { return e && std::holds_alternative<E>(*e); }

TEST(ChannelTask, QueuedFramesAreSealedInOrder) {
  Fixture f;
  ASSERT_TRUE(f.out.push(out::Frame{to_bytes("first"), 0, false}));
  ASSERT_TRUE(f.out.push(out::Frame{to_bytes("second"), 0, false}));
  EXPECT_EQ(as_text(f.peer_read(11)), "firstsecond");
}

TEST(ChannelTask, DataReplyAnsweredOnAdmission) {
  Fixture f;
  auto [reply, answer] = rt::oneshot<std::uint8_t>(f.rt.executor());
  auto shared = std::make_shared<rt::Reply<std::uint8_t>>(std::move(reply));
  ASSERT_TRUE(f.out.push(out::Data{to_bytes("chunk"), 1, [shared](std::uint8_t v) { shared->send(v); }, {}}));
  auto got = rt::block_on(f.rt, answer.get());
  EXPECT_EQ(got, 255);
  EXPECT_EQ(as_text(f.peer_read(5)), "chunk");
}

TEST(ChannelTask, OneReadGivesOneReceivedBatch) {
  Fixture f;
  Bytes wire;
  for (auto s : {"aa", "bb", "cc", "dd"}) ASSERT_TRUE(f.peer_cipher.encrypt_framed(as_bytes(s), wire));
  const std::size_t cut = wire.size() - 5;  // half of the fourth frame
  f.peer_write(ByteView(wire).first(cut));
  auto e = f.next_event();
  ASSERT_TRUE(is<event::Received>(e));
  EXPECT_EQ(as_text(std::get<event::Received>(*e).plaintext.reveal()), "aabbcc");
  f.peer_write(ByteView(wire).subspan(cut));
  auto rest = f.next_event();
  ASSERT_TRUE(is<event::Received>(rest));
  EXPECT_EQ(as_text(std::get<event::Received>(*rest).plaintext.reveal()), "dd");
}

TEST(ChannelTask, BadFrameAfterGoodOnesBreaksTheSession) {
  Fixture f;
  Bytes wire;
  for (auto s : {"one", "two", "six"}) ASSERT_TRUE(f.peer_cipher.encrypt_framed(as_bytes(s), wire));
  wire.back() ^= 1;
  f.peer_write(wire);
  auto e = f.next_event();
  ASSERT_TRUE(is<event::Received>(e));
  EXPECT_EQ(as_text(std::get<event::Received>(*e).plaintext.reveal()), "onetwo");
  EXPECT_TRUE(is<event::Broken>(f.next_event()));
  EXPECT_TRUE(is<event::Finished>(f.next_event()));
  EXPECT_TRUE(f.peer_sees_end());
}

TEST(ChannelTask, PeerEndsThenGracefulClose) {
  Fixture f;
  rt::block_on(f.rt, [&]() -> awaitable<void> { EXPECT_TRUE(co_await f.peer->shutdown()); }());
  EXPECT_TRUE(is<event::PeerClosed>(f.next_event()));
  ASSERT_TRUE(f.out.push(out::Frame{to_bytes("bye"), 0, false}));
  ASSERT_TRUE(f.out.push(out::CloseGraceful{}));
  EXPECT_EQ(as_text(f.peer_read(3)), "bye");
  EXPECT_TRUE(f.peer_sees_end());
  EXPECT_TRUE(is<event::Finished>(f.next_event()));
}

TEST(ChannelTask, GracefulCloseWithSilentPeerEndsAfterGrace) {
  Fixture f;
  const auto start = rt::Clock::now();
  ASSERT_TRUE(f.out.push(out::CloseGraceful{}));
  EXPECT_TRUE(f.peer_sees_end());  // our write side is shut at once
  EXPECT_TRUE(is<event::Finished>(f.next_event()));
  EXPECT_GE(rt::Clock::now() - start, 2s);
}

TEST(ChannelTask, CloseNowAnswersWaitingData) {
  Fixture f;
  auto [r1, a1] = rt::oneshot<std::uint8_t>(f.rt.executor());
  auto [r2, a2] = rt::oneshot<std::uint8_t>(f.rt.executor());
  auto s1 = std::make_shared<rt::Reply<std::uint8_t>>(std::move(r1));
  auto s2 = std::make_shared<rt::Reply<std::uint8_t>>(std::move(r2));
  // The first fills the budget and is never written (the peer does not read).
  ASSERT_TRUE(f.out.push(out::Data{Bytes(OutQueue::BUDGET, 1), 1, [s1](std::uint8_t v) { s1->send(v); }, {}}));
  ASSERT_TRUE(f.out.push(out::Data{Bytes(100, 2), 1, [s2](std::uint8_t v) { s2->send(v); }, {}}));
  EXPECT_EQ(rt::block_on(f.rt, a1.get()), 255);
  ASSERT_TRUE(f.out.push(out::CloseNow{}));
  EXPECT_EQ(rt::block_on(f.rt, a2.get()), 14);
  EXPECT_TRUE(is<event::Finished>(f.next_event()));
}

// Passes every call on to the socket; a test's stream overrides the calls it watches.
class Forwarding : public rt::ByteStream {
 public:
  explicit Forwarding(std::unique_ptr<rt::ByteStream> inner) : inner_(std::move(inner)) {}
  awaitable<Result<std::size_t, IoError>> read(std::span<std::uint8_t> buf) override { return inner_->read(buf); }
  awaitable<Result<std::size_t, IoError>> write(ByteView data) override { return inner_->write(data); }
  awaitable<Result<void, IoError>> flush() override { return inner_->flush(); }
  awaitable<Result<void, IoError>> shutdown() override { return inner_->shutdown(); }
  std::size_t soon_bytes() const override { return inner_->soon_bytes(); }

 protected:
  std::unique_ptr<rt::ByteStream> inner_;
};

// Reads and writes go to the socket, where a short write completes without suspending;
// the flush that follows is held: until it is cancelled, or, for a stream that ignores
// cancellation, until the test lets it go.
enum class OnCancel { give_up, ignore };
struct HeldFlush {
  OnCancel on_cancel = OnCancel::give_up;
  std::atomic<bool> started{false}, saw_cancel{false}, returned{false}, release{false};
};

class HoldingStream final : public Forwarding {
 public:
  HoldingStream(rt::Runtime& rt, std::unique_ptr<rt::ByteStream> inner, std::shared_ptr<HeldFlush> hold)
      : Forwarding(std::move(inner)), rt_(rt), hold_(std::move(hold)) {}
  awaitable<Result<void, IoError>> flush() override {
    hold_->started = true;
    Result<void, IoError> r;
    if (hold_->on_cancel == OnCancel::give_up) {
      const auto limit = 20s;
      if (!co_await rt::sleep_for(limit)) {
        hold_->saw_cancel = true;
        r = unexpected(IoError::bare(IoKind::interrupted));
      }
    } else {
      // A blocking job takes no cancellation; it ends by itself after 10 s at most.
      auto wait = [hold = hold_] {
        for (int i = 0; i < 10000 && !hold->release; ++i) std::this_thread::sleep_for(1ms);
      };
      co_await rt::blocking(rt_, std::move(wait));
    }
    hold_->returned = true;
    co_return r;
  }

 private:
  rt::Runtime& rt_;
  std::shared_ptr<HeldFlush> hold_;
};

// A write that completes at once leaves its last step queued while the next op (the
// flush) starts; that step must not take the flush's cancellation away. And however
// the stream treats the cancel, the task ends within its bound.
TEST(ChannelTask, CloseNowReachesAnOpStartedRightAfterOneThatDidNotSuspend) {
  for (const auto on_cancel : {OnCancel::give_up, OnCancel::ignore}) {
    SCOPED_TRACE(on_cancel == OnCancel::give_up ? "stream gives up when cancelled" : "stream ignores the cancel");
    auto hold = std::make_shared<HeldFlush>();
    hold->on_cancel = on_cancel;
    Fixture f([hold](rt::Runtime& rt, std::unique_ptr<rt::ByteStream> s) -> std::unique_ptr<rt::ByteStream> {
      return std::make_unique<HoldingStream>(rt, std::move(s), hold);
    });
    ASSERT_TRUE(f.out.push(out::Frame{to_bytes("ping"), 0, false}));
    EXPECT_EQ(as_text(f.peer_read(4)), "ping");
    for (int i = 0; i < 5000 && !hold->started; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(hold->started);
    ASSERT_TRUE(f.out.push(out::CloseNow{}));
    EXPECT_TRUE(is<event::Finished>(f.next_event()));
    if (on_cancel == OnCancel::give_up) {
      EXPECT_TRUE(hold->saw_cancel);
    } else {
      EXPECT_FALSE(hold->returned);  // the hub was told while the flush still ran
    }
    hold->release = true;
  }
}

// Keeps the last bytes written until the next write or flush, as the relay's WebSocket
// stream keeps its last message; its first flush waits until the test lets it go.
struct KeptLast {
  std::atomic<bool> flush_started{false}, release{false};
  std::atomic<std::size_t> writes{0}, written{0};  // calls, and the bytes they gave
  std::atomic<std::size_t> passed{0};               // bytes handed to the socket
};

class KeepsLastStream final : public Forwarding {
 public:
  KeepsLastStream(rt::Runtime& rt, std::unique_ptr<rt::ByteStream> inner, std::shared_ptr<KeptLast> kept)
      : Forwarding(std::move(inner)), rt_(rt), kept_(std::move(kept)) {}
  awaitable<Result<std::size_t, IoError>> write(ByteView data) override {
    if (auto r = co_await pass_last(); !r) co_return unexpected(std::move(r).error());
    last_.assign(data.begin(), data.end());
    kept_->written += data.size();
    ++kept_->writes;
    co_return data.size();
  }
  awaitable<Result<void, IoError>> flush() override {
    if (!kept_->flush_started.exchange(true)) {
      auto wait = [kept = kept_] {
        for (int i = 0; i < 10000 && !kept->release; ++i) std::this_thread::sleep_for(1ms);
      };
      co_await rt::blocking(rt_, std::move(wait));
    }
    co_return co_await pass_last();
  }

 private:
  awaitable<Result<void, IoError>> pass_last() {
    if (last_.empty()) co_return Result<void, IoError>{};
    Bytes out = std::move(last_);
    last_.clear();
    if (!co_await rt::write_all(*inner_, out)) co_return unexpected(IoError::bare(IoKind::broken_pipe));
    kept_->passed += out.size();
    co_return Result<void, IoError>{};
  }
  rt::Runtime& rt_;
  std::shared_ptr<KeptLast> kept_;
  Bytes last_;
};

// A frame the task takes while a flush runs is written after that flush, and flushed
// in turn: over a stream that keeps its last message, it would otherwise wait for
// whatever the session writes next (a ping, seconds later).
TEST(ChannelTask, AFrameTakenWhileAFlushRunsIsFlushedToo) {
  auto kept = std::make_shared<KeptLast>();
  Fixture f([kept](rt::Runtime& rt, std::unique_ptr<rt::ByteStream> s) -> std::unique_ptr<rt::ByteStream> {
    return std::make_unique<KeepsLastStream>(rt, std::move(s), kept);
  });
  ASSERT_TRUE(f.out.push(out::Frame{to_bytes("one"), 0, false}));
  for (int i = 0; i < 5000 && !kept->flush_started; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(kept->flush_started);
  // Taken (admitted) while the flush is held.
  auto [reply, answer] = rt::oneshot<std::uint8_t>(f.rt.executor());
  auto shared = std::make_shared<rt::Reply<std::uint8_t>>(std::move(reply));
  ASSERT_TRUE(f.out.push(out::Data{to_bytes("two"), 1, [shared](std::uint8_t v) { shared->send(v); }, {}}));
  ASSERT_EQ(rt::block_on(f.rt, answer.get()), 255);
  kept->release = true;
  auto all_out = [&] { return kept->writes == 2 && kept->passed == kept->written; };
  for (int i = 0; i < 5000 && !all_out(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(all_out()) << "the second frame was never flushed: " << kept->passed << " of " << kept->written << " bytes out";
  EXPECT_EQ(as_text(f.peer_read(6)), "onetwo");
}

TEST(ChannelTask, ReleasedSenderEndsTask) {
  Fixture f;
  f.out = OutSender{};
  EXPECT_TRUE(is<event::Finished>(f.next_event()));
}

// A payload that says what it is, so the merged plaintext can be taken apart again.
Bytes tagged(char kind, std::uint32_t index, std::size_t body) {
  Bytes b{static_cast<std::uint8_t>(kind)};
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(index >> (8 * i)));
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(body >> (8 * i)));
  for (std::size_t i = 0; i < body; ++i) b.push_back(static_cast<std::uint8_t>(index * 31 + i));
  return b;
}

TEST(ChannelTask, DataSealedOnThePoolKeepsNonceAndQueueOrder) {
  Fixture f;
  constexpr std::uint32_t FRAMES = 48;
  std::size_t total = 0;
  for (std::uint32_t i = 0; i < FRAMES; ++i) {
    // Sizes from one Noise message to many: frames sealed here and on the pool interleave.
    auto data = tagged('D', i, (i * 7919u) % 300000 + 1);
    auto ctl = tagged('C', i, i % 5);
    total += data.size() + ctl.size();
    // Every other frame comes as heads and file bytes, sealed without being joined.
    Bytes head;
    if (i % 2 == 1) {
      const std::size_t h = std::min<std::size_t>(data.size(), 1 + i % 31);
      head.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(h));
      data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(h));
    }
    ASSERT_TRUE(f.out.push(out::Data{std::move(data), 1, [](std::uint8_t) {}, std::move(head)}));
    ASSERT_TRUE(f.out.push(out::Frame{std::move(ctl), 0, false}));
  }
  // The peer's cipher opens in wire order: a frame sealed with another nonce fails here.
  Bytes plain = f.peer_read(total);
  ASSERT_EQ(plain.size(), total);
  std::uint32_t next_data = 0, next_ctl = 0;
  for (std::size_t at = 0; at < plain.size();) {
    ASSERT_LE(at + 9, plain.size());
    const char kind = static_cast<char>(plain[at]);
    std::uint32_t index = 0, body = 0;
    for (int i = 0; i < 4; ++i) index |= std::uint32_t{plain[at + 1 + i]} << (8 * i);
    for (int i = 0; i < 4; ++i) body |= std::uint32_t{plain[at + 5 + i]} << (8 * i);
    ASSERT_LE(at + 9 + body, plain.size());
    EXPECT_EQ(index, kind == 'D' ? next_data++ : next_ctl++) << kind;
    const Bytes want = tagged(kind, index, body);
    ASSERT_TRUE(std::equal(want.begin(), want.end(), plain.begin() + static_cast<std::ptrdiff_t>(at)));
    at += 9 + body;
  }
  EXPECT_EQ(next_data, FRAMES);
  EXPECT_EQ(next_ctl, FRAMES);
}

TEST(ChannelTask, MessagesArriveInReadOrder) {
  Fixture f;
  Bytes sent, wire;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    // Now and then one of several Noise messages, longer than a read takes.
    auto p = tagged('M', i, i % 100 == 0 ? 150000 + i : i % 700);
    ASSERT_TRUE(f.peer_cipher.encrypt_framed(p, wire));
    sent.insert(sent.end(), p.begin(), p.end());
  }
  auto write = [&]() -> awaitable<void> { EXPECT_TRUE(co_await rt::write_all(*f.peer, wire)); };
  auto writer = rt::spawn(f.rt.executor(), write(), "test writer");
  Bytes got;
  while (got.size() < sent.size()) {
    auto e = f.next_event();
    ASSERT_TRUE(is<event::Received>(e));
    auto bytes = std::get<event::Received>(*e).plaintext.reveal();
    got.insert(got.end(), bytes.begin(), bytes.end());
  }
  EXPECT_TRUE(got == sent);
  EXPECT_TRUE(rt::block_on(f.rt, writer.finished()));
}

// Holds each read back until it has what the read wants (or the end), as the QUIC stream
// does, and notes each read's want beside the bytes read before it.
struct Wants {
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::size_t>> reads;  // (bytes read before, want)
  std::size_t taken = 0;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return reads.size();
  }
};
class WantingStream final : public Forwarding {
 public:
  WantingStream(std::unique_ptr<rt::ByteStream> inner, std::shared_ptr<Wants> wants)
      : Forwarding(std::move(inner)), wants_(std::move(wants)) {}
  awaitable<Result<std::size_t, IoError>> read(std::span<std::uint8_t> buf) override { return read_wanting(buf, 1); }
  awaitable<Result<std::size_t, IoError>> read_wanting(std::span<std::uint8_t> buf, std::size_t want) override {
    {
      std::lock_guard lock(wants_->mutex);
      wants_->reads.emplace_back(wants_->taken, want);
    }
    std::size_t got = 0;
    while (got < std::min(want, buf.size())) {
      auto n = co_await inner_->read(buf.subspan(got));
      if (!n) co_return n;
      if (*n == 0) break;
      got += *n;
    }
    std::lock_guard lock(wants_->mutex);
    wants_->taken += got;
    co_return got;
  }

 private:
  std::shared_ptr<Wants> wants_;
};

// The reader waits for the rest of the message under way and no more: a message that
// comes in pieces is delivered once whole, and a short one that ends what the peer
// sends is not held back for bytes that never come.
TEST(ChannelTask, AReadWaitsForTheRestOfTheMessageUnderWay) {
  auto wants = std::make_shared<Wants>();
  Fixture f([&](rt::Runtime&, std::unique_ptr<rt::ByteStream> s) -> std::unique_ptr<rt::ByteStream> {
    return std::make_unique<WantingStream>(std::move(s), wants);
  });
  Bytes wire, sent(3000, 7);
  ASSERT_TRUE(f.peer_cipher.encrypt_framed(sent, wire));
  const std::size_t first = wire.size();
  ASSERT_TRUE(f.peer_cipher.encrypt_framed(as_bytes("end"), wire));
  f.peer_write(ByteView(wire).first(1000));
  for (int i = 0; i < 5000 && wants->count() < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GE(wants->count(), 2u);
  {
    std::lock_guard lock(wants->mutex);
    EXPECT_EQ(wants->reads[0].second, 2u);  // the length prefix
    const auto [before, want] = wants->reads[1];
    EXPECT_EQ(before + want, first);
  }
  f.peer_write(ByteView(wire).subspan(1000));
  sent.insert(sent.end(), {'e', 'n', 'd'});
  Bytes got;
  while (got.size() < sent.size()) {
    auto e = f.next_event();
    ASSERT_TRUE(is<event::Received>(e));
    auto bytes = std::get<event::Received>(*e).plaintext.reveal();
    got.insert(got.end(), bytes.begin(), bytes.end());
  }
  EXPECT_TRUE(got == sent);
}

// Passes everything on to the socket, its first read whole: that read returns once it has
// `first_read` bytes. Counts the reads begun, and says when the task has let go of it.
struct Watch {
  std::atomic<bool> freed{false};
  std::atomic<int> reads{0};
};
class WatchedStream final : public Forwarding {
 public:
  WatchedStream(std::unique_ptr<rt::ByteStream> inner, std::shared_ptr<Watch> watch, std::size_t first_read)
      : Forwarding(std::move(inner)), watch_(std::move(watch)), first_read_(first_read) {}
  ~WatchedStream() override { watch_->freed = true; }
  awaitable<Result<std::size_t, IoError>> read(std::span<std::uint8_t> buf) override {
    ++watch_->reads;
    if (first_read_ == 0 || buf.size() < first_read_) co_return co_await inner_->read(buf);
    std::size_t got = 0;
    while (got < first_read_) {
      auto n = co_await inner_->read(buf.subspan(got));
      if (!n || *n == 0) co_return n;
      got += *n;
    }
    first_read_ = 0;
    co_return got;
  }

 private:
  std::shared_ptr<Watch> watch_;
  std::size_t first_read_;
};

// The pool's one thread is held while a large frame waits there to be sealed and a large
// read to be opened: the task still ends at once and lets go of its stream, and the pool
// jobs that run afterwards find nothing left to do.
TEST(ChannelTask, EndsWhileItsSealingAndOpeningWaitForThePool) {
  // Several noise messages, read at once: too many to open on the io thread.
  Bytes wire;
  ASSERT_TRUE(noise::framed_messages(200000) > 1);
  auto watch = std::make_shared<Watch>();
  const std::size_t wire_size = noise::framed_size(200000);
  Fixture f([&](rt::Runtime&, std::unique_ptr<rt::ByteStream> s) -> std::unique_ptr<rt::ByteStream> {
    return std::make_unique<WatchedStream>(std::move(s), watch, wire_size);
  });
  auto held = std::make_shared<std::atomic<bool>>(true);
  auto pool_taken = std::make_shared<std::atomic<bool>>(false);
  boost::asio::post(f.rt.blocking_executor(), [held, pool_taken] {
    *pool_taken = true;
    for (int i = 0; i < 10000 && *held; ++i) std::this_thread::sleep_for(1ms);
  });
  for (int i = 0; i < 5000 && !*pool_taken; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(*pool_taken);

  auto [reply, answer] = rt::oneshot<std::uint8_t>(f.rt.executor());
  auto shared = std::make_shared<rt::Reply<std::uint8_t>>(std::move(reply));
  ASSERT_TRUE(f.out.push(out::Data{Bytes(300000, 5), 1, [shared](std::uint8_t v) { shared->send(v); }, {}}));
  EXPECT_EQ(rt::block_on(f.rt, answer.get()), 255);  // taken from the queue, its nonces reserved
  ASSERT_TRUE(f.peer_cipher.encrypt_framed(Bytes(200000, 6), wire));
  ASSERT_EQ(wire.size(), wire_size);
  f.peer_write(wire);
  // The next read begins once the batch has been handed on.
  for (int i = 0; i < 5000 && watch->reads < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GE(watch->reads, 2);

  ASSERT_TRUE(f.out.push(out::CloseNow{}));
  EXPECT_TRUE(is<event::Finished>(f.next_event()));  // nothing was opened
  for (int i = 0; i < 5000 && !watch->freed; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watch->freed);  // not kept until the pool comes round
  EXPECT_TRUE(*held);

  *held = false;
  // The pool runs its jobs in turn: this one comes after the task's.
  auto [done, after] = rt::oneshot<bool>(f.rt.executor());
  boost::asio::post(f.rt.blocking_executor(), [d = std::make_shared<rt::Reply<bool>>(std::move(done))] { d->send(true); });
  EXPECT_EQ(rt::block_on(f.rt, after.get()), true);
}

TEST(ChannelTask, FullEventChannelStopsReading) {
  rt::Runtime rt{2, 1};
  auto [mine, theirs] = testing::loopback_pair(rt);
  auto [t_task, t_peer] = transports();
  auto events = TaskEvents::bounded(rt.executor(), 1);
  auto out = spawn(rt.executor(), rt.blocking_executor(), 1, std::move(mine), std::move(t_task), events);
  // Three separate reads' worth: one event fits, the task then waits for room.
  for (int i = 0; i < 3; ++i) {
    Bytes wire;
    ASSERT_TRUE(t_peer.encrypt_framed(as_bytes("x"), wire));
    rt::block_on(rt, [&]() -> awaitable<void> { EXPECT_TRUE(co_await rt::write_all(*theirs, wire)); }());
    std::this_thread::sleep_for(50ms);  // let each write arrive as its own read
  }
  std::size_t got = 0;
  while (got < 3) {
    auto e = rt::block_on(rt, [&]() -> awaitable<std::optional<std::optional<TaskEvent>>> {
      co_return co_await rt::receive_until(*events, rt::Clock::now() + 5s);
    }());
    ASSERT_TRUE(e && *e);
    auto* r = std::get_if<event::Received>(&(*e)->event);
    ASSERT_NE(r, nullptr);
    got += r->plaintext.size();
  }
  EXPECT_EQ(got, 3u);  // nothing was lost while the task waited
}

}  // namespace
}  // namespace vantor::session::channel

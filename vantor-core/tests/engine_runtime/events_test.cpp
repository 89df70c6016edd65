/*
 * Checks how events travel from publish through the hub into each connection's frame queue, and
 * what happens when a queue is over its byte limit. Publish picks the connections by protocol
 * minor, subscription mask and an optional filter, then pushes an encoded frame, which the tests
 * pop and decode to see its kind. A droppable frame that finds the queue over its limit is lost,
 * while another kind of frame closes the queue. The last test drives the hub through the
 * conditions object, which publishes only on a change.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/events.hpp"
#include "protocol/ipc_frame.hpp"
#include "rt/runtime.hpp"

namespace vantor::engine::events {
namespace {

namespace ipcp = protocol::ipc;

// A subscriber as the hub sees it. It has no destructor that unregisters it, so a destroyed Conn
// stays counted in the hub until a publish prunes it.
struct Conn {
  ipc::FrameQueuePtr queue;
  std::shared_ptr<std::atomic<std::uint32_t>> mask = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<std::uint32_t>> minor = std::make_shared<std::atomic<std::uint32_t>>(ipc::NO_MINOR);

  // Minor and mask are stored before the hub gets the connection, so no publish can meet their
  // defaults.
  Conn(rt::Runtime& rt, EventHub& hub, std::uint32_t m, std::uint32_t kinds, std::uint64_t limit = 1 << 20)
      : queue(std::make_shared<ipc::FrameQueue>(rt.executor(), limit)) {
    minor->store(m);
    mask->store(kinds);
    hub.add({queue, mask, minor});
  }
  // The kinds of the queued event frames, in order.
  std::vector<std::uint16_t> kinds() {
    // Popping drains the queue, so a second call returns only what was published since the first.
    std::vector<std::uint16_t> out;
    while (auto f = queue->try_pop()) {
      auto frame = ipcp::decode_frame(ByteView(*f).subspan(ipcp::IPC_FRAME_PREFIX));
      EXPECT_TRUE(frame);
      if (frame) out.push_back(std::get<ipcp::EventFrame>(*frame).kind);
    }
    return out;
  }
};

constexpr std::uint32_t bit(unsigned k) { return std::uint32_t{1} << k; }

// These encode as kinds 6, 11 and 7, the numbers the masks and expectations below use.
ipcp::Event progress() { return ipcp::Event{ipcp::TransferProgress{}}; }
ipcp::Event condition() { return ipcp::Event{ipcp::ConditionChanged{}}; }
ipcp::Event clip_received() { return ipcp::Event{ipcp::ClipboardReceived{"p", 3, true, std::nullopt, std::nullopt}}; }

TEST(FrameQueue, OneFrameMayOvershootThenProgressDropsAndOthersClose) {
  rt::Runtime rt(1, 1);
  ipc::FrameQueue q(rt.executor(), 10);
  EXPECT_EQ(q.push(Bytes(8, 1), false), ipc::PushOutcome::queued);
  EXPECT_EQ(q.push(Bytes(8, 2), false), ipc::PushOutcome::queued);  // 8 <= 10: goes in, count 16
  EXPECT_EQ(q.queued_bytes(), 16u);
  // With 16 bytes queued against a limit of 10, the flag decides: true loses this frame and leaves
  // the queue open, false on the next push closes it and discards what was queued.
  EXPECT_EQ(q.push(Bytes(1, 3), true), ipc::PushOutcome::dropped);
  EXPECT_FALSE(q.closed());
  EXPECT_EQ(q.push(Bytes(1, 4), false), ipc::PushOutcome::closed);
  EXPECT_TRUE(q.closed());
  EXPECT_EQ(q.queued_bytes(), 0u);
  EXPECT_FALSE(q.try_pop());
  EXPECT_EQ(q.push(Bytes(1, 5), true), ipc::PushOutcome::closed);
}

TEST(FrameQueue, PoppingFreesRoom) {
  rt::Runtime rt(1, 1);
  ipc::FrameQueue q(rt.executor(), 10);
  ASSERT_EQ(q.push(Bytes(12, 1), false), ipc::PushOutcome::queued);
  ASSERT_TRUE(q.try_pop());
  // Had the pop not taken its 12 bytes off the count, this droppable frame would meet 12 > 10 and
  // be dropped.
  EXPECT_EQ(q.push(Bytes(1, 2), true), ipc::PushOutcome::queued);
  auto next = rt::block_on(rt, q.next());
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, Bytes(1, 2));
  q.close();
  // On a closed, empty queue next() ends with no frame instead of waiting, which is how a reading
  // loop learns to stop.
  EXPECT_FALSE(rt::block_on(rt, q.next()));
}

TEST(Publish, GatesByMinorAndMask) {
  rt::Runtime rt(1, 1);
  EventHub hub;
  const std::uint32_t all = 0x1FFE;  // kinds 1..12
  Conn no_hello(rt, hub, ipc::NO_MINOR, all);
  Conn m0(rt, hub, 0, all);
  Conn m9(rt, hub, 9, all);  // above ours: treated as 5
  Conn unsubscribed(rt, hub, 5, bit(0) | 0xFFFFE000u);  // bit 0 and 13..31 select nothing
  Conn progress_only(rt, hub, 5, bit(6));

  publish(hub, clip_received());        // kind 7, minimum 0
  publish(hub, condition());            // kind 11: never below minor 1
  publish(hub, clip_received(), 2);     // minimum 2
  publish(hub, progress());

  // A connection without a hello is served like minor 0: it gets the events whose minimum is 0 and
  // misses kind 11 and the second clipboard event.
  EXPECT_EQ(no_hello.kinds(), (std::vector<std::uint16_t>{7, 6}));
  EXPECT_EQ(m0.kinds(), (std::vector<std::uint16_t>{7, 6}));
  EXPECT_EQ(m9.kinds(), (std::vector<std::uint16_t>{7, 11, 7, 6}));
  EXPECT_TRUE(unsubscribed.kinds().empty());
  EXPECT_EQ(progress_only.kinds(), (std::vector<std::uint16_t>{6}));
}

TEST(Publish, DropsGoneAndClosedConnections) {
  rt::Runtime rt(1, 1);
  EventHub hub;
  Conn keep(rt, hub, 1, bit(11));
  {
    Conn gone(rt, hub, 1, bit(11));
  }
  Conn closed(rt, hub, 1, bit(11));
  closed.queue->close();
  // The destroyed and the closed connection both still count here; the publish below removes them.
  EXPECT_EQ(hub.size(), 3u);
  EXPECT_TRUE(live_connections(hub, 11));
  EXPECT_FALSE(live_connections(hub, 7));
  publish(hub, condition());
  EXPECT_EQ(hub.size(), 1u);
  EXPECT_EQ(keep.kinds().size(), 1u);
}

TEST(Publish, FullQueueDropsProgressAndClosesOnOtherEvents) {
  rt::Runtime rt(1, 1);
  EventHub hub;
  Conn c(rt, hub, 1, bit(6) | bit(11), 1);
  publish(hub, progress());  // 0 bytes queued: goes in and passes the limit
  publish(hub, progress());
  EXPECT_FALSE(c.queue->closed());
  // The first frame is still queued, so dropping the second discarded only the new frame.
  EXPECT_EQ(c.queue->queued_bytes() > 1, true);
  publish(hub, condition());
  EXPECT_TRUE(c.queue->closed());
}

TEST(Publish, FilterSkipsPerMinor) {
  rt::Runtime rt(1, 1);
  EventHub hub;
  Conn a(rt, hub, 1, bit(7));
  Conn b(rt, hub, 3, bit(7));
  // The filter names the minors to skip: 1 < 3 leaves a out, 3 < 3 is false and b gets the event.
  // The minimum of 0 would admit both.
  publish(hub, clip_received(), 0, [](Minor m) { return m < 3; });
  EXPECT_TRUE(a.kinds().empty());
  EXPECT_EQ(b.kinds().size(), 1u);
}

// Readers that keep up get every event in publish order, their wakes batched; a reader
// that never reads loses only progress until its queue is over the limit, is closed by
// the first event that may not be lost, and holds neither the publisher nor the others.
TEST(Publish, BatchedWakesKeepEachReadersOrderAndAStalledReaderHoldsNobodyUp) {
  rt::Runtime rt(2, 1);
  EventHub hub;
  constexpr std::uint64_t EVENTS = 5000;
  std::vector<std::unique_ptr<Conn>> readers;
  // 64 MiB leaves over 13,000 bytes for each of the 5000 events, so these queues never drop
  // progress, however late a reader runs.
  for (int i = 0; i < 8; ++i) readers.push_back(std::make_unique<Conn>(rt, hub, 5, bit(6) | bit(11), 64 << 20));
  // 5000 frames of even one byte would pass 4096, so this queue is sure to be over its limit when
  // the final condition arrives.
  Conn stalled(rt, hub, 5, bit(6) | bit(11), 4096);

  auto event_at = [](std::uint64_t n) {
    ipcp::TransferProgress p;
    // A different count in each event makes a lost, repeated or swapped frame show up in the byte
    // comparison.
    p.bytes_transferred = n;
    return ipcp::Event{p};
  };
  std::vector<Bytes> expected;
  for (std::uint64_t n = 0; n < EVENTS; ++n) {
    // Encoded for minor 5, the readers' own, so that the bytes can match what publish queues for
    // them.
    auto f = ipcp::encode_frame(ipcp::Frame{ipcp::encode_event(event_at(n), 5)});
    ASSERT_TRUE(f);
    expected.push_back(std::move(*f));
  }

  // The queue pointer is taken by value, so the coroutine's frame keeps the queue alive across
  // each wait.
  auto read_until_condition = [](ipc::FrameQueuePtr q, std::vector<Bytes>* seen) -> boost::asio::awaitable<void> {
    while (auto f = co_await q->next()) {
      auto frame = ipcp::decode_frame(ByteView(*f).subspan(ipcp::IPC_FRAME_PREFIX));
      if (frame && std::get<ipcp::EventFrame>(*frame).kind == 11) co_return;
      seen->push_back(std::move(*f));
    }
  };
  // Sized once before the readers start, because each coroutine keeps a pointer to its element and
  // a reallocation would leave it dangling.
  std::vector<std::vector<Bytes>> seen(readers.size());
  std::vector<std::future<void>> reading;
  for (std::size_t i = 0; i < readers.size(); ++i)
    reading.push_back(boost::asio::co_spawn(rt.make_strand(), read_until_condition(readers[i]->queue, &seen[i]),
                                            boost::asio::use_future));

  std::thread publisher([&] {
    for (std::uint64_t n = 0; n < EVENTS; ++n) {
      publish(hub, event_at(n));
      if (n % 500 == 0) std::this_thread::yield();  // lets the readers catch up now and then
    }
    // Published last, it ends each reader's loop and closes the stalled queue.
    publish(hub, condition());
  });
  publisher.join();
  for (std::size_t i = 0; i < readers.size(); ++i) {
    // A ready future means the coroutine has finished writing seen[i], so this check must come
    // before the vector is read.
    ASSERT_EQ(reading[i].wait_for(std::chrono::seconds(20)), std::future_status::ready) << "reader " << i << " never woken";
    ASSERT_EQ(seen[i].size(), expected.size()) << "reader " << i;
    EXPECT_TRUE(seen[i] == expected) << "reader " << i << " got the events out of order";
  }
  EXPECT_TRUE(stalled.queue->closed());
}

TEST(Conditions, PublishOnlyChanges) {
  rt::Runtime rt(1, 1);
  auto hub = std::make_shared<EventHub>();
  Conn c(rt, *hub, 1, bit(11));
  auto conditions = make_conditions(hub);
  EXPECT_TRUE(conditions->set(Condition::storage_failure, true));
  EXPECT_FALSE(conditions->set(Condition::storage_failure, true));
  EXPECT_TRUE(conditions->set(Condition::storage_failure, false));
  EXPECT_FALSE(conditions->set(Condition::storage_failure, false));
  // Four calls but two changes, on and off, so two events.
  EXPECT_EQ(c.kinds().size(), 2u);
}

}  // namespace
}  // namespace vantor::engine::events

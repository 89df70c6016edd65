// A test executable of its own: it links the allocation functions of the freed-memory
// watch, which search every freed block for a secret that should have been wiped first.
#include <gtest/gtest.h>

#include <atomic>

#include "freed_memory.hpp"
#include "pairing/link.hpp"
#include "pairing/memory_handshake.hpp"
#include "rt/memory_stream.hpp"
#include "rt/task.hpp"

namespace vantor::pairing::link {
namespace {

namespace asio = boost::asio;
namespace ps = protocol::session;
using asio::awaitable;
using rt::Clock;

constexpr std::uint8_t MARK = 0xC7;  // the test secret: 32 bytes of it

// Passes writes through until `stall` is set; from then on a write tells `stalled`
// and never completes.
class StallingStream final : public rt::ByteStream {
 public:
  StallingStream(std::unique_ptr<rt::ByteStream> inner, std::shared_ptr<std::atomic<bool>> stall,
                 std::shared_ptr<rt::Inbox<int>> stalled)
      : inner_(std::move(inner)), stall_(std::move(stall)), stalled_(std::move(stalled)) {}
  awaitable<Result<std::size_t, IoError>> read(std::span<std::uint8_t> buf) override { return inner_->read(buf); }
  awaitable<Result<std::size_t, IoError>> write(ByteView data) override {
    if (stall_->load()) {
      (void)stalled_->try_send(1);
      co_await rt::sleep_for(std::chrono::hours(1));
    }
    co_return co_await inner_->write(data);
  }
  awaitable<Result<void, IoError>> flush() override { return inner_->flush(); }
  awaitable<Result<void, IoError>> shutdown() override { return inner_->shutdown(); }

 private:
  std::unique_ptr<rt::ByteStream> inner_;
  std::shared_ptr<std::atomic<bool>> stall_;
  std::shared_ptr<rt::Inbox<int>> stalled_;
};

session::channel::ChannelConfig settings(bool responder) {
  session::channel::ChannelConfig c;
  c.name = responder ? "Desk" : "Laptop";
  c.responder = responder;
  c.start = Clock::now();
  return c;
}

// Sets the flag when the frame that holds it is destroyed.
struct FrameGone {
  std::shared_ptr<std::atomic<bool>> flag;
  ~FrameGone() { flag->store(true); }
};

awaitable<void> send_secrets(std::shared_ptr<PairingLink> l, std::shared_ptr<std::atomic<bool>> gone) {
  FrameGone sentinel{std::move(gone)};
  ps::PairingSecrets s;
  for (auto& b : s.discovery_secret.reveal_mut()) b = MARK;
  ps::Message m(std::move(s));
  (void)co_await l->send(std::move(m));
}

// The runtime goes while a write of the pairing secrets is stuck: the frames that held
// the encoded message are destroyed where they stand, without resuming.
TEST(LinkWipe, AWriteDroppedMidwayLeavesNoPlaintextSecretInFreedMemory) {
  auto rt = std::make_unique<rt::Runtime>(2, 1);
  auto [a, b] = rt::memory_stream_pair(rt->executor(), 1 << 20);
  auto [ti, tr] = vantor::pairing::testing::transports();
  auto stall = std::make_shared<std::atomic<bool>>(false);
  auto stalled = rt::Inbox<int>::bounded(rt->executor(), 1);
  auto wrapped = std::make_unique<StallingStream>(std::move(b), stall, stalled);

  std::shared_ptr<PairingLink> inviter, joiner;
  rt::block_on(*rt, [&]() -> awaitable<void> {
    joiner = co_await PairingLink::open(std::move(a), std::move(ti), settings(false));
    inviter = co_await PairingLink::open(std::move(wrapped), std::move(tr), settings(true));
    EXPECT_EQ((co_await joiner->recv(Clock::now() + std::chrono::seconds(5))).kind, LinkEvent::Kind::Established);
    EXPECT_EQ((co_await inviter->recv(Clock::now() + std::chrono::seconds(5))).kind, LinkEvent::Kind::Established);
  }());

  stall->store(true);
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto sender = rt::spawn(rt->executor(), send_secrets(inviter, gone), "test secrets sender");
  inviter.reset();  // the sending task holds the link's last reference
  auto receive_one = [](std::shared_ptr<rt::Inbox<int>> s) -> awaitable<std::optional<int>> { co_return co_await s->receive(); };
  ASSERT_TRUE(rt::block_on(*rt, receive_one(stalled))) << "the write never started";
  joiner.reset();
  stalled.reset();
  sender = rt::TaskHandle{};

  {
    const Bytes marker(32, MARK);  // outlives the watch: its own buffer is no finding
    const protocol::test::FreedMemoryWatch watch(marker);
    rt.reset();
    ASSERT_TRUE(gone->load()) << "the stuck task was never released";
    EXPECT_EQ(watch.dirty_blocks(), 0u);
  }
}

}  // namespace
}  // namespace vantor::pairing::link

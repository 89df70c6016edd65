#include "engine/relay/accept.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "relay_client/flows.hpp"
#include "rt/on_strand.hpp"
#include "transport/ws_stream.hpp"

namespace vantor::engine::relay {
namespace {

namespace relay_proto = protocol::relay;
using namespace boost::asio::experimental::awaitable_operators;

Clock::time_point saturating_add(Clock::time_point t, Clock::duration d) {
  if (d > Clock::time_point::max() - t) return Clock::time_point::max();
  return t + d;
}

void decline(ListenerShare& listener, const relay_proto::ConnectionId& id, relay_proto::Reason reason) {
  // Unbounded and never blocking; dropped when the listener has already ended.
  relay_client::listener::Command cmd{relay_client::listener::Decline{reason, id}};
  listener->commands.try_send(std::move(cmd));
}

}  // namespace

boost::asio::awaitable<Result<Selected, SelectorFailure>> read_selector_from(std::unique_ptr<rt::ByteStream> stream,
                                                                             Clock::time_point started,
                                                                             Clock::duration limit) {
  const auto deadline = saturating_add(started, limit);
  std::uint8_t byte = 0;
  const std::span<std::uint8_t> one(&byte, 1);
  // The race runs on a strand of its own and ends by its own deadline. The read is
  // started first, so a byte already there wins over a deadline already passed.
  auto race = rt::read_exact(*stream, one) || rt::sleep_until(deadline);
  auto raced = co_await rt::on_strand(std::move(race));
  if (raced.index() != 0) co_return unexpected(SelectorFailure::timed_out);
  if (!std::get<0>(raced)) co_return unexpected(SelectorFailure::read_failed);
  co_return Selected{std::make_unique<net::PeekedStream>(std::move(stream), byte), byte, started};
}

boost::asio::awaitable<Result<Selected, SelectorFailure>> read_selector(std::unique_ptr<rt::ByteStream> stream,
                                                                        Clock::duration limit) {
  return read_selector_from(std::move(stream), Clock::now(), limit);
}

boost::asio::awaitable<void> accept_relayed(relay_client::listener::Announcement incoming, ContextPtr ctx,
                                            ListenerShare listener) {
  const auto id = incoming.connection_id;
  if (incoming.text != RELAYED_SUBPROTOCOL) {
    decline(listener, id, relay_proto::Reason::unsupported());
    co_return;
  }
  auto permit = ctx->accept_permits.try_acquire();
  if (!permit) {
    decline(listener, id, relay_proto::Reason::busy());
    co_return;
  }
  const std::vector<std::string> offered{incoming.text};
  auto conn = co_await relay_client::flows::accept(listener->target->tls, listener->target->target, offered, id,
                                                   ctx->timings.accept_answer);
  if (!conn) co_return;  // the permit goes back as it is dropped
  std::unique_ptr<rt::ByteStream> ws = std::make_unique<transport::ws::WsStream>(
      std::move(conn->stream), transport::ws::ExpectSelector::yes, transport::ws::SendSelector::no);
  auto selected = co_await read_selector(std::move(ws), ctx->timings.selector);
  if (!selected) co_return;
  // Only a pairing slot takes pairing streams; anything but a session stream is dropped.
  if (selected->selector != SELECTOR_SESSION) co_return;
  session::hub::accept_task(ctx->rt, std::move(selected->stream), selected->started,
                            std::make_shared<rt::Permit>(std::move(*permit)), ctx->hub, {}, true);
}

}  // namespace vantor::engine::relay

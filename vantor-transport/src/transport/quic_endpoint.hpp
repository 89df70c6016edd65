#pragma once
// Internal: the endpoint that drives connections over one UDP socket. Everything a
// connection owns is touched only on its endpoint's strand; public operations hop
// onto that strand (co_spawn) and wait there for the state they need.
//
// Waiting: each connection has one `wake` timer that never expires; a state change
// cancels it, and every waiter re-checks its own condition.
#include <array>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "transport/quic.hpp"
#include "transport/quic_conn.hpp"

namespace vantor::transport::quic::detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

Timestamp now_ts();

struct EndpointCore;

// Holders of a Conn keep its endpoint alive themselves (a stream holds an owner, a
// task a core): the endpoint holds its connections, so a strong pointer back would
// keep both forever once the runtime is gone.
struct Conn {
  Conn(EndpointCore* core, std::unique_ptr<ConnDriver> drv);
  EndpointCore* core;
  std::unique_ptr<ConnDriver> drv;
  asio::steady_timer wake;   // cancelled on every state change
  asio::steady_timer timer;  // the driver's next expiry
  Timestamp armed = NEVER;
  std::string odcid;  // server: the client's first destination id, for its retransmits
  bool removed = false;

  void changed() { wake.cancel(); }
};

struct IncomingAttempt {
  std::vector<std::uint8_t> packet;  // the client's first Initial
  SocketAddr remote;
  std::string dcid;
  bool answered = false;
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore>, ConnHooks, PacketSink {
  EndpointCore(const asio::any_io_executor& ex);
  ~EndpointCore() override;

  Strand strand;
  asio::ip::udp::socket socket;
  SocketAddr local;
  std::shared_ptr<const ServerTls> server_tls;  // empty on client endpoints
  std::shared_ptr<const TransportConfig> transport;
  std::array<std::uint8_t, 32> reset_secret{};
  std::unordered_map<std::string, std::shared_ptr<Conn>> by_cid;
  std::vector<std::shared_ptr<Conn>> conns;
  std::deque<std::shared_ptr<IncomingAttempt>> incoming;
  std::unordered_map<std::string, std::weak_ptr<IncomingAttempt>> pending;
  asio::steady_timer events;  // cancelled when an attempt arrives, the endpoint closes or empties
  bool closing = false;       // shut down: no new attempts
  bool closed = false;        // socket closed
  bool gso = true;
  std::vector<std::uint8_t> rxbuf;

  // Starts the receive loop; call once, after the socket is bound.
  void start();
  // On the strand: closes every connection with `code` and stops taking attempts.
  void shut_down(std::uint64_t code);
  // On the strand: drops everything and closes the socket.
  void close_socket();

  std::shared_ptr<Conn> add_conn(std::unique_ptr<ConnDriver> drv);
  // On the strand, after a connection's state may have moved: sends what it has,
  // re-arms its timer, wakes its waiters, forgets it once it is gone.
  void service(const std::shared_ptr<Conn>& c);
  void refuse(IncomingAttempt& a);

  // ConnHooks
  void cid_issued(ConnDriver& d, const ngtcp2_cid& cid) override;
  void cid_retired(ConnDriver& d, const ngtcp2_cid& cid) override;
  bool stateless_reset_token(std::uint8_t* token, const ngtcp2_cid& cid) override;
  // PacketSink
  SendFit send(const SocketAddr& to, const std::uint8_t* data, std::size_t len, std::size_t segment) override;

 private:
  asio::awaitable<void> receive_loop();
  asio::awaitable<void> timer_loop(std::shared_ptr<Conn> c);
  void on_datagram(const SocketAddr& from, std::span<const std::uint8_t> pkt,
                   std::vector<std::shared_ptr<Conn>>& touched);
  void remove(const std::shared_ptr<Conn>& c);
};

// Keeps the endpoint open: the last owner to go closes the socket.
struct EndpointOwner {
  explicit EndpointOwner(std::shared_ptr<EndpointCore> c) : core(std::move(c)) {}
  ~EndpointOwner();
  std::shared_ptr<EndpointCore> core;
};

}  // namespace vantor::transport::quic::detail

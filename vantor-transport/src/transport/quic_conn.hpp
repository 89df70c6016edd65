#pragma once
// One QUIC connection as a pure state machine over ngtcp2 and GnuTLS: packets and the
// current time go in, packets come out; it does no I/O and reads no clock, so tests can
// shuttle packets between two of them by hand. The endpoint owns sockets and timers.
//
// Only the connection's one application stream is buffered here: received bytes wait
// in `recv_` until the user reads them (credit is returned to the peer only then), and
// written bytes stay in `send_` until the peer acknowledges them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "transport/error.hpp"
#include "transport/quic.hpp"
#include "transport/quic_buffer.hpp"
#include "transport/quic_tls.hpp"
#include "util/io_error.hpp"
#include "util/result.hpp"
#include "util/socket_addr.hpp"

namespace vantor::transport::quic {
struct ConnectionStats;
}

namespace vantor::transport::quic::detail {

using Timestamp = std::uint64_t;  // nanoseconds of the steady clock
inline constexpr Timestamp NEVER = UINT64_MAX;
inline constexpr std::size_t CID_LEN = 16;
inline constexpr std::size_t MAX_BATCH = 64;   // packets per GSO send
inline constexpr std::size_t MAX_PACKET = 1500;
inline constexpr std::size_t MAX_BATCHES_PER_WAKE = 8;  // bounds one wake-up's burst (and its time on the strand)
inline constexpr std::size_t MIN_PACKET = 1200;          // QUIC's smallest datagram: every path carries it
// How long packets stay at MIN_PACKET after the socket refused the path's confirmed size.
inline constexpr Timestamp REFUSED_SIZE_COOLDOWN = 60'000'000'000;
// Unsent stream bytes are held to what the path carries in this long: on a slow link a
// writer's later, more urgent bytes then wait a fraction of a second, not the whole
// send window; on a fast one it is many refills' worth. The floor covers a first window.
inline constexpr std::chrono::milliseconds SOON{100};
inline constexpr std::size_t SOON_FLOOR = 16384;

// What the driver needs from its endpoint.
class ConnDriver;
class ConnHooks {
 public:
  virtual ~ConnHooks() = default;
  virtual void cid_issued(ConnDriver& d, const ngtcp2_cid& cid) = 0;
  virtual void cid_retired(ConnDriver& d, const ngtcp2_cid& cid) = 0;
  virtual bool stateless_reset_token(std::uint8_t* token, const ngtcp2_cid& cid) = 0;
};

// What a send learnt of the path. Only a refusal for size is reported: a datagram
// dropped for any other reason is loss, which QUIC repairs.
enum class SendFit { fits, too_big };

// Receives the packets a flush produces: `len` bytes of `count` datagrams, each
// `segment` bytes except the last. `too_big`: the socket refused at least one of them
// for its size (EMSGSIZE); those are lost.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  virtual SendFit send(const SocketAddr& to, const std::uint8_t* data, std::size_t len, std::size_t segment) = 0;
};

class ConnDriver {
 public:
  enum class Phase { handshaking, open, closing, draining, closed };

  static Result<std::unique_ptr<ConnDriver>, TransportError> client(
      std::shared_ptr<const ClientTls> tls, const TransportConfig& cfg, const SocketAddr& local,
      const SocketAddr& remote, ConnHooks* hooks, Timestamp now);
  // From the client's first Initial packet, already checked with ngtcp2_accept.
  static Result<std::unique_ptr<ConnDriver>, TransportError> server(
      std::shared_ptr<const ServerTls> tls, const TransportConfig& cfg, const SocketAddr& local,
      const SocketAddr& remote, const ngtcp2_pkt_hd& initial, ConnHooks* hooks, Timestamp now);
  ~ConnDriver();
  ConnDriver(const ConnDriver&) = delete;
  ConnDriver& operator=(const ConnDriver&) = delete;

  // --- packets and time
  void on_packet(const SocketAddr& from, std::span<const std::uint8_t> pkt, Timestamp now);
  void on_expiry(Timestamp now);
  void flush(PacketSink& sink, Timestamp now);
  Timestamp expiry() const;

  // --- connection
  Phase phase() const { return phase_; }
  bool handshake_done() const { return phase_ == Phase::open || (handshake_completed_ && phase_ != Phase::handshaking); }
  bool ended() const { return phase_ == Phase::closing || phase_ == Phase::draining || phase_ == Phase::closed; }
  bool gone() const { return phase_ == Phase::closed; }  // nothing left to send or answer
  const std::string& end_text() const { return end_text_; }  // why it ended
  // Closes with an application code; the close packet goes out with the next flush.
  void close(std::uint64_t code, std::string_view reason, Timestamp now);
  void set_receive_window(std::uint64_t bytes);
  std::uint64_t receive_window() const { return conn_window_; }
  // The endpoint went away underneath: ends at once, nothing more is sent.
  void abandon(std::string_view text) { end_now(std::string(text)); }
  const SocketAddr& remote() const { return remote_; }
  const std::vector<ngtcp2_cid>& cids() const { return cids_; }
  ngtcp2_conn* native() const { return conn_; }

  // --- the stream
  // Client: opens the one bidirectional stream once the server grants it.
  bool try_open_stream();
  bool has_stream() const { return stream_id_ >= 0; }
  // Server: the one stream the peer opened, once its first byte arrived.
  bool peer_stream_seen() const { return stream_id_ >= 0; }
  // After accept, any further stream closes the connection with code 1.
  void guard_single_stream() { guarded_ = true; }

  std::size_t readable() const { return recv_.size(); }
  // The most that can wait unread: the peer sends nothing further until we read.
  std::size_t receive_limit() const { return static_cast<std::size_t>(std::min(stream_window_, conn_window_)); }
  bool read_finished() const { return recv_fin_ && recv_.size() == 0; }
  bool recv_fin() const { return recv_fin_; }  // no byte comes after those buffered
  // Error to report to a reader or writer, if the stream can no longer be used that way.
  std::optional<IoError> read_error() const;
  std::optional<IoError> write_error() const;
  std::size_t read(std::span<std::uint8_t> dst);
  // Takes no more than the window allows, nor more than soon_bytes() waiting unsent.
  std::size_t write_space() const;
  std::size_t write(ByteView data);
  // What the path carries in SOON at the rate measured now (at least SOON_FLOOR).
  std::size_t soon_bytes() const;
  // The last soon_bytes() a writer saw; readable from any thread.
  std::size_t soon_published() const { return soon_published_.load(std::memory_order_relaxed); }
  bool write_shut() const { return fin_requested_; }
  void shutdown_write() { fin_requested_ = true; }
  // Every written byte, and the end of the stream, acknowledged (or the peer stopped it).
  bool send_settled() const;

  // Tests: a further stream of either kind, one byte on it.
  bool open_extra_stream(bool bidi);
  ConnectionStats stats() const;

 private:
  ConnDriver() = default;
  Result<void, TransportError> init_common(const TransportConfig& cfg, Timestamp now);
  void fail_with(int liberr, Timestamp now);
  void end_now(std::string text) { phase_ = Phase::closed; if (end_text_.empty()) end_text_ = std::move(text); }
  void enter_closing(Timestamp now);
  void after_read(Timestamp now);
  void consume_sent(std::size_t n, bool fin);
  std::size_t batches_due(Timestamp now, std::size_t batch_bytes) const;
  std::size_t packet_room(Timestamp now) const;

  friend struct Callbacks;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  std::shared_ptr<const TlsCredentials> creds_;
  ConnHooks* hooks_ = nullptr;
  bool is_server_ = false;
  SocketAddr local_, remote_;
  ngtcp2_sockaddr_storage local_sa_{}, remote_sa_{};
  std::size_t local_len_ = 0, remote_len_ = 0;
  std::vector<ngtcp2_cid> cids_;

  Phase phase_ = Phase::handshaking;
  bool handshake_completed_ = false;
  std::string end_text_;
  std::vector<std::uint8_t> close_pkt_;  // resent while closing when the peer keeps talking
  bool close_due_ = false;               // close_pkt_ waits to be sent
  Timestamp linger_until_ = NEVER;
  bool app_close_pending_ = false;
  std::uint64_t app_close_code_ = 0;
  std::string app_close_reason_;
  std::uint64_t conn_window_ = 0;
  std::uint64_t stream_window_ = 0;
  std::vector<std::uint8_t> txbuf_;
  Timestamp last_send_ = NEVER;  // when a flush last sent packets
  Timestamp small_until_ = 0;    // packets stay at MIN_PACKET until then: the path refused its size
  std::size_t room_ = 0;         // the largest packet the last flush could build

  std::int64_t stream_id_ = -1;
  bool guarded_ = false;
  std::int64_t extra_stream_ = -1;
  SlabBuffer recv_;
  bool recv_fin_ = false;
  bool recv_reset_ = false;
  std::uint64_t recv_reset_code_ = 0;
  SlabBuffer send_;
  std::uint64_t send_window_ = 0;
  std::uint64_t unsent_ = 0;  // stream offset of the first byte not yet handed to ngtcp2
  mutable std::atomic<std::size_t> soon_published_{SOON_FLOOR};
  std::uint64_t acked_ = 0;
  bool fin_requested_ = false;
  bool fin_sent_ = false;
  bool fin_bundled_ = false;  // the end went out in a frame with data
  bool fin_acked_alone_ = false;
  bool send_stopped_ = false;  // the peer stopped our sending
  bool stream_closed_ = false;

  // For ConnectionStats only.
  std::uint64_t send_calls_ = 0, datagrams_ = 0, flushes_ = 0, paced_stops_ = 0;
  std::uint64_t stream_writes_ = 0, partial_writes_ = 0;
  std::uint64_t window_stops_ = 0, flow_stops_ = 0;
  std::uint64_t refused_sends_ = 0;
};

}  // namespace vantor::transport::quic::detail

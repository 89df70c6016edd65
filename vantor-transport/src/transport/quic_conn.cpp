/*
 * Runs one QUIC connection on ngtcp2 and GnuTLS without a socket or clock of its own: packets and
 * the time are passed in, and datagrams leave through the sink given to flush(). on_packet() feeds
 * ngtcp2, whose callbacks record what happened in the driver's fields. write() queues bytes in
 * send_, flush() packs them, and acknowledgements release them; received bytes wait in recv_ until
 * read() takes them and returns the credit. Reading, closing and expiry put nothing on the wire
 * themselves, so flush() has to follow them, and expiry() has to be asked again because each step
 * can move it.
 */
#include "transport/quic_conn.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include "transport/quic_testing.hpp"
#include "util/log.hpp"

namespace vantor::transport::quic::detail {

namespace {
constexpr std::string_view LOG = "vantor_transport::quic";
}  // namespace

// The functions ngtcp2 calls back, with the driver as their user pointer. That pointer is the raw
// address given to ngtcp2_conn_client_new or ngtcp2_conn_server_new, so a driver must stay where
// it was allocated. They run inside ngtcp2 calls, where no packet may be written; anything that
// needs one is left as a flag for later.
struct Callbacks {
  static ConnDriver* self(void* user) { return static_cast<ConnDriver*>(user); }

  // The TLS glue reaches the connection through this at call time, so the ref may be handed to the
  // session as long as conn_ is set before the handshake runs.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnDriver*>(ref->user_data)->conn_;
  }

  // The callback returns nothing and so cannot report a failed generator; the bytes are at least
  // defined.
  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    if (gnutls_rnd(GNUTLS_RND_NONCE, dest, len) < 0) std::memset(dest, 0, len);
  }

  // The id is filled in first because the token is computed for it. It is recorded and announced
  // through the hook only once both have succeeded, so a failed call leaves no id behind that
  // ngtcp2 does not use.
  static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user) {
    auto* d = self(user);
    if (gnutls_rnd(GNUTLS_RND_NONCE, cid->data, cidlen) < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = cidlen;
    if (!d->hooks_->stateless_reset_token(token, *cid)) return NGTCP2_ERR_CALLBACK_FAILURE;
    d->cids_.push_back(*cid);
    d->hooks_->cid_issued(*d, *cid);
    return 0;
  }

  // The hook is told even if the id is not in cids_, so the two records cannot drift apart through
  // a missed entry.
  static int remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    auto* d = self(user);
    auto it = std::find_if(d->cids_.begin(), d->cids_.end(), [&](const ngtcp2_cid& c) { return ngtcp2_cid_eq(&c, cid); });
    if (it != d->cids_.end()) d->cids_.erase(it);
    d->hooks_->cid_retired(*d, *cid);
    return 0;
  }

  // Runs inside ngtcp2_conn_read_pkt. The phase does not change here: after_read() moves it to
  // open once the whole packet was read without error.
  static int handshake_completed(ngtcp2_conn*, void* user) {
    auto* d = self(user);
    // Both sides must have agreed on our protocol; GnuTLS alone lets a client that
    // offered none through.
    if (negotiated_alpn(d->tls_) != ALPN) {
      // Set before failing, because fail_with() keeps a text that is already there and would
      // otherwise report only a generic callback failure.
      d->end_text_ = "no common application protocol";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    d->handshake_completed_ = true;
    return 0;
  }

  // Called for streams the peer opens. The first bidirectional one becomes the connection's stream
  // unless guarded_ is already set. A later one is shut down in either case, but the connection is
  // closed for it only when guarded_ is set.
  static int stream_open(ngtcp2_conn* conn, std::int64_t id, void* user) {
    auto* d = self(user);
    if (!ngtcp2_is_bidi_stream(id)) return 0;  // the limit of 0 refuses these before here
    if (d->stream_id_ < 0 && !d->guarded_) {
      d->stream_id_ = id;
      return 0;
    }
    // A second stream: no reading, no writing; the connection goes.
    ngtcp2_conn_shutdown_stream(conn, id, 0);
    // Only noted here, since a close packet cannot be written from a callback. Returning 0 lets
    // the read succeed, and after_read() then does the close.
    if (d->guarded_ && !d->app_close_pending_) {
      d->app_close_pending_ = true;
      d->app_close_code_ = CLOSE_SECOND_STREAM;
      d->app_close_reason_ = std::string(SECOND_STREAM_REASON);
    }
    return 0;
  }

  // ngtcp2 delivers stream data in order and without gaps, so the offset can be ignored and the
  // bytes appended. The end mark may come with no bytes at all. No credit is returned for our own
  // stream here; read() does that.
  static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* user, void*) {
    auto* d = self(user);
    if (id != d->stream_id_) {
      // Not ours to keep; give the credit straight back.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    }
    d->recv_.append({data, len});
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) d->recv_fin_ = true;
    return 0;
  }

  // Ranges arrive in stream order, so their end is the new acknowledged mark: offset 1000 with
  // length 500 moves acked_ to 1500 and frees what lies before it. The max keeps the mark from
  // going back on an empty range.
  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                      void* user, void*) {
    auto* d = self(user);
    if (id != d->stream_id_) return 0;
    d->acked_ = std::max(d->acked_, offset + len);
    d->send_.release_until(d->acked_);
    // An empty range acknowledges a frame without data, here an end of stream sent on its own.
    // send_settled() needs this, as acked_ does not move for it.
    if (len == 0) d->fin_acked_alone_ = true;
    return 0;
  }

  // Only streams the peer opened use up the limit we advertised, so only their end gives one back.
  // A stream we opened counts against the peer's limit instead.
  static int stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, void* user, void*) {
    auto* d = self(user);
    if (id == d->stream_id_) d->stream_closed_ = true;
    // Like the usual QUIC stacks: a finished peer stream makes room for another one,
    // which the single-stream guard then answers.
    if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn, id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    return 0;
  }

  // Only recorded. read_error() checks it first, so a reset is reported even while received bytes
  // are still buffered.
  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
    auto* d = self(user);
    if (id == d->stream_id_) {
      d->recv_reset_ = true;
      d->recv_reset_code_ = code;
    }
    return 0;
  }
};

namespace {

// The roles differ in how the Initial keys are made: a client derives them before its first
// packet, a server on receiving one. Only a client can be sent a Retry. The ngtcp2_crypto_*
// helpers find the TLS session through the native handle that client() and server() set.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = Callbacks::rand;
  cb.get_new_connection_id = Callbacks::new_cid;
  cb.remove_connection_id = Callbacks::remove_cid;
  cb.handshake_completed = Callbacks::handshake_completed;
  cb.stream_open = Callbacks::stream_open;
  cb.recv_stream_data = Callbacks::recv_stream_data;
  cb.acked_stream_data_offset = Callbacks::acked_stream_data_offset;
  cb.stream_close = Callbacks::stream_close;
  cb.stream_reset = Callbacks::stream_reset;
  return cb;
}

// Converts the milliseconds of the config to ngtcp2's nanoseconds: 333 ms becomes 333,000,000.
// `now` must come from the same clock as the times passed to later calls, because ngtcp2 measures
// from it.
void settings_from(ngtcp2_settings& s, const TransportConfig& cfg, Timestamp now) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now;
  s.initial_rtt = static_cast<ngtcp2_duration>(cfg.initial_rtt.count()) * NGTCP2_MILLISECONDS;
  // An attempt nobody answers ends with the idle timeout, not ngtcp2's shorter default.
  s.handshake_timeout = static_cast<ngtcp2_duration>(cfg.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  // Cubic, with what ngtcp2 0.12 makes its first window: it has no setting for that,
  // and starts at ten packets of the largest size we may send (10 x 1452 bytes).
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
}

// What we allow the peer to send. "Local" is for streams we open and "remote" for the peer's, so
// both get the same window whichever side dialed. With the defaults the connection's 256 KiB binds
// first; once that is raised to 32 MiB, the stream's 16 MiB does. A datagram size of 0 means the
// extension is not offered.
void params_from(ngtcp2_transport_params& p, const TransportConfig& cfg) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = cfg.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = cfg.max_concurrent_uni_streams;
  p.initial_max_stream_data_bidi_local = cfg.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = cfg.stream_receive_window;
  p.initial_max_stream_data_uni = cfg.stream_receive_window;
  p.initial_max_data = cfg.receive_window;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  p.max_datagram_frame_size = cfg.datagrams ? 65535 : 0;
}

void random_cid(ngtcp2_cid& cid) {
  cid.datalen = CID_LEN;
  if (gnutls_rnd(GNUTLS_RND_NONCE, cid.data, CID_LEN) < 0) std::memset(cid.data, 0, CID_LEN);
}

std::string liberr_text(int liberr) { return ngtcp2_strerror(liberr); }

// Turns the close that ended the connection into the text later reads and writes report. The
// reason is the peer's own bytes with a length and no terminator, and it may be absent.
std::string close_error_text(const ngtcp2_connection_close_error& e) {
  std::string reason(reinterpret_cast<const char*>(e.reason), e.reason ? e.reasonlen : 0);
  switch (e.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return "closed by peer: application code " + std::to_string(e.error_code) + (reason.empty() ? "" : ", " + reason);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return "timed out";
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      return "no common quic version";
    default: {
      std::string t = "closed by peer: transport code " + std::to_string(e.error_code);
      // Codes 0x100 to 0x1ff carry a TLS alert in the low byte: 376 is 0x178, so the text gets
      // "(tls alert 120)".
      if ((e.error_code & 0xff00) == NGTCP2_CRYPTO_ERROR) t += " (tls alert " + std::to_string(e.error_code & 0xff) + ")";
      return reason.empty() ? t : t + ", " + reason;
    }
  }
}

}  // namespace

// Builds the dialing side. On any failure the half-built driver is destroyed on return, which its
// destructor allows for. Nothing is sent yet: the first flush() produces the first handshake
// packet.
Result<std::unique_ptr<ConnDriver>, TransportError> ConnDriver::client(
    std::shared_ptr<const ClientTls> tls, const TransportConfig& cfg, const SocketAddr& local,
    const SocketAddr& remote, ConnHooks* hooks, Timestamp now) {
  std::unique_ptr<ConnDriver> d(new ConnDriver());
  d->hooks_ = hooks;
  d->local_ = local;
  d->remote_ = remote;
  d->local_len_ = local.to_native(&d->local_sa_);
  d->remote_len_ = remote.to_native(&d->remote_sa_);
  ngtcp2_cid dcid, scid;
  // A client invents the server's id for its first packets; the Initial keys are derived from it,
  // and the server's own choice replaces it later.
  random_cid(dcid);
  random_cid(scid);
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&d->local_sa_), static_cast<ngtcp2_socklen>(d->local_len_)},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&d->remote_sa_), static_cast<ngtcp2_socklen>(d->remote_len_)},
                   nullptr};
  ngtcp2_settings settings;
  settings_from(settings, cfg, now);
  ngtcp2_transport_params params;
  params_from(params, cfg);
  auto cb = make_callbacks(false);
  int rv = ngtcp2_conn_client_new(&d->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                  nullptr, d.get());
  if (rv != 0) return unexpected(TransportError::Connect(liberr_text(rv)));
  d->cids_.push_back(scid);
  hooks->cid_issued(*d, scid);
  // Must be filled before the session is made, which keeps its address; it lives in the driver so
  // that it lasts as long as the session.
  d->ref_ = {Callbacks::get_conn, d.get()};
  auto session = new_client_session(*tls, &d->ref_);
  if (!session) return unexpected(TransportError::Tls(session.error()));
  d->tls_ = *session;
  // GnuTLS keeps pointers to credentials rather than copies, so they are held here until the
  // destructor has freed the session.
  d->creds_ = std::move(tls);
  ngtcp2_conn_set_tls_native_handle(d->conn_, d->tls_);
  if (auto r = d->init_common(cfg, now); !r) return unexpected(r.error());
  return d;
}

// Builds the accepting side from the header of the client's first packet. The packet itself is not
// consumed here and still has to go through on_packet().
Result<std::unique_ptr<ConnDriver>, TransportError> ConnDriver::server(
    std::shared_ptr<const ServerTls> tls, const TransportConfig& cfg, const SocketAddr& local,
    const SocketAddr& remote, const ngtcp2_pkt_hd& initial, ConnHooks* hooks, Timestamp now) {
  std::unique_ptr<ConnDriver> d(new ConnDriver());
  d->is_server_ = true;
  d->hooks_ = hooks;
  d->local_ = local;
  d->remote_ = remote;
  d->local_len_ = local.to_native(&d->local_sa_);
  d->remote_len_ = remote.to_native(&d->remote_sa_);
  ngtcp2_cid scid;
  random_cid(scid);
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&d->local_sa_), static_cast<ngtcp2_socklen>(d->local_len_)},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&d->remote_sa_), static_cast<ngtcp2_socklen>(d->remote_len_)},
                   nullptr};
  ngtcp2_settings settings;
  settings_from(settings, cfg, now);
  ngtcp2_transport_params params;
  params_from(params, cfg);
  // The client compares this with the id it invented and fails the handshake if they differ.
  params.original_dcid = initial.dcid;
  params.stateless_reset_token_present = 1;
  // The first id has no frame of its own to carry a reset token, so it travels in the transport
  // parameters. Ids issued later get theirs in new_cid().
  if (!hooks->stateless_reset_token(params.stateless_reset_token, scid))
    return unexpected(TransportError::Connection("stateless reset token"));
  auto cb = make_callbacks(true);
  int rv = ngtcp2_conn_server_new(&d->conn_, &initial.scid, &scid, &path, initial.version, &cb, &settings, &params,
                                  nullptr, d.get());
  if (rv != 0) return unexpected(TransportError::Connection(liberr_text(rv)));
  d->cids_.push_back(scid);
  hooks->cid_issued(*d, scid);
  d->ref_ = {Callbacks::get_conn, d.get()};
  auto session = new_server_session(*tls, &d->ref_);
  if (!session) return unexpected(TransportError::Tls(session.error()));
  d->tls_ = *session;
  d->creds_ = std::move(tls);
  ngtcp2_conn_set_tls_native_handle(d->conn_, d->tls_);
  if (auto r = d->init_common(cfg, now); !r) return unexpected(r.error());
  return d;
}

// conn_window_ has to equal the limit advertised in params_from(), because set_receive_window()
// grants only the difference. The send buffer is sized once for the largest batch, so flush()
// never moves it while packets are being built in it.
Result<void, TransportError> ConnDriver::init_common(const TransportConfig& cfg, Timestamp) {
  conn_window_ = cfg.receive_window;
  stream_window_ = cfg.stream_receive_window;
  send_window_ = cfg.send_window;
  txbuf_.resize(MAX_BATCH * MAX_PACKET);
  return {};
}

// The connection goes before the session whose handle it holds. Either may be null if client() or
// server() failed halfway. No close is sent from here; that takes close() and a flush()
// beforehand.
ConnDriver::~ConnDriver() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

// Feeds one received datagram to ngtcp2. Once closing, packets are no longer read: each only
// causes the stored close packet to be sent again by the next flush().
void ConnDriver::on_packet(const SocketAddr& from, std::span<const std::uint8_t> pkt, Timestamp now) {
  if (phase_ == Phase::closed || phase_ == Phase::draining) return;
  if (phase_ == Phase::closing) {
    close_due_ = true;  // the peer has not seen our close yet
    return;
  }
  ngtcp2_sockaddr_storage from_sa;
  std::size_t from_len = from.to_native(&from_sa);
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), static_cast<ngtcp2_socklen>(local_len_)},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&from_sa), static_cast<ngtcp2_socklen>(from_len)},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, pkt.data(), pkt.size(), now);
  if (rv == 0) {
    after_read(now);
    return;
  }
  switch (rv) {
    // The peer has closed. Nothing more may be sent, but the driver lingers for three probe
    // timeouts (300 ms at 100 ms each) to absorb late packets before on_expiry() ends it.
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error e;
      ngtcp2_conn_get_connection_close_error(conn_, &e);
      if (end_text_.empty()) end_text_ = close_error_text(e);
      phase_ = Phase::draining;
      linger_until_ = now + 3 * ngtcp2_conn_get_pto(conn_);
      return;
    }
    case NGTCP2_ERR_CLOSING:
      close_due_ = true;
      return;
    // Both end the connection without a close packet.
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      end_now("connection dropped");
      return;
    default:
      fail_with(rv, now);
  }
}

// Runs only after a packet was read without error. The phase test keeps a connection that has
// already left the handshake from being set to open again.
void ConnDriver::after_read(Timestamp now) {
  if (handshake_completed_ && phase_ == Phase::handshaking) phase_ = Phase::open;
  if (app_close_pending_) {
    app_close_pending_ = false;
    close(app_close_code_, app_close_reason_, now);
  }
}

// Ends the connection after a library error, telling the peer when a packet can still be written.
// A reason recorded earlier is kept, as it is closer to the cause.
void ConnDriver::fail_with(int liberr, Timestamp now) {
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_default(&e);
  std::string text;
  if (liberr == NGTCP2_ERR_CRYPTO) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, alert, nullptr, 0);
    text = "tls handshake failed (alert " + std::to_string(alert) + ")";
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&e, liberr, nullptr, 0);
    text = liberr_text(liberr);
  }
  if (end_text_.empty()) end_text_ = text;
  // After a fatal error the connection cannot be used to write. A callback failure counts as fatal
  // too but comes from our own handlers, such as the protocol check, so the peer is still told.
  if (ngtcp2_err_is_fatal(liberr) && liberr != NGTCP2_ERR_CALLBACK_FAILURE && liberr != NGTCP2_ERR_CRYPTO) {
    end_now(text);
    return;
  }
  close_pkt_.resize(MAX_PACKET);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, close_pkt_.data(), close_pkt_.size(), &e, now);
  // Zero means no packet could be made, so there is nothing to repeat and no point in lingering.
  if (n <= 0) {
    end_now(text);
    return;
  }
  close_pkt_.resize(static_cast<std::size_t>(n));
  enter_closing(now);
}

// Closes with an application code and does nothing once ended. Stream bytes still queued are not
// sent any more, because flush() sends only the close packet from here on; a caller who wants them
// delivered waits for send_settled() first.
void ConnDriver::close(std::uint64_t code, std::string_view reason, Timestamp now) {
  if (ended()) return;
  if (end_text_.empty()) end_text_ = "closed locally";
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_default(&e);
  ngtcp2_connection_close_error_set_application_error(&e, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  close_pkt_.resize(MAX_PACKET);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, close_pkt_.data(), close_pkt_.size(), &e, now);
  if (n <= 0) {
    end_now("closed locally");
    return;
  }
  close_pkt_.resize(static_cast<std::size_t>(n));
  enter_closing(now);
}

// The close packet is built once and kept. close_due_ sends it at the next flush(), and again
// after each packet that shows the peer still talking.
void ConnDriver::enter_closing(Timestamp now) {
  phase_ = Phase::closing;
  close_due_ = true;
  linger_until_ = now + 3 * ngtcp2_conn_get_pto(conn_);
}

// To be called when expiry() is reached; an early call while lingering changes nothing. ngtcp2
// only updates its timers and loss state here, and the probes or repeats that follow leave with
// the next flush().
void ConnDriver::on_expiry(Timestamp now) {
  if (phase_ == Phase::closed) return;
  if (phase_ == Phase::closing || phase_ == Phase::draining) {
    if (now >= linger_until_) phase_ = Phase::closed;
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    end_now("timed out");
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    end_now("timed out");
  } else {
    fail_with(rv, now);
  }
}

// ngtcp2's own time covers loss detection, idle timeout and pacing, so it moves with nearly any
// packet read or written.
Timestamp ConnDriver::expiry() const {
  switch (phase_) {
    case Phase::closed: return NEVER;
    case Phase::closing:
    case Phase::draining: return linger_until_;
    default: return ngtcp2_conn_get_expiry(conn_);
  }
}

// ngtcp2 may take fewer bytes than offered, and then it leaves the end mark out. With 3,000 bytes
// and the end offered but 1,200 taken, unsent_ stops short of the end and the mark is offered
// again later. fin_bundled_ remembers whether data went in the same frame.
void ConnDriver::consume_sent(std::size_t n, bool fin) {
  unsent_ += n;
  if (fin && unsent_ == send_.end()) {
    fin_sent_ = true;
    fin_bundled_ = n > 0;
  }
}

// How many batches the time since the last send has earned, at least one. Without a set rate, a
// window of 1,200,000 bytes and a round trip of 60 ms give 0.025 bytes per nanosecond; 2 ms later
// that is 50,000 bytes, or 4 batches of 12,000, unless the maximum is lower.
std::size_t ConnDriver::batches_due(Timestamp now, std::size_t batch_bytes) const {
  if (last_send_ == NEVER || now <= last_send_ || batch_bytes == 0) return 1;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  // Bytes per nanosecond, as the library paces when the controller sets no rate.
  double rate = st.pacing_rate;
  if (rate <= 0) rate = static_cast<double>(st.cwnd) / static_cast<double>(std::max<ngtcp2_duration>(st.smoothed_rtt, 1)) * 1.25;
  const double due = rate * static_cast<double>(now - last_send_) / static_cast<double>(batch_bytes);
  // Written as a negation so that a result that is not a number also gives one batch.
  if (!(due >= 1)) return 1;
  return due >= static_cast<double>(MAX_BATCHES_PER_WAKE) ? MAX_BATCHES_PER_WAKE : static_cast<std::size_t>(due);
}

// The size drops after flush() saw a send refused and returns by itself when small_until_ passes.
// MAX_PACKET bounds it because txbuf_ has room for no more per packet.
std::size_t ConnDriver::packet_room(Timestamp now) const {
  // ngtcp2 0.12 has no way to lower its path size, but it builds no packet larger than
  // the buffer it is given.
  if (now < small_until_) return MIN_PACKET;
  return std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), MAX_PACKET);
}

// Packs what is due into txbuf_ and sends it in batches of equal-sized datagrams, the last of
// which may be shorter. It stops when ngtcp2 has nothing more to give or the pacing allowance is
// used up.
void ConnDriver::flush(PacketSink& sink, Timestamp now) {
  if (phase_ == Phase::closed || phase_ == Phase::draining) return;
  if (phase_ == Phase::closing) {
    if (close_due_ && !close_pkt_.empty()) sink.send(remote_, close_pkt_.data(), close_pkt_.size(), close_pkt_.size());
    close_due_ = false;
    return;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // Every packet gets room for the largest payload we may send, not just the path's
  // current one: a path-MTU probe is bigger than the path's size until it succeeds.
  std::size_t room = packet_room(now);
  const std::size_t path_max = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), room);
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  // One GSO send carries at most 64 KiB of datagrams.
  const std::size_t batch_cap = std::min<std::size_t>(MAX_BATCH, 65000 / path_max);
  // A quantum of 12,000 bytes at 1,200 per packet gives 10 packets, if the cap allows it. The
  // lower bound of 1 lets a quantum smaller than a packet still send.
  const std::size_t max_pkts = std::clamp<std::size_t>(quantum / path_max, 1, batch_cap);
  // A wake-up that comes late (a busy thread, a batch that took longer than the pacing
  // interval) sends what the pacing rate allowed since the last send, not one batch.
  const std::size_t max_batches = batches_due(now, max_pkts * path_max);
  std::size_t batches = 0;
  std::uint8_t* buf = txbuf_.data();
  std::size_t off = 0, count = 0, segment = 0;
  const std::uint64_t calls_before = send_calls_;
  bool stream_blocked = false;
  auto send_out = [&](const std::uint8_t* p, std::size_t len, std::size_t seg, std::size_t n) {
    const SendFit fit = sink.send(remote_, p, len, seg);
    ++send_calls_;
    datagrams_ += n;
    if (fit != SendFit::too_big) return;
    ++refused_sends_;
    // Larger than the confirmed size it was a discovery probe, lost as discovery expects.
    // At or below it the path has narrowed (a new route, a tunnel): packets stay small
    // for a while, and loss recovery sends the refused data again at that size.
    if (std::min(seg, len) <= ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_)) {
      // Logged once as the small period begins; refusals during it only extend it.
      if (now >= small_until_) {
        log::debug(LOG, "path narrower than its confirmed size; packets kept small",
                   {{"peer", remote_.to_string()}, {"refused", std::min(seg, len)}, {"kept", MIN_PACKET}});
      }
      small_until_ = now + REFUSED_SIZE_COOLDOWN;
      // Takes effect within this flush, so packets built after the refusal already fit.
      room = MIN_PACKET;
    }
  };
  auto emit = [&] {
    if (off) send_out(buf, off, segment, count);
    off = count = segment = 0;
  };
  for (;;) {
    ngtcp2_vec vec[2];
    std::size_t vcnt = 0;
    std::int64_t sid = -1;
    // Asks ngtcp2 to keep a packet open after adding stream data, so that more can join it. A call
    // without a stream finishes the packet.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    bool fin = false;
    static const std::uint8_t extra_byte = 1;  // static: ngtcp2 keeps the pointer until acked
    if (extra_stream_ >= 0) {
      sid = extra_stream_;
      vec[0] = {const_cast<std::uint8_t*>(&extra_byte), 1};
      vcnt = 1;
    } else if (stream_id_ >= 0 && !stream_blocked && !send_stopped_ &&
        (unsent_ < send_.end() || (fin_requested_ && !fin_sent_))) {
      sid = stream_id_;
      // Two pieces are enough, as a packet is far smaller than a slab and crosses at most one
      // boundary. From offset 65,000 with 1,452 bytes of room, 536 come from one slab and 916 from
      // the next.
      vcnt = send_.pieces(unsent_, vec, 2, room);
      std::size_t given = 0;
      for (std::size_t i = 0; i < vcnt; ++i) given += vec[i].len;
      // The end mark is offered only with the last queued bytes, or alone when all of them are
      // already packed.
      if (fin_requested_ && unsent_ + given == send_.end()) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        fin = true;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    auto nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf + off, room, &ndatalen, flags, sid, vec,
                                            vcnt, now);
    if (nwrite < 0) {
      // Not a failure: the data is in a packet that is still open. The next call must use the same
      // place in the buffer, so `off` and `count` stay as they are.
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        if (sid == extra_stream_) extra_stream_ = -1;
        else consume_sent(static_cast<std::size_t>(ndatalen), fin);
        continue;
      }
      // The extra stream is given up on any error, so it cannot keep the real stream from sending.
      if (sid >= 0 && sid == extra_stream_) {
        extra_stream_ = -1;
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // Holds for this flush only. The loop goes on without the stream so that acknowledgements
        // and other frames still leave.
        stream_blocked = true;
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        send_stopped_ = true;  // the peer asked us to stop (the stack reset our side)
        continue;
      }
      // Packets already built go out before the close. The nested flush() takes the closing
      // branch, so it goes one level deep.
      emit();
      fail_with(static_cast<int>(nwrite), now);
      if (phase_ == Phase::closing) flush(sink, now);
      return;
    }
    // ndatalen stays -1 when the packet carried no data of the stream; those bytes remain unsent
    // and are offered again.
    if (sid >= 0 && sid == extra_stream_) {
      if (ndatalen > 0) extra_stream_ = -1;
    } else if (sid >= 0 && ndatalen >= 0) {
      consume_sent(static_cast<std::size_t>(ndatalen), fin);
    }
    if (nwrite == 0) {
      // Stream bytes still wait: the library held them back, by the peer's credit (the
      // stream's, or the connection's, which it does not report as an error) or by the
      // congestion window.
      if (stream_id_ >= 0 && !send_stopped_ && (unsent_ < send_.end() || (fin_requested_ && !fin_sent_))) {
        // An end of stream without bytes needs no credit, so its wait is counted as a window stop.
        const bool no_credit = unsent_ < send_.end() && (stream_blocked || ngtcp2_conn_get_max_data_left(conn_) == 0);
        if (no_credit) ++flow_stops_;
        else ++window_stops_;
      }
      break;
    }
    const auto n = static_cast<std::size_t>(nwrite);
    if (count > 0 && n > segment) {
      // Larger than the batch's datagrams (a probe): segmentation would cut it, so the
      // batch goes out first and this one alone.
      send_out(buf, off, segment, count);
      send_out(buf + off, n, n, 1);
      off = count = segment = 0;
      continue;
    }
    if (count == 0) segment = n;
    off += n;
    ++count;
    // A short datagram ends a GSO batch; so does a full one.
    if (n < segment || count == max_pkts) {
      const bool full = count == max_pkts;
      emit();
      if (full) {
        // Each full batch sets its own pacing time, and only full ones count towards max_batches.
        ngtcp2_conn_update_pkt_tx_time(conn_, now);
        if (++batches == max_batches) {
          ++paced_stops_;
          break;  // pacing: the expiry timer brings us back
        }
      }
    }
  }
  emit();
  room_ = room;
  // last_send_ moves only if something was sent. Otherwise an idle flush would erase the time that
  // batches_due() turns into allowance.
  if (send_calls_ != calls_before) {
    ++flushes_;
    last_send_ = now;
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, now);
}

// May be called again until it succeeds: it fails while the peer's stream limit is unknown or used
// up, and an open stream is never replaced.
bool ConnDriver::try_open_stream() {
  if (stream_id_ >= 0) return true;
  std::int64_t id = -1;
  if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return false;
  stream_id_ = id;
  return true;
}

// Leaves stream_id_ alone. The next flush() writes a single byte on the new stream, ahead of the
// regular one.
bool ConnDriver::open_extra_stream(bool bidi) {
  std::int64_t id = -1;
  int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
  if (rv != 0) return false;
  extra_stream_ = id;
  return true;
}

// Credit once given cannot be taken back in QUIC, so a smaller value is ignored. Going from
// 262,144 to 33,554,432 grants 33,292,288 more bytes, which the peer learns of with the next
// flush().
void ConnDriver::set_receive_window(std::uint64_t bytes) {
  if (bytes <= conn_window_ || ended()) return;
  ngtcp2_conn_extend_max_offset(conn_, bytes - conn_window_);
  conn_window_ = bytes;
}

// Bytes received before the connection ended can still be read, and the error shows only when they
// are gone. If the peer had finished its side, the end of the connection is no error for the
// reader.
std::optional<IoError> ConnDriver::read_error() const {
  if (recv_reset_) return IoError::with_message(IoKind::connection_reset, "stream reset by peer (code " + std::to_string(recv_reset_code_) + ")");
  if (ended() && !(recv_fin_ || recv_.size() > 0)) return IoError::with_message(IoKind::not_connected, end_text_);
  return std::nullopt;
}

// The peer's stop is checked before the general end, and our own shutdown last, so the most
// specific cause is reported.
std::optional<IoError> ConnDriver::write_error() const {
  if (send_stopped_) return IoError::with_message(IoKind::connection_reset, "stream stopped by peer");
  if (ended()) return IoError::with_message(IoKind::not_connected, end_text_);
  if (fin_requested_) return IoError::with_message(IoKind::not_connected, "stream closed");
  return std::nullopt;
}

// Returns 0 when nothing is buffered; whether that is the end has to be told from recv_fin_. Each
// byte counts against both the stream's and the connection's limit, so both get credit back.
std::size_t ConnDriver::read(std::span<std::uint8_t> dst) {
  std::size_t n = recv_.copy_out(recv_.begin(), dst);
  recv_.release_until(recv_.begin() + n);
  if (n > 0 && !ended() && stream_id_ >= 0) {
    // Credit goes back only as the user takes bytes, so the buffer never outgrows the windows.
    ngtcp2_conn_extend_max_stream_offset(conn_, stream_id_, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
  }
  return n;
}

// A window of 1,000,000 bytes over 50 ms is 20,000,000 bytes per second, or 2,000,000 if SOON is
// 100 ms. The round trip counts as at least 1 ms, which avoids dividing by zero. The floor is
// applied last and so wins over the send window.
std::size_t ConnDriver::soon_bytes() const {
  if (!conn_) return SOON_FLOOR;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  // The measured delivery rate, or the window over the round trip before there is one
  // (or when it lags a window that has just grown).
  const double srtt_s = static_cast<double>(std::max<ngtcp2_duration>(st.smoothed_rtt, NGTCP2_MILLISECONDS)) / 1e9;
  const double rate = std::max(static_cast<double>(st.delivery_rate_sec), static_cast<double>(st.cwnd) / srtt_s);
  const double soon = rate * std::chrono::duration<double>(SOON).count();
  const double cap = static_cast<double>(send_window_);
  const std::size_t out = soon >= cap ? static_cast<std::size_t>(send_window_) : static_cast<std::size_t>(soon);
  return std::max(out, SOON_FLOOR);
}

// Two limits apply: bytes not yet acknowledged against the send window, and bytes not yet packed
// against soon_bytes(). With a 32 MiB window, 30 MiB held, 1 MiB of it unpacked and 4 MiB allowed
// soon, the smaller of 2 and 3 MiB is free.
std::size_t ConnDriver::write_space() const {
  std::uint64_t held = send_.end() - acked_;
  if (held >= send_window_) return 0;
  // Bytes not yet in a packet wait here, behind nothing the writer could still put first:
  // hold no more of them than the path carries soon.
  const std::uint64_t soon = soon_bytes();
  // Relaxed order is enough, as the number stands alone and orders no other data.
  soon_published_.store(static_cast<std::size_t>(soon), std::memory_order_relaxed);
  const std::uint64_t queued = send_.end() - unsent_;
  if (queued >= soon) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(send_window_ - held, soon - queued));
}

// Only queues; it may take nothing, and the caller then waits for space. It does not consult
// write_error(), so callers check that first: bytes added after the end mark was sent would lie
// beyond the end the peer was told.
std::size_t ConnDriver::write(ByteView data) {
  std::size_t n = std::min(data.size(), write_space());
  ++stream_writes_;
  if (n < data.size()) ++partial_writes_;
  send_.append(data.first(n));
  return n;
}

// True when waiting longer is pointless, which includes a stopped or ended stream whose bytes were
// not delivered. Otherwise the last byte and the end mark must both be acknowledged. If they
// shared a frame, the byte's acknowledgement covers both; a mark sent alone needs its own.
bool ConnDriver::send_settled() const {
  if (send_stopped_ || ended()) return true;
  return fin_sent_ && acked_ >= send_.end() && (fin_bundled_ || fin_acked_alone_);
}

// The driver's own counters are filled in even without a connection; the path figures then keep
// their defaults.
ConnectionStats ConnDriver::stats() const {
  ConnectionStats out;
  out.send_calls = send_calls_;
  out.datagrams = datagrams_;
  out.flushes = flushes_;
  out.paced_stops = paced_stops_;
  out.stream_writes = stream_writes_;
  out.partial_writes = partial_writes_;
  out.window_stops = window_stops_;
  out.flow_stops = flow_stops_;
  if (!conn_) return out;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  out.cwnd = st.cwnd;
  out.ssthresh = st.ssthresh;
  out.smoothed_rtt_ms = static_cast<double>(st.smoothed_rtt) / 1e6;
  // ngtcp2 holds the largest value until the first round trip is measured, which is shown as 0.
  out.min_rtt_ms = st.min_rtt == UINT64_MAX ? 0 : static_cast<double>(st.min_rtt) / 1e6;
  out.delivery_rate = static_cast<double>(st.delivery_rate_sec);
  out.packet_size = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  out.packet_room = room_;
  out.refused_sends = refused_sends_;
  return out;
}

}  // namespace vantor::transport::quic::detail

#pragma once
// GnuTLS pieces of the QUIC transport: the throwaway server certificate, the server and
// client credentials, and the per-connection TLS session. Internal to the transport.
#include <memory>
#include <string>
#include <string_view>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "transport/error.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace vantor::transport::quic::detail {

// Certificate credentials shared by every connection of one endpoint (server) or
// by one dial (client). Immutable once built.
struct TlsCredentials {
  TlsCredentials() = default;
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;
  ~TlsCredentials();

  gnutls_certificate_credentials_t cred = nullptr;
  std::string alpn;
  Bytes cert_der;  // the server's certificate (tests compare two of them)
};
struct ServerTls : TlsCredentials {};
struct ClientTls : TlsCredentials {};

// A fresh ECDSA P-256 key and a self-signed certificate for "vantor".
Result<std::shared_ptr<const ServerTls>, TransportError> make_server_tls();
// Tests: a server that presents a certificate for one key while holding another,
// so it cannot sign the handshake for the certificate it shows.
Result<std::shared_ptr<const ServerTls>, TransportError> make_server_tls_with_foreign_key();
// TLS 1.3 only, any server certificate; `alpn` is "vantor/1" except in tests.
Result<std::shared_ptr<const ClientTls>, TransportError> make_client_tls(std::string_view alpn);

// One TLS session for one QUIC connection, wired to ngtcp2 through `ref`.
Result<gnutls_session_t, std::string> new_server_session(const ServerTls& tls, ngtcp2_crypto_conn_ref* ref);
Result<gnutls_session_t, std::string> new_client_session(const ClientTls& tls, ngtcp2_crypto_conn_ref* ref);
// The application protocol both sides agreed on; empty when none.
std::string negotiated_alpn(gnutls_session_t s);

}  // namespace vantor::transport::quic::detail

/*
 * Builds the GnuTLS credentials a QUIC endpoint or dial shares, and from them one TLS session for
 * each connection. A server's credentials hold a key and certificate made in memory on the spot; a
 * client's hold only a verify callback. Both roles go through new_session, which differs by role
 * in flags, ALPN strictness and server name. Sessions borrow the credentials and the ngtcp2
 * reference, so both must outlive them. GnuTLS return codes become error text through gnutls_text.
 */
#include "transport/quic_tls.hpp"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <ctime>

#include "transport/quic.hpp"

namespace vantor::transport::quic::detail {
namespace {

// TLS 1.3 only, without the middlebox compatibility records that QUIC forbids.
constexpr const char* PRIORITY =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

std::string gnutls_text(std::string_view what, int rc) {
  return std::string(what) + ": " + gnutls_strerror(rc);
}

// Frees the key on every return path; null means init never succeeded and there is nothing to
// free.
struct X509Key {
  gnutls_x509_privkey_t k = nullptr;
  ~X509Key() { if (k) gnutls_x509_privkey_deinit(k); }
};
struct X509Crt {
  gnutls_x509_crt_t c = nullptr;
  ~X509Crt() { if (c) gnutls_x509_crt_deinit(c); }
};

int new_p256_key(X509Key& key) {
  int rc = gnutls_x509_privkey_init(&key.k);
  if (rc < 0) return rc;
  // The curve travels in the argument that is a bit count for other key types, hence the macro. If
  // generation fails, the handle is already set and the caller's X509Key frees it.
  return gnutls_x509_privkey_generate(key.k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
}

// Self-signed with ECDSA-SHA256, one DNS name. Subject, serial and validity are our
// own choice: no peer looks at them.
int self_signed(X509Crt& crt, const X509Key& key) {
  int rc = gnutls_x509_crt_init(&crt.c);
  if (rc < 0) return rc;
  unsigned char serial[16];
  if ((rc = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial)) < 0) return rc;
  // DER integers are signed, so a set top bit would read as negative: 0xff becomes 0x7f here.
  serial[0] &= 0x7f;  // positive
  const std::time_t now = std::time(nullptr);
  if ((rc = gnutls_x509_crt_set_version(crt.c, 3)) < 0) return rc;
  if ((rc = gnutls_x509_crt_set_serial(crt.c, serial, sizeof serial)) < 0) return rc;
  if ((rc = gnutls_x509_crt_set_activation_time(crt.c, now - 24 * 3600)) < 0) return rc;
  if ((rc = gnutls_x509_crt_set_expiration_time(crt.c, now + 365L * 24 * 3600)) < 0) return rc;
  if ((rc = gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, SERVER_NAME.data(),
                                          SERVER_NAME.size())) < 0)
    return rc;
  if ((rc = gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_DNSNAME, SERVER_NAME.data(), SERVER_NAME.size(),
                                                 GNUTLS_FSAN_SET)) < 0)
    return rc;
  if ((rc = gnutls_x509_crt_set_key(crt.c, key.k)) < 0) return rc;
  // The certificate is its own issuer. Signing comes last because the signature covers the fields
  // set above.
  return gnutls_x509_crt_sign2(crt.c, crt.c, key.k, GNUTLS_DIG_SHA256, 0);
}

// With `foreign_key` the certificate is still made and signed with `key`, but the credentials get
// `other`, so handshake signatures don't match the certificate shown.
Result<std::shared_ptr<const ServerTls>, TransportError> build_server(bool foreign_key) {
  X509Key key, other;
  X509Crt crt;
  if (int rc = new_p256_key(key); rc < 0) return unexpected(TransportError::Tls(gnutls_text("generate key", rc)));
  if (int rc = self_signed(crt, key); rc < 0)
    return unexpected(TransportError::Tls(gnutls_text("make certificate", rc)));
  if (foreign_key) {
    if (int rc = new_p256_key(other); rc < 0)
      return unexpected(TransportError::Tls(gnutls_text("generate key", rc)));
  }
  auto tls = std::make_shared<ServerTls>();
  tls->alpn = std::string(ALPN);
  // From here `tls` owns the credentials, so the early returns below free them through its
  // destructor.
  if (int rc = gnutls_certificate_allocate_credentials(&tls->cred); rc < 0)
    return unexpected(TransportError::Tls(gnutls_text("allocate credentials", rc)));
  // Must come before the key is loaded: loading compares key and certificate and would refuse the
  // mismatched pair.
  if (foreign_key) gnutls_certificate_set_flags(tls->cred, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  if (int rc = gnutls_certificate_set_x509_key(tls->cred, &crt.c, 1, foreign_key ? other.k : key.k); rc < 0)
    return unexpected(TransportError::Tls(gnutls_text("load certificate", rc)));
  gnutls_datum_t der{};
  if (int rc = gnutls_x509_crt_export2(crt.c, GNUTLS_X509_FMT_DER, &der); rc < 0)
    return unexpected(TransportError::Tls(gnutls_text("export certificate", rc)));
  // GnuTLS allocated `der`, so the bytes are copied out before gnutls_free releases it.
  tls->cert_der.assign(der.data, der.data + der.size);
  gnutls_free(der.data);
  return std::shared_ptr<const ServerTls>(std::move(tls));
}

// Any server certificate passes; the handshake signature is still checked by GnuTLS
// against the certificate's key, so the server must hold that key.
int accept_any_certificate(gnutls_session_t) { return 0; }

Result<gnutls_session_t, std::string> new_session(const TlsCredentials& tls, ngtcp2_crypto_conn_ref* ref,
                                                  bool server) {
  gnutls_session_t s = nullptr;
  // The conditional covers only the role and the client's refusal of session tickets; the last
  // flag applies to both roles, since QUIC does not use the EndOfEarlyData message.
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT | GNUTLS_NO_TICKETS) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rc = gnutls_init(&s, flags); rc < 0) return unexpected(gnutls_text("tls session", rc));
  // Each failure after gnutls_init must leave through here, so that the caller gets either a live
  // session to own or an error with nothing to free.
  auto fail = [&](std::string_view what, int rc) -> Result<gnutls_session_t, std::string> {
    gnutls_deinit(s);
    return unexpected(gnutls_text(what, rc));
  };
  int rc = server ? ngtcp2_crypto_gnutls_configure_server_session(s) : ngtcp2_crypto_gnutls_configure_client_session(s);
  // The ngtcp2 helper does not return a GnuTLS code, so a generic one stands in to give
  // gnutls_strerror something to print.
  if (rc != 0) return fail("quic tls hooks", GNUTLS_E_INTERNAL_ERROR);
  if ((rc = gnutls_priority_set_direct(s, PRIORITY, nullptr)) < 0) return fail("tls priorities", rc);
  // GnuTLS keeps this pointer rather than a copy, so `tls` must live until the session is
  // deinitialized.
  if ((rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, tls.cred)) < 0) return fail("tls credentials", rc);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.alpn.data())),
                       static_cast<unsigned>(tls.alpn.size())};
  // A server aborts the handshake when the client offers no matching protocol. A client carries
  // on, and negotiated_alpn then returns an empty string.
  if ((rc = gnutls_alpn_set_protocols(s, &proto, 1, server ? GNUTLS_ALPN_MANDATORY : 0)) < 0)
    return fail("alpn", rc);
  if (!server) {
    if ((rc = gnutls_server_name_set(s, GNUTLS_NAME_DNS, SERVER_NAME.data(), SERVER_NAME.size())) < 0)
      return fail("server name", rc);
  }
  // ngtcp2's callbacks find their connection through this pointer, so `ref` must stay valid as
  // long as the session.
  gnutls_session_set_ptr(s, ref);
  return s;
}

}  // namespace

TlsCredentials::~TlsCredentials() {
  if (cred) gnutls_certificate_free_credentials(cred);
}

Result<std::shared_ptr<const ServerTls>, TransportError> make_server_tls() { return build_server(false); }
Result<std::shared_ptr<const ServerTls>, TransportError> make_server_tls_with_foreign_key() {
  return build_server(true);
}

Result<std::shared_ptr<const ClientTls>, TransportError> make_client_tls(std::string_view alpn) {
  auto tls = std::make_shared<ClientTls>();
  tls->alpn = std::string(alpn);
  if (int rc = gnutls_certificate_allocate_credentials(&tls->cred); rc < 0)
    return unexpected(TransportError::Tls(gnutls_text("allocate credentials", rc)));
  gnutls_certificate_set_verify_function(tls->cred, accept_any_certificate);
  return std::shared_ptr<const ClientTls>(std::move(tls));
}

Result<gnutls_session_t, std::string> new_server_session(const ServerTls& tls, ngtcp2_crypto_conn_ref* ref) {
  return new_session(tls, ref, true);
}
Result<gnutls_session_t, std::string> new_client_session(const ClientTls& tls, ngtcp2_crypto_conn_ref* ref) {
  return new_session(tls, ref, false);
}

std::string negotiated_alpn(gnutls_session_t s) {
  gnutls_datum_t d{};
  if (gnutls_alpn_get_selected_protocol(s, &d) != 0) return {};
  // `d` points into the session's memory; the copy stays valid after the session is gone.
  return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

}  // namespace vantor::transport::quic::detail

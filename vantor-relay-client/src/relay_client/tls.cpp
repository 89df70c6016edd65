/*
 * Builds one OpenSSL client context, which the config and connector handles of RelayTls share, and
 * fills its root store in two steps. client_config creates the store, adds the extra roots and
 * turns peer verification on. ensure_builtin_roots later parses the embedded PEM bundle into that
 * same store, so until it has run a handshake can only be checked against the extra roots.
 */
#include "relay_client/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include <boost/asio/ssl/context.hpp>

namespace vantor::relay_client::tls {

// Generated at build time from the CA bundle (see this library's CMakeLists.txt).
extern const std::uint8_t BUILTIN_ROOTS_PEM[];
extern const std::size_t BUILTIN_ROOTS_PEM_size;

namespace {

// Reports the oldest error on this thread's OpenSSL queue and drops the rest, so a later failure
// can't pick up stale text. The fallback is used when the queue is empty, as when a certificate
// parses but has bytes left over.
std::string openssl_error_text(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Calls `add` for every certificate of the embedded bundle.
template <class F>
void for_each_builtin_root(F&& add) {
  BIO* bio = BIO_new_mem_buf(BUILTIN_ROOTS_PEM, static_cast<int>(BUILTIN_ROOTS_PEM_size));
  if (!bio) return;
  for (;;) {
    // Each read resumes where the previous one stopped. The certificate is freed at the end of the
    // iteration, so an `add` that keeps it must take a reference of its own, as
    // X509_STORE_add_cert does.
    X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    if (!cert) break;
    add(cert.get());
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the bundle reads as "no start line"
}

}  // namespace

// Held through a shared_ptr, so that all copies of one RelayTls share the same once flag.
struct BuiltinRoots {
  std::once_flag once;
  std::shared_ptr<boost::asio::ssl::context> ctx;  // whose store receives them
};

void ensure_builtin_roots(const RelayTls& tls) {
  if (!tls.builtin) return;
  BuiltinRoots& roots = *tls.builtin;
  // A thread that arrives while another is adding the roots waits here until they are all in, and
  // so never starts a handshake on a half-filled store.
  std::call_once(roots.once, [&roots] {
    X509_STORE* store = SSL_CTX_get_cert_store(roots.ctx->native_handle());
    for_each_builtin_root([&](X509* cert) { X509_STORE_add_cert(store, cert); });
    // Errors left on the queue could be mistaken for the result of a later TLS call on this
    // thread.
    ERR_clear_error();
  });
}

// Parses the whole bundle on every call and touches no store.
std::size_t builtin_root_count() {
  std::size_t n = 0;
  for_each_builtin_root([&](X509*) { ++n; });
  return n;
}

Result<RelayTls, RelayError> client_config(const std::vector<Bytes>& extra_roots_der) {
  namespace ssl = boost::asio::ssl;
  ERR_clear_error();
  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const std::exception&) {
    return unexpected(RelayError::Unreachable(openssl_error_text("cannot create the TLS configuration")));
  }
  SSL_CTX* raw = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1) {
    return unexpected(RelayError::Unreachable(openssl_error_text("cannot set the TLS versions")));
  }
  X509_STORE* store = X509_STORE_new();
  if (!store) return unexpected(RelayError::Unreachable(openssl_error_text("cannot create the root store")));
  // The context owns the store from here on; the built-in roots join it on first use.
  SSL_CTX_set_cert_store(raw, store);
  for (const auto& der : extra_roots_der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 moves p past what it consumed; stopping short of the end means trailing bytes,
    // which are refused too.
    if (!cert || p != der.data() + der.size()) {
      return unexpected(RelayError::Unreachable(openssl_error_text("the root certificate does not parse")));
    }
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      return unexpected(RelayError::Unreachable(openssl_error_text("the root certificate was refused")));
    }
  }
  // Without this an OpenSSL client completes the handshake even when the chain does not verify.
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  auto builtin = std::make_shared<BuiltinRoots>();
  builtin->ctx = ctx;
  return RelayTls{ctx, ctx, std::move(builtin)};
}

}  // namespace vantor::relay_client::tls

// Update requests check the host's certificate: a host with a certificate that no
// trusted authority signed gets no request at all.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "update_notice/http.hpp"
#include "update_notice/plugin.hpp"

namespace un = brindlex::update_notice;
using namespace std::chrono_literals;

namespace {

// A TLS listener on 127.0.0.1 with a fresh self-signed certificate; it completes
// handshakes when the client lets it and records whether any request arrived.
class SelfSignedServer {
 public:
  SelfSignedServer() {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    // The field counts from zero: 2 means X.509 version 3.
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    // Valid from now for an hour, so the dates give the client no reason to refuse.
    X509_gmtime_adj(X509_getm_notBefore(cert_), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name and the certificate's own key signs it, which makes it
    // self-signed. X509_sign has to follow the setters, because the signature covers their fields.
    X509_set_issuer_name(cert_, name);
    X509_sign(cert_, key_, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind picks a free one and getsockname reads it back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last, because serve uses ctx_ and fd_ at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~SelfSignedServer() {
    // The join has to come before anything is closed or freed, since serve may still be using the
    // socket and the context.
    stop_ = true;
    thread_.join();
    ::close(fd_);
    // The context holds its own references to the certificate and the key, so ours are released
    // separately.
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  bool got_request() const { return got_request_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waking every 50 ms lets the loop notice stop_ when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Without a receive limit, a client that connects and stays silent would block this thread,
      // and the destructor's join with it.
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // A client that refuses the certificate breaks off the handshake, so SSL_accept does not
      // return 1 and nothing is read.
      if (SSL_accept(ssl) == 1) {
        char buf[512];
        if (SSL_read(ssl, buf, sizeof buf) > 0) got_request_ = true;
      }
      // SSL_set_fd leaves the socket with the caller, so SSL_free does not close it.
      SSL_free(ssl);
      ::close(c);
    }
  }

  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Both flags are written on one thread and read on another.
  std::atomic<bool> stop_{false}, got_request_{false};
  std::thread thread_;
};

}  // namespace

TEST(UpdateTls, UntrustedCertificateIsRefused) {
  SelfSignedServer server;
  un::http::Request req;
  req.url = server.base() + "/updates/desktop/latest.json";
  req.user_agent = "brindlex-desktop";
  req.accept = "application/json";
  // Far above the server's two-second receive limit, so the expected error is the TLS one and not
  // a timeout.
  req.timeout = 60s;
  auto got = un::http::get(req);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), un::http::HttpErrc::tls);

  un::UpdaterSettings st;
  st.manifest_url = req.url;
  st.manifest_timeout = 60s;
  // The same address goes through the plugin's fetch, where the refusal has to surface as
  // FetchFailed.
  const un::plugin::FetchHook hook{st, std::make_shared<un::AnnouncedReleaseSlot>()};
  EXPECT_TRUE(std::holds_alternative<un::FetchFailed>(un::plugin::fetch_latest_blocking(hook)));
  // One server took both attempts, so this covers the direct get and the plugin's fetch.
  EXPECT_FALSE(server.got_request());
}

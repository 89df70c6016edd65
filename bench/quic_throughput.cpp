// Bulk throughput of one stream over loopback: our QUIC transport against a TCP +
// TLS 1.3 copy (OpenSSL) in the same run. Prints both rates and their ratio.
//   bench_quic_throughput [MiB]   (default 1024)
//   bench_quic_throughput MiB --round-trips N
//                                 N one-byte round trips on the stream before the bulk,
//                                 as a session's opening exchange makes on a connection
//                                 before its first file: their idle round-trip times
//                                 are what the congestion controller keeps as the
//                                 connection's least RTT (no TCP + TLS run then)
//   bench_quic_throughput MiB --between NS_A NS_B B_IP
//                                 both streams from namespace NS_A to B_IP in NS_B (the
//                                 transfer bench's delay line) instead of over loopback
//   BENCH_IO_THREADS=n ...        the QUIC runtime's io thread count (default 4), e.g. the
//                                 engines' own count, to set the transfer bench's
//                                 transfer beside a stream on as many threads
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "netns.hpp"
#include "path.hpp"
#include "quic_stats.hpp"
#include "rt/runtime.hpp"
#include "transport/quic.hpp"
#include "transport/quic_testing.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace quic = vantor::transport::quic;
// Buffer size of the reads and writes in both the QUIC and the TLS run, so neither side gains from
// larger calls.
constexpr std::size_t CHUNK = 1 << 20;

// With --between: the sending and receiving namespaces; the receiver's address is b's v4.
std::optional<vantor::netns::Side> path_a, path_b;

// Runs fn in the receiving namespace (or here, over loopback).
void at_receiver(const std::function<void()>& fn) {
  if (path_b) path_b->run_inside(fn);
  else fn();
}
// The same for the sending namespace. A socket stays in the namespace it was created in, so only
// its creation has to run inside; bind and connect may follow from outside.
void at_sender(const std::function<void()>& fn) {
  if (path_a) path_a->run_inside(fn);
  else fn();
}

// Decimal megabytes, although the size is given in MiB: 1024 MiB (1,073,741,824 bytes) in 2 s is
// 536.9 MB/s.
double mb_per_s(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// ------------------------------------------------------------------- QUIC

asio::awaitable<std::uint64_t> quic_receive(quic::Endpoint ep, int round_trips) {
  // Serves a single connection. A failure before the bulk returns 0, which run_quic reports as a
  // byte count that does not match.
  auto in = co_await quic::next_incoming(ep);
  if (!in) co_return 0;
  auto s = co_await quic::accept(std::move(*in));
  if (!s) co_return 0;
  s->connection().set_receive_window(quic::ESTABLISHED_RECEIVE_WINDOW);  // as once a session is up
  // The mirror of the sender's loop: this side reads first and the sender writes first. If both
  // began with a read, each would wait for the other.
  for (int i = 0; i < round_trips; ++i) {
    std::uint8_t b = 0;
    if (!co_await vantor::rt::read_exact(*s, std::span<std::uint8_t>(&b, 1))) co_return 0;
    if (!co_await vantor::rt::write_all(*s, vantor::ByteView(&b, 1))) co_return 0;
  }
  std::vector<std::uint8_t> buf(CHUNK);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await s->read(buf);
    // The end of the stream and a read error both leave the loop; the caller tells them apart by
    // comparing the total with what was to be sent.
    if (!n || *n == 0) break;
    total += *n;
  }
  co_return total;
}

// Returns false as soon as a step fails. `stats` is filled only at the end, so an early return
// leaves it as the caller passed it.
asio::awaitable<bool> quic_send(vantor::SocketAddr to, std::uint64_t bytes, int round_trips,
                                quic::ConnectionStats& stats) {
  auto s = co_await quic::connect(to);
  if (!s) {
    std::fprintf(stderr, "connect: %s\n", s.error().display().c_str());
    co_return false;
  }
  s->connection().set_receive_window(quic::ESTABLISHED_RECEIVE_WINDOW);
  // Each byte waits for its echo before the next goes out, so the connection carries one small
  // exchange at a time.
  for (int i = 0; i < round_trips; ++i) {
    std::uint8_t b = 1;
    if (!co_await vantor::rt::write_all(*s, vantor::ByteView(&b, 1))) co_return false;
    if (!co_await vantor::rt::read_exact(*s, std::span<std::uint8_t>(&b, 1))) co_return false;
  }
  std::vector<std::uint8_t> buf(CHUNK, 0x5a);
  for (std::uint64_t sent = 0; sent < bytes;) {
    auto n = std::min<std::uint64_t>(CHUNK, bytes - sent);
    if (!co_await vantor::rt::write_all(*s, vantor::ByteView(buf.data(), n))) co_return false;
    sent += n;
  }
  auto done = co_await s->shutdown();
  // Read after the shutdown so that the counters take in the whole bulk; the shutdown's own result
  // still decides the return value.
  stats = co_await quic::ConnectionAccess::stats(s->connection());
  co_return static_cast<bool>(done);
}

// Gives the rate in MB/s, or 0 for any failure; main turns a 0 into a failing exit status.
double run_quic(std::uint64_t bytes, int round_trips, quic::ConnectionStats& stats) {
  const char* n = std::getenv("BENCH_IO_THREADS");
  const unsigned threads = n ? static_cast<unsigned>(std::strtoul(n, nullptr, 10)) : 4;
  // Over a path each side runs on a runtime made in its namespace, so its sockets are there.
  std::unique_ptr<vantor::rt::Runtime> own_b, own_a;
  at_receiver([&] { own_b = std::make_unique<vantor::rt::Runtime>(threads); });
  if (path_a) path_a->run_inside([&] { own_a = std::make_unique<vantor::rt::Runtime>(threads); });
  if (!own_b) return 0;
  auto& rb = *own_b;
  // Over loopback there is no second runtime, and both ends share the threads of `rb`.
  auto& ra = own_a ? *own_a : rb;
  // Declared after the runtimes, so it is destroyed before the one whose executor it was made
  // with.
  std::optional<quic::Endpoint> ep;
  std::string why;
  at_receiver([&] {
    auto made = quic::configure_server(rb.executor(), path_b ? path_b->v4 : vantor::SocketAddr::v4_loopback(0));
    if (made) ep = *made;
    else why = made.error().display();
  });
  if (!ep) {
    std::fprintf(stderr, "server: %s\n", why.c_str());
    return 0;
  }
  // The server was configured with port 0, so the address to connect to is known only once it is
  // asked for here.
  auto to = *quic::local_addr(*ep);
  // The clock starts before the connect, so the handshake and any round trips count towards the
  // time, which ends once the receiver has finished.
  auto started = Clock::now();
  auto received = asio::co_spawn(rb.executor(), quic_receive(*ep, round_trips), asio::use_future);
  bool sent = vantor::rt::block_on(ra, quic_send(to, bytes, round_trips, stats));
  std::uint64_t got = received.get();
  auto took = Clock::now() - started;
  if (!sent || got != bytes) {
    std::fprintf(stderr, "quic: sent=%d received %llu of %llu\n", sent, (unsigned long long)got,
                 (unsigned long long)bytes);
    return 0;
  }
  return mb_per_s(bytes, took);
}

// ------------------------------------------------------------------- TCP + TLS

struct Cert {
  EVP_PKEY* key = nullptr;
  X509* x509 = nullptr;
  // Both free functions accept null, so a certificate that make_cert left half built is released
  // correctly too.
  ~Cert() {
    X509_free(x509);
    EVP_PKEY_free(key);
  }
};

// Makes a self-signed certificate, with the subject as its own issuer, valid for an hour from now.
// X509_sign returns the signature's size, or 0 on failure, hence the comparison at the end.
bool make_cert(Cert& c) {
  c.key = EVP_EC_gen("P-256");
  c.x509 = X509_new();
  if (!c.key || !c.x509) return false;
  ASN1_INTEGER_set(X509_get_serialNumber(c.x509), 1);
  X509_gmtime_adj(X509_getm_notBefore(c.x509), 0);
  X509_gmtime_adj(X509_getm_notAfter(c.x509), 3600);
  X509_set_pubkey(c.x509, c.key);
  X509_NAME* name = X509_get_subject_name(c.x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(c.x509, name);
  return X509_sign(c.x509, c.key, EVP_sha256()) > 0;
}

double run_tcp_tls(std::uint64_t bytes) {
  Cert cert;
  if (!make_cert(cert)) return 0;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> sctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> cctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // A minimum of 1.3 on both contexts keeps the handshake from settling on an older version, which
  // would change what is compared.
  SSL_CTX_set_min_proto_version(sctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_min_proto_version(cctx.get(), TLS1_3_VERSION);
  SSL_CTX_use_certificate(sctx.get(), cert.x509);
  SSL_CTX_use_PrivateKey(sctx.get(), cert.key);
  SSL_CTX_set_verify(cctx.get(), SSL_VERIFY_NONE, nullptr);

  // Cubic on both ends, as QUIC runs.
  auto cubic = [](int s) {
    if (s >= 0 && !vantor::netns::use_cubic(s))
      std::fprintf(stderr, "TCP + TLS runs the machine's default controller: no cubic here\n");
  };
  int lfd = -1;
  at_receiver([&] { lfd = ::socket(AF_INET, SOCK_STREAM, 0); });
  // Set on the listening socket before any connection arrives; the accepted socket takes its
  // controller from it.
  cubic(lfd);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (path_b) std::memcpy(&sa.sin_addr, path_b->v4.ip.data(), 4);
  socklen_t slen = sizeof sa;
  // The port is still zero here, so the kernel picks one; getsockname then writes it into `sa`,
  // which the client's connect uses.
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 1) != 0) return 0;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &slen);

  auto started = Clock::now();
  // Needs a thread of its own: accept and SSL_accept block until the client below connects and
  // does its half of the handshake.
  auto receiver = std::async(std::launch::async, [&]() -> std::uint64_t {
    int fd = ::accept(lfd, nullptr, nullptr);
    SSL* ssl = SSL_new(sctx.get());
    SSL_set_fd(ssl, fd);
    std::uint64_t total = 0;
    if (SSL_accept(ssl) == 1) {
      std::vector<unsigned char> buf(CHUNK);
      for (;;) {
        int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
      }
    }
    SSL_free(ssl);
    ::close(fd);
    return total;
  });

  int fd = -1;
  at_sender([&] { fd = ::socket(AF_INET, SOCK_STREAM, 0); });
  cubic(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 0;
  SSL* ssl = SSL_new(cctx.get());
  SSL_set_fd(ssl, fd);
  bool ok = SSL_connect(ssl) == 1;
  std::vector<unsigned char> buf(CHUNK, 0x5a);
  // A failed handshake skips the loop through `ok`, but the shutdown below still runs, so the
  // receiver sees the end and its future completes.
  for (std::uint64_t sent = 0; ok && sent < bytes;) {
    int n = static_cast<int>(std::min<std::uint64_t>(CHUNK, bytes - sent));
    int w = SSL_write(ssl, buf.data(), n);
    if (w <= 0) ok = false;
    else sent += static_cast<std::uint64_t>(w);
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::shutdown(fd, SHUT_WR);
  // Waits until the receiver has read everything before the clock stops, as in run_quic, so data
  // still in socket buffers is not counted as delivered early.
  std::uint64_t got = receiver.get();
  auto took = Clock::now() - started;
  ::close(fd);
  ::close(lfd);
  if (!ok || got != bytes) {
    std::fprintf(stderr, "tcp+tls: received %llu of %llu\n", (unsigned long long)got, (unsigned long long)bytes);
    return 0;
  }
  return mb_per_s(bytes, took);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  int round_trips = 0;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--round-trips") round_trips = std::max(0, std::atoi(argv[++i]));
    if (std::string(argv[i]) == "--between" && i + 3 < argc) {
      // The sending side needs only its namespace name, as its socket is never bound to an
      // address. The receiver also gets an address, with port 0 so that a free port is chosen.
      path_a.emplace();
      path_a->ns = argv[i + 1];
      path_b.emplace();
      path_b->ns = argv[i + 2];
      auto ip = vantor::SocketAddr::parse(std::string(argv[i + 3]) + ":0");
      if (!ip) return 2;
      path_b->v4 = *ip;
      i += 3;
    }
  }
  const char* over = path_b ? "over the path" : "over loopback";
  std::uint64_t bytes = mib << 20;
  quic::ConnectionStats stats;
  if (round_trips > 0) {
    double q = run_quic(bytes, round_trips, stats);
    std::printf("one stream of %llu MiB %s, %d round trips before it\n", (unsigned long long)mib, over,
                round_trips);
    std::printf("quic (ngtcp2 + gnutls): %10.1f MB/s\n", q);
    std::printf("quic sender: %s", bench::stats_line(stats).c_str());
    return q > 0 ? 0 : 1;
  }
  // The two runs follow one another, so they do not compete for the processor or the path.
  double tls = run_tcp_tls(bytes);
  double q = run_quic(bytes, 0, stats);
  std::printf("one stream of %llu MiB %s\n", (unsigned long long)mib, over);
  std::printf("quic (ngtcp2 + gnutls): %10.1f MB/s\n", q);
  std::printf("tcp + tls 1.3 (openssl): %9.1f MB/s\n", tls);
  // Above 1 means QUIC was the faster; a failed TLS run prints 0 instead of dividing by zero, and
  // the exit status is then 1.
  std::printf("ratio quic / tcp+tls:   %10.3f\n", tls > 0 ? q / tls : 0.0);
  std::printf("quic sender: %s", bench::stats_line(stats).c_str());
  return q > 0 && tls > 0 ? 0 : 1;
}

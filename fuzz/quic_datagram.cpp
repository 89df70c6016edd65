// Arbitrary datagrams, as a peer could send them, into the QUIC connection driver:
// first as a client's first packet to a server, then as packets to a client that has
// just sent its first flight. Input: datagrams separated by the byte pair 0xff 0x00.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "transport/quic_conn.hpp"

namespace q = vantor::transport::quic;
namespace d = vantor::transport::quic::detail;

namespace {

struct Hooks : d::ConnHooks {
  void cid_issued(d::ConnDriver&, const ngtcp2_cid&) override {}
  void cid_retired(d::ConnDriver&, const ngtcp2_cid&) override {}
  bool stateless_reset_token(std::uint8_t* token, const ngtcp2_cid&) override {
    for (int i = 0; i < NGTCP2_STATELESS_RESET_TOKENLEN; ++i) token[i] = 7;
    return true;
  }
};

struct Sink : d::PacketSink {
  void send(const vantor::SocketAddr&, const std::uint8_t*, std::size_t, std::size_t) override {}
};

std::vector<std::span<const std::uint8_t>> split(const std::uint8_t* data, std::size_t size) {
  std::vector<std::span<const std::uint8_t>> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < size; ++i) {
    if (data[i] == 0xff && data[i + 1] == 0x00) {
      out.emplace_back(data + start, i - start);
      start = i + 2;
      ++i;
    }
  }
  out.emplace_back(data + start, size - start);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto server_tls = d::make_server_tls();
  static auto client_tls = d::make_client_tls(q::ALPN);
  if (!server_tls || !client_tls) return 0;
  Hooks hooks;
  Sink sink;
  const auto a = vantor::SocketAddr::v4_loopback(1000), b = vantor::SocketAddr::v4_loopback(2000);
  const auto cfg = q::transport_config();
  d::Timestamp now = 1'000'000'000;
  auto packets = split(data, size);

  ngtcp2_pkt_hd hd;
  if (!packets.empty() && ngtcp2_accept(&hd, packets[0].data(), packets[0].size()) == 0) {
    auto server = d::ConnDriver::server(*server_tls, *cfg, a, b, hd, &hooks, now);
    if (server) {
      for (auto p : packets) {
        (*server)->on_packet(b, p, now += 1000);
        (*server)->flush(sink, now);
      }
      (*server)->on_expiry(now + 60'000'000'000ull);
    }
  }

  auto client = d::ConnDriver::client(*client_tls, *cfg, a, b, &hooks, now);
  if (client) {
    (*client)->flush(sink, now);
    for (auto p : packets) {
      (*client)->on_packet(b, p, now += 1000);
      (*client)->flush(sink, now);
    }
  }
  return 0;
}

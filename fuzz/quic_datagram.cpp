// Datagrams from the network into the QUIC connection driver, mostly behind packet
// protection: a client and a server driver talk in memory, and the harness, holding
// both ends, swaps the plaintext of chosen packets of one side for input bytes just
// before they are sealed (ngtcp2_crypto_encrypt_cb is taken over here). The other
// side so opens them as genuine and parses frames the input chose, in every packet
// space from the first Initial on.
//
// Input: byte 0: bit 7 set: raw mode, the rest are datagrams as a peer could send them
// unprotected (first to a server as a client's first packet, then to a client).
// Otherwise bit 0 picks the side whose packets are swapped (0 the client's), bits 1-3
// how many of its packets go out untouched first, bit 4 whether the swapping waits for
// the handshake to finish. The rest are plaintexts separated by the byte pair 0xff 0x00,
// each cut or padded (PADDING frames) to the length of the packet it replaces.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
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

struct Queue : d::PacketSink {
  std::deque<std::vector<std::uint8_t>> datagrams;
  d::SendFit send(const vantor::SocketAddr&, const std::uint8_t* data, std::size_t len, std::size_t segment) override {
    for (std::size_t at = 0; at < len; at += segment)
      datagrams.emplace_back(data + at, data + std::min(len, at + segment));
    return d::SendFit::fits;
  }
};

struct Null : d::PacketSink {
  d::SendFit send(const vantor::SocketAddr&, const std::uint8_t*, std::size_t, std::size_t) override {
    return d::SendFit::fits;
  }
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

// The swapping, consulted by the sealing call below.
struct Swap {
  const d::ConnDriver* sealing = nullptr;  // the driver now at work
  const d::ConnDriver* target = nullptr;   // whose packets are swapped
  bool armed = false;
  unsigned untouched = 0;
  std::deque<std::span<const std::uint8_t>> plaintexts;
};
Swap g_swap;

}  // namespace

extern "C" int ngtcp2_crypto_encrypt_cb(uint8_t* dest, const ngtcp2_crypto_aead* aead,
                                        const ngtcp2_crypto_aead_ctx* aead_ctx, const uint8_t* plaintext,
                                        size_t plaintextlen, const uint8_t* nonce, size_t noncelen,
                                        const uint8_t* aad, size_t aadlen) {
  using Seal = int (*)(uint8_t*, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx*, const uint8_t*, size_t,
                       const uint8_t*, size_t, const uint8_t*, size_t);
  static const auto real = reinterpret_cast<Seal>(dlsym(RTLD_NEXT, "ngtcp2_crypto_encrypt_cb"));
  if (g_swap.armed && g_swap.sealing == g_swap.target && !g_swap.plaintexts.empty()) {
    if (g_swap.untouched > 0) {
      --g_swap.untouched;
    } else {
      const auto next = g_swap.plaintexts.front();
      g_swap.plaintexts.pop_front();
      std::vector<std::uint8_t> chosen(plaintextlen, 0);  // 0: PADDING frames
      std::memcpy(chosen.data(), next.data(), std::min(next.size(), plaintextlen));
      return real(dest, aead, aead_ctx, chosen.data(), plaintextlen, nonce, noncelen, aad, aadlen);
    }
  }
  return real(dest, aead, aead_ctx, plaintext, plaintextlen, nonce, noncelen, aad, aadlen);
}

namespace {

void raw_mode(const std::uint8_t* data, std::size_t size, const std::shared_ptr<const d::ServerTls>& server_tls,
              const std::shared_ptr<const d::ClientTls>& client_tls) {
  Hooks hooks;
  Null sink;
  const auto a = vantor::SocketAddr::v4_loopback(1000), b = vantor::SocketAddr::v4_loopback(2000);
  const auto cfg = q::transport_config();
  d::Timestamp now = 1'000'000'000;
  auto packets = split(data, size);
  ngtcp2_pkt_hd hd;
  if (!packets.empty() && ngtcp2_accept(&hd, packets[0].data(), packets[0].size()) == 0) {
    auto server = d::ConnDriver::server(server_tls, *cfg, a, b, hd, &hooks, now);
    if (server) {
      for (auto p : packets) {
        (*server)->on_packet(b, p, now += 1000);
        (*server)->flush(sink, now);
      }
      (*server)->on_expiry(now + 60'000'000'000ull);
    }
  }
  auto client = d::ConnDriver::client(client_tls, *cfg, a, b, &hooks, now);
  if (client) {
    (*client)->flush(sink, now);
    for (auto p : packets) {
      (*client)->on_packet(b, p, now += 1000);
      (*client)->flush(sink, now);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto server_tls = d::make_server_tls();
  static auto client_tls = d::make_client_tls(q::ALPN);
  if (!server_tls || !client_tls || size == 0) return 0;
  // The swapping holds pointers into this input and these drivers: none outlives the run.
  struct Reset {
    ~Reset() { g_swap = Swap{}; }
  } reset;
  g_swap = Swap{};
  if (data[0] & 0x80) {
    raw_mode(data + 1, size - 1, *server_tls, *client_tls);
    return 0;
  }
  Hooks hooks;
  Queue to_server, to_client;
  const auto client_addr = vantor::SocketAddr::v4_loopback(1000), server_addr = vantor::SocketAddr::v4_loopback(2000);
  const auto cfg = q::transport_config();
  d::Timestamp now = 1'000'000'000;
  for (auto p : split(data + 1, size - 1)) g_swap.plaintexts.push_back(p);
  g_swap.untouched = (data[0] >> 1) & 7;
  const bool after_handshake = data[0] & 0x10;
  g_swap.armed = !after_handshake;

  auto c = d::ConnDriver::client(*client_tls, *cfg, client_addr, server_addr, &hooks, now);
  if (!c) return 0;
  auto& client = *c;
  g_swap.target = (data[0] & 1) ? nullptr : client.get();  // the server is known once it exists
  g_swap.sealing = client.get();
  client->flush(to_server, now);
  if (to_server.datagrams.empty()) return 0;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, to_server.datagrams.front().data(), to_server.datagrams.front().size()) != 0) return 0;
  auto s = d::ConnDriver::server(*server_tls, *cfg, server_addr, client_addr, hd, &hooks, now);
  if (!s) return 0;
  auto& server = *s;
  if (data[0] & 1) g_swap.target = server.get();

  // Round by round of 1 ms: timers, delivery both ways, then what each side sends.
  // Once both sides finished the handshake the client writes on its stream each
  // round, so that either side keeps sending while plaintexts are left.
  const std::vector<std::uint8_t> filler(1200, 0x61);
  for (int round = 0; round < 200; ++round) {
    now += 1'000'000;
    for (auto* dr : {client.get(), server.get()}) {
      g_swap.sealing = dr;
      if (dr->expiry() <= now) dr->on_expiry(now);
    }
    g_swap.sealing = server.get();
    while (!to_server.datagrams.empty()) {
      server->on_packet(client_addr, to_server.datagrams.front(), now);
      to_server.datagrams.pop_front();
    }
    g_swap.sealing = client.get();
    while (!to_client.datagrams.empty()) {
      client->on_packet(server_addr, to_client.datagrams.front(), now);
      to_client.datagrams.pop_front();
    }
    const bool open = client->handshake_done() && server->handshake_done();
    if (open) g_swap.armed = true;
    if (open && (client->has_stream() || client->try_open_stream()) && !g_swap.plaintexts.empty())
      client->write(vantor::ByteView(filler.data(), std::min(filler.size(), client->write_space())));
    if (server->readable() > 0) {
      std::vector<std::uint8_t> sink(server->readable());
      server->read(sink);
      if (!g_swap.plaintexts.empty() && server->write_space() > 0)
        server->write(vantor::ByteView(sink.data(), std::min(sink.size(), server->write_space())));
    }
    if (client->readable() > 0) {
      std::vector<std::uint8_t> sink(client->readable());
      client->read(sink);
    }
    g_swap.sealing = server.get();
    server->flush(to_client, now);
    g_swap.sealing = client.get();
    client->flush(to_server, now);
    if (client->gone() && server->gone()) break;
    if (g_swap.plaintexts.empty() && g_swap.armed && to_server.datagrams.empty() && to_client.datagrams.empty()) break;
    if ((client->ended() || server->ended() || !open) && round > 60) break;
  }
  return 0;
}

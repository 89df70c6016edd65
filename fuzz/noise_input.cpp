// What a peer can send before and after the Noise handshake: frames split anywhere,
// a first IK message for the responder, and transport messages to open.
#include <cstddef>
#include <cstdint>

#include "noise/noise.hpp"

using namespace vantor;

namespace {

struct Keys {
  noise::PrivateKey responder{Bytes(32, 2)};
  noise::Transport transport;
  Keys() {
    noise::PrivateKey initiator(Bytes(32, 1));
    noise::PublicKey pub{};
    noise::prim::x25519_public(responder.reveal(), pub);
    auto i = noise::new_handshake(noise::Pattern::IK, noise::Role::initiator, initiator, pub);
    auto r = noise::new_handshake(noise::Pattern::IK, noise::Role::responder, responder, std::nullopt);
    if (!i || !r) return;
    auto m1 = i->write_message({});
    if (!m1 || !r->read_message(*m1)) return;
    auto m2 = r->write_message({});
    if (!m2) return;
    auto t = std::move(*r).into_transport();
    if (t) transport = std::move(*t);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Keys keys;
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  ByteView input(data + 1, size - 1);
  noise::FrameReader reader;
  for (std::size_t at = 0; at < input.size(); at += step) reader.push(input.subspan(at, std::min(step, input.size() - at)));
  auto transport = keys.transport;  // a fresh copy each run: failures poison it
  for (auto& frame : reader.frames()) {
    auto hs = noise::new_handshake(noise::Pattern::IK, noise::Role::responder, keys.responder, std::nullopt);
    if (hs) {
      auto payload = hs->read_message(frame);
      if (payload) wipe(*payload);
    }
    Bytes plain;
    if (!transport.decrypt_into(frame, plain)) continue;
  }
  return 0;
}

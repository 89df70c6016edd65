/*
 * Runs respond over a loopback TCP connection against a separate Python initiator and compares
 * what the two sides derived. The script runs on a thread of its own, because it has to talk while
 * this thread accepts and answers, and its output is parsed as JSON afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "crypto/pairing_proofs.hpp"
#include "crypto/x25519.hpp"
#include "pairing/handshake.hpp"
#include "rt/runtime.hpp"
#include "rt/socket_stream.hpp"
#include "state/command_output.hpp"
#include "util/encoding.hpp"

namespace vantor::pairing::handshake {
namespace {

namespace asio = boost::asio;

std::string script() {
  return (std::filesystem::path(VANTOR_TESTDATA_DIR) / ".." / "vantor-core" / "tests" / "pairing" / "xx_initiator.py")
      .string();
}

bool python_can_run_it() {
  // Status 0 means that both python3 and the import worked. Otherwise the test is skipped, not
  // failed.
  return std::system("python3 -c 'import cryptography.hazmat.primitives.ciphers.aead' >/dev/null 2>&1") == 0;
}

// The inviter's side of the handshake against a joiner written apart from this code.
TEST(XxInterop, OurResponderAgreesWithAnIndependentInitiator) {
  if (!python_can_run_it()) GTEST_SKIP() << "python3 with python3-cryptography is needed for this test";
  rt::Runtime rt{1, 1};
  // Port 0 lets the system pick a free port, which is passed to the script. The acceptor is
  // already listening when the thread starts, so the script cannot connect too early.
  asio::ip::tcp::acceptor acceptor(rt.executor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  std::string printed;
  std::thread joiner([&] { printed = vantor::testing::command_output("python3 " + script() + " " + std::to_string(port)); });
  auto stream = rt::socket_stream(acceptor.accept());

  noise::PrivateKey own;
  for (auto& b : own.reveal_mut()) b = 0x11;
  auto kp = crypto::x25519_keypair(own);
  auto r = rt::block_on(rt, respond(*stream, own));
  // Has to come before the assertions: the thread writes printed, and returning from a failed
  // ASSERT with the thread still joinable would terminate the program.
  joiner.join();
  ASSERT_TRUE(r);
  auto j = nlohmann::json::parse(printed);
  EXPECT_EQ(hex_encode(r->handshake_hash), j["h"].get<std::string>());
  EXPECT_EQ(hex_encode(r->joiner_static), j["static"].get<std::string>());
  EXPECT_EQ(hex_encode(ByteView(r->joiner_nonce.reveal())), j["nonce"].get<std::string>());
  EXPECT_EQ(hex_encode(kp->public_key), j["remote_static"].get<std::string>());
  EXPECT_EQ(hex_encode(crypto::sas_commitment(r->inviter_nonce.reveal())), j["commitment"].get<std::string>());
}

}  // namespace
}  // namespace vantor::pairing::handshake

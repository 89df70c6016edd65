#pragma once
// Shared by the relay client tests: a runtime, a loopback relay, and the TLS
// configuration that trusts the relay's test CA.
#include <gtest/gtest.h>

#include "relay_client/connect.hpp"
#include "relay_client/tls.hpp"
#include "rt/runtime.hpp"
#include "test_relay.hpp"

namespace vantor::relay_client::testing {

using namespace std::chrono_literals;

inline RelayTls trusting(const test_relay::TestRelay& relay) {
  auto tls = tls::client_config({relay.ca().root_der});
  EXPECT_TRUE(tls);
  return *tls;
}

inline SecretBytes token_of(std::uint8_t fill) { return SecretBytes(Bytes(32, fill)); }

inline RelayTarget target_of(const test_relay::TestRelay& relay, std::optional<SecretBytes> token = {}) {
  return RelayTarget{relay.url(), std::move(token)};
}

}  // namespace vantor::relay_client::testing

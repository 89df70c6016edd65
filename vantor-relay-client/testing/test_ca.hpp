#pragma once
// A certificate authority made fresh for a test: an ECDSA P-256 root and a server
// certificate for "localhost", 127.0.0.1 and ::1 signed by it. Clients trust the root
// through the relay TLS configuration's extra roots.
#include <string>

#include "util/bytes.hpp"

namespace vantor::test_relay {

struct TestCa {
  Bytes root_der;
  std::string cert_pem;  // the server certificate
  std::string key_pem;   // its private key

  // A root and a server certificate; throws std::runtime_error when OpenSSL fails.
  static TestCa make(const std::string& common_name = "vantor test root");
};

}  // namespace vantor::test_relay

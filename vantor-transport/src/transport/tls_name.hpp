#pragma once
// What a TLS client connection to a relay must check: the server name it sends (SNI, for
// DNS names) and the name or address the certificate must match.
#include <openssl/types.h>

#include <string>

namespace vantor::transport {

// False when the host is neither an IP literal nor a DNS name TLS can carry, or when
// OpenSSL refuses the setting; the connection must not go on then.
bool prepare_tls_client(SSL* ssl, const std::string& host);

}  // namespace vantor::transport

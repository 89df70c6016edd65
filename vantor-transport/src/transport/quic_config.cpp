// The settings objects; kept apart from the runtime code so that tools without the
// runtime (the fuzz target) can build a driver.
#include "transport/quic.hpp"
#include "transport/quic_tls.hpp"

namespace vantor::transport::quic {

std::shared_ptr<const TransportConfig> transport_config() { return std::make_shared<const TransportConfig>(); }

Result<ClientConfig, TransportError> client_config() {
  auto tls = detail::make_client_tls(ALPN);
  if (!tls) return unexpected(tls.error());
  return ClientConfig{std::move(*tls), transport_config()};
}

}  // namespace vantor::transport::quic

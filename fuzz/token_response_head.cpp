// The token service's response head comes from whoever answers at the relay's address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relay_client/token_api.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantor::relay_client::token_api;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)read_response(text);
  // The same bytes as a complete body under each status that carries one.
  for (std::uint16_t status : {200, 201, 429, 503}) {
    (void)issue_result(Response{status, true, true, vantor::Bytes(data, data + size)});
    (void)renew_result(Response{status, true, true, vantor::Bytes(data, data + size)});
  }
  return 0;
}

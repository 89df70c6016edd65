#pragma once
// What a pairing attempt knows about the other device when the six digits are ready,
// and the hook through which it waits for the local user's decision on them.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace vantor::engine::pairing_mgr {

struct RemoteInfo {
  std::string sas;
  std::optional<std::string> name;
  std::array<std::uint8_t, 32> static_key{};
};

// Resolves to true when the local user accepted the digits; false for a rejection or
// when nobody will decide any more.
using SasHook = std::function<boost::asio::awaitable<bool>(RemoteInfo)>;

}  // namespace vantor::engine::pairing_mgr

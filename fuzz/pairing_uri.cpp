// Pairing links as a user pastes or scans them: an accepted link builds again and the
// rebuilt link parses to the same values.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/pairing_uri.hpp"

using namespace vantor;
namespace pu = vantor::protocol::pairing_uri;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

bool same_addresses(const std::vector<SocketAddr>& a, const std::vector<SocketAddr>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].to_string() != b[i].to_string()) return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto uri = pu::parse(text);
  if (!uri) return 0;
  check(static_cast<bool>(pu::validate(*uri)));
  auto link = pu::build(*uri, "pair.example");
  check(static_cast<bool>(link));
  auto again = pu::parse(*link);
  check(static_cast<bool>(again));
  check(again->pk == uri->pk);
  check(ct_equal(again->cap.reveal(), uri->cap.reveal()));
  check(again->name == uri->name);
  check(again->relay == uri->relay);
  check(same_addresses(again->addrs, uri->addrs));
  // Only the one platform number the link carries survives a rebuild.
  const bool tv = uri->platform == pu::PLATFORM_ANDROIDTV;
  check(tv ? again->platform == pu::PLATFORM_ANDROIDTV : !again->platform);
  return 0;
}

// Canonical CBOR decoder: whatever it accepts must encode back to exactly the input,
// and a looser limit must accept whatever a tighter one did.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/cbor.hpp"

using namespace vantor;
using namespace vantor::protocol;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Tightest first.
const cbor::Limits profiles[] = {
    cbor::SESSION_LIMITS,
    cbor::RELAY_CONTROL_LIMITS,
    cbor::IPC_LIMITS,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView input(data, size);
  bool accepted_before = false;
  for (const auto& lim : profiles) {
    auto v = cbor::decode(input, lim);
    if (!v) {
      auto e = v.error();
      // A looser profile never refuses what a tighter one took.
      check(!accepted_before);
      check(!cbor::to_text(e).empty());
      continue;
    }
    accepted_before = true;
    Bytes again = cbor::to_bytes(*v);
    check(again.size() == size && std::memcmp(again.data(), data, size) == 0);
    check(cbor::encoded_len(*v) == size);
    check(cbor::entries_within(*v, lim.max_entries));

    auto round = cbor::decode(again, lim);
    check(round.has_value() && *round == *v);
    cbor::Value copy = cbor::clone_value(*v);
    check(copy == *v);
    cbor::wipe_value(copy);
    check(copy.is_null());
    cbor::wipe_value(*v);
  }
  // The frame limits add totals to the IPC profile, and refuse only for them.
  auto framed = cbor::decode(input, cbor::IPC_FRAME_LIMITS);
  auto plain = cbor::decode(input, cbor::IPC_LIMITS);
  if (framed) {
    check(plain.has_value() && *plain == *framed);
  } else if (plain) {
    check(framed.error() == cbor::CborError::TooManyItems || framed.error() == cbor::CborError::TreeTooLarge);
  }
  return 0;
}

// Engine API records: any CBOR value goes through each record decoder; a decoded
// record must survive encoding for the newest and the oldest client.
#include <cstdint>
#include <cstdlib>

#include "protocol/api_records.hpp"

using namespace vantor;
using namespace vantor::protocol;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr api::Minor NEWEST = 5;

template <class Decode, class Encode>
void round_trip(const cbor::Value& v, Decode decode, Encode encode) {
  auto rec = decode(cbor::clone_value(v), 1);
  if (!rec) return;
  auto again = decode(encode(*rec, NEWEST), 1);
  check(again.has_value() && *again == *rec);
  check(decode(encode(*rec, 0), 1).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = cbor::decode(ByteView(data, size), cbor::IPC_LIMITS);
  if (!v) return 0;
  round_trip(*v, api::decode_peer, api::encode_peer);
  round_trip(*v, api::decode_transfer, api::encode_transfer);
  round_trip(*v, api::decode_relay, api::encode_relay);
  round_trip(*v, api::decode_pairing_session, api::encode_pairing_session);
  auto policy = api::decode_peer_policy(cbor::clone_value(*v), 1);
  if (policy) check(api::decode_peer_policy(api::encode_peer_policy(*policy), 1).value() == *policy);
  return 0;
}

// IPC frame payloads: whatever decodes must encode to a payload that decodes again to
// the same encoding, and fit the frame cap exactly when its payload does.
#include <cstdint>
#include <cstdlib>

#include "protocol/ipc_frame.hpp"

using namespace vantor;
using namespace vantor::protocol;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = ipc::decode_frame(ByteView(data, size));
  if (!frame) return 0;
  Bytes payload = ipc::frame_to_value(*frame);
  // Unknown keys are dropped, never added.
  check(payload.size() <= size);
  auto again = ipc::decode_frame(payload);
  check(again.has_value());
  check(again->index() == frame->index());
  check(ipc::frame_to_value(*again) == payload);
  auto framed = ipc::encode_frame(*frame);
  check(framed.has_value() == (payload.size() <= ipc::IPC_MAX_FRAME));
  if (framed) check(framed->size() == ipc::IPC_FRAME_PREFIX + payload.size());
  return 0;
}

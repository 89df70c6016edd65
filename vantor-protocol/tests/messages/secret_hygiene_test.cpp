// Secrets and refused or unread values are zeroed before their memory goes back to
// the heap: nothing that a decoder or encoder frees may still hold the marker.
#include <gtest/gtest.h>

#include "build_value.hpp"
#include "freed_memory.hpp"
#include "protocol/api_records.hpp"
#include "protocol/ipc_frame.hpp"
#include "protocol/pairing_key.hpp"
#include "protocol/relay_control.hpp"
#include "protocol/relay_token.hpp"

namespace vantor::protocol {
namespace {

using namespace vantor::protocol::test;

// 32 ASCII bytes, so that it serves as text as well as bytes.
const std::string MARK = "Qz7#mW2!vK9@pL4$xR8%nT1^bY6&cJ3*";
ByteView mark() { return as_bytes(MARK); }
Value mark_bytes() { return Value::from_bytes(to_bytes(MARK)); }
std::array<std::uint8_t, 32> mark_array() {
  std::array<std::uint8_t, 32> a;
  std::copy(MARK.begin(), MARK.end(), a.begin());
  return a;
}

TEST(SecretHygiene, TheWatchSeesAnUnwipedBuffer) {
  FreedMemoryWatch watch(mark());
  {
    auto leak = std::make_unique<Bytes>(to_bytes(MARK));
    // Clang may remove a new/delete pair whose memory nothing reads; this read keeps it.
    asm volatile("" : : "r"(leak->data()) : "memory");
  }
  EXPECT_GE(watch.dirty_blocks(), 1u);
}

// Runs `work` under a watch: it must free something and nothing it frees may hold
// the marker. Inputs are built before and outputs released after the watch.
template <class F>
void expect_clean(const char* what, F&& work) {
  SCOPED_TRACE(what);
  FreedMemoryWatch watch(mark());
  work();
  EXPECT_GT(watch.freed_blocks(), 0u);
  EXPECT_EQ(watch.dirty_blocks(), 0u);
}

TEST(SecretHygiene, RelayMessagesWipeTokens) {
  const Bytes dial = enc(M(KV{0, U(3)}, KV{1, mark_bytes()}, KV{9, T("unread")}));
  const Bytes incoming = enc(M(KV{0, U(19)}, KV{1, Bn(16)}, KV{2, mark_bytes()}, KV{3, T("subprotocol")}));
  const Bytes set = enc(M(KV{0, U(5)}, KV{1, A(mark_bytes(), mark_bytes(), mark_bytes())}));
  const Bytes bad_set = enc(M(KV{0, U(5)}, KV{1, A(mark_bytes(), Bn(31), mark_bytes())}));
  const Bytes unread = enc(M(KV{0, U(17)}, KV{5, mark_bytes()}, KV{6, A(mark_bytes())}));
  const Bytes bad_kind = enc(M(KV{0, U(9)}, KV{1, mark_bytes()}));
  for (const Bytes* in : {&dial, &incoming, &set, &unread}) {
    expect_clean("decode and release", [&] { ASSERT_TRUE(relay::decode_message(*in)); });
  }
  for (const Bytes* in : {&bad_set, &bad_kind}) {
    expect_clean("refuse", [&] { ASSERT_FALSE(relay::decode_message(*in)); });
  }

  relay::RelayMessage msgs[] = {relay::Dial{relay::Token(mark())},
                                relay::Incoming{{}, relay::Token(mark()), std::string(300, 't')},
                                relay::TokenSet{{relay::Token(mark()), relay::Token(mark())}}};
  for (const auto& m : msgs) {
    Bytes out;
    expect_clean("encode", [&] { out = relay::encode_message(m); });
    EXPECT_EQ(relay::decode_message(out)->index(), m.index());
  }
}

TEST(SecretHygiene, TokenServiceBodiesWipeTheToken) {
  const Bytes issued = enc(M(KV{1, mark_bytes()}, KV{2, U(1)}));
  const Bytes short_token = enc(M(KV{1, Value::from_bytes(Bytes(mark().begin(), mark().end() - 1))}, KV{2, U(1)}));
  const Bytes renewed = enc(M(KV{1, mark_bytes()}, KV{2, U(1)}));
  expect_clean("issued", [&] { ASSERT_TRUE(relay::decode_token_issued(issued)); });
  expect_clean("short token", [&] { ASSERT_FALSE(relay::decode_token_issued(short_token)); });
  expect_clean("renewal with an unread token", [&] { ASSERT_TRUE(relay::decode_token_renewed(renewed)); });
  const Bytes no_retry = enc(M(KV{1, U(1)}, KV{3, mark_bytes()}));
  expect_clean("refusal without retry", [&] { ASSERT_FALSE(relay::decode_token_refusal(no_retry)); });
}

TEST(SecretHygiene, PairingKeyPayloadIsWipedBothWays) {
  const Bytes payload = enc(M(KV{1, mark_bytes()}, KV{2, mark_bytes()}));
  const Bytes wrong_type = enc(M(KV{1, T(MARK)}));
  expect_clean("decode", [&] { ASSERT_TRUE(pairing::decode_key_payload(payload)); });
  expect_clean("refuse", [&] { ASSERT_FALSE(pairing::decode_key_payload(wrong_type)); });
  expect_clean("encode and release", [&] { EXPECT_EQ(pairing::encode_key_payload(mark_array()).size(), 36u); });
}

TEST(SecretHygiene, IpcFramesWipeTheirIntermediates) {
  ipc::RequestFrame req{1, 9, {}};
  req.params.push_back({2, mark_bytes()});
  req.params.push_back({3, Value::from_bytes(Bytes(300, 0))});
  ipc::Frame frame = std::move(req);
  Bytes framed;
  Bytes payload;
  {
    // Encoding writes from the frame straight into its output: no copy of the params
    // is made, so none can go back to the heap unwiped.
    FreedMemoryWatch watch(mark());
    framed = ipc::encode_frame(frame).value();
    payload = ipc::frame_to_value(frame);
    EXPECT_EQ(watch.freed_blocks(), 0u);
    EXPECT_EQ(watch.dirty_blocks(), 0u);
  }

  const Bytes unread = enc(M(KV{0, U(2)}, KV{1, U(1)}, KV{7, mark_bytes()}));
  const Bytes long_message = enc(M(KV{0, U(3)}, KV{1, U(1)}, KV{2, U(1)}, KV{3, T(MARK + std::string(500, ' '))}));
  expect_clean("unread key", [&] { ASSERT_TRUE(ipc::decode_frame(unread)); });
  expect_clean("refused message", [&] { ASSERT_FALSE(ipc::decode_frame(long_message)); });
}

TEST(SecretHygiene, RecordDecodersWipeWhatTheyDoNotKeep) {
  expect_clean("unknown key", [&] {
    Value v = api::encode_relay(api::RelayRecord{}, 5);
    set_key(v, 40, mark_bytes());
    ASSERT_TRUE(api::decode_relay(std::move(v), 1));
  });
  expect_clean("refused peer id", [&] {
    Value v = api::encode_relay(api::RelayRecord{}, 5);
    set_key(v, 4, T(MARK.substr(0, 31)));
    ASSERT_FALSE(api::decode_relay(std::move(v), 1));
  });
  expect_clean("refused record", [&] { ASSERT_FALSE(api::decode_peer(mark_bytes(), 1)); });
}

}  // namespace
}  // namespace vantor::protocol

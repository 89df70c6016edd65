/*
 * Checks the client-side shapes of clipboard, relay provisioning and invite calls: the parameter
 * maps that go out and the result maps that come back. Values pass through canonical CBOR before
 * decoding, so the decoders see what a receiver would. Some results are encoded and decoded again,
 * others are built by hand to pin the key numbers. Beyond types and lengths, two results have a
 * rule linking their outcome to the presence of other keys, and breaking it gives an inconsistency
 * error instead of a field error.
 */
#include <gtest/gtest.h>

#include "api_test_util.hpp"
#include "protocol/api_params.hpp"
#include "protocol/api_results.hpp"

namespace vantor::protocol::api {
namespace {

using namespace vantor::protocol::test;
using E = DecodeError;

// Peer ids are 32 characters long; the tables below try 31 and 33 to hit both sides of that limit.
const std::string PEER_A(32, 'a');
const std::string PEER_B(32, 'b');

TEST(ParamBuilders, TextAndTextListShapes) {
  EXPECT_EQ(wire(text_param("wss://relay.example")), M(KV{1, T("wss://relay.example")}));
  // Listed against alphabetical order, so a builder that sorted the peers would fail here.
  const std::string peers[] = {PEER_B, PEER_A};
  EXPECT_EQ(wire(text_list_param(peers)), M(KV{1, A(T(PEER_B), T(PEER_A))}));
  // No list means no key at all, not an empty array, which the decoder refuses.
  EXPECT_TRUE(text_list_param(std::nullopt).empty());
}

TEST(ClipSendParams, ListOrNoList) {
  auto none = decode_clip_send_params(map_of(wire(text_list_param(std::nullopt))));
  // There are two layers here: the result says whether decoding worked, and the optional inside it
  // says whether a list was given. Hence the double dereference further down.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  const std::string peers[] = {PEER_B, PEER_A};
  auto some = decode_clip_send_params(map_of(wire(text_list_param(peers))));
  ASSERT_TRUE(some && some->has_value());
  EXPECT_EQ(**some, (std::vector<std::string>{PEER_B, PEER_A}));
}

TEST(ClipSendParams, RefusesBadPeerLists) {
  struct Case {
    const char* name;
    Value params;
    E want;
  };
  // A bad element is reported under the key of its list, not by its position: the 31-character id
  // is second in the array, yet the error carries key 1.
  Case cases[] = {
      {"empty list", M(KV{1, A()}), E::length(1)},
      {"not a list", M(KV{1, T(PEER_A)}), E::wrong_type(1)},
      {"peer id of 31 characters", M(KV{1, A(T(PEER_A), Tn(31))}), E::length(1)},
      {"peer id of 33 characters", M(KV{1, A(Tn(33))}), E::length(1)},
      {"peer id as bytes", M(KV{1, A(Bn(32))}), E::wrong_type(1)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(decode_clip_send_params(map_of(wire(c.params))), c.want);
  }
}

TEST(ClipPushParams, TextAndOptionalPeers) {
  auto plain = decode_clip_push_params(map_of(wire(M(KV{1, T("copied")}))));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->text, "copied");
  EXPECT_FALSE(plain->peers);
  // Empty text is accepted, while an empty peer list is refused below. The peers sit under key 2
  // here, not key 1 as in the send parameters.
  auto listed = decode_clip_push_params(map_of(wire(M(KV{1, T("")}, KV{2, A(T(PEER_A))}))));
  ASSERT_TRUE(listed && listed->peers);
  EXPECT_EQ(*listed->peers, (std::vector<std::string>{PEER_A}));
  struct Case {
    const char* name;
    Value params;
    E want;
  };
  Case cases[] = {
      {"no text", M(KV{2, A(T(PEER_A))}), E::missing_field(1)},
      {"text as bytes", M(KV{1, Bn(3)}), E::wrong_type(1)},
      {"empty peer list", M(KV{1, T("x")}, KV{2, A()}), E::length(2)},
      {"short peer id", M(KV{1, T("x")}, KV{2, A(Tn(31))}), E::length(2)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(decode_clip_push_params(map_of(wire(c.params))), c.want);
  }
}

TEST(ClipSendResult, KeysTwoToFourExactlyWhenSentOrTooLarge) {
  struct Case {
    ClipSendOutcome outcome;
    std::vector<std::uint64_t> keys;
  };
  // Keys 2 to 4 come together or not at all. An attempt that found the content too large still
  // reports its size and peers, while empty and unavailable have nothing but the outcome.
  const Case cases[] = {
      {ClipSendOutcome::sent, {1, 2, 3, 4}},
      {ClipSendOutcome::empty, {1}},
      {ClipSendOutcome::too_large, {1, 2, 3, 4}},
      {ClipSendOutcome::unavailable, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    ClipSendResult r;
    r.outcome = c.outcome;
    // The details are filled only for the outcomes that carry them; for the others they keep their
    // defaults, which is what a decoded one-key result holds.
    if (c.keys.size() == 4) {
      r.length = 4294967295u;
      r.sent_to = {PEER_A};
      r.too_large = {PEER_B};
    }
    Value v = wire(encode_clip_send_result(r));
    // The keys must be read before the value is moved into the decoder on the next line.
    EXPECT_EQ(keys_of(v), c.keys);
    auto back = decode_clip_send_result(std::move(v));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
  }
}

TEST(ClipSendResult, DecodesTheWireForm) {
  // Built by hand, so a key number swapped in both encoder and decoder would still show. The empty
  // sent list under key 3 has to be present, since outcome 2 requires all the detail keys.
  auto got = decode_clip_send_result(wire(M(KV{1, U(2)}, KV{2, U(300000)}, KV{3, A()}, KV{4, A(T(PEER_A))})));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outcome, ClipSendOutcome::too_large);
  EXPECT_EQ(got->length, 300000u);
  EXPECT_TRUE(got->sent_to.empty());
  EXPECT_EQ(got->too_large, std::vector<std::string>{PEER_A});
}

TEST(ClipSendResult, RefusesMalformedResults) {
  const E rule = E::inconsistent(CLIP_SEND_RULE);
  struct Case {
    const char* name;
    Value result;
    E want;
  };
  // The rows for an oversized length, a short peer id and a wrong list type include all four keys,
  // so the presence rule holds and the field's own error comes out. With outcome 0 and nothing
  // else, the rule itself is the error.
  Case cases[] = {
      {"not a map", A(), E::not_a_map()},
      {"no outcome", M(), E::missing_field(1)},
      {"outcome as text", M(KV{1, T("0")}), E::wrong_type(1)},
      {"outcome 4", M(KV{1, U(4)}), E::unknown_enum(1)},
      {"sent without details", M(KV{1, U(0)}), rule},
      {"sent without the second list", M(KV{1, U(0)}, KV{2, U(1)}, KV{3, A()}), rule},
      {"empty with a size", M(KV{1, U(1)}, KV{2, U(10)}), rule},
      {"unavailable with a list", M(KV{1, U(3)}, KV{4, A()}), rule},
      {"size above 32 bits", M(KV{1, U(0)}, KV{2, U(4294967296)}, KV{3, A()}, KV{4, A()}), E::out_of_range(2)},
      {"short peer id", M(KV{1, U(0)}, KV{2, U(1)}, KV{3, A(Tn(31))}, KV{4, A()}), E::length(3)},
      {"list not an array", M(KV{1, U(0)}, KV{2, U(1)}, KV{3, A()}, KV{4, T(PEER_A)}), E::wrong_type(4)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(decode_clip_send_result(wire(c.result)), c.want);
  }
  // Pins the message text, so rewording the rule constant needs a change here too.
  EXPECT_EQ(to_text(rule), "inconsistent fields: clip.send_current: keys 2 to 4 iff sent or too-large");
}

// Sets both a failure reason and a provision state so that keys 5 and 6 appear in the encoded
// relay.
RelayRecord provisioned_relay() {
  RelayRecord r;
  r.url = "wss://relay.example";
  r.shared = true;
  r.connection = RelayConnection::connected;
  r.failure_reason = RelayFailure::tls_failure;
  r.provision_state = ProvisionState::renewing;
  return r;
}

TEST(ProvisionResult, RoundTripsEveryOutcome) {
  // Covers the outcome codes 0 to 7; code 8 is refused as unknown further down.
  for (std::uint8_t o = 0; o <= 7; ++o) {
    SCOPED_TRACE(int(o));
    ProvisionResult r;
    r.outcome = static_cast<ProvisionOutcome>(o);
    // A relay belongs to the registered outcome alone; the decoder refuses one on a failed
    // outcome, and refuses registered without one.
    if (r.outcome == ProvisionOutcome::registered) r.relay = provisioned_relay();
    auto back = decode_provision_result(wire(encode_provision_result(r)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
  }
}

TEST(ProvisionResult, RelayCarriesItsNewestKeys) {
  ProvisionResult r{ProvisionOutcome::registered, provisioned_relay()};
  // The encoder takes no client minor, unlike the event encoder, so it has nothing to trim the
  // relay's keys by.
  cbor::Map m = map_of(wire(encode_provision_result(r)));
  // Failure reason (minor 1) and provision state (minor 2) go to every client.
  EXPECT_EQ(keys_of(m[1].value), (std::vector<std::uint64_t>{1, 2, 3, 5, 6}));
}

TEST(ProvisionResult, RefusesMalformedResults) {
  const E rule = E::inconsistent(PROVISION_RULE);
  // Encoded once and cloned into each row that needs it, so the rows do not share a value.
  Value relay = encode_relay(provisioned_relay(), 5);
  struct Case {
    const char* name;
    Value result;
    E want;
  };
  // A relay that is not a map is reported under key 2, its place in the result. A relay lacking
  // its url is reported under key 1, the key inside the relay record.
  Case cases[] = {
      {"not a map", U(0), E::not_a_map()},
      {"no outcome", M(KV{2, cbor::clone_value(relay)}), E::missing_field(1)},
      {"outcome 8", M(KV{1, U(8)}), E::unknown_enum(1)},
      {"registered without a relay", M(KV{1, U(0)}), rule},
      {"unreachable with a relay", M(KV{1, U(3)}, KV{2, cbor::clone_value(relay)}), rule},
      {"relay not a map", M(KV{1, U(0)}, KV{2, T("wss://x")}), E::wrong_type(2)},
      {"relay without its url", M(KV{1, U(0)}, KV{2, M(KV{2, Bool(true)}, KV{3, U(0)})}), E::missing_field(1)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(decode_provision_result(wire(c.result)), c.want);
  }
  // A failed outcome without a relay is complete, so outcome 5 alone decodes.
  auto overloaded = decode_provision_result(wire(M(KV{1, U(5)})));
  ASSERT_TRUE(overloaded);
  EXPECT_EQ(overloaded->outcome, ProvisionOutcome::overloaded);
  EXPECT_EQ(to_text(rule), "inconsistent fields: relay.provision: info iff registered");
}

// Builds a valid invite result with keys 1 to 3, and key 4 only when a class is given. The class
// is a raw value rather than a number so that a test can also pass one of the wrong type.
Value invite(std::optional<Value> relay_class) {
  Value v = M(KV{1, Bn(16, 7)}, KV{2, T("brindlex://pair#secret")}, KV{3, U(1700000000000)});
  if (relay_class) set_key(v, 4, std::move(*relay_class));
  return v;
}

TEST(InviteResult, DecodesWithAndWithoutRelayClass) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> code;
    std::optional<RelayClass> want;
  };
  // Relay class codes start at 1. A number outside the known range, such as 0 or 9, reads as
  // absent, so an unfamiliar class does not cost the caller the link.
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"code 1", 1, RelayClass::not_found},
      {"code 7", 7, RelayClass::handshake},
      {"code 0 reads as absent", 0, std::nullopt},
      {"code 9 reads as absent", 9, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_invite_result(wire(invite(c.code ? std::optional(U(*c.code)) : std::nullopt)));
    ASSERT_TRUE(got);
    // Both sides are turned into byte vectors because the handle is a fixed-size id, not a vector.
    EXPECT_EQ(Bytes(got->handle.begin(), got->handle.end()), Bytes(16, 7));
    EXPECT_EQ(got->link, "brindlex://pair#secret");
    EXPECT_EQ(got->expires_at, 1700000000000u);
    EXPECT_EQ(got->relay_class, c.want);
  }
}

TEST(InviteResult, RefusesMalformedResults) {
  struct Case {
    const char* name;
    Value result;
    E want;
  };
  // Each value starts as a valid invite and has one key changed, so just one error can result.
  // Passing nullopt to set_key takes the key out.
  Value no_link = invite(std::nullopt);
  set_key(no_link, 2, std::nullopt);
  Value link_bytes = invite(std::nullopt);
  set_key(link_bytes, 2, Bn(8));
  Value no_expiry = invite(std::nullopt);
  set_key(no_expiry, 3, std::nullopt);
  Value short_handle = invite(std::nullopt);
  set_key(short_handle, 1, Bn(15));
  Value no_handle = invite(std::nullopt);
  set_key(no_handle, 1, std::nullopt);
  // The leniency towards relay classes covers unknown numbers only: text under key 4 is still a
  // type error.
  Case cases[] = {
      {"not a map", T("x"), E::not_a_map()},
      {"no handle", std::move(no_handle), E::missing_field(1)},
      {"15-byte handle", std::move(short_handle), E::length(1)},
      {"no link", std::move(no_link), E::missing_field(2)},
      {"link as bytes", std::move(link_bytes), E::wrong_type(2)},
      {"no expiry", std::move(no_expiry), E::missing_field(3)},
      {"relay class as text", invite(T("x")), E::wrong_type(4)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(decode_invite_result(wire(c.result)), c.want);
  }
}

}  // namespace
}  // namespace vantor::protocol::api

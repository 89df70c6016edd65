// Pairing methods over two pairing engines with their own state.db files, one QUIC
// endpoint each on 127.0.0.1: invite, join, both confirm through the API; refusals.
#include "engine/api/pairing_methods.hpp"
#include "engineapi/api_fixture.hpp"
#include "pairing/engine_fixture.hpp"

namespace vantor::testing {
namespace {

using pairing::testing::EngineUnderTest;
using protocol::ErrorCode;

// Sets up two pairing engines, a and b, on one runtime and calls the API's pairing functions on
// them directly, without a dispatcher. Each helper wraps one call in a coroutine and blocks the
// test thread until it has an outcome, while the exchange between the two engines goes on in the
// background. The link made by one side is handed to the other by the test, and the hosts record
// prompts and results, which have to be waited for before they are read.
struct Pairings {
  rt::Runtime rt{2, 2};
  EngineUnderTest a{rt, 1, "ana"};
  EngineUnderTest b{rt, 2, "bo"};

  api::Outcome run(boost::asio::awaitable<api::Outcome> op) { return rt::block_on(rt, std::move(op)); }
  api::Outcome invite(std::shared_ptr<engine::pairing_mgr::PairingEngine> e, Map p, std::uint32_t minor = 5) {
    // The engine and the map are coroutine parameters, not captures, so they are stored in the
    // coroutine's frame and live until the awaited call has ended.
    return run([](auto e, Map p, std::uint32_t minor) -> boost::asio::awaitable<api::Outcome> {
      co_return co_await api::pair_invite(e, minor, p);
    }(e, std::move(p), minor));
  }
  api::Outcome join(std::shared_ptr<engine::pairing_mgr::PairingEngine> e, Map p) {
    return run([](auto e, Map p) -> boost::asio::awaitable<api::Outcome> { co_return co_await api::pair_join(e, p); }(
        e, std::move(p)));
  }
  api::Outcome confirm(std::shared_ptr<engine::pairing_mgr::PairingEngine> e, Map p) {
    return run([](auto e, Map p) -> boost::asio::awaitable<api::Outcome> {
      co_return co_await api::pair_confirm(e, p);
    }(e, std::move(p)));
  }
  api::Outcome cancel(std::shared_ptr<engine::pairing_mgr::PairingEngine> e, Map p) {
    return run([](auto e, Map p) -> boost::asio::awaitable<api::Outcome> {
      co_return co_await api::pair_cancel(e, p);
    }(e, std::move(p)));
  }
  // Unwraps the outcome and its optional value without a check, so it suits calls that must
  // succeed with a list.
  Value list(std::shared_ptr<engine::pairing_mgr::PairingEngine> e, std::uint32_t minor = 5) {
    auto out = run(api::pair_list(e, minor));
    return std::move(**out);
  }
};

Bytes handle_bytes(const engine::pairing_mgr::Handle& h) { return Bytes(h.begin(), h.end()); }

TEST(PairingMethods, InviteJoinAndConfirmThroughTheApi) {
  Pairings p;
  // Without a preset answer in the hosts the prompts stay open until the test decides them through
  // pair_confirm.
  p.a.host->answer.reset();
  p.b.host->answer.reset();
  auto inv = p.invite(p.a.eng, params(kv(1, u(60))));
  ASSERT_TRUE(inv);
  const Value& r = **inv;
  ASSERT_EQ(field(r, 1)->if_bytes()->size(), 16u);
  const std::string link = *field(r, 2)->if_text();
  EXPECT_FALSE(field(r, 4));  // no relay, no class
  auto listed = p.list(p.a.eng);
  ASSERT_EQ(listed.if_array()->size(), 1u);
  EXPECT_EQ(*field(listed.if_array()->at(0), 2)->if_unsigned(), 1u);  // inviter
  EXPECT_EQ(*field(listed.if_array()->at(0), 3)->if_unsigned(), 1u);  // waiting
  // The list repeats the expiry that the invitation's answer gave under key 3.
  EXPECT_EQ(*field(listed.if_array()->at(0), 4)->if_unsigned(), *field(r, 3)->if_unsigned());

  auto joined = p.join(p.b.eng, params(kv(1, text(link))));
  ASSERT_TRUE(joined);
  const Bytes b_handle = *field(**joined, 1)->if_bytes();
  // Joining returns before the SAS is known. Both prompts must have arrived before the first
  // element of either list is read.
  ASSERT_TRUE(p.a.host->wait_prompts(1));
  ASSERT_TRUE(p.b.host->wait_prompts(1));
  EXPECT_EQ(p.a.host->prompts[0].stage.sas, p.b.host->prompts[0].stage.sas);
  // The handle returned by join is the one the prompt carries, so a client can match the two.
  EXPECT_EQ(handle_bytes(p.b.host->prompts[0].handle), b_handle);

  auto b_list = p.list(p.b.eng);
  ASSERT_EQ(b_list.if_array()->size(), 1u);
  EXPECT_EQ(*field(b_list.if_array()->at(0), 3)->if_unsigned(), 4u);  // sas
  EXPECT_EQ(*field(b_list.if_array()->at(0), 6)->if_text(), p.b.host->prompts[0].stage.sas);

  ASSERT_TRUE(p.confirm(p.a.eng, params(kv(1, bytes(handle_bytes(p.a.host->prompts[0].handle))),
                                        kv(2, Value::from_bool(true)))));
  // Each side confirms under its own handle, and the results are awaited on both because they
  // arrive after the confirming calls return.
  ASSERT_TRUE(p.confirm(p.b.eng, params(kv(1, bytes(b_handle)), kv(2, Value::from_bool(true)))));
  ASSERT_TRUE(p.a.host->wait_finished(1));
  ASSERT_TRUE(p.b.host->wait_finished(1));
  EXPECT_TRUE(p.a.host->finished[0].success);
  EXPECT_TRUE(p.b.host->finished[0].success);
  EXPECT_TRUE(p.list(p.b.eng).if_array()->empty());

  // The capability is spent.
  auto again = p.join(p.b.eng, params(kv(1, text(link))));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (api::ApiError{ErrorCode::PairingConsumed, std::nullopt}));
}

TEST(PairingMethods, Refusals) {
  Pairings p;
  const auto ttl = api::ApiError::invalid_params("ttl must be 1..=180 seconds");
  // 0 and 181 sit just outside 1..=180 and get the range text. 2^32 does not fit 32 bits and is
  // refused earlier, as a schema error.
  EXPECT_EQ(p.invite(p.a.eng, params(kv(1, u(0)))).error(), ttl);
  EXPECT_EQ(p.invite(p.a.eng, params(kv(1, u(181)))).error(), ttl);
  EXPECT_EQ(p.invite(p.a.eng, params(kv(1, u(1ull << 32)))).error(), SCHEMA);
  EXPECT_EQ(p.invite(p.a.eng, params(kv(2, u(1)))).error(), SCHEMA);
  EXPECT_EQ(p.invite(p.a.eng, params(kv(2, Value::from_bool(true)))).error(),
            api::ApiError::invalid_params("no relay is configured on this device"));

  // Text of an allowed length that is no link gets its own message, while an empty text and one of
  // 2049 bytes fail on length alone.
  EXPECT_EQ(p.join(p.b.eng, params(kv(1, text("hello")))).error(), api::ApiError::invalid_params("not a pairing URI"));
  EXPECT_EQ(p.join(p.b.eng, params(kv(1, text("")))).error(), SCHEMA);
  EXPECT_EQ(p.join(p.b.eng, params(kv(1, text(std::string(2049, 'x'))))).error(), SCHEMA);
  EXPECT_TRUE(p.list(p.b.eng).if_array()->empty());  // nothing recorded

  // A well-formed handle that nobody holds is not found; a 15-byte handle or a number in place of
  // the decision is a schema error.
  EXPECT_EQ(p.confirm(p.a.eng, params(kv(1, id16(9)), kv(2, Value::from_bool(true)))).error(), NOT_FOUND);
  EXPECT_EQ(p.confirm(p.a.eng, params(kv(1, bytes(Bytes(15, 9))), kv(2, Value::from_bool(true)))).error(), SCHEMA);
  EXPECT_EQ(p.confirm(p.a.eng, params(kv(1, id16(9)), kv(2, u(1)))).error(), SCHEMA);
  EXPECT_EQ(p.cancel(p.a.eng, params(kv(1, id16(9)))).error(), NOT_FOUND);

  // A waiting invitation: no SAS to decide; cancelling ends it with 205.
  auto inv = p.invite(p.a.eng, {});
  ASSERT_TRUE(inv);
  Bytes h = *field(**inv, 1)->if_bytes();
  // Even a negative decision needs a waiting SAS. The refusal leaves the invitation alive, as the
  // cancel below still finds it.
  EXPECT_EQ(p.confirm(p.a.eng, params(kv(1, bytes(h)), kv(2, Value::from_bool(false)))).error(),
            api::ApiError::make(ErrorCode::ProtocolViolation, "no SAS is waiting for a decision on this handle"));
  const auto expiry = *field(**inv, 3)->if_unsigned();
  // The longest ttl is 180 seconds, or 180,000 ms, so a larger value shows that key 3 is a point
  // in time and not a remaining duration.
  EXPECT_GT(expiry, 180'000u);
  ASSERT_TRUE(p.cancel(p.a.eng, params(kv(1, bytes(h)))));
  ASSERT_TRUE(p.a.host->wait_finished(1));
  EXPECT_EQ(p.a.host->finished[0].error_code, std::optional<std::uint32_t>(ErrorCode::Cancelled));
  EXPECT_TRUE(p.list(p.a.eng).if_array()->empty());
}

}  // namespace
}  // namespace vantor::testing

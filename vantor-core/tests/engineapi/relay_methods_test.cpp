// Relay methods over a started engine: the stored configuration as the list shows it,
// the URL rules of add and provision, and removal by normalised URL.
#include "engineapi/api_fixture.hpp"

namespace vantor::testing {
namespace {

constexpr std::uint16_t STATUS = 1, LIST = 70, ADD = 71, REMOVE = 72, PROVISION = 73;

// The defaults pass the token rule, so a case that changes only the URL can fail only on the URL.
// Lengths 15 and 65 are refused below, while 32 and 40 are accepted.
Map add_params(std::string url, std::size_t token_len = 32) {
  return params(kv(1, text(std::move(url))), kv(2, bytes(Bytes(token_len, 0x5a))));
}

TEST(RelaysAdd, UrlAndParameterRules) {
  ApiFixture f;
  // Add reports the scheme and the query or fragment with two texts. Provision has one text for
  // both, so the two methods cannot share these constants.
  const auto wss = api::ApiError::invalid_params("a relay URL must be wss://");
  const auto query = api::ApiError::invalid_params("a relay URL must not have a query or a fragment");
  struct Case {
    const char* name;
    Map p;
    api::ApiError want;
  };
  Case cases[] = {
      {"only the scheme", add_params("wss://"), wss},
      {"upper-case scheme", add_params("WSS://relay.example"), wss},
      {"plain websocket", add_params("ws://127.0.0.1:9000"), wss},
      {"fragment", add_params("wss://relay.example/#x"), query},
      {"query after the host", add_params("wss://relay.example?a=1"), query},
      {"15-byte token", add_params("wss://relay.example", 15), SCHEMA},
      {"65-byte token", add_params("wss://relay.example", 65), SCHEMA},
      {"no token", params(kv(1, text("wss://relay.example"))), SCHEMA},
      {"shared as number", params(kv(1, text("wss://relay.example")), kv(2, bytes(Bytes(16, 1))), kv(3, u(1))), SCHEMA},
      {"256-byte url", add_params("wss://" + std::string(250, 'a')), SCHEMA},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.refusal(ADD, std::move(c.p)), c.want);
  }
  EXPECT_EQ(f.sql_int("SELECT count(*) FROM relays"), 0);
}

TEST(Relays, AddListAndRemoveByNormalisedUrl) {
  ApiFixture f;
  EXPECT_TRUE(f.answer(LIST).if_array()->empty());
  f.add_peer('a', 1);
  // The URL is written straight into the peer's row, with no relays.add call, so the list has to
  // gather it from there.
  f.sql("UPDATE peers SET supplied_relay_url = 'wss://their.example' WHERE peer_id = '" + peer_id_of('a') + "'");
  ASSERT_TRUE(f.call(ADD, add_params("wss://relay.example")));
  auto shared = add_params("wss://second.example");
  protocol::api::put(shared, 3, Value::from_bool(true));
  ASSERT_TRUE(f.call(ADD, std::move(shared)));
  // Adding a URL that is already stored updates its row: three adds and one supplied URL give
  // three list rows, not four.
  ASSERT_TRUE(f.call(ADD, add_params("wss://second.example", 40)));  // no key 3: stays shared

  auto list = f.answer(LIST);
  const auto& rows = *list.if_array();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(*field(rows[0], 1)->if_text(), "wss://relay.example");
  EXPECT_EQ(*field(rows[0], 2)->if_bool(), false);
  EXPECT_EQ(*field(rows[0], 3)->if_unsigned(), 1u);
  // Key 4 names the peer that supplied the relay, so it is absent on one added here.
  EXPECT_FALSE(field(rows[0], 4));
  EXPECT_EQ(*field(rows[1], 2)->if_bool(), true);
  EXPECT_EQ(*field(rows[2], 1)->if_text(), "wss://their.example");  // supplied ones come last
  EXPECT_EQ(*field(rows[2], 4)->if_text(), peer_id_of('a'));
  for (const auto& r : rows) EXPECT_FALSE(field(r, 6));  // minor 0

  auto status = f.answer(STATUS);
  EXPECT_EQ(*field(status, 4)->if_unsigned(), 1u);  // ours, none connected

  EXPECT_EQ(f.refusal(REMOVE, params(kv(1, text("wss://nothing.example")))), NOT_FOUND);
  ASSERT_TRUE(f.call(REMOVE, params(kv(1, text("wss://RELAY.example:443/")))));
  EXPECT_EQ(f.sql_int("SELECT count(*) FROM relays WHERE url = 'wss://relay.example'"), 0);
  EXPECT_EQ(f.answer(LIST).if_array()->size(), 2u);
}

TEST(RelayProvision, GateAndUrlRulesWithoutContactingARelay) {
  ApiFixture f;
  EXPECT_EQ(f.refusal(PROVISION, params(kv(1, text("wss://relay.example")))), UNKNOWN_METHOD);
  f.hello(1);
  EXPECT_EQ(f.refusal(PROVISION, params(kv(1, text("wss://relay.example")))), UNKNOWN_METHOD);
  f.hello(2);  // ignored: the first hello fixed minor 1
  EXPECT_EQ(f.refusal(PROVISION, params(kv(1, text("wss://relay.example")))), UNKNOWN_METHOD);

  // A second engine is needed because the minor of the first is fixed at 1 and can no longer reach
  // 2.
  ApiFixture g;
  g.hello(2);
  EXPECT_EQ(g.refusal(PROVISION, params(kv(1, text("https://relay.example")))),
            api::ApiError::invalid_params("a relay URL must be wss:// without query or fragment"));
  // Ports 0 and 65536 lie just outside 1 to 65535. Both URLs pass the prefix check and fail when
  // the URL is parsed.
  EXPECT_EQ(g.refusal(PROVISION, params(kv(1, text("wss://relay.example:0")))),
            api::ApiError::invalid_params("not a relay URL"));
  EXPECT_EQ(g.refusal(PROVISION, params(kv(1, text("wss://relay.example:65536")))),
            api::ApiError::invalid_params("not a relay URL"));
  // A path is no parameter error: the call succeeds and reports the outcome in key 1.
  auto with_path = g.answer(PROVISION, params(kv(1, text("wss://relay.example/path"))));
  EXPECT_EQ(*field(with_path, 1)->if_unsigned(), 6u);  // unsupported, no record
  EXPECT_FALSE(field(with_path, 2));
  // Provisioning must not replace a token that the user entered, so the stored row blocks it until
  // relays.remove is called.
  ASSERT_TRUE(g.call(ADD, add_params("wss://typed.example")));
  EXPECT_EQ(g.refusal(PROVISION, params(kv(1, text("wss://typed.example")))),
            api::ApiError::invalid_params("this relay has a token that was entered: remove it first"));
}

}  // namespace
}  // namespace vantor::testing

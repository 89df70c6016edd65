// The dispatcher's frame and the engine, settings and daemon methods, over a started
// engine: the gate, hello's compare-and-swap, status by minor, the device name,
// settings and subscriptions.
#include <functional>

#include "engine/engine_parts.hpp"
#include "engineapi/api_fixture.hpp"

namespace vantor::testing {
namespace {

using protocol::ErrorCode;

// Drives the dispatcher the way a client connection does: a method number and a parameter map go
// in, and an answer or an exact error comes out. The request context carries the state shared
// between calls, namely the negotiated minor, which decides what methods and status keys are
// visible, and the event mask. Tests therefore depend on the order of hello and the calls around
// it. Side effects are checked in the database, the running settings or the engine's conditions,
// beside the answer.
constexpr std::uint16_t HELLO = 0, STATUS = 1, SET_NAME = 2, SETTINGS_GET = 3, SETTINGS_CHANGE = 4, SUBSCRIBE = 50,
                        UNSUBSCRIBE = 51, DAEMON_STOP = 60;

Map hello_params(std::uint64_t major, std::uint64_t minor) {
  return params(kv(1, u(major)), kv(2, u(minor)), kv(3, text("tests")));
}

TEST(Dispatch, UnknownNumbersAndGatedMethodsAnswer8003WithoutText) {
  ApiFixture f;
  // No hello has been said, so numbers that do not exist and methods that need a minor must look
  // the same to the client. The parameter is there to show that it does not alter the refusal.
  for (std::uint16_t m : {5, 9, 38, 69, 74, 1000, 65535}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(f.refusal(m, params(kv(1, text("anything")))), UNKNOWN_METHOD);
  }
  EXPECT_EQ(f.refusal(SETTINGS_GET), UNKNOWN_METHOD);  // no hello yet
  EXPECT_TRUE(f.call(STATUS));                         // ungated, even before hello
  // The gate compares against a minimum per method: minor 4 opens settings.get but still hides
  // method 42.
  f.hello(4);
  EXPECT_EQ(f.refusal(42), UNKNOWN_METHOD);  // clip.send_current needs 5
  EXPECT_TRUE(f.call(SETTINGS_GET));
}

TEST(Dispatch, StorageFailuresAnswer302WithoutText) {
  ApiFixture f;
  // Dropping the table makes the next relay query fail inside SQLite, so the whole path from a
  // database error to the answer and the engine condition is exercised.
  f.sql("DROP TABLE relays");
  const api::ApiError storage{ErrorCode::StorageFailure, std::nullopt};
  EXPECT_EQ(f.refusal(70), storage);      // relays.list
  EXPECT_EQ(f.refusal(STATUS), storage);  // its relay overview
  EXPECT_TRUE(f.engine->conditions->contains(engine::Condition::storage_failure));
}

TEST(Dispatch, ExtraKeysAreIgnoredAndPairingIsRouted) {
  ApiFixture f;
  f.hello(1);
  auto v = f.answer(24, params(kv(7, text("unknown key"))));  // pair.list
  EXPECT_TRUE(v.if_array()->empty());
  EXPECT_EQ(f.refusal(23, params(kv(1, id16(1)))), NOT_FOUND);  // pair.cancel
}

TEST(Hello, AnswersTheEngineAndFixesTheMinorOnce) {
  ApiFixture f;
  // A different major is refused with a text, and the following settings.get shows that the
  // refused hello did not open the gate.
  EXPECT_EQ(f.refusal(HELLO, hello_params(2, 3)),
            api::ApiError::make(ErrorCode::IpcVersion, "the IPC major version of the client and the engine differ"));
  EXPECT_EQ(f.refusal(SETTINGS_GET), UNKNOWN_METHOD);
  EXPECT_EQ(f.refusal(HELLO, params(kv(1, u(1)), kv(2, u(1)), kv(3, text(std::string(65, 'c'))))), SCHEMA);
  // Neither the wrong major nor the 65-byte client name may use up the one chance to fix the
  // minor.
  EXPECT_EQ(f.ctx.minor->load(), api::MINOR_UNSET);

  // The client offers minor 9 and the engine speaks 5, so the lower one, 5, is answered and
  // stored.
  auto v = f.answer(HELLO, hello_params(1, 9));
  EXPECT_EQ(*field(v, 1)->if_unsigned(), 1u);
  EXPECT_EQ(*field(v, 2)->if_unsigned(), 5u);
  EXPECT_EQ(*field(v, 3)->if_text(), VANTOR_TEST_ENGINE_VERSION);
  EXPECT_EQ(*field(v, 4)->if_text(), f.engine->peer_id);
  EXPECT_EQ(*field(v, 5)->if_text(), "test device");
  EXPECT_EQ(*field(v, 6)->if_bool(), false);
  EXPECT_EQ(f.ctx.minor->load(), 5u);
  EXPECT_TRUE(f.call(HELLO, hello_params(1, 0)));  // answered, but changes nothing
  EXPECT_EQ(f.ctx.minor->load(), 5u);
}

TEST(EngineStatus, KeysByMinorAndCounts) {
  ApiFixture f;
  f.add_peer('a', 1);
  f.add_incoming('a', 1, "pending_accept", f.now_ms());
  f.add_outgoing('a', 2, "queued", 10);
  f.add_outgoing('a', 3, "completed", 10);
  f.sql("UPDATE peers SET supplied_relay_url = 'wss://their.example' WHERE peer_id = '" + peer_id_of('a') + "'");
  // Asked before hello, so the keys added by minor 1 (6 and 8 are checked) must be absent. Key 5
  // counts unfinished transfers in both directions: one pending incoming and one queued outgoing
  // make 2, and the completed one is left out.
  auto before = f.answer(STATUS);
  EXPECT_EQ(*field(before, 1)->if_text(), f.engine->peer_id);
  EXPECT_EQ(*field(before, 3)->if_unsigned(), 0u);
  EXPECT_EQ(*field(before, 4)->if_unsigned(), 0u);  // a supplied relay is not ours
  EXPECT_EQ(*field(before, 5)->if_unsigned(), 2u);
  EXPECT_FALSE(field(before, 6));
  EXPECT_FALSE(field(before, 8));
  f.hello(1);
  auto after = f.answer(STATUS);
  EXPECT_EQ(*field(after, 6)->if_text(), f.engine->fingerprint);
  EXPECT_TRUE(field(after, 7)->if_array()->empty());
  const Value* clip = field(after, 8);  // no backend: mode 0, no apply, reason 0 + 1
  ASSERT_TRUE(clip);
  EXPECT_EQ(*field(*clip, 1)->if_unsigned(), 0u);
  EXPECT_EQ(*field(*clip, 2)->if_bool(), false);
  EXPECT_EQ(*field(*clip, 3)->if_unsigned(), 1u);
  EXPECT_FALSE(field(*clip, 4));

  // Key 7 lists the active conditions by number. It was empty above, and storage_failure alone now
  // appears as 2.
  f.engine->conditions->set(engine::Condition::storage_failure, true);
  auto flagged = f.answer(STATUS);
  ASSERT_EQ(field(flagged, 7)->if_array()->size(), 1u);
  EXPECT_EQ(*field(flagged, 7)->if_array()->at(0).if_unsigned(), 2u);
}

TEST(DeviceSetName, NormalisesStoresAndAnswersInHello) {
  ApiFixture f;
  const auto range = api::ApiError::invalid_params("display name must be 1..=64 bytes");
  EXPECT_EQ(f.refusal(SET_NAME, params(kv(1, text(std::string(65, 'n'))))), SCHEMA);
  EXPECT_EQ(f.refusal(SET_NAME, params(kv(1, text("")))), SCHEMA);
  // The length is checked twice. Here 21 characters of 3 bytes give 63 and pass the check on the
  // raw text, but NFC turns each into 6 bytes, 126 in all, so the refusal is the range error and
  // not the schema one.
  std::string grows;
  for (int i = 0; i < 21; ++i) grows += "\xe0\xa5\x98";  // 63 bytes, 126 in NFC
  EXPECT_EQ(f.refusal(SET_NAME, params(kv(1, text(grows)))), range);
  // 1 + 62 + 1 bytes is exactly the limit of 64. The outer spaces survive, so names are not
  // trimmed before they are stored.
  const std::string spaced = " " + std::string(62, 'x') + " ";
  ASSERT_TRUE(f.call(SET_NAME, params(kv(1, text(spaced)))));  // 64 bytes, kept as given
  EXPECT_EQ(f.sql_text("SELECT value FROM meta WHERE key = 'display_name'"), spaced);
  auto v = f.answer(HELLO, hello_params(1, 1));
  EXPECT_EQ(*field(v, 5)->if_text(), spaced);
}

TEST(Settings, GetFiltersAndChangeStoresOrRefuses) {
  ApiFixture f;
  f.hello(1);
  auto all = f.answer(SETTINGS_GET);
  EXPECT_EQ(field(all, 1)->if_map()->size(), 6u);
  // An empty filter selects nothing, whereas a missing filter selects all six settings.
  auto none = f.answer(SETTINGS_GET, params(kv(1, Value::from_array({}))));
  EXPECT_TRUE(field(none, 1)->if_map()->empty());
  protocol::cbor::Array seven;
  seven.push_back(u(7));
  // Reading an unknown id is no error, the id is just left out. Changing an unknown id further
  // down is refused.
  auto unknown = f.answer(SETTINGS_GET, params(kv(1, Value::from_array(std::move(seven)))));
  EXPECT_TRUE(field(unknown, 1)->if_map()->empty());
  EXPECT_EQ(f.refusal(SETTINGS_GET, params(kv(1, u(2)))), SCHEMA);

  auto change = [](std::uint64_t id, Value v) {
    Map m;
    protocol::api::put(m, id, std::move(v));
    return params(kv(1, Value::from_map(std::move(m))));
  };
  EXPECT_EQ(f.refusal(SETTINGS_CHANGE, change(2, Value::from_bool(true))),
            api::ApiError::invalid_params("setting 2 (max_clipboard_size) has the wrong type"));
  EXPECT_EQ(f.refusal(SETTINGS_CHANGE, change(9, u(1))), api::ApiError::invalid_params("unknown setting 9"));
  // The new value must reach the running settings object by the time the call returns, as the
  // engine's parts read it from there.
  ASSERT_TRUE(f.call(SETTINGS_CHANGE, change(2, u(8192))));
  EXPECT_EQ(f.engine->parts->settings->max_clipboard_size(), 8192u);
  // Null removes the stored value, so the next read gives the default of 262144 (256 * 1024) and
  // no longer 8192.
  ASSERT_TRUE(f.call(SETTINGS_CHANGE, change(2, Value::null())));
  protocol::cbor::Array two;
  two.push_back(u(2));
  auto back = f.answer(SETTINGS_GET, params(kv(1, Value::from_array(std::move(two)))));
  const Value* s2 = field(*field(back, 1), 2);
  ASSERT_TRUE(s2);
  EXPECT_EQ(*field(*s2, 1)->if_unsigned(), 262144u);
  EXPECT_EQ(*field(*s2, 2)->if_unsigned(), 0u);
}

// The connection's reader answers settings.get through answer_at_once: it must answer
// as dispatch does, gate included, and leave every other request untouched for dispatch.
TEST(Settings, AnsweredAtOnceAsDispatchAnswers) {
  ApiFixture f;
  auto at_once = [&](std::uint16_t method, Map p) {
    api::Request req{0, method, std::move(p)};
    return api::answer_at_once(req, f.ctx);
  };
  // The result has three layers: whether the request was answered here at all, then success or
  // error, then an optional value. Before hello the first layer is present and the second holds
  // the gate's error.
  auto before_hello = at_once(SETTINGS_GET, {});
  ASSERT_TRUE(before_hello);
  ASSERT_FALSE(*before_hello);
  EXPECT_EQ(before_hello->error(), UNKNOWN_METHOD);

  f.hello(1);
  auto filter = [] {
    protocol::cbor::Array ids;
    ids.push_back(u(2));
    ids.push_back(u(5));
    return params(kv(1, Value::from_array(std::move(ids))));
  };
  // Factories instead of maps, because each question is asked twice and either call consumes its
  // map.
  const std::pair<const char*, std::function<Map()>> asks[] = {
      {"all", [] { return Map{}; }},
      {"two ids", filter},
      {"bad filter", [] { return params(kv(1, u(2))); }},
  };
  for (const auto& [name, make] : asks) {
    SCOPED_TRACE(name);
    auto now = at_once(SETTINGS_GET, make());
    ASSERT_TRUE(now);
    auto dispatched = f.call(SETTINGS_GET, make());
    // Success must agree before the contents are compared; reading an error from one side and a
    // value from the other would be invalid.
    ASSERT_EQ(now->has_value(), dispatched.has_value());
    if (!dispatched) {
      EXPECT_EQ(now->error(), dispatched.error());
      continue;
    }
    ASSERT_TRUE(**now && *dispatched);
    EXPECT_EQ(***now, **dispatched);
  }

  // For another method nothing is returned and the parameters must not have been moved out, as the
  // same request goes on to dispatch afterwards.
  api::Request other{0, SET_NAME, params(kv(1, text("kept")))};
  EXPECT_FALSE(api::answer_at_once(other, f.ctx));
  ASSERT_EQ(other.params.size(), 1u);
  EXPECT_EQ(*other.params[0].value.if_text(), "kept");
}

TEST(Events, SubscribeReplacesTheMaskAndUnsubscribeClearsIt) {
  ApiFixture f;
  auto kinds = [](std::vector<std::uint64_t> ks) {
    protocol::cbor::Array a;
    for (auto k : ks) a.push_back(u(k));
    return params(kv(1, Value::from_array(std::move(a))));
  };
  // Each kind sets the bit of its own number: 4, 5 and 6 give 16 + 32 + 64 = 112. The repeated 6
  // sets the same bit again.
  ASSERT_TRUE(f.call(SUBSCRIBE, kinds({4, 5, 6, 6})));
  EXPECT_EQ(f.ctx.mask->load(), 0b111'0000u);
  // Kind 40 is accepted but sets no bit. Since a subscription replaces the mask and does not add
  // to it, kinds 4 to 6 are gone as well.
  ASSERT_TRUE(f.call(SUBSCRIBE, kinds({40})));
  EXPECT_EQ(f.ctx.mask->load(), 0u);
  // Leaves a mask that is not zero (bit 1, value 2), so that the two refusals below can be seen to
  // keep it.
  ASSERT_TRUE(f.call(SUBSCRIBE, kinds({1})));
  EXPECT_EQ(f.refusal(SUBSCRIBE, {}), SCHEMA);
  EXPECT_EQ(f.refusal(SUBSCRIBE, params(kv(1, u(4)))), SCHEMA);
  EXPECT_EQ(f.ctx.mask->load(), 0b10u);  // refusals leave it
  ASSERT_TRUE(f.call(UNSUBSCRIBE, params(kv(1, text("ignored")))));
  EXPECT_EQ(f.ctx.mask->load(), 0u);
}

TEST(DaemonStop, RefusedOnAnEmbeddedEngine) {
  ApiFixture f;
  EXPECT_EQ(f.refusal(DAEMON_STOP), api::ApiError::make(ErrorCode::PolicyDenied, "only a daemon can be stopped"));
}

}  // namespace
}  // namespace vantor::testing

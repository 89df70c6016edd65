// Clipboard methods over a started engine, with the test's memory backend or none.
#include "clipboard/support.hpp"
#include "engine/engine_parts.hpp"
#include "engineapi/api_fixture.hpp"

namespace vantor::testing {
namespace {

using protocol::ErrorCode;

// Checks the clipboard methods by sending numbered requests to a started engine and comparing the
// answers or the exact errors. Each test builds its own engine, so clipboard, settings and
// protocol minor start fresh, and hello raises the minor before the methods that need it. Sync is
// switched off through the settings method itself, so the policy refusals follow from the stored
// setting.
constexpr std::uint16_t PUSH = 40, GET = 41, SEND_CURRENT = 42, SETTINGS_CHANGE = 4;

const api::ApiError POLICY{ErrorCode::PolicyDenied, std::nullopt};

Value peer_list(std::vector<std::string> ids) {
  protocol::cbor::Array a;
  for (auto& id : ids) a.push_back(text(std::move(id)));
  return Value::from_array(std::move(a));
}

// Turns setting 1 off as a client would. Both callers have said hello by then. An ASSERT here
// leaves just this helper, so the calling test runs on after a failure.
void sync_off(ApiFixture& f) {
  Map change;
  protocol::api::put(change, 1, Value::from_bool(false));
  ASSERT_TRUE(f.call(SETTINGS_CHANGE, params(kv(1, Value::from_map(std::move(change))))));
}

TEST(ClipPushLocal, ParametersSyncSwitchAndTheNewLocalItem) {
  ApiFixture f;
  EXPECT_EQ(f.refusal(PUSH), SCHEMA);
  EXPECT_EQ(f.refusal(PUSH, params(kv(1, u(5)))), SCHEMA);
  EXPECT_EQ(f.refusal(PUSH, params(kv(1, text("x")), kv(2, peer_list({std::string(31, 'a')})))), SCHEMA);
  // An empty peer list is malformed; it is not read as a push without a restriction.
  EXPECT_EQ(f.refusal(PUSH, params(kv(1, text("x")), kv(2, peer_list({})))), SCHEMA);
  const auto clock_before = f.sql_text("SELECT hex(value) FROM meta WHERE key = 'clipboard_hlc'");
  ASSERT_TRUE(f.call(PUSH, params(kv(1, text("hello there")), kv(2, peer_list({peer_id_of('a')})))));
  EXPECT_NE(f.sql_text("SELECT hex(value) FROM meta WHERE key = 'clipboard_hlc'"), clock_before);  // stamped

  f.hello(1);
  sync_off(f);
  EXPECT_EQ(f.refusal(PUSH, params(kv(1, text("x")))), POLICY);
}

TEST(ClipGet, ReadsItsIdOnlyFromMinorOne) {
  ApiFixture f;
  // Minor 0 (no hello): the map is not read, a bad id is ignored.
  EXPECT_TRUE(field(f.answer(GET, params(kv(1, bytes(Bytes(5, 1))))), 1) == nullptr);
  f.hello(1);
  EXPECT_TRUE(f.answer(GET).if_map()->empty());
  // From minor 1 a well-formed but unknown id is told apart from a malformed one: 16 bytes give
  // not found, 15 bytes a schema error.
  EXPECT_EQ(f.refusal(GET, params(kv(1, id16(3)))), NOT_FOUND);
  EXPECT_EQ(f.refusal(GET, params(kv(1, bytes(Bytes(15, 3))))), SCHEMA);
}

TEST(ClipSendCurrent, OutcomesByClipboardState) {
  auto backend = std::make_shared<clipboard::testing::MemoryBackend>();
  ApiFixture f(backend);
  EXPECT_EQ(f.refusal(SEND_CURRENT), UNKNOWN_METHOD);  // minor 5 only
  f.hello(5);
  // Reads key 1 of an accepted answer; refusals have to go through f.refusal instead.
  auto outcome = [&](Map p = {}) {
    auto v = f.answer(SEND_CURRENT, std::move(p));
    return *field(v, 1)->if_unsigned();
  };
  EXPECT_EQ(outcome(), 1u);  // empty clipboard
  // Outcome 0 comes with the size, 9 for "some text" (4 + 1 + 4), and two lists that stay empty
  // because this engine has no peers.
  backend->copy("some text");
  auto sent = f.answer(SEND_CURRENT);
  EXPECT_EQ(*field(sent, 1)->if_unsigned(), 0u);
  EXPECT_EQ(*field(sent, 2)->if_unsigned(), 9u);
  EXPECT_TRUE(field(sent, 3)->if_array()->empty());
  EXPECT_TRUE(field(sent, 4)->if_array()->empty());
  EXPECT_EQ(f.refusal(SEND_CURRENT, params(kv(1, peer_list({std::string(31, 'a')})))), SCHEMA);
  backend->current = clipboard::Unreadable{};  // the read was cut at its bound
  EXPECT_EQ(outcome(), 3u);

  f.engine->conditions->set(engine::Condition::clipboard_backend_failed, true);
  EXPECT_EQ(outcome(), 3u);
  // With outcome 3 the map holds key 1 alone, without the size and the lists.
  auto only_key = f.answer(SEND_CURRENT);
  EXPECT_EQ(only_key.if_map()->size(), 1u);

  sync_off(f);
  EXPECT_EQ(f.refusal(SEND_CURRENT), POLICY);  // also while unreadable
}

TEST(ClipSendCurrent, WithoutABackendTheClipboardIsUnavailable) {
  ApiFixture f;
  f.hello(5);
  auto v = f.answer(SEND_CURRENT);
  EXPECT_EQ(*field(v, 1)->if_unsigned(), 3u);
}

}  // namespace
}  // namespace vantor::testing

/*
 * Tests the command channel as plain functions, without a window or a page: the allow-list, the
 * admission of a message from a given sender, the strict JSON parser and the encoding of replies.
 * Admission combines the first three concerns, so its case table covers sender, command name and
 * message shape together, and the parser's nesting and duplicate-key rules then get tests of their
 * own. Errors are compared as whole strings, so a change of wording fails here.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "shell/channel.hpp"

namespace brindlex::shell {
namespace {

// The sender that the listed command is admitted from. The sender cases below each change one of
// its three values: window, top frame or origin.
const Sender PAGE{"main", true, "brindlex://app"};

TEST(AllowList, SortedAndUniqueSoLookupsFindEveryName) {
  // The predicate stops at the first neighbours that are equal or out of order, such as "b", "b"
  // or "b", "a". Reaching the end therefore proves a strictly ascending list.
  EXPECT_TRUE(std::adjacent_find(ALLOWED_COMMANDS.begin(), ALLOWED_COMMANDS.end(),
                                 [](auto a, auto b) { return a >= b; }) == ALLOWED_COMMANDS.end());
  for (auto name : ALLOWED_COMMANDS) EXPECT_TRUE(command_allowed(name)) << name;
}

struct AdmitCase {
  const char* name;
  Sender sender;
  const char* message;
  const char* want_error;  // nullptr: admitted
};

// A wrong sender gets the same text as an unlisted command, so the reply does not tell which check
// failed. Malformed messages get a different prefix followed by the reason.
const AdmitCase admit_cases[] = {
    {"listed command from the page", PAGE, R"({"command":"engine_snapshot","args":{"a":1}})", nullptr},
    {"unlisted command", PAGE, R"({"command":"plugin:notification|notify","args":{}})",
     "Command plugin:notification|notify not allowed by ACL"},
    {"name differing in case", PAGE, R"({"command":"App_Quit","args":{}})", "Command App_Quit not allowed by ACL"},
    {"another window", {"settings", true, "brindlex://app"}, R"({"command":"app_quit","args":{}})",
     "Command app_quit not allowed by ACL"},
    {"a subframe of our origin", {"main", false, "brindlex://app"}, R"({"command":"app_quit","args":{}})",
     "Command app_quit not allowed by ACL"},
    {"an opaque origin", {"main", true, "null"}, R"({"command":"app_quit","args":{}})",
     "Command app_quit not allowed by ACL"},
    {"another host on our scheme", {"main", true, "brindlex://other"}, R"({"command":"app_quit","args":{}})",
     "Command app_quit not allowed by ACL"},
    {"duplicate top-level key", PAGE, R"({"command":"tray_status","command":"app_quit","args":{}})",
     "invalid command message: duplicate key \"command\""},
    {"duplicate key inside args", PAGE, R"({"command":"peer_rename","args":{"alias":"a","alias":"b"}})",
     "invalid command message: duplicate key \"alias\""},
    {"args not an object", PAGE, R"({"command":"app_quit","args":[]})",
     "invalid command message: expected {\"command\", \"args\"}"},
    {"an extra key", PAGE, R"({"command":"app_quit","args":{},"x":1})",
     "invalid command message: expected {\"command\", \"args\"}"},
    {"not JSON", PAGE, R"({"command":)", "invalid command message: not valid JSON"},
    {"trailing text", PAGE, R"({"command":"app_quit","args":{}} x)", "invalid command message: not valid JSON"},
};

TEST(Admit, ChecksSenderNameAndShape) {
  for (const auto& c : admit_cases) {
    SCOPED_TRACE(c.name);
    auto got = admit(c.sender, c.message);
    // Admitted cases share this one expected name and argument object; another admitted case with
    // other values would need its expectations in the table.
    if (!c.want_error) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->name, "engine_snapshot");
      EXPECT_EQ(got->args, Json({{"a", 1}}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want_error);
    }
  }
}

TEST(ParseStrict, LimitsNesting) {
  // Both texts are well-formed JSON, so only depth can refuse one. 70 levels fail and 60 pass,
  // which places the limit between them without fixing its exact value.
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  auto got = parse_strict(deep);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "nested too deeply");
  EXPECT_TRUE(parse_strict(std::string(60, '[') + std::string(60, ']')));
}

// Keys count as duplicates only within one object; here "a" appears twice in the text but once in
// each object.
TEST(ParseStrict, SameKeyInSiblingObjectsIsFine) {
  auto got = parse_strict(R"([{"a":1},{"a":2}])");
  ASSERT_TRUE(got) << got.error();
}

TEST(EncodeReply, OkAndErrShapes) {
  EXPECT_EQ(encode_reply(Json(nullptr)), R"({"ok":null})");
  EXPECT_EQ(encode_reply(vantor::unexpected(Json({{"error", "invalid"}}))), R"({"err":{"error":"invalid"}})");
  // Text that is not UTF-8 still gives an answer instead of an exception.
  EXPECT_EQ(encode_reply(Json(std::string("a\xff"))), "{\"ok\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace brindlex::shell

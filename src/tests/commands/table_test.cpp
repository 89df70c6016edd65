/*
 * Checks three parts of the command layer by direct calls, with no application or engine: the
 * command table, the argument reader and the relay token decoder. The table tests pin the set of
 * names, which of them are synchronous, and exact lookup. The argument tests feed parsed JSON to
 * Args and tell a refused value from an absent one. The token tests compare decoded bytes and list
 * the spellings that must fail.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "commands/args.hpp"
#include "commands/relay_token.hpp"
#include "commands/table.hpp"
#include "records/strict_json.hpp"

namespace {

using namespace brindlex::commands;
using brindlex::records::parse_strict;

TEST(CommandTable, FiftyThreeDistinctNamesNineSynchronous) {
  // Sets count distinct names, so a repeated name adds nothing. A new command changes the 53
  // below, and want_sync as well if it is synchronous.
  std::set<std::string_view> names;
  std::set<std::string_view> sync;
  for (const auto& c : command_table()) {
    names.insert(c.name);
    if (c.mode == Mode::sync) sync.insert(c.name);
    EXPECT_EQ(find_command(c.name)->name, c.name);
  }
  EXPECT_EQ(names.size(), 53u);
  const std::set<std::string_view> want_sync{"app_quit",           "app_version",        "tray_status",
                                             "engine_retry",       "engine_snapshot",    "clipboard_activity",
                                             "default_target_get", "update_install_get", "send_choose_discard"};
  EXPECT_EQ(sync, want_sync);
}

TEST(CommandTable, MatchesBytesExactly) {
  for (const char* name : {"APP_QUIT", "app_quit ", " app_quit", "app_qui", "app_quit\n", "", "transfer_lis",
                           "update_notice_open_download_pages"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(find_command(name));
  }
}

// Dereferences without a check, so the text must be valid JSON.
Json j(const char* text) { return *parse_strict(text); }

TEST(Args, RefusalsAreStringsNamingKeyAndCommand) {
  Json payload = j(R"({"handle": "00"})");
  Args a("pair_confirm", payload);
  auto accept = a.boolean("accept");
  ASSERT_FALSE(accept);
  ASSERT_TRUE(accept.error().is_string());
  auto text = accept.error().get<std::string>();
  EXPECT_NE(text.find("pair_confirm"), std::string::npos) << text;
  EXPECT_NE(text.find("accept"), std::string::npos) << text;
}

TEST(Args, TypesAndOptionals) {
  struct Case {
    const char* payload;
    // The limits are those of 32 bits: 4294967295 passes, and 4294967296 is refused instead of
    // wrapping to 0. For a required key null is refused just as a missing key is, and so is a
    // payload that is not an object.
    bool ok;
  };
  // send_cancel's id: an unsigned 32-bit number.
  for (const Case& c : {Case{R"({"id": 0})", true}, Case{R"({"id": 4294967295})", true},
                        Case{R"({"id": -1})", false}, Case{R"({"id": 4294967296})", false},
                        Case{R"({"id": 1.5})", false}, Case{R"({"id": "1"})", false}, Case{R"({})", false},
                        Case{R"({"id": null})", false}, Case{R"([1])", false}}) {
    SCOPED_TRACE(c.payload);
    Json payload = j(c.payload);
    auto got = Args("send_cancel", payload).u32("id");
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      EXPECT_TRUE(got.error().is_string());
    }
  }
  // transfer_list: only includeTerminal is required.
  Json list_args = j(R"({"includeTerminal": false})");
  Args list("transfer_list", list_args);
  EXPECT_EQ(*list.boolean("includeTerminal"), false);
  // The star opens the Result, so these lines expect success with an empty optional. The
  // includeTerminal line below has no star and expects an error.
  EXPECT_FALSE(*list.opt_direction("direction"));
  EXPECT_FALSE(*list.opt_text("peerId"));
  EXPECT_FALSE(*list.opt_text("cursor"));
  EXPECT_FALSE(list.opt_text("includeTerminal"));  // present with the wrong type
  // No argument object at all reads as an object without keys.
  const Json none, yes = j(R"({"useRelay": "yes"})"), body = Json::binary({1, 2});
  EXPECT_FALSE(*Args("pair_invite", none).opt_boolean("useRelay"));
  EXPECT_FALSE(Args("pair_invite", yes).opt_boolean("useRelay"));
  EXPECT_FALSE(Args("pair_invite", body).opt_boolean("useRelay"));
  // One item that is not a string refuses the whole list, while an empty list is accepted at this
  // level.
  const Json mixed = j(R"({"peerIds": ["a", 1]})"), empty = j(R"({"peerIds": []})");
  EXPECT_FALSE(Args("transfer_choose_files", mixed).texts("peerIds"));
  EXPECT_TRUE(Args("transfer_choose_files", empty).texts("peerIds"));
}

TEST(RelayToken, TrimsAndDecodesStrictly) {
  // Returns nullopt for a refusal, which keeps it apart from a token that decodes to nothing.
  auto bytes = [](std::string_view t) -> std::optional<std::string> {
    auto got = decode_relay_token(t);
    if (!got) return std::nullopt;
    return std::string(vantor::as_text(got->reveal()));
  };
  EXPECT_EQ(bytes("c2VjcmV0"), "secret");
  EXPECT_EQ(bytes(" \t c2VjcmV0\n"), "secret");
  // Eleven characters need one padding sign; three are accepted because trailing signs are dropped
  // whatever their number.
  EXPECT_EQ(bytes("c2VjcmV0LXQ==="), "secret-t");
  EXPECT_EQ(bytes("\xe2\x80\x83" "c2VjcmV0LXQ=\xc2\xa0"), "secret-t");  // em space, no-break space
  EXPECT_EQ(bytes(" == \n"), "");
  EXPECT_EQ(bytes(""), "");
  // The URL alphabet: '-' is 62, '_' is 63 and '8' is 60, so the bits 111110 111111 111100 give FB
  // FF with two zero bits left over.
  EXPECT_EQ(bytes("-_8"), std::string("\xfb\xff"));
  // In order: the standard alphabet, a space inside, a lone last character (6 bits make no byte),
  // leftover bits that are not zero ('R' is 010001, 'Q' would be 010000), padding in the middle,
  // and a control character that is not trimmed.
  for (const char* bad : {"+/8", "c2Vj cmV0", "c2VjcmV0L", "c2VjcmV0LXR", "c2=VjcmV0", "c2VjcmV0\x01"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(bytes(bad));
  }
}

}  // namespace

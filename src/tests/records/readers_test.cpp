/*
 * Feeds JSON text through parse_strict and hands the parsed value to readers that turn it into
 * typed records, checking accepted values, refused shapes and the wording of two errors. A result
 * is dereferenced at once where the input must be accepted, and tested for a value where it must
 * not. What null means depends on the reader: the required value of a one-key object, a field left
 * absent, or a wrong type. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "records/readers.hpp"
#include "records/strict_json.hpp"

namespace {

using namespace brindlex::records;

// The text must be valid for parse_strict, because the result is dereferenced unchecked. A test of
// malformed text has to call parse_strict itself.
Json j(const char* text) { return *parse_strict(text); }

TEST(ReadDirection, AcceptsWordOrOneKeyObject) {
  struct Case {
    const char* json;
    std::optional<TransferDirection> want;
  };
  const Case cases[] = {
      {R"("incoming")", TransferDirection::incoming},
      {R"({"outgoing": null})", TransferDirection::outgoing},
      {R"("Incoming")", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"incoming": null, "outgoing": null})", std::nullopt},
      {R"({"incoming": 1})", std::nullopt},
      {R"(0)", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = read_direction(j(c.json));
    // ASSERT ends the test on a mismatch, so *got below is reached only when both sides hold a
    // value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  EXPECT_NE(read_direction(j(R"("sideways")")).error().reason.find("`incoming` or `outgoing`"), std::string::npos);
}

TEST(ReadSizeLimit, UnlimitedOrBytes) {
  EXPECT_EQ(*read_size_limit(j(R"("unlimited")")), SizeLimit{});
  EXPECT_EQ(*read_size_limit(j(R"({"unlimited": null})")), SizeLimit{});
  // 2^64 - 1, the top of the unsigned 64-bit range, must come through exactly; a detour through
  // double would round it up to 2^64.
  EXPECT_EQ(*read_size_limit(j(R"({"bytes": 18446744073709551615})")), SizeLimit{18446744073709551615ull});
  for (const char* bad : {R"("bytes")", R"({"bytes": -1})", R"({"bytes": 1.5})", R"({"bytes": null})",
                          R"({"bytes": 1, "unlimited": null})", R"(7)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_size_limit(j(bad)));
  }
}

TEST(ReadPolicyChange, NullAndMissingLeaveFieldsAbsentAndOtherKeysAreIgnored) {
  auto got = read_policy_change(j(R"({"maxFileSize": "unlimited", "clipSend": null, "colour": "red"})"));
  ASSERT_TRUE(got) << got.error().reason;
  // Only max_file_size is set here: "unlimited" is a present value, an empty SizeLimit, and
  // differs from the absent field that null leaves.
  PolicyChange want;
  want.max_file_size = SizeLimit{};
  EXPECT_EQ(*got, want);

  auto all = read_policy_change(j(R"({"acceptMode": "auto", "clipSend": true, "clipReceive": false,
      "maxFileSize": {"bytes": 10}, "maxIncompleteBytes": "unlimited", "maxPendingTransfers": 4294967295})"));
  ASSERT_TRUE(all) << all.error().reason;
  EXPECT_EQ(all->accept_mode, AcceptMode::automatic);
  EXPECT_EQ(all->clip_receive, false);
  EXPECT_EQ(all->max_file_size, SizeLimit{10});
  EXPECT_EQ(all->max_pending_transfers, 4294967295u);

  EXPECT_EQ(*read_policy_change(j("{}")), PolicyChange{});
}

TEST(ReadPolicyChange, WrongTypeFailsTheWhole) {
  // 4294967296 is one above the largest value the previous test accepts for the same key.
  for (const char* bad : {R"({"maxPendingTransfers": 4294967296})", R"({"maxFileSize": {"bytes": -1}})",
                          R"({"maxFileSize": {"bytes": 1.5}})", R"({"acceptMode": "Ask"})", R"({"clipSend": "yes"})",
                          R"([])", R"("policy")"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_policy_change(j(bad)));
  }
}

TEST(ReadSettingsPatch, ReadsTheSixKeys) {
  auto got = read_settings_patch(j(R"({"clipboardSync": false, "maxClipboardSize": 0, "showSourceDevice": true,
      "deliverLatestOnReconnect": null, "minFreeSpaceMargin": 18446744073709551615, "incomingDir": "/tmp/x"})"));
  ASSERT_TRUE(got) << got.error().reason;
  EXPECT_EQ(got->clipboard_sync, false);
  // Zero must arrive as a value; an absent field would compare unequal to 0u.
  EXPECT_EQ(got->max_clipboard_size, 0u);
  EXPECT_EQ(got->show_source_device, true);
  EXPECT_FALSE(got->deliver_latest_on_reconnect);
  EXPECT_EQ(got->min_free_space_margin, 18446744073709551615ull);
  EXPECT_EQ(got->incoming_dir, "/tmp/x");
  auto nulls = read_settings_patch(j(R"({"clipboardSync": null, "incomingDir": null})"));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, SettingsPatch{});
}

TEST(ReadSettingsPatch, RefusesExtraKeysWrongTypesAndNonObjects) {
  // The array holds six values of the right types in the order of the keys and is still refused:
  // fields are matched by name, not by position.
  for (const char* bad : {R"({"clipboardSync": true, "theme": "dark"})", R"({"maxClipboardSize": -1})",
                          R"({"maxClipboardSize": 1.5})", R"({"clipboardSync": "true"})", R"({"incomingDir": 5})",
                          R"([true, 1, true, true, 1, "/x"])", R"(null)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_settings_patch(j(bad)));
  }
  EXPECT_NE(read_settings_patch(j("5")).error().reason.find("struct SettingsPatch"), std::string::npos);
}

TEST(ReadDismissKind, WordsAndUnitObjects) {
  EXPECT_EQ(*read_dismiss_kind(j(R"("offer")")), DismissKind::offer);
  EXPECT_EQ(*read_dismiss_kind(j(R"({"notice": null})")), DismissKind::notice);
  for (const char* bad : {R"({"notice": true})", R"({})", R"(5)", R"("Notice")"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_dismiss_kind(j(bad)));
  }
}

TEST(ReadNumbers, U32Range) {
  EXPECT_EQ(*read_u32(j("4294967295")), 4294967295u);
  EXPECT_FALSE(read_u32(j("4294967296")));
  EXPECT_FALSE(read_u32(j("-1")));
  EXPECT_FALSE(read_u32(j("1.0")));
  EXPECT_FALSE(read_u32(j(R"("1")")));
  EXPECT_EQ(*read_u32(Json(std::int64_t{7})), 7u);  // a signed value built in code
  // This must fail rather than wrap: -7 converted to unsigned 64 bits would be
  // 18446744073709551609.
  EXPECT_FALSE(read_u64(Json(std::int64_t{-7})));
}

}  // namespace

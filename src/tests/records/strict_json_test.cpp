/*
 * Checks that parse_strict keeps the order of keys, refuses repeated keys, malformed text and
 * nesting beyond MAX_DEPTH, and reports errors without quoting the input.
 */
#include <gtest/gtest.h>

#include <string>

#include "records/strict_json.hpp"

namespace {

using brindlex::records::parse_strict;

TEST(ParseStrict, KeepsKeyOrderAndValues) {
  // "z" stands before "a" on purpose: a container that sorts its keys would dump "a" first.
  auto got = parse_strict(R"({"z": 1, "a": [true, null, "x"], "m": {"b": 2, "a": -3}})");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->dump(), R"({"z":1,"a":[true,null,"x"],"m":{"b":2,"a":-3}})");
}

TEST(ParseStrict, RefusesRepeatedKeyAtAnyDepth) {
  const char* cases[] = {
      R"({"a": 1, "a": 2})",
      R"({"args": {"patch": {"clipboardSync": true, "clipboardSync": false}}})",
      R"([{"x": 1}, {"y": 1, "y": 1}])",
      R"({"a": {"k": 1}, "b": [{"k": 1, "k": 2}]})",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto got = parse_strict(c);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text.find("duplicate key"), std::string::npos);
  }
}

TEST(ParseStrict, SameKeyInSiblingObjectsIsFine) {
  // Repeats are judged per object: "k" occurs in four objects here, once in each.
  auto got = parse_strict(R"({"a": {"k": 1}, "b": {"k": 2}, "c": [{"k": 3}, {"k": 4}]})");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ((*got)["c"][1]["k"], 4);
}

TEST(ParseStrict, MalformedInputNamesNoContent) {
  // A relay token may sit in the text; the error must not echo it.
  auto got = parse_strict(R"({"token": "c2VjcmV0LXRva2Vu" "url": 1})");
  ASSERT_FALSE(got);
  // The comma after the token value is missing, so parsing fails right behind it, where a message
  // quoting the last text read would show it.
  EXPECT_EQ(got.error().text.find("c2VjcmV0"), std::string::npos) << got.error().text;
  EXPECT_FALSE(parse_strict(R"({"a": "\xff"})"));  // not UTF-8
  EXPECT_FALSE(parse_strict("{} {}"));
  EXPECT_FALSE(parse_strict(""));
}

TEST(ParseStrict, BoundsNesting) {
  // MAX_DEPTH arrays inside one another are the deepest input accepted; one more pair of brackets
  // is refused.
  std::string deep(brindlex::records::MAX_DEPTH, '[');
  deep += std::string(brindlex::records::MAX_DEPTH, ']');
  EXPECT_TRUE(parse_strict(deep));
  std::string deeper = "[" + deep + "]";
  EXPECT_FALSE(parse_strict(deeper));
}

}  // namespace

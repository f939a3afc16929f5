/*
 * Checks the state scanner against nlohmann::json. validate_json and scan_local_state must accept
 * exactly what nlohmann::json::accept accepts, report errors by line and column, and handle very
 * deep nesting. scan_local_state must pick string-id records from the top-level notes and tags
 * arrays, and compact_json_text must drop only whitespace outside strings.
 */
#include "storage/sqlite_state_scan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vm {
namespace {

// The scanner must agree with a full JSON parser on what is JSON, or a save could
// store a snapshot the load then refuses (or refuse one the notebook can read).
TEST(StateScan, AcceptsExactlyWhatAJsonParserAccepts) {
  const char* inputs[] = {
      "{}",
      "[]",
      "null",
      "true",
      "0",
      "-0",
      "1.5e-3",
      "-12E+4",
      "\"text\"",
      " {\"a\" : [1, 2, {\"b\": null}]} ",
      "{\"notes\":[]}",
      "[[[[[]]]]]",
      "\"\\u00e9\\n\\t\\\\\\/\\\"\"",
      "\"\\ud83c\\udfad\"",
      "\"caf\xC3\xA9\"",
      "\"\xF0\x9F\x8E\xAD\"",
      "{\"a\":1,\"a\":2}",
      // refused
      "",
      "   ",
      "{",
      "}",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{a:1}",
      "[1 2]",
      "01",
      "1.",
      ".5",
      "-",
      "1e",
      "+1",
      "nul",
      "tru",
      "NaN",
      "'x'",
      "\"unterminated",
      "\"bad \\x escape\"",
      "\"\\u12\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"tab\there\"",
      "\"line\nbreak\"",
      "\"\xFF\"",
      "\"\xC3\"",
      "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "{} {}",
      "[] x",
      "{\"notes\":[{\"id\":\"a\"},]}",
      "{\"notes\":[{\"id\":\"a\" \"b\":1}]}",
      "{\"notes\":[{\"id\":}]}",
      "{\"tags\":[1,2",
  };
  for (const char* input : inputs) {
    // Each verdict comes from nlohmann::json::accept at run time, so a new input needs no
    // expectation beside it.
    bool expected = nlohmann::json::accept(input);
    EXPECT_EQ(validate_json(input).ok(), expected) << input;
    EXPECT_EQ(scan_local_state(input).ok(), expected) << input;
  }
}

TEST(StateScan, RefusesAByteOrderMarkAsThePageWould) { EXPECT_FALSE(validate_json("\xEF\xBB\xBF{}").ok()); }

TEST(StateScan, DeepNestingIsCheckedWithoutExhaustingTheStack) {
  // This nests 200000 levels; dropping the first bracket leaves one close bracket unmatched, which
  // must be refused.
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_TRUE(validate_json(deep).ok());
  EXPECT_FALSE(validate_json(deep.substr(1)).ok());
  // The deep array is a field of one note, so it still yields exactly one record.
  std::string state = "{\"notes\":[{\"id\":\"n\",\"x\":" + deep + "}]}";
  auto scanned = scan_local_state(state);
  ASSERT_TRUE(scanned.ok()) << scanned.error();
  EXPECT_EQ(scanned->notes.size(), 1u);
}

TEST(StateScan, ErrorsSayWhere) {
  auto result = validate_json("{\n  \"a\": tru\n}");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "invalid literal at line 2 column 8");
  EXPECT_EQ(validate_json("[1,").error(), "unexpected end of input at line 1 column 4");
}

TEST(StateScan, PicksRecordsWithStringIds) {
  // Only entries of the top-level notes array count: settings.notes and nested refs are ignored,
  // entries without a string id are skipped, a repeated id key takes the last value, and a tags
  // object yields no tags.
  auto scanned = scan_local_state(R"({
    "settings": {"notes": [{"id": "not-a-note"}]},
    "notes": [
      {"id": "n1", "body": "Fade \"up\" slowly", "refs": [ {"id": "nested"} ]},
      {"body": "no id"},
      {"id": 7},
      "loose text",
      {"id": "n\u00e9\"2", "id2": "x"},
      {"id": "first", "id": "last"}
    ],
    "tags": {"id": "an object, not an array"}
  })");
  ASSERT_TRUE(scanned.ok()) << scanned.error();
  std::vector<std::string> ids;
  for (const auto& record : scanned->notes) ids.push_back(record.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"n1", "n\xC3\xA9\"2", "last"}));
  EXPECT_TRUE(scanned->tags.empty());
  EXPECT_EQ(scanned->notes[0].json(), R"({"id":"n1","body":"Fade \"up\" slowly","refs":[{"id":"nested"}]})");
  for (const auto& record : scanned->notes)
    EXPECT_TRUE(nlohmann::json::accept(record.json())) << record.json();
}

TEST(StateScan, RepeatedArraysKeepTheLastOne) {
  // A later key of the same name replaces the earlier one even when its value is not an array,
  // which leaves notes empty.
  auto scanned =
      scan_local_state(R"({"tags":[{"id":"a"}],"tags":[{"id":"b"}],"notes":[{"id":"n"}],"notes":5})");
  ASSERT_TRUE(scanned.ok()) << scanned.error();
  ASSERT_EQ(scanned->tags.size(), 1u);
  EXPECT_EQ(scanned->tags[0].id, "b");
  EXPECT_TRUE(scanned->notes.empty());
}

TEST(StateScan, CompactTextKeepsStringsIntact) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"{ \"a\" : [ 1 , 2 ] }", "{\"a\":[1,2]}"},
      {"{\"t\": \"two  spaces\\\" and \\\\\" }", "{\"t\":\"two  spaces\\\" and \\\\\"}"},
      {"\n\t{\r\n}", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_json_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vm

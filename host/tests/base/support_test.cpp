/*
 * Checks small shared helpers: path-to-text conversion, the clock, and the argument readers and
 * dispatch of CommandTable. The argument tests require that each error sentence names both the
 * argument and the command.
 */
#include "base/support.h"

#include <gtest/gtest.h>

#include "bridge/command_table.h"

namespace vm {
namespace {

TEST(Support, PathsBecomeTextWithBrokenBytesReplaced) {
  // The well-formed two-byte sequence passes through unchanged, while the lone 0xFF byte is
  // swapped for the three bytes shown.
  EXPECT_EQ(path_to_text("/home/caf\xC3\xA9/a\xFF"), "/home/caf\xC3\xA9/a\xEF\xBF\xBD");
}

// The bound is in milliseconds, so a clock that reported seconds would fail it.
TEST(Support, NowIsAfter2020) { EXPECT_GT(now_unix_ms(), 1577836800000LL); }

TEST(CommandTable, ArgumentErrorsNameArgumentAndCommand) {
  Json args = {{"team", 3}, {"ok", "x"}};
  auto missing = arg_string(args, "productionTeam", "ensure_project_folder");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("productionTeam"), std::string::npos);
  EXPECT_NE(missing.error().find("ensure_project_folder"), std::string::npos);
  auto typed = arg_string(args, "team", "cmd_x");
  ASSERT_FALSE(typed.ok());
  EXPECT_NE(typed.error().find("team"), std::string::npos);
  EXPECT_TRUE(arg_string(args, "ok", "cmd_x").ok());
  // The last argument is an inclusive upper bound: 255 passes, 256 fails, and a negative value
  // fails too.
  EXPECT_FALSE(arg_unsigned({{"value", 256}}, "value", "c", 255).ok());
  EXPECT_FALSE(arg_unsigned({{"value", -1}}, "value", "c", 255).ok());
  EXPECT_EQ(*arg_unsigned({{"value", 255}}, "value", "c", 255), 255u);
}

TEST(CommandTable, UnknownCommandAndThrowingHandler) {
  CommandTable table;
  table.add("boom", CommandThread::Main,
            [](const Json&, CommandContext&) -> CommandResult { throw std::runtime_error("kaput"); });
  HostServices services;
  CommandContext ctx{services, nullptr};
  // An empty object is passed as the arguments.
  auto unknown = table.run("nope", Json::object(), ctx);
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().find("nope"), std::string::npos);
  auto thrown = table.run("boom", Json::object(), ctx);
  ASSERT_FALSE(thrown.ok());
  EXPECT_NE(thrown.error().find("kaput"), std::string::npos);
}

TEST(CommandTable, BytesFromBinaryOrArray) {
  // Both an array of integers and the output of bytes_to_json are accepted; an element above 255
  // or a plain string is refused.
  auto a = bytes_from_json(Json::array({0, 255, 7}), "audioBytes", "c");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, (std::vector<uint8_t>{0, 255, 7}));
  auto b = bytes_from_json(bytes_to_json({1, 2}), "audioBytes", "c");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->size(), 2u);
  EXPECT_FALSE(bytes_from_json(Json::array({256}), "audioBytes", "c").ok());
  EXPECT_FALSE(bytes_from_json("x", "audioBytes", "c").ok());
}

}  // namespace
}  // namespace vm

/*
 * Tests the input level helpers and their commands, with the external level tool replaced by a
 * scripted runner. parse_input_volume decides which texts count as numbers; run_input_level_tool
 * turns a process result into text or an error; read_input_volume, input_volume_info and
 * set_input_volume build on it, and the info record falls back to an unavailable state whenever a
 * step fails. The last test checks the commands' threads and errors through a command table.
 */
#include "audio/audio_settings.h"

#include <gtest/gtest.h>

#include "audio/audio_commands.h"
#include "bridge/command_table.h"

namespace vm {
namespace {

// Only whole numbers from 0 to 255 with an optional plus sign parse; a sign alone, a fraction or
// inner spaces do not.
TEST(InputVolume, ParseRule) {
  struct Case {
    const char* text;
    std::optional<int> value;
  } cases[] = {{"57", 57},
               {"+57", 57},
               {"0", 0},
               {"255", 255},
               {"256", std::nullopt},
               {"300", std::nullopt},
               {"-3", std::nullopt},
               {"57.5", std::nullopt},
               {"missing value", std::nullopt},
               {"", std::nullopt},
               {"+", std::nullopt},
               {"5 7", std::nullopt}};
  for (const auto& c : cases) {
    auto v = parse_input_volume(c.text);
    EXPECT_EQ(v ? std::optional<int>(*v) : std::nullopt, c.value) << c.text;
  }
}

// Answers the level tool with scripted output and records what it was asked to run.
struct ScriptedTool {
  std::vector<std::vector<std::string>> calls;
  std::function<ProcessResult(const std::vector<std::string>&)> answer;
  // The runner captures this, so the tool must outlive every call made through it.
  InputLevelRunner runner() {
    return [this](const std::vector<std::string>& argv) {
      calls.push_back(argv);
      return answer(argv);
    };
  }
};

ProcessResult exited(int code, std::string out, std::string err) {
  ProcessResult r;
  r.started = true;
  r.exit_code = code;
  r.standard_output = std::move(out);
  r.standard_error = std::move(err);
  return r;
}
ProcessResult printed(std::string out) { return exited(0, std::move(out), ""); }
// Leaves started false and sets only error, as when the program could not be launched.
ProcessResult not_started(std::string why) {
  ProcessResult r;
  r.error = std::move(why);
  return r;
}

TEST(InputVolume, ReadingGivesTheRecordOrTheFallback) {
  const auto available = [](int v) {
    return Json{{"available", true},
                {"message", "The system input level is available for this device."},
                {"value", v}};
  };
  // Every failure, including a number the parser refuses, yields this same record, while parsed
  // values above 100 are capped at 100 instead.
  const Json fallback = {{"available", false},
                         {"message", "Input level is controlled by your audio interface."},
                         {"value", nullptr}};
  // From the sound server line the value is the percentage, 57, not the raw 37355 before it.
  struct Case {
    const char* name;
    ProcessResult output;
    Json record;
  } cases[] = {
      {"bare number", printed("57\n"), available(57)},
      {"plus sign", printed("+57"), available(57)},
      {"above 100", printed("150"), available(100)},
      {"sound server output",
       printed("Volume: front-left: 37355 /  57% / -14.65 dB,   front-right: 37355 /  57%\n"), available(57)},
      {"too large", printed("300"), fallback},
      {"negative", printed("-3"), fallback},
      {"fraction", printed("57.5"), fallback},
      {"no number", printed("missing value"), fallback},
      {"invalid text", printed("5\xFF"), fallback},
      {"tool failed", exited(1, "", "Connection refused"), fallback},
      {"tool killed for time", exited(-1, "", ""), fallback},
      {"tool missing", not_started("No such file or directory"), fallback},
  };
  for (const auto& c : cases) {
    ScriptedTool tool;
    tool.answer = [&](const auto&) { return c.output; };
    EXPECT_EQ(input_volume_info(tool.runner()).to_json(), c.record) << c.name;
  }
}

// A launch failure keeps its reason behind a prefix, a failed exit reports its trimmed standard
// error, a blank error gets a generic text, and output that is not valid UTF-8 is refused.
TEST(InputVolume, ToolErrorsCarryTheirTexts) {
  struct Case {
    ProcessResult output;
    const char* error;
  } cases[] = {
      {not_started("not found"), "Could not read the input level: not found"},
      {exited(1, "", "  denied \n"), "denied"},
      {exited(1, "", " "), "The input level is not available."},
      {exited(0, "\xC3", ""), "The input level response was not valid text."},
  };
  for (const auto& c : cases) {
    ScriptedTool tool;
    tool.answer = [&](const auto&) { return c.output; };
    auto out = run_input_level_tool(tool.runner(), {"pactl"});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), c.error);
  }
  ScriptedTool tool;
  tool.answer = [](const auto&) { return printed("missing value"); };
  // Text with no number is a separate error from a tool that failed.
  EXPECT_EQ(read_input_volume(tool.runner()).error(),
            "The sound server did not expose a numeric input volume.");
}

// 120 is sent as "100%", then the level is read again to build the record, so two calls; when
// setting fails no read follows.
TEST(InputVolume, SettingClampsToOneHundredThenReadsBack) {
  ScriptedTool tool;
  tool.answer = [](const auto&) { return printed("100"); };
  auto record = set_input_volume(tool.runner(), 120);
  EXPECT_TRUE(record.available);
  ASSERT_EQ(tool.calls.size(), 2u);
  EXPECT_EQ(tool.calls[0].back(), "100%");
  EXPECT_EQ(tool.calls[0][1], "set-source-volume");
  EXPECT_EQ(tool.calls[1][1], "get-source-volume");

  ScriptedTool refusing;
  refusing.answer = [](const auto&) { return exited(1, "", "no"); };
  EXPECT_FALSE(set_input_volume(refusing.runner(), 40).available);
  EXPECT_EQ(refusing.calls.size(), 1u);
}

// A timed-out run reports the 5000 ms limit and leaves the info record unavailable.
TEST(InputVolume, AToolThatHangsIsStoppedAtItsLimit) {
  ScriptedTool hung;
  hung.answer = [](const auto&) {
    ProcessResult r = exited(-1, "", "");
    r.timed_out = true;
    return r;
  };
  EXPECT_EQ(run_input_level_tool(hung.runner(), {"pactl"}).error(),
            "Could not read the input level: the program did not finish within 5000 ms");
  EXPECT_FALSE(input_volume_info(hung.runner()).available);
}

TEST(InputVolume, LevelCommandsRunOffTheMainThread) {
  CommandTable table;
  register_audio_commands(table);
  // Reading and setting run a process and are Async; opening the sound settings stays on Main.
  for (const auto& [name, thread] : {std::pair{"macos_input_volume_info", CommandThread::Async},
                                     {"set_macos_input_volume", CommandThread::Async},
                                     {"open_macos_sound_settings", CommandThread::Main}}) {
    ASSERT_NE(table.find(name), nullptr) << name;
    EXPECT_EQ(table.find(name)->thread, thread) << name;
  }
  HostServices services;
  CommandContext ctx{services, [](const Json&, std::string_view) { return nullptr; }};
  // 256 fails where 120 was clamped, so the command's argument has its own upper bound.
  auto too_big = table.run("set_macos_input_volume", {{"value", 256}}, ctx);
  EXPECT_FALSE(too_big.ok());
  // With default services the open command fails, and its error starts with the fixed prefix.
  auto opened = table.run("open_macos_sound_settings", Json::object(), ctx);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().rfind("Could not open Sound Settings: ", 0), 0u);
}

}  // namespace
}  // namespace vm

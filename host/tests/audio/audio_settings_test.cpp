#include "audio/audio_settings.h"

#include <gtest/gtest.h>

#include "audio/audio_commands.h"
#include "bridge/command_table.h"

namespace vm {
namespace {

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
  std::function<Result<ProcessOutput>(const std::vector<std::string>&)> answer;
  ProcessRunner runner() {
    return [this](const std::vector<std::string>& argv) {
      calls.push_back(argv);
      return answer(argv);
    };
  }
};

ProcessOutput printed(std::string out) { return ProcessOutput{0, std::move(out), ""}; }

TEST(InputVolume, ReadingGivesTheRecordOrTheFallback) {
  const auto available = [](int v) {
    return Json{
        {"available", true}, {"message", "macOS input level is available for this device."}, {"value", v}};
  };
  const Json fallback = {{"available", false},
                         {"message", "Input level is controlled by your audio interface."},
                         {"value", nullptr}};
  struct Case {
    const char* name;
    Result<ProcessOutput> output;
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
      {"tool failed", ProcessOutput{1, "", "Connection refused"}, fallback},
      {"tool missing", Result<ProcessOutput>::failure("No such file or directory"), fallback},
  };
  for (const auto& c : cases) {
    ScriptedTool tool;
    tool.answer = [&](const auto&) { return c.output; };
    EXPECT_EQ(macos_input_volume_info(tool.runner()).to_json(), c.record) << c.name;
  }
}

TEST(InputVolume, ToolErrorsCarryTheirTexts) {
  struct Case {
    Result<ProcessOutput> output;
    const char* error;
  } cases[] = {
      {Result<ProcessOutput>::failure("not found"), "Could not read macOS input level: not found"},
      {ProcessOutput{1, "", "  denied \n"}, "denied"},
      {ProcessOutput{1, "", " "}, "macOS input level is not available."},
      {ProcessOutput{0, "\xC3", ""}, "macOS input level response was not valid text."},
  };
  for (const auto& c : cases) {
    ScriptedTool tool;
    tool.answer = [&](const auto&) { return c.output; };
    auto out = run_input_level_tool(tool.runner(), {"pactl"});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), c.error);
  }
  ScriptedTool tool;
  tool.answer = [](const auto&) { return Result<ProcessOutput>(printed("missing value")); };
  EXPECT_EQ(read_macos_input_volume(tool.runner()).error(), "macOS did not expose a numeric input volume.");
}

TEST(InputVolume, SettingClampsToOneHundredThenReadsBack) {
  ScriptedTool tool;
  tool.answer = [](const auto&) { return Result<ProcessOutput>(printed("100")); };
  auto record = set_macos_input_volume(tool.runner(), 120);
  EXPECT_TRUE(record.available);
  ASSERT_EQ(tool.calls.size(), 2u);
  EXPECT_EQ(tool.calls[0].back(), "100%");
  EXPECT_EQ(tool.calls[0][1], "set-source-volume");
  EXPECT_EQ(tool.calls[1][1], "get-source-volume");

  ScriptedTool refusing;
  refusing.answer = [](const auto&) { return Result<ProcessOutput>(ProcessOutput{1, "", "no"}); };
  EXPECT_FALSE(set_macos_input_volume(refusing.runner(), 40).available);
  EXPECT_EQ(refusing.calls.size(), 1u);
}

TEST(InputVolume, RunsARealProgram) {
  auto out = run_process({"sh", "-c", "printf 42; printf oops >&2; exit 3"});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out, "42");
  EXPECT_EQ(out->err, "oops");
  EXPECT_EQ(out->exit_status, 3);
  EXPECT_FALSE(run_process({"/nonexistent/level-tool"}).ok());
}

TEST(InputVolume, AToolThatHangsIsStoppedAtItsLimit) {
  // Its child keeps the output open too: the limit does not wait for either.
  auto out = run_process_for_at_most({"sh", "-c", "sleep 30 & sleep 30"}, std::chrono::milliseconds(300));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "the program did not finish within 300 ms");
  ScriptedTool hung;
  hung.answer = [&out](const auto&) { return Result<ProcessOutput>::failure(out.error()); };
  EXPECT_FALSE(macos_input_volume_info(hung.runner()).available);
}

TEST(InputVolume, LevelCommandsRunOffTheMainThread) {
  CommandTable table;
  register_audio_commands(table);
  for (const auto& [name, thread] : {std::pair{"macos_input_volume_info", CommandThread::Async},
                                     {"set_macos_input_volume", CommandThread::Async},
                                     {"open_macos_sound_settings", CommandThread::Main}}) {
    ASSERT_NE(table.find(name), nullptr) << name;
    EXPECT_EQ(table.find(name)->thread, thread) << name;
  }
  HostServices services;
  CommandContext ctx{services, [](const Json&, std::string_view) { return nullptr; }};
  auto too_big = table.run("set_macos_input_volume", {{"value", 256}}, ctx);
  EXPECT_FALSE(too_big.ok());
  auto opened = table.run("open_macos_sound_settings", Json::object(), ctx);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().rfind("Could not open macOS Sound Settings: ", 0), 0u);
}

}  // namespace
}  // namespace vm

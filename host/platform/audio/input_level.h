#pragma once
// The default microphone's input level as the system's sound server holds it. On
// Linux that is the volume of the sound server's default source, read and set with
// its command-line tool, `pactl`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/process.h"

namespace vm::audio {

// Runs one of the commands below; tests put a scripted tool in its place.
using InputLevelRunner = std::function<ProcessResult(const std::vector<std::string>& argv)>;

// How long the tool may take: a sound server that stopped answering leaves the level
// unavailable rather than the notebook waiting.
inline constexpr std::chrono::milliseconds kInputLevelTimeLimit{5000};

// The system's runner: the tool, stopped at kInputLevelTimeLimit.
ProcessResult run_input_level_command(const std::vector<std::string>& argv);

std::vector<std::string> read_input_level_command();
std::vector<std::string> set_input_level_command(uint8_t percent);

// The level in what the reading printed, as bare decimal text: pactl prints every
// channel's volume ("front-left: 65536 /  57% / -14.65 dB, ..."); the level is the
// first percentage. Text without a percentage is handed back whole.
std::string input_level_text(const std::string& printed);

}  // namespace vm::audio

#pragma once
// The system input level of the default microphone, where the system exposes one,
// and opening the desktop's sound settings. On Linux the level is the sound server's
// volume of its default source, read and set with `pactl`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/support.h"
#include "bridge/command_table.h"

namespace vm {

class CommandTable;
class Platform;

struct InputVolumeRecord {
  bool available = false;
  std::string message;
  std::optional<uint8_t> value;
  Json to_json() const;

  static InputVolumeRecord with_value(uint8_t value);
  // The answer whenever the level cannot be read or set.
  static InputVolumeRecord fallback();
};

struct ProcessOutput {
  int exit_status = 0;
  std::string out;
  std::string err;
};
// How long the level tool may take: a sound server that stopped answering
// leaves the level unavailable rather than the notebook waiting.
inline constexpr std::chrono::milliseconds kLevelToolTimeLimit{5000};

// Runs a program (no shell) and waits for it, at most `limit` (then it is
// killed); fails when it cannot be started or does not finish in time.
using ProcessRunner = std::function<Result<ProcessOutput>(const std::vector<std::string>& argv)>;
Result<ProcessOutput> run_process_for_at_most(const std::vector<std::string>& argv,
                                              std::chrono::milliseconds limit);
// run_process_for_at_most with the level tool's limit.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv);

// The level tool's output, or the sentence explaining why there is none.
Result<std::string> run_input_level_tool(const ProcessRunner& run, const std::vector<std::string>& argv);
// An unsigned 8-bit decimal: optional leading "+", digits only, at most 255.
std::optional<uint8_t> parse_input_volume(std::string_view text);
Result<InputVolumeRecord> read_macos_input_volume(const ProcessRunner& run);

InputVolumeRecord macos_input_volume_info(const ProcessRunner& run);
InputVolumeRecord set_macos_input_volume(const ProcessRunner& run, uint64_t value);
Status open_macos_sound_settings(Platform* platform);

}  // namespace vm

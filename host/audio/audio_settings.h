#pragma once
// The system input level of the default microphone, where the system exposes one,
// and opening the desktop's sound settings. Reading and setting the level is the
// platform's (platform/audio/input_level.h); this file turns the tool's answers into
// the records the page shows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/support.h"
#include "platform/audio/input_level.h"

namespace vm {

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

using audio::InputLevelRunner;

// The level tool's output, or the sentence explaining why there is none.
Result<std::string> run_input_level_tool(const InputLevelRunner& run, const std::vector<std::string>& argv);
// An unsigned 8-bit decimal: optional leading "+", digits only, at most 255.
std::optional<uint8_t> parse_input_volume(std::string_view text);
Result<InputVolumeRecord> read_input_volume(const InputLevelRunner& run);

// Never fail: whatever goes wrong answers the fallback record.
InputVolumeRecord input_volume_info(const InputLevelRunner& run);
InputVolumeRecord set_input_volume(const InputLevelRunner& run, uint64_t value);

Status open_system_sound_settings(Platform* platform);

}  // namespace vm

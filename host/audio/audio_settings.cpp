/*
 * Reads and sets the system input level by running an external level command through an injected
 * runner, and reports the level as an InputVolumeRecord. run_input_level_tool turns the process
 * outcome into text or an error sentence, and parse_input_volume reads the number from that text.
 * Whenever a step fails, the public calls fall back to a record saying the interface controls the
 * level.
 */
#include "audio/audio_settings.h"

#include <algorithm>

#include "base/text.h"
#include "common/utf8.h"
#include "platform/platform.h"

namespace vm {
namespace {

constexpr const char* kAvailableMessage = "The system input level is available for this device.";
constexpr const char* kFallbackMessage = "Input level is controlled by your audio interface.";

}  // namespace

Json InputVolumeRecord::to_json() const {
  return {
      {"available", available}, {"message", message}, {"value", value ? Json(int{*value}) : Json(nullptr)}};
}

InputVolumeRecord InputVolumeRecord::with_value(uint8_t value) { return {true, kAvailableMessage, value}; }
InputVolumeRecord InputVolumeRecord::fallback() { return {false, kFallbackMessage, std::nullopt}; }

Result<std::string> run_input_level_tool(const InputLevelRunner& run, const std::vector<std::string>& argv) {
  ProcessResult output = run(argv);
  // Errors are checked in this order: not started, timed out, non-zero exit, then invalid UTF-8
  // output. A non-zero exit reports its standard error, made valid UTF-8 and trimmed, or a default
  // sentence when that is empty.
  if (!output.started) return fail("Could not read the input level: " + output.error);
  if (output.timed_out)
    return fail("Could not read the input level: the program did not finish within " +
                std::to_string(audio::kInputLevelTimeLimit.count()) + " ms");
  if (output.exit_code != 0) {
    std::string err(trim_ascii_space(utf8::sanitize(output.standard_error)));
    return fail(err.empty() ? "The input level is not available." : err);
  }
  if (!utf8::is_valid(output.standard_output)) return fail("The input level response was not valid text.");
  return std::move(output.standard_output);
}

std::optional<uint8_t> parse_input_volume(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // The per-digit check stops at the first value above 255, so "256" fails on its third digit and
  // long input cannot overflow. "+42" gives 42.
  if (text.empty() || text.size() > 16) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return static_cast<uint8_t>(value);
}

Result<InputVolumeRecord> read_input_volume(const InputLevelRunner& run) {
  VM_TRY(output, run_input_level_tool(run, audio::read_input_level_command()));
  auto value = parse_input_volume(trim_ascii_space(audio::input_level_text(output)));
  if (!value) return fail("The sound server did not expose a numeric input volume.");
  // A reading of 150 is reported as 100.
  return InputVolumeRecord::with_value(std::min<uint8_t>(*value, 100));
}

InputVolumeRecord input_volume_info(const InputLevelRunner& run) {
  auto record = read_input_volume(run);
  return record.ok() ? *record : InputVolumeRecord::fallback();
}

InputVolumeRecord set_input_volume(const InputLevelRunner& run, uint64_t value) {
  // The request is capped at 100 before the tool runs. The level is then read back, so the record
  // shows what the sound server reports rather than the value asked for.
  auto percent = static_cast<uint8_t>(std::min<uint64_t>(value, 100));
  if (!run_input_level_tool(run, audio::set_input_level_command(percent)).ok()) {
    return InputVolumeRecord::fallback();
  }
  return input_volume_info(run);
}

Status open_system_sound_settings(Platform* platform) {
  if (platform == nullptr) return fail("Could not open Sound Settings: no desktop session is available.");
  auto opened = platform->open_sound_settings();
  if (!opened.ok()) return fail("Could not open Sound Settings: " + opened.error());
  return ok_status();
}

}  // namespace vm

/*
 * Builds the pactl command lines that read and set the default source's volume, runs them under a
 * time limit, and picks the level out of what the reading prints.
 */
#include "platform/audio/input_level.h"

namespace vm::audio {

ProcessResult run_input_level_command(const std::vector<std::string>& argv) {
  ProcessOptions options;
  options.timeout = kInputLevelTimeLimit;
  options.output_limit = 64 * 1024;
  return run_process(argv, options);
}

std::vector<std::string> read_input_level_command() {
  return {"pactl", "get-source-volume", "@DEFAULT_SOURCE@"};
}

std::vector<std::string> set_input_level_command(uint8_t percent) {
  return {"pactl", "set-source-volume", "@DEFAULT_SOURCE@", std::to_string(percent) + "%"};
}

std::string input_level_text(const std::string& text) {
  auto percent = text.find('%');
  if (percent == std::string::npos) return text;
  // Walks back over the digits just before the first '%': "65536 /  57% / ..." yields "57"; a '%'
  // with no digit before it yields empty text.
  size_t begin = percent;
  while (begin > 0 && text[begin - 1] >= '0' && text[begin - 1] <= '9') --begin;
  return text.substr(begin, percent - begin);
}

}  // namespace vm::audio

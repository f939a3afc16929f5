#pragma once
// Picks the engine the service's configuration names, falling back to the
// honest "unavailable" engine when the chosen one cannot run here.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "transcription_engine.h"

namespace vm::transcription {

struct EngineSettings {
  // "pocketsphinx", "command", "fixture", "unavailable", or empty for the default
  // (pocketsphinx when its model is installed).
  std::string engine;
  std::vector<std::string> command;  // program and leading arguments
  std::filesystem::path fixtures_dir;
  std::string fixture_default_text;
  std::filesystem::path model_dir = "/usr/share/pocketsphinx/model/en-us";
  std::filesystem::path work_dir;  // empty: a folder under the system's temporary directory
  // Extra hearings of each clip at these speaking rates, voted word by word with
  // the clip's own (pocketsphinx only): a little more accuracy for more work.
  std::vector<double> tempo_variants;
};

// Reads a comma-separated list of speaking rates ("0.9,1.1"), each from 0.5 to 2;
// an empty text is no list. Answers false and says why on a bad list.
bool parse_tempo_variants(const std::string& text, std::vector<double>& rates, std::string& problem);

std::unique_ptr<TranscriptionEngine> make_engine(const EngineSettings& settings);

}  // namespace vm::transcription

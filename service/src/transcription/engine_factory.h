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
};

std::unique_ptr<TranscriptionEngine> make_engine(const EngineSettings& settings);

}  // namespace vm::transcription

#pragma once
// The engines that need no speech model: an external program, fixture texts
// for repeatable tests, and the honest "no engine" one.

#include <filesystem>
#include <string>
#include <vector>

#include "transcription_engine.h"

namespace vm::transcription {

// Runs PROGRAM [ARGS...] AUDIO_PATH and reads the transcript from its output.
class CommandEngine : public TranscriptionEngine {
 public:
  explicit CommandEngine(std::vector<std::string> program_and_args);
  std::string name() const override { return "command"; }
  TranscriptOutcome transcribe(const TranscriptionRequest& request) override;

 private:
  std::vector<std::string> argv_;
};

// Reads DIR/<client clip id>.txt, else DIR/<file name>.txt, else the default
// text (when one is configured). Names are used only when they are plain file
// names, so a clip can never make the engine read outside its directory.
class FixtureEngine : public TranscriptionEngine {
 public:
  FixtureEngine(std::filesystem::path directory, std::string default_text);
  std::string name() const override { return "fixture"; }
  TranscriptOutcome transcribe(const TranscriptionRequest& request) override;

 private:
  std::filesystem::path directory_;
  std::string default_text_;
};

class UnavailableEngine : public TranscriptionEngine {
 public:
  explicit UnavailableEngine(std::string reason = "No transcription engine is available on this service.");
  std::string name() const override { return "unavailable"; }
  TranscriptOutcome transcribe(const TranscriptionRequest&) override;

 private:
  std::string reason_;
};

}  // namespace vm::transcription

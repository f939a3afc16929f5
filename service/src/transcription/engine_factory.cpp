#include "engine_factory.h"

#include "pocketsphinx_engine.h"
#include "simple_engines.h"

namespace vm::transcription {

std::unique_ptr<TranscriptionEngine> make_engine(const EngineSettings& settings) {
  const std::string& kind = settings.engine;
  if (kind == "command") {
    if (settings.command.empty())
      return std::make_unique<UnavailableEngine>("No transcription command is configured.");
    return std::make_unique<CommandEngine>(settings.command);
  }
  if (kind == "fixture")
    return std::make_unique<FixtureEngine>(settings.fixtures_dir, settings.fixture_default_text);
  if (kind == "unavailable") return std::make_unique<UnavailableEngine>();
  if (kind.empty() || kind == "pocketsphinx") {
    if (!pocketsphinx_model_available(settings.model_dir))
      return std::make_unique<UnavailableEngine>("The speech model is not installed on this service.");
    PocketsphinxSettings ps;
    ps.model_dir = settings.model_dir;
    if (!settings.work_dir.empty()) ps.work_dir = settings.work_dir;
    return std::make_unique<PocketsphinxEngine>(ps);
  }
  return std::make_unique<UnavailableEngine>("The transcription engine \"" + kind + "\" is not known.");
}

}  // namespace vm::transcription

/*
 * Turns the service's engine settings into one transcription engine, and reads the speaking-rate
 * list those settings carry. A missing command, a missing speech model or an unknown engine name
 * gives an UnavailableEngine with a reason instead of an error, so a caller always gets an engine.
 */
#include "engine_factory.h"

#include <charconv>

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
  // An empty name means pocketsphinx. Its model folder is checked first, and an empty work_dir
  // keeps the pocketsphinx settings' own default.
  if (kind.empty() || kind == "pocketsphinx") {
    if (!pocketsphinx_model_available(settings.model_dir))
      return std::make_unique<UnavailableEngine>("The speech model is not installed on this service.");
    PocketsphinxSettings ps;
    ps.model_dir = settings.model_dir;
    if (!settings.work_dir.empty()) ps.work_dir = settings.work_dir;
    ps.tempo_variants = settings.tempo_variants;
    return std::make_unique<PocketsphinxEngine>(ps);
  }
  return std::make_unique<UnavailableEngine>("The transcription engine \"" + kind + "\" is not known.");
}

bool parse_tempo_variants(const std::string& text, std::vector<double>& rates, std::string& problem) {
  rates.clear();
  if (text.empty()) return true;
  size_t at = 0;
  // Using <= means a trailing or doubled comma yields an empty item, which is rejected below. For
  // "0.9,1.1" the loop stops once at reaches 8, past size 7.
  while (at <= text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(at, end - at);
    double rate = 0;
    auto [last, error] = std::from_chars(item.data(), item.data() + item.size(), rate);
    // from_chars skips no whitespace, so "0.9, 1.1" fails; the negated range test also rejects
    // NaN. On failure the list is emptied, so a partly read list never remains.
    if (item.empty() || error != std::errc() || last != item.data() + item.size() ||
        !(rate >= 0.5 && rate <= 2.0)) {
      problem = "Speaking rates must be numbers from 0.5 to 2, separated by commas (for example 0.9,1.1).";
      rates.clear();
      return false;
    }
    rates.push_back(rate);
    at = end + 1;
  }
  return true;
}

}  // namespace vm::transcription

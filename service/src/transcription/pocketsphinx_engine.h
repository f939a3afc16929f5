#pragma once
// Offline recognition in-process with the system's pocketsphinx and its US
// English acoustic model. Each team gets a language model estimated from its
// own words (domain_corpus), optionally mixed with the generic English model
// (generic_share), so every generic word stays reachable and the team's words
// are more likely on top.
// Models are kept by the vocabulary's fingerprint (in memory, and the team's
// part in the work folder), so a catalog change is picked up by the next clip
// without a restart, and an unchanged catalog is never built twice.

#include <atomic>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio_conversion.h"
#include "language_model.h"
#include "place_numbers.h"
#include "speaker_adaptation.h"
#include "transcription_engine.h"

typedef struct ngram_model_s ngram_model_t;

namespace vm::transcription {

struct PocketsphinxSettings {
  std::filesystem::path model_dir = "/usr/share/pocketsphinx/model/en-us";
  // Off only to measure the generic model against the domain one.
  bool use_domain_model = true;
  // Where the estimated team models are kept for the decoder to load.
  std::filesystem::path work_dir = std::filesystem::temp_directory_path() / "vellumark-transcription";
  size_t cached_models = 4;
  // Weight of the language model against the acoustic score. The domain model
  // is small and sure of itself, so it earns more say than the decoder's 6.5
  // (8 measured best on the bench's tuning notes).
  double language_weight = 8.0;
  double word_insertion_penalty = 0.65;
  // Weight of the generic model in the mix with the team's model (0.5 mixes
  // them evenly). Mixing keeps every generic word reachable; with 0 the
  // team's model stands alone, searched flat, and knows only its corpus and
  // the most frequent generic words below, and loses the rest ("teacup" came
  // out as "glass stuck").
  double generic_share = 0.5;
  // When mixing: the clip is heard once more with the team's model alone, and
  // the numbers it hears after cue, page and scene replace what the mix heard
  // there (place_numbers.h). The mix lost numbers after "page" that the
  // team's model alone hears ("page to wales" for "page twelve").
  bool place_number_pass = true;
  // Pseudo-count of a generic word in the team's model when mixing.
  double generic_word_count = 0.01;
  // Without mixing: the most frequent words of the generic model, added to the
  // team's model with a small weight so that a note may use words no team
  // term covers.
  size_t common_words = 2000;
  double common_word_count = 0.1;
  // Order and discount of the team's model.
  LanguageModelOptions model_shape;
  // Speaking rates at which the clip is heard again besides its own (1.1 is
  // ten percent faster). Decodes of one clip at different rates go wrong in
  // different places; a word-by-word vote over them, the clip's own decode
  // breaking ties, keeps what most of them heard. Each rate costs one more
  // decode, so none is tried unless asked for: on the bench's tuning notes
  // 0.9 and 1.1 took 0 to 2 points off the error rate at three times the work,
  // 0.5 to 0.9 s per second of audio on a busy machine, too near real time.
  std::vector<double> tempo_variants;
  // Decode each clip again with the acoustic model fitted to its speaker by
  // the decode before (speaker_adaptation.h). Synthetic voices far from the
  // model's training voices gain most: on the bench's tuning notes espeak-ng's
  // default voice went from 35 to 27 % word error and flite from 23 to 17 %;
  // a voice the model already fits (espeak-ng's en-us+f2) stayed where it was.
  // Each round is one more decode: with two rounds a clip takes about three
  // times the work of a single decode (0.4 s per second of audio on a quiet
  // machine with the team's model alone; a mixed model costs more per decode).
  // Every word of the
  // decode before shapes the fit: the decoder's sureness says little on these
  // voices (misheard words came out at 0.9 and above), and leaving unsure
  // words out made the fit worse.
  bool adapt_to_speaker = true;
  int adaptation_rounds = 2;
  AdaptationOptions adaptation;
  // Whether the frames heard as silence or noise also shape the fit; on the
  // tuning notes they did not help, and a fit for speech should not be pulled
  // towards the room.
  bool adapt_on_silence = false;
  // Further decoder arguments as flag, value pairs ("-beam", "1e-60"), applied
  // after the ones above.
  std::vector<std::string> decoder_arguments;
};

// True when the acoustic model, the dictionary and the generic model are installed.
bool pocketsphinx_model_available(const std::filesystem::path& model_dir);

class PocketsphinxEngine : public TranscriptionEngine {
 public:
  explicit PocketsphinxEngine(PocketsphinxSettings settings = {});
  ~PocketsphinxEngine() override;
  std::string name() const override { return "pocketsphinx"; }
  TranscriptOutcome transcribe(const TranscriptionRequest& request) override;

  // How many clips were decoded a second time with a fitted model.
  int adapted_clips() const { return adapted_clips_; }

  // The language model a clip of this team is decoded with, and the generic
  // one (both owned by the engine; null with a reason on failure).
  ngram_model_t* language_model(const TeamVocabulary& vocabulary, std::string& error);
  ngram_model_t* generic_language_model(std::string& error);
  // How many team models were estimated from their corpus (not read back from
  // the work folder).
  int models_built() const { return models_built_; }

  // Recognises samples already at 16 kHz mono (the bench feeds these directly).
  TranscriptOutcome recognise(const std::vector<int16_t>& samples, const TranscriptionRequest& request);

 private:
  struct Decoder;
  bool ensure_decoder(std::string& error);
  // Selects (building when needed) the search for this vocabulary.
  bool select_search(const TeamVocabulary& vocabulary, std::string& error);
  // The team's own model, read from the work folder or built there.
  // for_mix: the model to mix with the generic one (every generic word at a
  // small count) rather than the one that stands alone (its corpus and the
  // most frequent generic words).
  ngram_model_t* team_model(const TeamVocabulary& vocabulary, const std::string& name, bool for_mix,
                            std::string& error);
  // The search over the team's own model alone that place_number_pass decodes
  // with, made when missing.
  bool ensure_numbers_search(const TeamVocabulary& vocabulary, const std::string& name, std::string& error);
  using Segment = TimedWord;
  // One decode of the clip with the selected search; false on failure. When
  // segments is given it receives the words with their frames.
  bool decode(const std::vector<int16_t>& samples, std::string& hypothesis,
              std::vector<Segment>* segments = nullptr);
  // Decodes again with the acoustic model fitted to the speaker of the first
  // decode's segments; false when no fit could be made (the first decode stands).
  // The fit stays in place for further decodes of the clip until
  // forget_speaker_fit.
  bool decode_fitted(const std::vector<int16_t>& samples, std::vector<Segment>& segments,
                     std::string& hypothesis, const std::atomic<bool>* cancelled);
  void forget_speaker_fit();
  // The codebook each frame belongs to by the segments' words, -1 for none.
  std::vector<int> line_up(const AcousticCodebooks& model, const std::vector<FeatureFrame>& frames,
                           const std::vector<Segment>& segments);
  // The clip's feature frames, computed as the decoder computes them.
  std::vector<FeatureFrame> feature_frames(const std::vector<int16_t>& samples);
  bool set_mean_transform(const MeanTransform& transform);
  // Adds a word to the dictionary, dropping the team searches first when they
  // mix models (the decoder would add the word to their models too).
  bool add_word(const std::string& word, const std::string& phones);
  void forget_searches();
  void load_common_words();
  // True when the dictionary has the word or a pronunciation could be guessed for it.
  bool knows_word(const std::string& word);

  PocketsphinxSettings settings_;
  std::mutex mutex_;  // guards everything below; one recognition at a time
  std::unique_ptr<Decoder> decoder_;
  std::list<std::string> searches_;  // domain searches by fingerprint, most recent first
  std::string numbers_search_;       // the selected team's own model, for place_number_pass
  bool speaker_fitted_ = false;
  std::map<std::string, std::string> guessed_;  // word -> guessed phones, empty when none
  std::optional<AcousticCodebooks> codebooks_;  // read on the first fit
  bool codebooks_unreadable_ = false;
  std::atomic<int> adapted_clips_{0};
  std::atomic<int> models_built_{0};
  std::vector<std::string> common_words_;  // read once from the generic model
};

}  // namespace vm::transcription

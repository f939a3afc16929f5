#include "pocketsphinx_engine.h"

#include <pocketsphinx.h>
#include <sphinxbase/genrand.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>

#include "domain_corpus.h"
#include "hypothesis_vote.h"
#include "language_model.h"
#include "place_numbers.h"
#include "pronunciation.h"
#include "tempo_change.h"

namespace vm::transcription {
namespace {

constexpr const char* kGenericSearch = "_default";
// Part of a stored team model's name: raise it whenever domain_corpus or the
// estimation changes, so that models built by an older version are not reused.
constexpr const char* kTeamModelRevision = "r2";

}  // namespace

struct PocketsphinxEngine::Decoder {
  cmd_ln_t* config = nullptr;
  ps_decoder_t* ps = nullptr;
  // The generic model when team models are mixed with it: it belongs to no
  // search of its own (see ensure_decoder).
  ngram_model_t* generic = nullptr;
  ~Decoder() {
    if (generic) ngram_model_free(generic);
    if (ps) ps_free(ps);
    if (config) cmd_ln_free_r(config);
  }
};

bool pocketsphinx_model_available(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_directory(dir / "en-us", ec) &&
         std::filesystem::exists(dir / "cmudict-en-us.dict", ec) &&
         std::filesystem::exists(dir / "en-us.lm.bin", ec);
}

PocketsphinxEngine::PocketsphinxEngine(PocketsphinxSettings settings) : settings_(std::move(settings)) {}
PocketsphinxEngine::~PocketsphinxEngine() = default;

bool PocketsphinxEngine::ensure_decoder(std::string& error) {
  if (decoder_) return true;
  if (!pocketsphinx_model_available(settings_.model_dir)) {
    error = "The speech model is not installed.";
    return false;
  }
  auto d = std::make_unique<Decoder>();
  const std::string hmm = (settings_.model_dir / "en-us").string();
  const std::string dict = (settings_.model_dir / "cmudict-en-us.dict").string();
  const std::string lm = (settings_.model_dir / "en-us.lm.bin").string();
  const std::string lw = std::to_string(settings_.language_weight);
  const std::string wip = std::to_string(settings_.word_insertion_penalty);
  // The parser skips the first entry, where a program's own name would be.
  // Dither keeps stretches of digital silence (a muted input, gated or
  // synthesised audio) from reaching the filterbank as log-of-zero energies,
  // which the acoustic model never met in training.
  std::vector<std::string> args = {"vellumark", "-hmm",  hmm, "-dict",  dict,       "-lm",
                                   lm,          "-lw",   lw,  "-wip",   wip,        "-dither",
                                   "yes",       "-seed", "1", "-logfn", "/dev/null"};
  const bool mixing = settings_.use_domain_model && settings_.generic_share > 0;
  if (mixing) {
    // The decoder adds every word it learns (a guessed pronunciation) to the
    // model of every n-gram search it has, and adding a word to a model that
    // is part of a mix corrupts the mix. So the generic model is read apart
    // (below), the decoder starts without a search, and team searches are
    // dropped before a new word is learnt (forget_searches).
    args.erase(args.begin() + 5, args.begin() + 7);
  }
  if (settings_.use_domain_model && settings_.generic_share <= 0) {
    // A team's model has a few thousand words, few enough to search them all
    // as flat word networks. The default first pass shares word beginnings in
    // a lexical tree and drops words it has no language score for yet; the
    // second pass then only reconsiders the words that survived it, and a
    // right word lost there was lost for good. With the flat pass alone the
    // bench's tuning notes lost 4 to 10 points of word error, at about three
    // times the work (still several times faster than real time).
    for (const char* a : {"-fwdtree", "no", "-fwdflat", "yes"}) args.push_back(a);
  } else if (settings_.use_domain_model) {
    // Mixed with the generic model, a team's model has every generic word,
    // far too many to search flat: the lexical tree takes the first pass, and
    // a cap on the sounds and word ends it follows per frame, with a look
    // ahead over the next phones, keeps it within the time a clip may take
    // (single decodes of robotic voices took twice as long without them).
    for (const char* a : {"-maxhmmpf", "3000", "-maxwpf", "10", "-pl_window", "10"}) args.push_back(a);
  }
  // The parser refuses a flag given twice, so a further argument replaces the
  // pair it names instead of following it.
  for (size_t i = 0; i + 1 < settings_.decoder_arguments.size(); i += 2)
    for (size_t j = 1; j + 1 < args.size(); j += 2)
      if (args[j] == settings_.decoder_arguments[i]) {
        args.erase(args.begin() + j, args.begin() + j + 2);
        break;
      }
  args.insert(args.end(), settings_.decoder_arguments.begin(), settings_.decoder_arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  d->config = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()), argv.data(), TRUE);
  if (!d->config) {
    error = "The speech recogniser could not be configured.";
    return false;
  }
  d->ps = ps_init(d->config);
  if (!d->ps) {
    error = "The speech recogniser could not be started.";
    return false;
  }
  for (const auto& [word, phones] : kTheatrePronunciations) {
    // Alternatives are "word(2)", "word(3)"...: take the first free number.
    for (int n = 2; n < 10; ++n) {
      const std::string variant = std::string(word) + "(" + std::to_string(n) + ")";
      char* existing = ps_lookup_word(d->ps, variant.c_str());
      if (existing) {
        ckd_free(existing);
        continue;
      }
      ps_add_word(d->ps, variant.c_str(), phones, FALSE);
      break;
    }
  }
  if (mixing) {
    d->generic = ngram_model_read(d->config, lm.c_str(), NGRAM_AUTO, logmath_retain(ps_get_logmath(d->ps)));
    if (!d->generic) {
      error = "The generic language model could not be read.";
      return false;
    }
    ngram_model_apply_weights(d->generic, static_cast<float32>(settings_.language_weight),
                              static_cast<float32>(settings_.word_insertion_penalty));
  }
  decoder_ = std::move(d);
  return true;
}

bool PocketsphinxEngine::add_word(const std::string& word, const std::string& phones) {
  if (decoder_->generic) forget_searches();
  return ps_add_word(decoder_->ps, word.c_str(), phones.c_str(), FALSE) >= 0;
}

void PocketsphinxEngine::forget_searches() {
  for (const auto& name : searches_) {
    ps_unset_search(decoder_->ps, name.c_str());
    ps_unset_search(decoder_->ps, ("numbers-" + name.substr(5)).c_str());
  }
  searches_.clear();
}

bool PocketsphinxEngine::select_search(const TeamVocabulary& vocabulary, std::string& error) {
  numbers_search_.clear();
  if (!settings_.use_domain_model) return ps_set_search(decoder_->ps, kGenericSearch) == 0;
  const std::string fingerprint = vocabulary_fingerprint(vocabulary);
  const std::string name = "team-" + fingerprint;
  const bool numbers_pass = decoder_->generic && settings_.place_number_pass;
  // Made first: learning a word for it drops the mixed searches.
  if (numbers_pass && !ensure_numbers_search(vocabulary, "numbers-" + fingerprint, error)) return false;
  auto found = std::find(searches_.begin(), searches_.end(), name);
  if (found != searches_.end()) {
    searches_.splice(searches_.begin(), searches_, found);
    if (numbers_pass) numbers_search_ = "numbers-" + fingerprint;
    return ps_set_search(decoder_->ps, name.c_str()) == 0;
  }

  ngram_model_t* model = team_model(vocabulary, name, settings_.generic_share > 0, error);
  if (!model) return false;
  if (settings_.generic_share > 0) {
    // The generic model the decoder loaded for its default search: every word
    // of it stays reachable, and the team's model lifts the team's words and
    // phrasing above it.
    ngram_model_t* generic = decoder_->generic;
    ngram_model_t* mixed = nullptr;
    if (generic) {
      ngram_model_t* models[2] = {model, ngram_model_retain(generic)};
      const char* names[2] = {"team", "generic"};
      const float share = static_cast<float>(std::clamp(settings_.generic_share, 0.0, 1.0));
      const float weights[2] = {1.0f - share, share};
      mixed = ngram_model_set_init(decoder_->config, models, const_cast<char**>(names), weights, 2);
      if (!mixed) {
        ngram_model_free(models[0]);
        ngram_model_free(models[1]);
      }
    } else {
      ngram_model_free(model);
    }
    model = mixed;
    if (!model) {
      error = "The team's language model could not be mixed with the generic one.";
      return false;
    }
  }
  const int rc = ps_set_lm(decoder_->ps, name.c_str(), model);
  ngram_model_free(model);  // the search holds its own reference
  if (rc != 0) {
    error = "The team's language model could not be loaded.";
    return false;
  }
  searches_.push_front(name);
  while (searches_.size() > std::max<size_t>(1, settings_.cached_models)) {
    ps_unset_search(decoder_->ps, searches_.back().c_str());
    ps_unset_search(decoder_->ps, ("numbers-" + searches_.back().substr(5)).c_str());
    searches_.pop_back();
  }
  if (numbers_pass) numbers_search_ = "numbers-" + fingerprint;
  return ps_set_search(decoder_->ps, name.c_str()) == 0;
}

bool PocketsphinxEngine::ensure_numbers_search(const TeamVocabulary& vocabulary, const std::string& name,
                                               std::string& error) {
  if (ps_get_lm(decoder_->ps, name.c_str())) return true;
  // The same stored model as the team's when it stands alone.
  ngram_model_t* model = team_model(vocabulary, "team-" + name.substr(name.find('-') + 1), false, error);
  if (!model) return false;
  // The team's model alone is small enough to search flat, without the
  // lexical tree's first pass and its caps, which the mix needs for speed:
  // the settings a search is made with are read when it is made, so they
  // are changed for this one and put back.
  cmd_ln_t* config = decoder_->config;
  const bool fwdtree = cmd_ln_boolean_r(config, "-fwdtree");
  const long maxhmmpf = cmd_ln_int_r(config, "-maxhmmpf");
  const long maxwpf = cmd_ln_int_r(config, "-maxwpf");
  cmd_ln_set_boolean_r(config, "-fwdtree", FALSE);
  cmd_ln_set_int_r(config, "-maxhmmpf", 30000);
  cmd_ln_set_int_r(config, "-maxwpf", -1);
  const int rc = ps_set_lm(decoder_->ps, name.c_str(), model);
  cmd_ln_set_boolean_r(config, "-fwdtree", fwdtree);
  cmd_ln_set_int_r(config, "-maxhmmpf", maxhmmpf);
  cmd_ln_set_int_r(config, "-maxwpf", maxwpf);
  ngram_model_free(model);
  if (rc != 0) {
    error = "The team's language model could not be loaded.";
    return false;
  }
  return true;
}

ngram_model_t* PocketsphinxEngine::team_model(const TeamVocabulary& vocabulary, const std::string& name,
                                              bool for_mix, std::string& error) {
  // Kept in the work folder by catalog: the same catalog after a restart, or
  // in another process on this machine, reads the model instead of building it.
  std::error_code ec;
  std::filesystem::create_directories(settings_.work_dir, ec);
  const std::string stem = name + "-" + kTeamModelRevision + (for_mix ? "-mixed" : "-alone") + "-o" +
                           std::to_string(settings_.model_shape.order) + "-d" +
                           std::to_string(static_cast<int>(settings_.model_shape.discount * 1000));
  const auto arpa_path = settings_.work_dir / (stem + ".arpa");
  const auto words_path = settings_.work_dir / (stem + ".words");
  auto write_atomically = [&](const std::filesystem::path& path, const std::string& text) {
    const auto part = path.string() + "." + std::to_string(getpid()) + ".part";
    {
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out) return false;
    }
    std::filesystem::rename(part, path, ec);
    if (ec) std::filesystem::remove(part, ec);
    return !ec;
  };

  if (std::filesystem::exists(arpa_path, ec) && std::filesystem::exists(words_path, ec)) {
    // The words whose pronunciation was guessed when the model was built.
    std::ifstream words(words_path);
    bool complete = true;
    for (std::string line; std::getline(words, line);) {
      const auto space = line.find(' ');
      if (space == std::string::npos) continue;
      const std::string word = line.substr(0, space);
      if (char* known = ps_lookup_word(decoder_->ps, word.c_str())) {
        ckd_free(known);
        continue;
      }
      guessed_[word] = line.substr(space + 1);
      complete = complete && add_word(word, guessed_[word]);
    }
    if (complete) {
      ngram_model_t* cached = ngram_model_read(decoder_->config, arpa_path.string().c_str(), NGRAM_ARPA,
                                               logmath_retain(ps_get_logmath(decoder_->ps)));
      if (cached) return cached;
    }
  }

  // Words the pronunciation dictionary lacks get a pronunciation from the
  // letter-to-sound step; those still without one cannot be recognised, and
  // leaving them out keeps their neighbours' statistics honest.
  std::vector<Sentence> corpus;
  std::set<std::string> unknown_to_dictionary;
  for (auto& sentence : domain_corpus(vocabulary)) {
    Sentence known;
    for (auto& w : sentence) {
      if (char* phones = ps_lookup_word(decoder_->ps, w.c_str())) {
        ckd_free(phones);
      } else if (!unknown_to_dictionary.count(w)) {
        if (!knows_word(w)) continue;
        unknown_to_dictionary.insert(w);
      }
      known.push_back(std::move(w));
    }
    if (!known.empty()) corpus.push_back(std::move(known));
  }
  std::string guessed_words;
  for (const auto& w : unknown_to_dictionary) guessed_words += w + " " + guessed_[w] + "\n";
  LanguageModelOptions options = settings_.model_shape;
  if (!for_mix && settings_.common_words > 0) {
    load_common_words();
    options.extra_words = common_words_;
    options.extra_word_count = settings_.common_word_count;
  }
  if (for_mix) {
    // Every generic word is a word of the team's model too, with a token
    // count: the mix then maps each word to a real entry of both models.
    if (ngram_model_t* generic = decoder_->generic) {
      const uint32 count = ngram_model_get_counts(generic)[0];
      for (uint32 wid = 0; wid < count; ++wid)
        if (const char* w = ngram_word(generic, static_cast<int32>(wid)); w && w[0] != '<')
          options.extra_words.push_back(w);
      options.extra_word_count = settings_.generic_word_count;
    }
  }
  if (!write_atomically(arpa_path, build_arpa_model(corpus, options)) ||
      !write_atomically(words_path, guessed_words)) {
    error = "The team's language model could not be written.";
    return nullptr;
  }
  ++models_built_;
  ngram_model_t* model = ngram_model_read(decoder_->config, arpa_path.string().c_str(), NGRAM_ARPA,
                                          logmath_retain(ps_get_logmath(decoder_->ps)));
  if (!model) error = "The team's language model could not be loaded.";
  return model;
}

ngram_model_t* PocketsphinxEngine::language_model(const TeamVocabulary& vocabulary, std::string& error) {
  std::lock_guard lock(mutex_);
  if (!ensure_decoder(error) || !select_search(vocabulary, error)) return nullptr;
  return ps_get_lm(decoder_->ps, ps_get_search(decoder_->ps));
}

ngram_model_t* PocketsphinxEngine::generic_language_model(std::string& error) {
  std::lock_guard lock(mutex_);
  if (!ensure_decoder(error)) return nullptr;
  return decoder_->generic ? decoder_->generic : ps_get_lm(decoder_->ps, kGenericSearch);
}

bool PocketsphinxEngine::knows_word(const std::string& word) {
  if (char* phones = ps_lookup_word(decoder_->ps, word.c_str())) {
    ckd_free(phones);
    return true;
  }
  // Each word is guessed once per engine; a word espeak-ng cannot say is
  // remembered as such.
  auto [guess, fresh] = guessed_.try_emplace(word);
  if (fresh) guess->second = guess_pronunciation(word);
  return !guess->second.empty() && add_word(word, guess->second);
}

void PocketsphinxEngine::load_common_words() {
  if (!common_words_.empty()) return;
  const auto path = settings_.model_dir / "en-us.lm.bin";
  ngram_model_t* generic = ngram_model_read(decoder_->config, path.string().c_str(), NGRAM_AUTO,
                                            logmath_retain(ps_get_logmath(decoder_->ps)));
  if (!generic) return;
  // The library does not export its n-gram iterator, so the dictionary's
  // words are scored one by one instead.
  std::vector<std::pair<int32, std::string>> scored;
  std::ifstream dict(settings_.model_dir / "cmudict-en-us.dict");
  std::string line;
  const int32 unknown = ngram_unknown_wid(generic);
  while (std::getline(dict, line)) {
    std::string w = line.substr(0, line.find(' '));
    if (w.empty() || w.find('(') != std::string::npos) continue;
    if (!std::all_of(w.begin(), w.end(),
                     [](char c) { return std::islower(static_cast<unsigned char>(c)) || c == '\''; }))
      continue;
    if (ngram_wid(generic, w.c_str()) == unknown) continue;
    scored.emplace_back(ngram_score(generic, w.c_str(), nullptr), std::move(w));
  }
  ngram_model_free(generic);
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = 0; i < scored.size() && common_words_.size() < settings_.common_words; ++i) {
    char* phones = ps_lookup_word(decoder_->ps, scored[i].second.c_str());
    if (!phones) continue;
    ckd_free(phones);
    common_words_.push_back(scored[i].second);
  }
}

bool PocketsphinxEngine::decode(const std::vector<int16_t>& samples, std::string& hypothesis,
                                std::vector<Segment>* segments) {
  // The dither's random numbers come from one generator for the whole process;
  // seeding it for each decode keeps one clip to one transcript, whatever ran
  // before it.
  genrand_seed(1);
  if (ps_start_utt(decoder_->ps) < 0) return false;
  const int rc = ps_process_raw(decoder_->ps, samples.data(), samples.size(), FALSE, TRUE);
  ps_end_utt(decoder_->ps);
  if (rc < 0) return false;
  int32 score = 0;
  const char* hyp = ps_get_hyp(decoder_->ps, &score);
  hypothesis = hyp ? hyp : "";
  if (segments) {
    segments->clear();
    for (ps_seg_t* seg = ps_seg_iter(decoder_->ps); seg; seg = ps_seg_next(seg)) {
      Segment s;
      s.word = ps_seg_word(seg);
      ps_seg_frames(seg, &s.first_frame, &s.last_frame);
      segments->push_back(std::move(s));
    }
  }
  return true;
}

std::vector<FeatureFrame> PocketsphinxEngine::feature_frames(const std::vector<int16_t>& samples) {
  std::vector<FeatureFrame> out;
  fe_t* fe = ps_get_fe(decoder_->ps);
  feat_t* feat = ps_get_feat(decoder_->ps);
  if (!fe || !feat || samples.empty()) return out;
  genrand_seed(1);  // the same dither as the decode that is being followed
  int32 frames = 0;
  const int16* in = samples.data();
  size_t left = samples.size();
  {
    const int16* count_in = in;
    size_t count_left = left;
    if (fe_start_utt(fe) < 0 || fe_process_frames(fe, &count_in, &count_left, nullptr, &frames, nullptr) < 0)
      return out;
  }
  const int32 cep_len = fe_get_output_size(fe);
  mfcc_t** cep = static_cast<mfcc_t**>(ckd_calloc_2d(frames + 2, cep_len, sizeof(mfcc_t)));
  left = samples.size();
  int32 made = frames + 1;
  fe_process_frames(fe, &in, &left, cep, &made, nullptr);
  int32 last = 0;
  fe_end_utt(fe, cep[made], &last);
  int32 total = made + last;
  mfcc_t*** features = feat_array_alloc(feat, total + feat_window_size(feat));
  const int32 count = feat_s2mfc2feat_live(feat, cep, &total, TRUE, TRUE, features);
  const int streams = feat_dimension1(feat);
  for (int32 f = 0; f < count; ++f) {
    FeatureFrame frame(streams);
    for (int s = 0; s < streams; ++s) {
      const int dims = feat_dimension2(feat, s);
      frame[s].assign(features[f][s], features[f][s] + dims);
    }
    out.push_back(std::move(frame));
  }
  feat_array_free(features);
  ckd_free_2d(cep);
  return out;
}

bool PocketsphinxEngine::set_mean_transform(const MeanTransform& transform) {
  std::error_code ec;
  std::filesystem::create_directories(settings_.work_dir, ec);
  // Named for this engine, so that two engines of one process never share the file.
  const auto path = settings_.work_dir / ("speaker-" + std::to_string(getpid()) + "-" +
                                          std::to_string(reinterpret_cast<uintptr_t>(this)) + ".mllr");
  {
    std::ofstream out(path, std::ios::trunc);
    out << format_mean_transform(transform);
    if (!out) return false;
  }
  ps_mllr_t* mllr = ps_mllr_read(path.string().c_str());
  std::filesystem::remove(path, ec);
  return mllr && ps_update_mllr(decoder_->ps, mllr) != nullptr;
}

std::vector<int> PocketsphinxEngine::line_up(const AcousticCodebooks& model,
                                             const std::vector<FeatureFrame>& frames,
                                             const std::vector<Segment>& segments) {
  // Each word's frames go to its phones in order, where they fit best.
  std::vector<int> frame_codebooks(frames.size(), -1);
  const int silence = model.codebook_of("SIL");
  for (const auto& seg : segments) {
    const int first = std::max(0, seg.first_frame);
    const int last = std::min(static_cast<int>(frames.size()) - 1, seg.last_frame);
    if (last < first) continue;
    std::vector<int> codebooks;
    if (char* phones = ps_lookup_word(decoder_->ps, seg.word.c_str())) {
      std::istringstream in(phones);
      for (std::string p; in >> p;) codebooks.push_back(model.codebook_of(p));
      ckd_free(phones);
    }
    const bool filler = seg.word.empty() || seg.word[0] == '<' || seg.word[0] == '[' || seg.word[0] == '+';
    if (filler) {
      if (!settings_.adapt_on_silence) continue;
      if (codebooks.empty()) codebooks.push_back(silence);
    }
    if (codebooks.empty() || std::find(codebooks.begin(), codebooks.end(), -1) != codebooks.end()) continue;
    std::vector<std::vector<double>> scores(last - first + 1, std::vector<double>(codebooks.size()));
    for (int f = first; f <= last; ++f)
      for (size_t p = 0; p < codebooks.size(); ++p)
        scores[f - first][p] = codebook_log_likelihood(model, codebooks[p], frames[f]);
    const auto placed = align_frames_to_phones(scores);
    for (int f = first; f <= last; ++f) frame_codebooks[f] = codebooks[placed[f - first]];
  }
  return frame_codebooks;
}

bool PocketsphinxEngine::decode_fitted(const std::vector<int16_t>& samples, std::vector<Segment>& segments,
                                       std::string& hypothesis, const std::atomic<bool>* cancelled) {
  if (!codebooks_ && !codebooks_unreadable_) {
    std::string error;
    codebooks_ = read_acoustic_codebooks(settings_.model_dir / "en-us", error);
    codebooks_unreadable_ = !codebooks_;
  }
  if (!codebooks_) return false;
  const AcousticCodebooks& original = *codebooks_;
  const auto frames = feature_frames(samples);
  if (frames.empty() || static_cast<int>(frames[0].size()) != original.stream_count()) return false;

  // Each round lines the frames up with what the round before heard, judged
  // by the model as the round before moved it, and fits the model afresh.
  bool fitted = false;
  MeanTransform fit = MeanTransform::identity(original.stream_dims);
  speaker_fitted_ = true;
  for (int round = 0; round < std::max(1, settings_.adaptation_rounds); ++round) {
    if (cancelled && cancelled->load()) break;
    std::optional<AcousticCodebooks> moved;
    if (round > 0) moved = moved_by(original, fit);
    const AcousticCodebooks& judge = moved ? *moved : original;
    fit = estimate_mean_transform(original, frames, line_up(judge, frames, segments), settings_.adaptation,
                                  &judge);
    std::string heard;
    std::vector<Segment> next;
    if (!set_mean_transform(fit) || !decode(samples, heard, &next)) break;
    hypothesis = std::move(heard);
    segments = std::move(next);
    fitted = true;
  }
  if (fitted) ++adapted_clips_;
  return fitted;
}

void PocketsphinxEngine::forget_speaker_fit() {
  // The next clip may be someone else's: back to the model as trained.
  if (!speaker_fitted_ || !codebooks_) return;
  set_mean_transform(MeanTransform::identity(codebooks_->stream_dims));
  speaker_fitted_ = false;
}

TranscriptOutcome PocketsphinxEngine::transcribe(const TranscriptionRequest& request) {
  ConvertedAudio audio = convert_for_recogniser(request.audio_path, request.cancelled);
  if (!audio.ok)
    return audio.retryable ? TranscriptOutcome::failure(audio.error)
                           : TranscriptOutcome::rejected(audio.error);
  return recognise(audio.samples, request);
}

TranscriptOutcome PocketsphinxEngine::recognise(const std::vector<int16_t>& samples,
                                                const TranscriptionRequest& request) {
  std::lock_guard lock(mutex_);
  std::string error;
  if (!ensure_decoder(error)) return TranscriptOutcome::failure(error);
  if (!select_search(request.vocabulary, error))
    return TranscriptOutcome::failure(error.empty() ? "The speech model could not be selected." : error);
  if (samples.empty()) return TranscriptOutcome::failure("No speech was recognised.");

  if (request.cancelled && request.cancelled->load())
    return TranscriptOutcome::failure("Transcription was cancelled.");
  // The whole clip goes in at once: the decoder then normalises the channel
  // over this clip alone instead of carrying an estimate over from the previous
  // clip (of another speaker, maybe another team), which made results depend on
  // the order clips arrived in. Decoding runs several times faster than real
  // time, so a two-minute clip still finishes in seconds.
  std::string text;
  std::vector<Segment> segments;
  const bool numbers_pass = !numbers_search_.empty();
  if (!decode(samples, text, settings_.adapt_to_speaker || numbers_pass ? &segments : nullptr))
    return TranscriptOutcome::failure("The speech recogniser failed.");
  // Whatever way this returns, the speaker's fit does not outlive the clip.
  struct FitGuard {
    PocketsphinxEngine* engine;
    ~FitGuard() { engine->forget_speaker_fit(); }
  } fit_guard{this};
  if (settings_.adapt_to_speaker) {
    std::string fitted;
    if (decode_fitted(samples, segments, fitted, request.cancelled)) text = std::move(fitted);
  }
  // Only where the mix heard a place or a number word can the team's numbers
  // go in, so a clip without one is not heard again.
  const bool any_place = std::any_of(segments.begin(), segments.end(), [](const Segment& s) {
    return is_place_word(s.word) || is_number_word(s.word);
  });
  if (numbers_pass && any_place && !(request.cancelled && request.cancelled->load())) {
    // Heard with the speaker's fit, when there is one, like the decode it corrects.
    const std::string team_search = ps_get_search(decoder_->ps);
    std::string team_text;
    std::vector<Segment> team_segments;
    const bool heard = ps_set_search(decoder_->ps, numbers_search_.c_str()) == 0 &&
                       decode(samples, team_text, &team_segments);
    ps_set_search(decoder_->ps, team_search.c_str());
    if (heard) {
      segments = splice_place_numbers(segments, team_segments);
      text.clear();
      for (const auto& s : segments) text += (text.empty() ? "" : " ") + s.word;
    }
  }
  if (!settings_.tempo_variants.empty()) {
    std::vector<std::string> hypotheses = {text};
    for (double speed : settings_.tempo_variants) {
      if (request.cancelled && request.cancelled->load())
        return TranscriptOutcome::failure("Transcription was cancelled.");
      std::string heard;
      if (!decode(change_tempo(samples, speed, kRecogniserRate), heard))
        return TranscriptOutcome::failure("The speech recogniser failed.");
      hypotheses.push_back(std::move(heard));
    }
    text = vote_words(hypotheses);
  }
  if (request.cancelled && request.cancelled->load())
    return TranscriptOutcome::failure("Transcription was cancelled.");
  // Filler and noise tokens never belong in a note.
  std::string clean;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(at, end - at);
    at = end + 1;
    if (word.empty() || word[0] == '<' || word[0] == '[' || word[0] == '+') continue;
    if (auto variant = word.find('('); variant != std::string::npos) word.resize(variant);
    if (!clean.empty()) clean.push_back(' ');
    clean += word;
  }
  if (clean.empty()) return TranscriptOutcome::failure("No speech was recognised.");
  return TranscriptOutcome::success(clean);
}

}  // namespace vm::transcription

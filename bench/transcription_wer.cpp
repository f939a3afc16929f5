// Word error rate and speed of the default speech engine on dictated rehearsal
// notes, spoken by several synthetic voices, and on real recorded speech.
// Prints figures and never fails: a missing synthesiser, voice or model is
// reported and left out.
//
// Two sets of notes (bench/speech/): the development set, the only one to tune
// on, and the held-out set, never tuned on. The development set is spoken only
// by the tuning voices; the held-out set by every voice, including voices that
// no setting was ever chosen on. For each set, voice and model: word error
// rate, numbers after cue, page and scene heard right (the keyword and every
// number word), member names heard right (plain and possessive), and seconds
// of processing per second of audio. Then Debian's recorded test speech
// (pocketsphinx-testdata) through the same engines, as a check that general
// English survives. bench/speech_bench.sh installs the voices and runs this.
//
// Usage: transcription_wer [--model-dir DIR] [--keep DIR] [--notes-dir DIR]
//                          [--catalog FILE] [--recorded-dir DIR]
// Settings to try, from the environment (applied to the team model): VM_BENCH_ARGS
// (decoder arguments), VM_BENCH_LW, VM_BENCH_WIP, VM_BENCH_SHARE (0: the team's
// model alone), VM_BENCH_NUMBER_PASS=0 (no second hearing of numbers), VM_BENCH_ORDER,
// VM_BENCH_DISCOUNT, VM_BENCH_TEMPOS ("0.9 1.1"), VM_BENCH_ADAPT=0 (no fit to
// the speaker), VM_BENCH_ADAPT_ROUNDS; VM_BENCH_SOX (sox effects applied to each
// spoken note, e.g. "tempo 0.9"). VM_BENCH_TEAM_ONLY=1 skips the generic model;
// VM_BENCH_SETS ("development", "held-out", "recorded") and VM_BENCH_VOICES
// (labels) narrow the run, as comma-separated lists; VM_BENCH_NOTES=N takes the
// first N notes of each set only (quick looks; the figures need every note).

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "audio_conversion.h"
#include "common/process.h"
#include "domain_corpus.h"
#include "pocketsphinx_engine.h"
#include "word_error_rate.h"

namespace fs = std::filesystem;
using namespace vm::transcription;
using vm::find_program;
using vm::run_process;

namespace {

#ifndef VM_SOURCE_DIR
#define VM_SOURCE_DIR "."
#endif

struct Voice {
  std::string label;
  std::string program;  // espeak-ng, flite or festival
  std::string name;     // the program's name for the voice
  // Settings were chosen on this voice's development figures. The others are
  // only ever heard on the held-out set.
  bool tuning = false;
};

// espeak-ng's formant voices, flite's diphone and statistical voices and
// festival's diphone and HTS voices differ far more from each other than
// notes do.
const std::vector<Voice> kVoices = {
    {"espeak-ng en-us", "espeak-ng", "en-us", true},
    {"espeak-ng en-us+f2", "espeak-ng", "en-us+f2", true},
    {"flite slt", "flite", "slt", true},
    {"festival kal", "festival", "voice_kal_diphone", true},
    {"flite kal", "flite", "kal", false},
    {"flite rms", "flite", "rms", false},
    {"flite awb", "flite", "awb", false},
    {"festival ked", "festival", "voice_ked_diphone", false},
    {"festival slt hts", "festival", "voice_cmu_us_slt_arctic_hts", false},
};

struct NoteSet {
  std::string label;
  std::vector<std::string> notes;
  std::vector<std::string> members;
};

NoteSet read_notes(const std::string& label, const fs::path& file) {
  NoteSet set{label, {}, {}};
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      const std::string tag = "# members:";
      if (line.rfind(tag, 0) == 0) {
        std::istringstream names(line.substr(tag.size()));
        for (std::string name; std::getline(names, name, ',');) {
          name.erase(0, name.find_first_not_of(' '));
          if (!name.empty()) set.members.push_back(name);
        }
      }
      continue;
    }
    set.notes.push_back(line);
  }
  return set;
}

TeamVocabulary read_catalog(const fs::path& file) {
  TeamVocabulary v;
  std::ifstream in(file);
  const auto json = nlohmann::json::parse(in, nullptr, false);
  if (json.is_discarded() || !json.contains("tags")) return v;
  for (const auto& tag : json["tags"]) {
    TagTerms t{tag.value("name", ""), {}};
    for (const auto& alias : tag.value("aliases", nlohmann::json::array())) t.aliases.push_back(alias);
    v.tags.push_back(std::move(t));
  }
  return v;
}

uint64_t fnv(const std::string& text) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

bool voice_installed(const Voice& voice) {
  if (voice.program == "festival") {
    if (find_program("text2wave").empty()) return false;
    // The voice's folder name is its function's name without "voice_".
    const std::string dir = voice.name.substr(6);
    for (const char* root : {"/usr/share/festival/voices/english/", "/usr/share/festival/voices/us/"})
      if (fs::exists(fs::path(root) / dir)) return true;
    return false;
  }
  return !find_program(voice.program).empty();
}

bool speak(const Voice& voice, const std::string& text, const fs::path& wav) {
  if (fs::exists(wav)) return true;  // spoken on an earlier run
  const fs::path partial = wav.string() + ".part.wav";
  std::vector<std::string> argv;
  if (voice.program == "espeak-ng") {
    argv = {"espeak-ng", "-v", voice.name, "-s", "150", "-w", partial.string(), text};
  } else if (voice.program == "flite") {
    argv = {"flite", "-voice", voice.name, "-t", text, "-o", partial.string()};
  } else {
    const fs::path txt = wav.string() + ".txt";
    std::ofstream(txt) << text << '\n';
    argv = {"text2wave", "-eval", "(" + voice.name + ")", "-o", partial.string(), txt.string()};
  }
  auto run = run_process(argv, {.timeout = std::chrono::seconds(60)});
  if (!run.started || run.exit_code != 0 || !fs::exists(partial)) return false;
  fs::rename(partial, wav);
  return true;
}

struct Totals {
  WordErrors errors;
  int numbers = 0, numbers_right = 0;
  int names = 0, names_right = 0;
  int everyday = 0, everyday_right = 0;  // words the team's own terms never use
  // Wall-clock time depends on what else the machine runs; the processor
  // time this process spent is the steadier figure on a shared machine.
  double audio_seconds = 0, processing_seconds = 0, cpu_seconds = 0;
  int failures = 0;

  void add(const Totals& o) {
    errors.substitutions += o.errors.substitutions;
    errors.deletions += o.errors.deletions;
    errors.insertions += o.errors.insertions;
    errors.reference_words += o.errors.reference_words;
    numbers += o.numbers;
    numbers_right += o.numbers_right;
    names += o.names;
    names_right += o.names_right;
    everyday += o.everyday;
    everyday_right += o.everyday_right;
    audio_seconds += o.audio_seconds;
    processing_seconds += o.processing_seconds;
    cpu_seconds += o.cpu_seconds;
    failures += o.failures;
  }
};

double cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

double percent(int part, int whole) { return whole ? 100.0 * part / whole : 0.0; }

bool is_number_word(const std::string& w) {
  static const std::set<std::string> words = [] {
    std::set<std::string> s;
    for (int n = 0; n < 100; ++n)
      for (auto& x : number_words(n)) s.insert(x);
    s.insert("hundred");
    return s;
  }();
  return words.count(w) > 0;
}

// What a team's catalog and members make its own: every other word of a note
// is an everyday word.
struct TeamWords {
  std::set<std::string> terms, names;
  explicit TeamWords(const TeamVocabulary& v) {
    for (const auto& tag : v.tags) {
      for (auto& w : spoken_words(tag.name)) terms.insert(w);
      for (const auto& alias : tag.aliases)
        for (auto& w : spoken_words(alias)) terms.insert(w);
    }
    for (const auto& name : v.member_names)
      for (auto& w : spoken_words(name)) {
        names.insert(w);
        names.insert(w + "'s");
      }
  }
  bool everyday(const std::string& w) const {
    return !terms.count(w) && !names.count(w) && !is_number_word(w) && w != "cue" && w != "page" &&
           w != "scene";
  }
};

// Scores one transcript against its note.
Totals score(const std::string& note, const std::string& heard, const TeamWords& team) {
  Totals t;
  t.errors = word_errors(note, heard);
  const auto words = heard_words(note, heard);
  for (size_t i = 0; i < words.size(); ++i) {
    const auto& w = words[i].word;
    if (team.names.count(w)) {
      t.names++;
      t.names_right += words[i].heard;
    }
    if (team.everyday(w)) {
      t.everyday++;
      t.everyday_right += words[i].heard;
    }
    if ((w == "cue" || w == "page" || w == "scene") && i + 1 < words.size() &&
        is_number_word(words[i + 1].word)) {
      bool right = words[i].heard;
      size_t j = i + 1;
      for (; j < words.size() && is_number_word(words[j].word); ++j) right = right && words[j].heard;
      t.numbers++;
      t.numbers_right += right;
    }
  }
  return t;
}

// True when the comma-separated list is empty or names the label.
bool listed(const char* variable, const std::string& label) {
  const char* list = std::getenv(variable);
  if (!list || !*list) return true;
  std::istringstream items(list);
  for (std::string item; std::getline(items, item, ',');)
    if (item == label) return true;
  return false;
}

struct Model {
  std::string label;
  PocketsphinxEngine* engine;
};

std::string line_for(const std::string& what, const Totals& t) {
  char line[400];
  std::snprintf(
      line, sizeof line,
      "%-44s WER %5.1f %% (%3d sub %3d del %3d ins of %4d)  numbers %5.1f %% of %3d  names %5.1f %% "
      "of %3d  everyday %5.1f %%  %.3f s/s (processor %.3f)%s",
      what.c_str(), 100 * t.errors.rate(), t.errors.substitutions, t.errors.deletions, t.errors.insertions,
      t.errors.reference_words, percent(t.numbers_right, t.numbers), t.numbers,
      percent(t.names_right, t.names), t.names, percent(t.everyday_right, t.everyday),
      t.audio_seconds > 0 ? t.processing_seconds / t.audio_seconds : 0.0,
      t.audio_seconds > 0 ? t.cpu_seconds / t.audio_seconds : 0.0,
      t.failures ? (" (" + std::to_string(t.failures) + " failed)").c_str() : "");
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path model_dir = "/usr/share/pocketsphinx/model/en-us";
  fs::path keep;
  fs::path notes_dir = fs::path(VM_SOURCE_DIR) / "bench" / "speech";
  fs::path catalog = fs::path(VM_SOURCE_DIR) / "fixtures" / "default-tag-catalog.json";
  fs::path recorded_dir = "/usr/share/pocketsphinx/test/data/librivox";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--model-dir") model_dir = argv[i + 1];
    if (flag == "--keep") keep = argv[i + 1];
    if (flag == "--notes-dir") notes_dir = argv[i + 1];
    if (flag == "--catalog") catalog = argv[i + 1];
    if (flag == "--recorded-dir") recorded_dir = argv[i + 1];
  }
  if (!pocketsphinx_model_available(model_dir)) {
    std::printf("speech model not installed at %s: nothing measured\n", model_dir.c_str());
    return 0;
  }
  const TeamVocabulary catalog_terms = read_catalog(catalog);
  if (catalog_terms.tags.empty()) {
    std::printf("no tag catalog at %s: nothing measured\n", catalog.c_str());
    return 0;
  }
  const fs::path dir = keep.empty() ? fs::temp_directory_path() / "vellumark-wer-bench" : keep;
  fs::create_directories(dir);

  std::vector<Voice> voices;
  for (const auto& voice : kVoices) {
    if (!listed("VM_BENCH_VOICES", voice.label)) continue;
    if (voice_installed(voice)) {
      voices.push_back(voice);
    } else {
      std::printf("voice not installed, left out: %s\n", voice.label.c_str());
    }
  }

  PocketsphinxSettings generic_settings;
  generic_settings.model_dir = model_dir;
  generic_settings.use_domain_model = false;
  generic_settings.language_weight = 6.5;  // the decoder's own default for its generic model
  PocketsphinxSettings team_settings;
  team_settings.model_dir = model_dir;
  if (const char* lw = std::getenv("VM_BENCH_LW")) team_settings.language_weight = std::atof(lw);
  if (const char* wip = std::getenv("VM_BENCH_WIP")) team_settings.word_insertion_penalty = std::atof(wip);
  if (const char* share = std::getenv("VM_BENCH_SHARE")) team_settings.generic_share = std::atof(share);
  if (const char* pass = std::getenv("VM_BENCH_NUMBER_PASS"))
    team_settings.place_number_pass = std::atoi(pass) != 0;
  if (const char* order = std::getenv("VM_BENCH_ORDER")) team_settings.model_shape.order = std::atoi(order);
  if (const char* d = std::getenv("VM_BENCH_DISCOUNT")) team_settings.model_shape.discount = std::atof(d);
  if (const char* tempos = std::getenv("VM_BENCH_TEMPOS")) {
    std::istringstream words(tempos);
    team_settings.tempo_variants.clear();
    for (double t; words >> t;) team_settings.tempo_variants.push_back(t);
  }
  if (const char* adapt = std::getenv("VM_BENCH_ADAPT"))
    generic_settings.adapt_to_speaker = team_settings.adapt_to_speaker = std::atoi(adapt) != 0;
  if (const char* p = std::getenv("VM_BENCH_ADAPT_ROUNDS")) team_settings.adaptation_rounds = std::atoi(p);
  if (const char* extra = std::getenv("VM_BENCH_ARGS")) {
    std::istringstream words(extra);
    for (std::string w; words >> w;) team_settings.decoder_arguments.push_back(w);
  }
  const bool team_only = std::getenv("VM_BENCH_TEAM_ONLY") != nullptr;
  team_settings.work_dir = generic_settings.work_dir = dir / "models";
  PocketsphinxEngine generic(generic_settings), team(team_settings);
  std::vector<Model> models;
  if (!team_only) models.push_back({"generic", &generic});
  models.push_back({"team", &team});

  const NoteSet sets[] = {read_notes("development", notes_dir / "development-notes.txt"),
                          read_notes("held-out", notes_dir / "held-out-notes.txt")};
  std::vector<std::string> summary;
  for (const auto& set : sets) {
    if (!listed("VM_BENCH_SETS", set.label)) continue;
    if (set.notes.empty()) {
      std::printf("no notes for the %s set in %s\n", set.label.c_str(), notes_dir.c_str());
      continue;
    }
    TranscriptionRequest request;
    request.vocabulary = catalog_terms;
    request.vocabulary.member_names = set.members;
    const TeamWords team_words(request.vocabulary);
    {
      int words = 0, everyday = 0;
      for (const auto& note : set.notes)
        for (const auto& w : spoken_words(note)) {
          ++words;
          everyday += team_words.everyday(w);
        }
      char line[200];
      std::snprintf(line, sizeof line,
                    "%s set: %zu notes, %d words, %.0f %% of them everyday words outside any tag",
                    set.label.c_str(), set.notes.size(), words, percent(everyday, words));
      std::printf("%s\n", line);
      summary.push_back(line);
    }
    // Loading a team's model is not recognition time.
    const auto build_start = std::chrono::steady_clock::now();
    team.recognise(std::vector<int16_t>(kRecogniserRate / 2, 0), request);
    const double build_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - build_start).count();
    if (!team_only) generic.recognise(std::vector<int16_t>(kRecogniserRate / 2, 0), request);
    {
      char line[200];
      std::snprintf(line, sizeof line, "%s set: team model built and loaded in %.2f s", set.label.c_str(),
                    build_seconds);
      summary.push_back(line);
    }
    std::vector<Totals> all(models.size());
    for (const auto& voice : voices) {
      if (set.label == "development" && !voice.tuning) continue;
      std::vector<Totals> totals(models.size());
      std::printf("\n== %s set, voice: %s ==\n", set.label.c_str(), voice.label.c_str());
      size_t note_count = set.notes.size();
      if (const char* n = std::getenv("VM_BENCH_NOTES"))
        note_count = std::min<size_t>(note_count, std::atoi(n));
      for (size_t index = 0; index < note_count; ++index) {
        const std::string& note = set.notes[index];
        char name[64];
        std::snprintf(name, sizeof name, "%016llx.wav",
                      static_cast<unsigned long long>(fnv(voice.label + "\n" + note)));
        const fs::path wav = dir / name;
        if (!speak(voice, note, wav)) {
          std::printf("could not synthesise note %zu\n", index + 1);
          continue;
        }
        fs::path heard_wav = wav;
        if (const char* effects = std::getenv("VM_BENCH_SOX")) {
          heard_wav = dir / "changed.wav";
          std::vector<std::string> sox = {"sox", wav.string(), heard_wav.string()};
          std::istringstream words(effects);
          for (std::string w; words >> w;) sox.push_back(w);
          auto run = run_process(sox, {.timeout = std::chrono::seconds(30)});
          if (!run.started || run.exit_code != 0) heard_wav = wav;
        }
        auto audio = convert_for_recogniser(heard_wav);
        if (!audio.ok) {
          std::printf("could not convert note %zu: %s\n", index + 1, audio.error.c_str());
          continue;
        }
        std::printf("ref     : %s\n", note.c_str());
        for (size_t m = 0; m < models.size(); ++m) {
          const auto start = std::chrono::steady_clock::now();
          const double cpu_start = cpu_now();
          auto outcome = models[m].engine->recognise(audio.samples, request);
          const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          Totals t = score(note, outcome.ok ? outcome.text : "", team_words);
          t.audio_seconds = audio.seconds();
          t.processing_seconds = took;
          t.cpu_seconds = cpu_now() - cpu_start;
          t.failures = outcome.ok ? 0 : 1;
          totals[m].add(t);
          std::printf("%-8s: %s  [WER %.0f %%, %.2f s (processor %.2f s) for %.2f s audio]\n",
                      models[m].label.c_str(),
                      outcome.ok ? outcome.text.c_str() : ("(failed: " + outcome.error + ")").c_str(),
                      100 * t.errors.rate(), took, t.cpu_seconds, audio.seconds());
        }
        std::fflush(stdout);
      }
      for (size_t m = 0; m < models.size(); ++m) {
        const std::string line =
            line_for(set.label + " / " + voice.label + (voice.tuning ? "" : " *") + " / " + models[m].label,
                     totals[m]);
        std::printf("%s\n", line.c_str());
        summary.push_back(line);
        all[m].add(totals[m]);
      }
    }
    for (size_t m = 0; m < models.size(); ++m)
      summary.push_back(line_for(set.label + " / all voices / " + models[m].label, all[m]));
  }

  // Real speech: the recordings Debian ships for pocketsphinx's own tests,
  // each through the engine as a clip reaches it (the file, converted, then
  // recognised), with the development team's catalog.
  const fs::path transcription = recorded_dir / "transcription";
  if (listed("VM_BENCH_SETS", "recorded") && fs::exists(transcription)) {
    TranscriptionRequest request;
    request.vocabulary = catalog_terms;
    request.vocabulary.member_names = sets[0].members;
    request.content_type = "audio/wav";
    std::vector<Totals> totals(models.size());
    std::printf("\n== recorded speech: %s ==\n", recorded_dir.c_str());
    std::ifstream in(transcription);
    for (std::string line; std::getline(in, line);) {
      // "<s> words </s> (file-id)"
      const auto open = line.rfind('('), close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      const std::string id = line.substr(open + 1, close - open - 1);
      std::string text = line.substr(0, open);
      for (const char* marker : {"<s>", "</s>"})
        if (auto at = text.find(marker); at != std::string::npos) text.erase(at, std::string(marker).size());
      request.audio_path = recorded_dir / (id + ".wav");
      if (!fs::exists(request.audio_path)) continue;
      const double seconds = [&] {
        auto audio = convert_for_recogniser(request.audio_path);
        return audio.ok ? audio.seconds() : 0.0;
      }();
      std::printf("ref     : %s\n", text.c_str());
      for (size_t m = 0; m < models.size(); ++m) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = cpu_now();
        auto outcome = models[m].engine->transcribe(request);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        Totals t;
        t.cpu_seconds = cpu_now() - cpu_start;
        t.errors = word_errors(text, outcome.ok ? outcome.text : "");
        t.audio_seconds = seconds;
        t.processing_seconds = took;
        t.failures = outcome.ok ? 0 : 1;
        totals[m].add(t);
        std::printf("%-8s: %s  [WER %.0f %%]\n", models[m].label.c_str(),
                    outcome.ok ? outcome.text.c_str() : ("(failed: " + outcome.error + ")").c_str(),
                    100 * t.errors.rate());
      }
    }
    for (size_t m = 0; m < models.size(); ++m) {
      const std::string line = line_for("recorded speech / " + models[m].label, totals[m]);
      std::printf("%s\n", line.c_str());
      summary.push_back(line);
    }
  } else if (listed("VM_BENCH_SETS", "recorded")) {
    std::printf("no recorded speech at %s (Debian's pocketsphinx-testdata): left out\n",
                recorded_dir.c_str());
  }

  std::printf("\n== summary (* voices never tuned on) ==\n");
  for (const auto& line : summary) std::printf("%s\n", line.c_str());
  return 0;
}

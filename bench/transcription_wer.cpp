// Word error rate and speed of the default speech engine on spoken theatre
// notes. Speaks each note with espeak-ng and flite, then recognises it with the
// generic US English model and with the team's domain model, and prints the
// figures. Prints and never fails: a missing synthesiser or model is reported.
//
// Usage: transcription_wer [--model-dir DIR] [--keep DIR]
// Settings to try, from the environment: VM_BENCH_ARGS (decoder arguments),
// VM_BENCH_LW, VM_BENCH_WIP, VM_BENCH_COMMON, VM_BENCH_COMMON_K, VM_BENCH_SHARE,
// VM_BENCH_ORDER, VM_BENCH_DISCOUNT; VM_BENCH_SOX (sox effects applied to each
// spoken note, e.g. "tempo 0.9", to see how a setting copes with other speech);
// VM_BENCH_TEMPOS (speaking rates to hear each clip again at and vote over,
// e.g. "0.9 1.1");
// VM_BENCH_ADAPT=0 turns off the fit to the speaker (VM_BENCH_PRIOR,
// VM_BENCH_ADAPT_ROUNDS and VM_BENCH_ADAPT_SIL shape it);
// VM_BENCH_DOMAIN_ONLY, VM_BENCH_SETS and VM_BENCH_VOICES (comma-separated
// labels) narrow the run.
//
// flite's default voice speaks at 8 kHz: everything above 4 kHz, which the
// 16 kHz acoustic model listens to up to 6.8 kHz, is missing, and that costs it
// more than anything the language model can win back.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "audio_conversion.h"
#include "common/process.h"
#include "pocketsphinx_engine.h"
#include "word_error_rate.h"

namespace fs = std::filesystem;
using namespace vm::transcription;
using vm::find_program;
using vm::run_process;

namespace {

// Notes as a stage manager would dictate them; none of them appears in the
// language model's built-in phrasing. The first set was looked at while the
// built-in phrasing was written; the held-out set was fixed before that and
// never used to adjust it, so its figure is the fairer one.
const char* kNotes[] = {
    "lighting the follow spot was late on cue forty two in scene three",
    "sound the body mic for maria was crackling on page twelve",
    "props we need a second umbrella for the storm on page thirty one",
    "costumes the quick change into the red dress took too long in scene seven",
    "choreography tighten the spacing of the final formation in scene nine",
};
const char* kHeldOutNotes[] = {
    "sound the music cue in scene four needs to fade out sooner",
    "lighting please add a blue wash for the night scene on page fifty",
    "props the letter was missing from the desk at the top of act two",
    "director the actors need to slow down the argument in scene six",
    "costumes the wig for sam came loose during the dance on page eighty",
};
// More notes to tune on, written later so that a setting is judged on a few
// hundred words rather than sixty, where one word moves the figure by 1.6 points.
const char* kTuningNotes[] = {
    "sound the level of the doorbell was too low in scene eight",
    "lighting we lost the special on the piano during the song",
    "props the tray of glasses needs to be preset before act two",
    "costumes the apron strings came undone in the kitchen scene",
    "director the pace dropped after the phone call on page forty",
    "stage manager the crew was late striking the table in scene five",
    "choreography the tap break was ahead of the band on page ninety",
    "set design the window flat shook when the door slammed",
    "sound please bring up the rain under the dialogue in scene ten",
    "lighting the cue forty five fade was too fast",
    "props the sword was on the wrong side of the stage",
    "costumes maria needs a warmer coat for the snow scene",
    "director sam should wait for the laugh before the next line",
    "lighting the haze was too thick at the top of the show",
    "sound the radio effect started before the actor touched it",
    "props please add a spare pen to the desk drawer",
    "costumes the shoes for the dance are too slippery",
    "choreography the lift in scene twelve needs more rehearsal",
    "stage manager please call places five minutes earlier tomorrow",
    "lighting the spotlight missed sam on his entrance in act one",
};
// Written after the notes and held-out sets had been used for tuning, never used for
// it: the figure that says how the engine does on notes nobody has tuned for.
const char* kFreshNotes[] = {
    "sound the wireless mic for sam cut out in scene two",
    "lighting the stage was too dark during the wedding on page sixty four",
    "props maria needs a lighter for the candle in act one",
    "costumes the buttons on the coat keep falling off in scene eleven",
    "choreography the kick line was a count behind on page twenty",
    "set design the stairs creak when the actors run down them",
    "stage manager we need a standby before cue ninety",
    "director let us run the opening again after the break",
    "lighting the blue special on center stage was flickering",
    "sound the thunder effect should be louder at the end of scene five",
};

// The catalog a new team starts with, and two members.
TeamVocabulary default_team() {
  TeamVocabulary v;
  v.tags = {
      {"Lighting",
       {"lights", "lx", "spotlight", "follow spot", "special", "wash", "hazer", "haze", "fogger",
        "fog machine", "blackout", "fade", "dimmer", "gobo"}},
      {"Projection/Video",
       {"projection", "projections", "projector", "projectors", "video cue", "video cues", "video playback",
        "media server", "led wall", "camera feed", "live feed", "imag"}},
      {"Sound",
       {"audio",
        "mic",
        "mics",
        "mike's",
        "mikes",
        "microphone",
        "microphones",
        "headset",
        "headsets",
        "lav",
        "lavs",
        "lavalier",
        "body mic",
        "body pack",
        "mic pack",
        "transmitter",
        "receiver",
        "speaker",
        "speakers",
        "pa",
        "input gain",
        "fader",
        "gain",
        "eq",
        "equalizer",
        "compression",
        "clipping",
        "distortion",
        "over compressed",
        "over compress",
        "feedback",
        "hum",
        "buzz",
        "hiss",
        "static",
        "crackle",
        "popping",
        "sibilance",
        "plosive",
        "ringing",
        "hertz",
        "unmute",
        "mute",
        "music",
        "track",
        "tracks",
        "playback",
        "reverb",
        "echo",
        "delay",
        "transpose",
        "whole step",
        "half step",
        "key change"}},
      {"Props", {"prop",     "props",  "hand prop", "personal prop", "watch", "letter", "book", "cup",
                 "glass",    "bottle", "phone",     "wallet",        "purse", "bag",    "tray", "newspaper",
                 "umbrella", "basket", "clipboard", "candle",        "chair", "table",  "bench"}},
      {"Costumes",
       {"costume", "costumes", "wardrobe", "dress", "jacket", "coat", "hat", "shoes", "boots", "wig",
        "hair and makeup", "hair styling", "makeup", "make-up", "quick change", "hem", "zipper", "button",
        "sleeve"}},
      {"Choreography",
       {"choreo", "choreography", "dance", "movement", "blocking", "walk", "run", "cross", "entrance", "exit",
        "formation", "spacing", "counts", "step", "turn", "lift"}},
      {"Set Design", {"scenic"}},
      {"Director", {}},
      {"Stage Manager", {}},
      {"Vocal Direction", {}},
      {"Orchestra/Pit", {}},
  };
  v.member_names = {"Maria Lopez", "Sam Chen"};
  return v;
}

struct Voice {
  const char* label;
  const char* espeak_voice;  // null: flite's built-in voice
};

bool speak(const Voice& voice, const std::string& text, const fs::path& wav) {
  std::vector<std::string> argv;
  if (voice.espeak_voice) {
    argv = {"espeak-ng", "-v", voice.espeak_voice, "-s", "150", "-w", wav.string(), text};
  } else {
    argv = {"flite", "-t", text, "-o", wav.string()};
  }
  auto run = run_process(argv, {.timeout = std::chrono::seconds(30)});
  return run.started && run.exit_code == 0 && fs::exists(wav);
}

struct Totals {
  WordErrors errors;
  double audio_seconds = 0, processing_seconds = 0;
  int failures = 0;
};

// True when the comma-separated list is empty or names the label.
bool listed(const std::string& list, const std::string& label) {
  if (list.empty()) return true;
  std::istringstream items(list);
  for (std::string item; std::getline(items, item, ',');)
    if (item == label) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path model_dir = "/usr/share/pocketsphinx/model/en-us";
  fs::path keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--model-dir") model_dir = argv[i + 1];
    if (flag == "--keep") keep = argv[i + 1];
  }
  if (!pocketsphinx_model_available(model_dir)) {
    std::printf("speech model not installed at %s: nothing measured\n", model_dir.c_str());
    return 0;
  }
  const fs::path dir = keep.empty() ? fs::temp_directory_path() / "vellumark-wer-bench" : keep;
  fs::create_directories(dir);

  std::vector<Voice> voices;
  // espeak-ng's default US voice and one of its variants: the recogniser's
  // results differ between them far more than between the notes.
  if (!find_program("espeak-ng").empty()) {
    voices.push_back({"espeak-ng en-us", "en-us"});
    voices.push_back({"espeak-ng en-us+f2", "en-us+f2"});
  }
  if (!find_program("flite").empty()) voices.push_back({"flite", nullptr});
  if (voices.empty()) {
    std::printf("neither espeak-ng nor flite is installed: nothing measured\n");
    return 0;
  }

  TranscriptionRequest request;
  request.vocabulary = default_team();
  PocketsphinxSettings generic_settings;
  generic_settings.model_dir = model_dir;
  generic_settings.use_domain_model = false;
  PocketsphinxSettings domain_settings = generic_settings;
  domain_settings.use_domain_model = true;
  generic_settings.language_weight = 6.5;  // the decoder's own default for its generic model
  if (const char* lw = std::getenv("VM_BENCH_LW")) domain_settings.language_weight = std::atof(lw);
  if (const char* n = std::getenv("VM_BENCH_COMMON")) domain_settings.common_words = std::atoi(n);
  if (const char* k = std::getenv("VM_BENCH_COMMON_K")) domain_settings.common_word_count = std::atof(k);
  if (const char* tempos = std::getenv("VM_BENCH_TEMPOS")) {
    std::istringstream words(tempos);
    domain_settings.tempo_variants.clear();
    for (double t; words >> t;) domain_settings.tempo_variants.push_back(t);
  }
  if (const char* share = std::getenv("VM_BENCH_SHARE")) domain_settings.generic_share = std::atof(share);
  if (const char* wip = std::getenv("VM_BENCH_WIP")) domain_settings.word_insertion_penalty = std::atof(wip);
  if (const char* order = std::getenv("VM_BENCH_ORDER")) domain_settings.model_shape.order = std::atoi(order);
  if (const char* d = std::getenv("VM_BENCH_DISCOUNT")) domain_settings.model_shape.discount = std::atof(d);
  if (const char* adapt = std::getenv("VM_BENCH_ADAPT"))
    generic_settings.adapt_to_speaker = domain_settings.adapt_to_speaker = std::atoi(adapt) != 0;
  if (const char* p = std::getenv("VM_BENCH_PRIOR")) domain_settings.adaptation.prior_frames = std::atof(p);
  if (const char* p = std::getenv("VM_BENCH_ADAPT_SIL")) domain_settings.adapt_on_silence = std::atoi(p) != 0;
  if (const char* p = std::getenv("VM_BENCH_ADAPT_ROUNDS")) domain_settings.adaptation_rounds = std::atoi(p);
  // Decoder arguments to try on both models, e.g. VM_BENCH_ARGS="-cmn live -beam 1e-60".
  if (const char* extra = std::getenv("VM_BENCH_ARGS")) {
    std::istringstream words(extra);
    for (std::string w; words >> w;) domain_settings.decoder_arguments.push_back(w);
    generic_settings.decoder_arguments = domain_settings.decoder_arguments;
  }
  // VM_BENCH_DOMAIN_ONLY=1 skips the slow generic model while trying settings.
  const bool domain_only = std::getenv("VM_BENCH_DOMAIN_ONLY") != nullptr;
  // VM_BENCH_SETS / VM_BENCH_VOICES: only the sets / voices named, as a comma-separated list of labels.
  const std::string only_sets = std::getenv("VM_BENCH_SETS") ? std::getenv("VM_BENCH_SETS") : "";
  const std::string only_voices = std::getenv("VM_BENCH_VOICES") ? std::getenv("VM_BENCH_VOICES") : "";
  PocketsphinxEngine generic(generic_settings), domain(domain_settings);

  // Warm both engines so that loading the models is not counted as recognition time.
  std::vector<int16_t> silence(kRecogniserRate / 2, 0);
  if (!domain_only) generic.recognise(silence, request);
  auto warm_start = std::chrono::steady_clock::now();
  domain.recognise(silence, request);
  const double model_build_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - warm_start).count();

  struct Model {
    const char* label;
    PocketsphinxEngine* engine;
  };
  const Model models[] = {{"generic", &generic}, {"domain", &domain}};
  struct NoteSet {
    const char* label;
    std::vector<const char*> notes;
  };
  const NoteSet sets[] = {{"notes", {std::begin(kNotes), std::end(kNotes)}},
                          {"tuning notes", {std::begin(kTuningNotes), std::end(kTuningNotes)}},
                          {"held-out notes", {std::begin(kHeldOutNotes), std::end(kHeldOutNotes)}},
                          {"fresh notes", {std::begin(kFreshNotes), std::end(kFreshNotes)}}};
  std::vector<std::string> summary;
  for (const auto& set : sets)
    for (const auto& voice : voices) {
      if (!listed(only_sets, set.label) || !listed(only_voices, voice.label)) continue;
      Totals totals[2];
      std::printf("\n== %s, voice: %s ==\n", set.label, voice.label);
      int index = 0;
      for (const char* note : set.notes) {
        const fs::path wav = dir / (std::string(voice.espeak_voice ? voice.espeak_voice : "flite") + "-" +
                                    (set.label[0] == 'n' ? "" : std::string(1, set.label[0])) +
                                    std::to_string(++index) + ".wav");
        if (!speak(voice, note, wav)) {
          std::printf("could not synthesise note %d\n", index);
          continue;
        }
        if (const char* effects = std::getenv("VM_BENCH_SOX")) {
          const fs::path changed = wav.string() + ".sox.wav";
          std::vector<std::string> sox = {"sox", wav.string(), changed.string()};
          std::istringstream words(effects);
          for (std::string w; words >> w;) sox.push_back(w);
          auto run = run_process(sox, {.timeout = std::chrono::seconds(30)});
          if (run.started && run.exit_code == 0) fs::rename(changed, wav);
        }
        auto audio = convert_for_recogniser(wav);
        if (!audio.ok) {
          std::printf("could not convert note %d: %s\n", index, audio.error.c_str());
          continue;
        }
        std::printf("ref     : %s\n", note);
        for (int m = domain_only ? 1 : 0; m < 2; ++m) {
          const auto start = std::chrono::steady_clock::now();
          auto outcome = models[m].engine->recognise(audio.samples, request);
          const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          const auto errors = word_errors(note, outcome.ok ? outcome.text : "");
          totals[m].errors.substitutions += errors.substitutions;
          totals[m].errors.deletions += errors.deletions;
          totals[m].errors.insertions += errors.insertions;
          totals[m].errors.reference_words += errors.reference_words;
          totals[m].audio_seconds += audio.seconds();
          totals[m].processing_seconds += took;
          if (!outcome.ok) totals[m].failures++;
          std::printf("%-8s: %s  [WER %.0f %%, %.2f s for %.2f s audio]\n", models[m].label,
                      outcome.ok ? outcome.text.c_str() : ("(failed: " + outcome.error + ")").c_str(),
                      100 * errors.rate(), took, audio.seconds());
        }
      }
      for (int m = domain_only ? 1 : 0; m < 2; ++m) {
        char line[300];
        std::snprintf(
            line, sizeof line,
            "%s / %s / %s model: WER %.1f %% (%d sub, %d del, %d ins of %d words), %.3f s per second of "
            "audio",
            set.label, voice.label, models[m].label, 100 * totals[m].errors.rate(),
            totals[m].errors.substitutions, totals[m].errors.deletions, totals[m].errors.insertions,
            totals[m].errors.reference_words,
            totals[m].audio_seconds > 0 ? totals[m].processing_seconds / totals[m].audio_seconds : 0.0);
        std::printf("%s\n", line);
        summary.push_back(line);
      }
    }
  std::printf("\n== summary ==\n");
  for (const auto& line : summary) std::printf("%s\n", line.c_str());
  std::printf("domain model build and load: %.3f s\n", model_build_seconds);
  return 0;
}

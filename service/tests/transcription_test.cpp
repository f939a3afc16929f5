// The speech-to-text engines and what they are built from: WAV decoding and
// resampling, spoken-word normalisation, the domain language model, the
// command and fixture engines, word error rate, the vote over several decodes
// and the tempo change behind them, and the pocketsphinx engine on
// synthesised speech (which fails, saying why, when the synthesiser or model
// is missing).

#include <gtest/gtest.h>
#include <sphinxbase/ngram_model.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "audio_conversion.h"
#include "common/process.h"
#include "compressed_audio.h"
#include "domain_corpus.h"
#include "encoded_audio.h"
#include "engine_factory.h"
#include "hypothesis_vote.h"
#include "language_model.h"
#include "place_numbers.h"
#include "pocketsphinx_engine.h"
#include "pronunciation.h"
#include "simple_engines.h"
#include "temp_dir.h"
#include "tempo_change.h"
#include "word_error_rate.h"

namespace vm::transcription {
namespace {

namespace fs = std::filesystem;

// ---- WAV fixtures ---------------------------------------------------------

void put_u16(std::string& s, uint16_t v) { s.append({char(v & 0xff), char(v >> 8)}); }
void put_u32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}

// A WAV with the given header fields around `data` (already encoded).
std::string wav(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, const std::string& data,
                bool extensible = false, uint32_t declared_data = 0) {
  std::string fmt;
  put_u16(fmt, extensible ? 0xFFFE : format);
  put_u16(fmt, channels);
  put_u32(fmt, rate);
  put_u32(fmt, rate * channels * bits / 8);
  put_u16(fmt, channels * bits / 8);
  put_u16(fmt, bits);
  if (extensible) {
    put_u16(fmt, 22);
    put_u16(fmt, bits);
    put_u32(fmt, 0);
    put_u16(fmt, format);  // first two bytes of the sub-format GUID
    fmt.append(14, '\0');
  }
  std::string out = "RIFF";
  put_u32(out, 0);
  out += "WAVE";
  out += "LIST";  // an unrelated chunk before the format must be skipped
  put_u32(out, 4);
  out += "INFO";
  out += "fmt ";
  put_u32(out, fmt.size());
  out += fmt;
  out += "data";
  put_u32(out, declared_data ? declared_data : data.size());
  out += data;
  return out;
}

std::string pcm16(const std::vector<int16_t>& samples) {
  std::string s;
  for (int16_t v : samples) put_u16(s, static_cast<uint16_t>(v));
  return s;
}

std::vector<int16_t> tone(double hz, int rate, double seconds, double amplitude = 0.5) {
  std::vector<int16_t> s(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<int16_t>(amplitude * 32767 * std::sin(2 * M_PI * hz * i / rate));
  return s;
}

double rms(const std::vector<int16_t>& s, size_t skip) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = skip; i + skip < s.size(); ++i, ++n) sum += double(s[i]) * s[i];
  return n ? std::sqrt(sum / n) / 32767 : 0;
}

TEST(WavDecoding, ReadsEverySampleLayoutTheUploadsUse) {
  std::string f32;
  for (float v : {0.5f, -0.25f}) {
    char b[4];
    std::memcpy(b, &v, 4);
    f32.append(b, 4);
  }
  struct Case {
    const char* label;
    std::string file;
    int rate, channels;
    std::vector<float> expected;
  } cases[] = {
      {"16-bit stereo",
       wav(1, 2, 48000, 16, pcm16({16384, -16384, 0, 32767})),
       48000,
       2,
       {0.5f, -0.5f, 0, 1.0f}},
      {"8-bit unsigned",
       wav(1, 1, 8000, 8, std::string{char(128), char(192), char(0)}),
       8000,
       1,
       {0, 0.5f, -1.0f}},
      {"24-bit",
       wav(1, 1, 44100, 24, std::string{0, 0, char(0x40), 0, 0, char(0xC0)}),
       44100,
       1,
       {0.5f, -0.5f}},
      {"float 32", wav(3, 1, 16000, 32, f32), 16000, 1, {0.5f, -0.25f}},
      {"extensible 16-bit", wav(1, 1, 22050, 16, pcm16({-32768, 8192}), true), 22050, 1, {-1.0f, 0.25f}},
      // A recorder stopped mid-write leaves a data size larger than the file.
      {"overlong data size",
       wav(1, 1, 16000, 16, pcm16({8192, 8192}), false, 4000),
       16000,
       1,
       {0.25f, 0.25f}},
  };
  for (const auto& c : cases) {
    PcmAudio pcm;
    std::string error;
    ASSERT_TRUE(decode_wav(c.file, pcm, error)) << c.label << ": " << error;
    EXPECT_EQ(pcm.sample_rate, c.rate) << c.label;
    EXPECT_EQ(pcm.channels, c.channels) << c.label;
    ASSERT_EQ(pcm.samples.size(), c.expected.size()) << c.label;
    for (size_t i = 0; i < c.expected.size(); ++i)
      EXPECT_NEAR(pcm.samples[i], c.expected[i], 1e-3) << c.label << " " << i;
  }
}

TEST(WavDecoding, RefusesWhatItCannotRead) {
  struct Case {
    const char* label;
    std::string file;
  } cases[] = {
      {"not a WAV", "OggS this is something else"},
      {"compressed", wav(2, 1, 8000, 4, std::string(10, 'x'))},
      {"no data chunk", wav(1, 1, 16000, 16, "").substr(0, 44)},
      {"zero channels", wav(1, 0, 16000, 16, pcm16({1, 2}))},
      {"odd bit depth", wav(1, 1, 16000, 12, pcm16({1, 2}))},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    PcmAudio pcm;
    std::string error;
    EXPECT_FALSE(decode_wav(c.file, pcm, error)) << c.label;
    EXPECT_FALSE(error.empty()) << c.label;
  }
}

TEST(Resampling, KeepsSpeechBandAndRemovesWhatWouldFoldBack) {
  PcmAudio speech{48000, 1, {}};
  for (int16_t v : tone(1000, 48000, 1.0)) speech.samples.push_back(v / 32768.0f);
  auto out = to_recogniser_format(speech);
  EXPECT_NEAR(static_cast<double>(out.size()), 16000, 1);
  EXPECT_NEAR(rms(out, 200), 0.5 / std::sqrt(2.0), 0.02);

  // 12 kHz cannot exist at 16 kHz; without filtering it would alias to 4 kHz.
  PcmAudio high{48000, 1, {}};
  for (int16_t v : tone(12000, 48000, 1.0)) high.samples.push_back(v / 32768.0f);
  EXPECT_LT(rms(to_recogniser_format(high), 200), 0.01);

  // Stereo with opposite channels cancels: the mix is a true average.
  PcmAudio stereo{16000, 2, {0.5f, -0.5f, 0.25f, -0.25f}};
  EXPECT_EQ(to_recogniser_format(stereo), (std::vector<int16_t>{0, 0}));
}

TEST(Conversion, FailsHonestlyOnAudioItCannotDecode) {
  auto path = fs::temp_directory_path() / ("vm-conv-" + std::to_string(getpid()) + ".webm");
  std::ofstream(path) << "definitely not audio";
  auto result = convert_for_recogniser(path);
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.error.empty());
  fs::remove(path);
  EXPECT_FALSE(convert_for_recogniser(path).ok);  // missing file
}

// ---- compressed uploads ---------------------------------------------------

using testing::compressed_upload_types;
using testing::encode_audio;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One second of a 440 Hz tone in every compressed type whose encoder this
// system has, keyed by content type.
std::map<std::string, std::string> encoded_tones() {
  std::map<std::string, std::string> files;
  const auto dir = fs::temp_directory_path() / ("vm-encoded-" + std::to_string(getpid()));
  fs::create_directories(dir);
  for (const auto& type : compressed_upload_types()) {
    const auto path = dir / (std::string("tone") + type.suffix);
    const std::string why_not = encode_audio(tone(440, 16000, 1.0), 16000, type, path);
    if (why_not.empty()) {
      files[type.content_type] = read_bytes(path);
    } else {
      std::cout << "[ skipped  ] " << type.content_type << ": " << why_not << "\n";
    }
  }
  fs::remove_all(dir);
  return files;
}

TEST(CompressedAudio, DecodesEveryUploadTypeToRecogniserAudio) {
  const auto files = encoded_tones();
  if (files.empty()) GTEST_SKIP() << "no audio encoder available";
  for (const auto& [type, bytes] : files) {
    auto audio = decode_compressed_audio(bytes);
    ASSERT_TRUE(audio.ok) << type << ": " << audio.error;
    // Encoders pad the start and end by a few milliseconds.
    EXPECT_NEAR(audio.seconds(), 1.0, 0.1) << type;
    EXPECT_NEAR(rms(audio.samples, 1600), 0.5 / std::sqrt(2.0), 0.05) << type;
  }
  // The stored file (named by its clip id, without a suffix) is decoded by
  // what it holds, whatever type the upload declared.
  const auto path = fs::temp_directory_path() / ("vm-stored-" + std::to_string(getpid()));
  std::ofstream(path, std::ios::binary) << files.begin()->second;
  EXPECT_TRUE(convert_for_recogniser(path).ok);
  fs::remove(path);
}

TEST(CompressedAudio, RefusesDamagedFilesAndAudioPastTheLimit) {
  const auto files = encoded_tones();
  if (files.empty()) GTEST_SKIP() << "no audio encoder available";
  std::mt19937 random(7);
  auto noise = [&random](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(random());
    return s;
  };
  for (const auto& [type, bytes] : files) {
    struct Case {
      const char* label;
      std::string file;
    } cases[] = {
        {"header then noise", bytes.substr(0, 64) + noise(bytes.size() - 64)},
        {"noise", noise(bytes.size())},
        {"cut inside the header", bytes.substr(0, 40)},
    };
    for (const auto& c : cases) {
      auto audio = decode_compressed_audio(c.file);
      EXPECT_FALSE(audio.ok) << type << ", " << c.label << ": " << audio.seconds() << " s decoded";
      EXPECT_FALSE(audio.error.empty()) << type << ", " << c.label;
      EXPECT_FALSE(audio.retryable) << type << ", " << c.label;
    }
    auto long_clip = decode_compressed_audio(bytes, {0.5, nullptr});
    EXPECT_FALSE(long_clip.ok) << type;
    EXPECT_EQ(long_clip.error, "The recording is too long to transcribe.") << type;
    std::atomic<bool> cancelled{true};
    auto stopped = decode_compressed_audio(bytes, {kMaxClipSeconds, &cancelled});
    EXPECT_FALSE(stopped.ok) << type;
    EXPECT_TRUE(stopped.retryable) << type;
  }
  // WAV has the same limit, checked before its samples are stored.
  PcmAudio pcm;
  std::string error;
  EXPECT_FALSE(decode_wav(wav(1, 1, 8000, 16, pcm16(tone(440, 8000, 1.0))), pcm, error, 0.5));
  EXPECT_EQ(error, "The recording is too long to transcribe.");
  EXPECT_TRUE(pcm.samples.empty());
}

// ---- words and the language model ----------------------------------------

TEST(SpokenWords, SpellsOutWhatTheRecogniserCanHear) {
  struct Case {
    const char* text;
    const char* words;
  } cases[] = {
      {"Scene 42, page 7!", "scene forty two page seven"},
      {"C9 and 14b", "c nine and fourteen b"},
      {"cue 100 then 120", "cue one hundred then one hundred twenty"},
      {"Sam\xE2\x80\x99s mic", "sam's mic"},
      {"Projection/Video", "projection video"},
      {"  ", ""},
      {"room 2026", "room two zero two six"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& w : spoken_words(c.text)) joined += (joined.empty() ? "" : " ") + w;
    EXPECT_EQ(joined, c.words) << c.text;
  }
}

TEST(DomainCorpus, CarriesTheTeamsWordsAndChangesWithThem) {
  TeamVocabulary team{{{"Pyrotechnics", {"pyro", "flash pot"}}}, {"Maria Lopez"}};
  std::set<std::string> words;
  for (const auto& sentence : domain_corpus(team))
    for (const auto& w : sentence) words.insert(w);
  for (const char* w :
       {"pyrotechnics", "pyro", "flash", "pot", "maria", "lopez", "scene", "page", "cue", "forty"})
    EXPECT_TRUE(words.count(w)) << w;

  const auto before = vocabulary_fingerprint(team);
  EXPECT_EQ(vocabulary_fingerprint(team), before);
  auto renamed = team;
  renamed.tags[0].aliases.push_back("sparks");
  EXPECT_NE(vocabulary_fingerprint(renamed), before);
  auto member = team;
  member.member_names.push_back("Sam Chen");
  EXPECT_NE(vocabulary_fingerprint(member), before);
  // Case, punctuation and catalog order are not part of what is heard: one
  // catalog gives one model.
  auto spelled = team;
  spelled.tags[0].name = "PYROTECHNICS!";
  spelled.tags[0].aliases = {"Flash pot", "pyro", "pyro"};
  spelled.member_names = {"maria lopez", "Maria Lopez"};
  EXPECT_EQ(vocabulary_fingerprint(spelled), before);
  EXPECT_EQ(domain_corpus(spelled), domain_corpus(team));
  auto two = member;
  two.tags.push_back({"Sound", {"mic"}});
  auto reordered = two;
  std::reverse(reordered.tags.begin(), reordered.tags.end());
  std::reverse(reordered.member_names.begin(), reordered.member_names.end());
  EXPECT_EQ(vocabulary_fingerprint(reordered), vocabulary_fingerprint(two));
  EXPECT_EQ(domain_corpus(reordered), domain_corpus(two));
}

// Notes name a member's things in the possessive and open with the
// department's everyday name, whatever the catalog calls its tags.
TEST(DomainCorpus, HasPossessiveNamesAndDepartmentLeadWords) {
  TeamVocabulary team{{{"Lighting", {"lx"}}}, {"Hazel Moreno", "Tomas Brandt"}};
  std::set<std::string> words, openings, after_possessive;
  for (const auto& sentence : domain_corpus(team)) {
    words.insert(sentence.begin(), sentence.end());
    openings.insert(sentence.front());
    for (size_t i = 0; i + 1 < sentence.size(); ++i)
      if (sentence[i] == "hazel's") after_possessive.insert(sentence[i + 1]);
  }
  for (const char* w : {"hazel's", "moreno's", "tomas's", "brandt's"}) EXPECT_TRUE(words.count(w)) << w;
  EXPECT_GE(after_possessive.size(), 5u) << "a possessive name is followed by the things notes are about";
  for (const char* lead : {"stage", "fly", "set", "wardrobe", "hair", "lighting"})
    EXPECT_TRUE(openings.count(lead)) << lead;
  EXPECT_EQ(possessive("tomas"), "tomas's");
  EXPECT_EQ(possessive("hazel's"), "hazel's");
}

// The decoder reads a model entry with a space in a word as a longer n-gram
// and crashes on it, and a term only ever seen alone or before a sentence end
// is as good as unheard in a note.
TEST(DomainCorpus, PutsTeamTermsAndNamesIntoNoteFramesWordByWord) {
  TeamVocabulary team{{{"Pyrotechnics", {"pyro", "flash pot"}}, {"Sound", {"body mic"}}},
                      {"Maria Lopez", "Sam Chen"}};
  const auto corpus = domain_corpus(team);
  EXPECT_EQ(domain_corpus(team), corpus) << "the same catalog must give the same model";
  std::set<std::string> after_pot, after_maria, before_maria;
  for (const auto& sentence : corpus)
    for (size_t i = 0; i < sentence.size(); ++i) {
      const auto& w = sentence[i];
      ASSERT_FALSE(w.empty());
      ASSERT_EQ(w.find_first_not_of("abcdefghijklmnopqrstuvwxyz'"), std::string::npos) << "word: " << w;
      const std::string next = i + 1 < sentence.size() ? sentence[i + 1] : "</s>";
      if (w == "pot" && i > 0 && sentence[i - 1] == "flash") after_pot.insert(next);
      if (w == "maria") after_maria.insert(next);
      if (w == "maria" && i > 0) before_maria.insert(sentence[i - 1]);
    }
  // Many continuations, not one fixed phrase each.
  EXPECT_GE(after_pot.size(), 5u);
  EXPECT_GE(after_maria.size(), 3u);
  EXPECT_GE(before_maria.size(), 2u);
  // Reference frames the notes use for places and things.
  for (const char* frame : {"at the top of the show", "the end of the", "side of the stage", "needs to be"}) {
    const auto want = spoken_words(frame);
    bool found = false;
    for (const auto& sentence : corpus)
      found =
          found || std::search(sentence.begin(), sentence.end(), want.begin(), want.end()) != sentence.end();
    EXPECT_TRUE(found) << frame;
  }
}

// Reads an ARPA text back and evaluates it with backing off, the way a decoder does.
struct Arpa {
  int order = 0;
  std::map<std::vector<std::string>, std::pair<double, double>> grams;  // log10 prob, log10 backoff
  std::set<std::string> words;

  explicit Arpa(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      if (line.size() > 2 && line[0] == '\\' && line.find("-grams:") != std::string::npos) {
        n = std::stoi(line.substr(1));
        order = std::max(order, n);
        continue;
      }
      if (n == 0 || line.empty() || line[0] == '\\') continue;
      std::istringstream fields(line);
      double p;
      fields >> p;
      std::vector<std::string> gram(n);
      for (auto& w : gram) fields >> w;
      double bo = 0;
      fields >> bo;
      grams[gram] = {p, bo};
      if (n == 1) words.insert(gram[0]);
    }
  }
  double prob(std::vector<std::string> history, const std::string& w) const {
    auto full = history;
    full.push_back(w);
    if (auto it = grams.find(full); it != grams.end()) return std::pow(10.0, it->second.first);
    if (history.empty()) return 0;
    double bo = 1;
    if (auto it = grams.find(history); it != grams.end()) bo = std::pow(10.0, it->second.second);
    history.erase(history.begin());
    return bo * prob(history, w);
  }
};

TEST(LanguageModel, EveryContextIsAProperDistribution) {
  std::vector<Sentence> corpus = {
      spoken_words("lighting cue 42 in scene 3"), spoken_words("sound cue 4 is late"),
      spoken_words("the cue is late in scene 3"), spoken_words("lighting is late")};
  LanguageModelOptions options;
  options.extra_words = {"gobo", "lighting", "umbrella"};  // one of them is also in the corpus
  options.extra_word_count = 0.1;
  const Arpa model(build_arpa_model(corpus, options));
  EXPECT_EQ(model.order, 3);
  ASSERT_TRUE(model.words.count("gobo")) << "listed words must be reachable before anyone says them";
  EXPECT_GT(model.prob({}, "gobo"), 0);
  EXPECT_NEAR(model.prob({}, "umbrella"), model.prob({}, "gobo"), 1e-9);
  EXPECT_LT(model.prob({}, "gobo"), model.prob({}, "late")) << "extras weigh less than the team's own words";

  const std::vector<std::vector<std::string>> histories = {{},
                                                           {"<s>"},
                                                           {"cue"},
                                                           {"lighting", "cue"},
                                                           {"in", "scene"},
                                                           {"scene", "three"},
                                                           {"gobo", "cue"},
                                                           {"late", "gobo"}};
  for (const auto& h : histories) {
    double total = 0;
    for (const auto& w : model.words)
      if (w != "<s>") total += model.prob(h, w);
    std::string label;
    for (const auto& w : h) label += w + " ";
    EXPECT_NEAR(total, 1.0, 0.02) << "after: " << label;
  }
  // What was seen is more likely than what was not.
  EXPECT_GT(model.prob({"in", "scene"}, "three"), model.prob({"in", "scene"}, "four"));
  EXPECT_GT(model.prob({"cue"}, "forty"), model.prob({"cue"}, "lighting"));
}

TEST(WordErrorRate, CountsEachKindOfError) {
  struct Case {
    const char* ref;
    const char* hyp;
    int s, d, i, words;
  } cases[] = {
      {"lighting cue 42", "lighting cue forty two", 0, 0, 0, 4},
      {"the cue was late", "the cue is late", 1, 0, 0, 4},
      {"the cue was late", "the cue late", 0, 1, 0, 4},
      {"the cue was late", "the big cue was late", 0, 0, 1, 4},
      {"scene three", "", 0, 2, 0, 2},
      {"", "noise", 0, 0, 1, 0},
  };
  for (const auto& c : cases) {
    auto e = word_errors(c.ref, c.hyp);
    EXPECT_EQ(e.substitutions, c.s) << c.ref << " / " << c.hyp;
    EXPECT_EQ(e.deletions, c.d) << c.ref << " / " << c.hyp;
    EXPECT_EQ(e.insertions, c.i) << c.ref << " / " << c.hyp;
    EXPECT_EQ(e.reference_words, c.words) << c.ref;
  }
  EXPECT_DOUBLE_EQ(word_errors("the cue was late", "the cue is late").rate(), 0.25);

  // Which reference words came through, in place: the bench scores numbers
  // and names by these.
  struct Heard {
    const char* ref;
    const char* hyp;
    const char* marks;  // one per reference word: + heard, - not
  } heard[] = {
      {"cue 42 was late", "cue forty two was late", "+++++"},
      {"cue 42 was late", "q forty two is late", "-++-+"},
      {"hazel's cup", "the hazel cup", "-+"},
      {"page 12", "", "--"},
  };
  for (const auto& c : heard) {
    std::string marks;
    for (const auto& w : heard_words(c.ref, c.hyp)) marks += w.heard ? '+' : '-';
    EXPECT_EQ(marks, c.marks) << c.ref << " / " << c.hyp;
  }
}

TEST(HypothesisVote, KeepsWhatMostDecodesHeard) {
  struct Case {
    std::vector<std::string> hypotheses;
    const char* voted;
  } cases[] = {
      {{}, ""},
      {{"the cue was late"}, "the cue was late"},
      {{"the cue was late", "the cue is late", "the cue is late"}, "the cue is late"},
      // A tie goes to the first decode, the clip as it was recorded.
      {{"the cue was late", "the cue is late"}, "the cue was late"},
      {{"the cue was late", "the cue late", "the cue late"}, "the cue late"},
      {{"the cue late", "the cue was late", "the cue late"}, "the cue late"},
      {{"the cue late", "the cue was late", "the cue was late"}, "the cue was late"},
      // Words heard by only one decode at its own place do not survive.
      {{"on page twelve", "um on page twelve", "on page twelve now"}, "on page twelve"},
      {{"scene three", "", ""}, ""},
      {{"", "scene three", "scene three"}, "scene three"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& h : c.hypotheses) label += "[" + h + "] ";
    EXPECT_EQ(vote_words(c.hypotheses), c.voted) << label;
  }
}

// "page:10-20 twelve:21-40" -> timed words.
std::vector<TimedWord> timed(const std::string& text) {
  std::vector<TimedWord> out;
  std::istringstream in(text);
  for (std::string item; in >> item;) {
    const auto colon = item.rfind(':'), dash = item.rfind('-');
    out.push_back({item.substr(0, colon), std::stoi(item.substr(colon + 1, dash - colon - 1)),
                   std::stoi(item.substr(dash + 1))});
  }
  return out;
}

TEST(PlaceNumbers, TakesTheTeamModelsNumbersWhereTheMixHeardSomethingLikeThem) {
  struct Case {
    const char* why;
    const char* heard;
    const char* team_heard;
    const char* spliced;
  } cases[] = {
      {"the number the mix misheard is replaced", "on:0-9 page:10-30 to:31-40 wales:41-70 early:71-99",
       "on:0-9 page:10-30 twelve:31-68 early:69-99", "on page twelve early"},
      {"a misheard place word goes with it", "on:0-9 and:10-30 sixty:31-50 one:51-70",
       "on:0-9 page(2):10-30 <sil>:31-33 sixty:34-50 one:51-70", "on page(2) sixty one"},
      {"both agree: nothing changes", "cue:0-20 forty:21-40 two:41-60", "cue:0-20 forty:21-40 two:41-60",
       "cue forty two"},
      {"where the mix heard nothing like a place or a number, it stands", "the:0-9 kitchen:10-40 door:41-70",
       "the:0-9 cue:10-40 two:41-70", "the kitchen door"},
      {"a place word with no number after it changes nothing", "the:0-9 letter:10-30 scene:31-50 on:51-60",
       "the:0-9 letter:10-30 scene:31-50 on:51-60", "the letter scene on"},
      {"silences of the mix inside the number go too",
       "cue:0-20 <sil>:21-25 fifty:26-45 seven:46-60 is:61-70", "cue:0-20 fifty:21-45 seven:46-60 is:61-70",
       "cue fifty seven is"},
      {"two places in one note", "scene:0-20 for:21-40 on:41-50 page:51-70 to:71-80 wales:81-100",
       "scene:0-20 four:21-40 on:41-50 page:51-70 twelve:71-100", "scene four on page twelve"},
      {"nothing heard by the team's model", "cue:0-20 nine:21-40", "", "cue nine"},
  };
  for (const auto& c : cases) {
    std::string text;
    for (const auto& w : splice_place_numbers(timed(c.heard), timed(c.team_heard)))
      text += (text.empty() ? "" : " ") + w.word;
    EXPECT_EQ(text, c.spliced) << c.why;
  }
  EXPECT_TRUE(is_number_word("ninety(2)"));
  EXPECT_FALSE(is_number_word("for"));
  EXPECT_TRUE(is_place_word("scene"));
}

// Zero crossings per second over the middle half, where no edge frame counts.
double crossings_per_second(const std::vector<int16_t>& s, int rate) {
  const size_t from = s.size() / 4, to = 3 * s.size() / 4;
  int crossings = 0;
  for (size_t i = from + 1; i < to; ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
  return crossings * static_cast<double>(rate) / (to - from);
}

TEST(TempoChange, ChangesTheLengthAndKeepsThePitch) {
  constexpr int kRate = 16000;
  std::vector<int16_t> tone(kRate);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 180 * i / kRate));
  for (double speed : {0.8, 0.9, 1.1, 1.25}) {
    auto changed = change_tempo(tone, speed, kRate);
    EXPECT_NEAR(changed.size(), tone.size() / speed, kRate * 0.01) << speed;
    EXPECT_NEAR(crossings_per_second(changed, kRate), 360, 8) << speed;
  }
  // Nothing to do, nothing sensible to do, or too short to do it: unchanged.
  EXPECT_EQ(change_tempo(tone, 1.0, kRate), tone);
  EXPECT_EQ(change_tempo(tone, 0, kRate), tone);
  EXPECT_EQ(change_tempo(tone, 5, kRate), tone);
  const std::vector<int16_t> blip(100, 1000);
  EXPECT_EQ(change_tempo(blip, 0.9, kRate), blip);
}

// ---- the engines without a speech model -----------------------------------

using vm::testing::TempDir;

TEST(CommandEngine, ReadsTheTranscriptFromTheProgramsOutput) {
  TempDir dir;
  auto audio = dir.write("clip", "  Lighting cue 5 is late\n");
  TranscriptionRequest request;
  request.audio_path = audio;
  request.timeout = std::chrono::milliseconds(600);

  struct Case {
    const char* label;
    std::vector<std::string> argv;
    bool ok;
    const char* text_or_error;
  } cases[] = {
      // $0 is the audio path the engine appends.
      {"prints the transcript", {"/bin/sh", "-c", "cat \"$0\""}, true, "Lighting cue 5 is late"},
      {"fails", {"/bin/sh", "-c", "echo partial; exit 3"}, false, "status 3"},
      {"prints nothing", {"/bin/sh", "-c", "true"}, false, "No speech"},
      {"does not exist", {"/nonexistent/transcriber"}, false, "Could not start"},
      {"outlives its time", {"/bin/sh", "-c", "sleep 30"}, false, "too long"},
      // Closing its output does not let a program escape the deadline.
      {"closes output, keeps running", {"/bin/sh", "-c", "exec >&-; sleep 30"}, false, "too long"},
  };
  for (const auto& c : cases) {
    CommandEngine engine(c.argv);
    auto started = std::chrono::steady_clock::now();
    auto outcome = engine.transcribe(request);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.label;
    EXPECT_EQ(outcome.ok, c.ok) << c.label << ": " << outcome.error;
    EXPECT_NE((c.ok ? outcome.text : outcome.error).find(c.text_or_error), std::string::npos)
        << c.label << ": " << outcome.text << outcome.error;
  }
}

TEST(CommandEngine, StopsWhenTheClipIsDeleted) {
  std::atomic<bool> cancelled{true};
  TranscriptionRequest request;
  request.audio_path = "/dev/null";
  request.cancelled = &cancelled;
  CommandEngine engine({"/bin/sh", "-c", "sleep 30"});
  auto outcome = engine.transcribe(request);
  EXPECT_FALSE(outcome.ok);
  EXPECT_NE(outcome.error.find("cancelled"), std::string::npos);
}

TEST(FixtureEngine, AnswersFromFilesNamedAfterTheClip) {
  TempDir dir;
  dir.write("desktop-audio-1.txt", "Sound cue 4 is late\n");
  dir.write("phone.m4a.txt", "Props need a second cup");
  dir.write("blank.txt", "   ");
  fs::create_directories(dir.path / "inner");
  dir.write("secret.txt", "outside the fixtures");

  FixtureEngine with_default(dir.path / "inner", "Default transcript");
  FixtureEngine files_only(dir.path, "");
  struct Case {
    const char* label;
    TranscriptionEngine& engine;
    std::string clip_id, file_name;
    bool ok;
    const char* text;
  } cases[] = {
      {"by client clip id", files_only, "desktop-audio-1", "phone.m4a", true, "Sound cue 4 is late"},
      {"by file name", files_only, "unknown", "phone.m4a", true, "Props need a second cup"},
      {"blank file is no speech", files_only, "blank", "", false, ""},
      {"nothing matches", files_only, "other", "", false, ""},
      {"default text", with_default, "other", "", true, "Default transcript"},
      // Names that leave the directory are never followed.
      {"path in clip id", with_default, "../secret", "", true, "Default transcript"},
      {"path in file name", with_default, "", "../secret", true, "Default transcript"},
  };
  for (const auto& c : cases) {
    TranscriptionRequest request;
    request.client_clip_id = c.clip_id;
    request.file_name = c.file_name;
    auto outcome = c.engine.transcribe(request);
    EXPECT_EQ(outcome.ok, c.ok) << c.label;
    if (c.ok)
      EXPECT_EQ(outcome.text, c.text) << c.label;
    else
      EXPECT_FALSE(outcome.error.empty()) << c.label;
  }
}

TEST(EngineFactory, FallsBackToTheHonestEngine) {
  auto settings = [](const char* engine) {
    EngineSettings s;
    s.engine = engine;
    return s;
  };
  EngineSettings echo = settings("command");
  echo.command = {"/bin/echo"};
  EngineSettings no_model = settings("pocketsphinx");
  no_model.model_dir = "/nonexistent/model";
  struct Case {
    EngineSettings settings;
    const char* name;
  } cases[] = {
      {echo, "command"},
      {settings("command"), "unavailable"},
      {settings("fixture"), "fixture"},
      {settings("unavailable"), "unavailable"},
      {settings("whisper-of-the-gods"), "unavailable"},
      {no_model, "unavailable"},
  };
  for (const auto& c : cases) {
    auto engine = make_engine(c.settings);
    EXPECT_EQ(engine->name(), c.name) << c.settings.engine;
    if (engine->name() == std::string("unavailable")) {
      auto outcome = engine->transcribe({});
      EXPECT_FALSE(outcome.ok);
      EXPECT_FALSE(outcome.error.empty());
    }
  }
}

TEST(EngineFactory, ReadsSpeakingRatesForExtraHearings) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<double> rates;
  } cases[] = {
      {"", true, {}},          {"0.9,1.1", true, {0.9, 1.1}},
      {"1.25", true, {1.25}},  {"0.5,2", true, {0.5, 2.0}},
      {"0.4", false, {}},                            // too slow to be the same speech
      {"2.5", false, {}},      {"0.9,", false, {}},  // a trailing comma names no rate
      {"0.9,,1.1", false, {}}, {"fast", false, {}},
      {"1.1x", false, {}},     {"nan", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<double> rates = {7.0};
    std::string problem;
    EXPECT_EQ(parse_tempo_variants(c.text, rates, problem), c.ok) << c.text;
    EXPECT_EQ(rates, c.rates) << c.text;
    EXPECT_EQ(problem.empty(), c.ok) << c.text;
  }
}

// ---- pronunciations for words the dictionary lacks ------------------------

TEST(Pronunciation, MapsEspeakIpaOntoTheDictionarysPhones) {
  struct Case {
    const char* ipa;
    const char* phones;
  } cases[] = {
      {"hˈeɪzɚ", "HH EY Z ER"},  // diphthong and r-coloured vowel
      {"ɡˈoʊboʊ", "G OW B OW"},  // the IPA g, stress dropped
      {"tʃˈɜːtʃ", "CH ER CH"},   // affricates taken whole, length dropped
      {"dʒˈʌdʒ", "JH AH JH"},
      {"ʃɪvˈɔːn", "SH IH V AO N"},
      {"ˌɛlˈɛks\n", "EH L EH K S"},  // espeak-ng's trailing newline
      {"ˈˌː", ""},                   // marks alone carry no sound
  };
  for (const auto& c : cases) EXPECT_EQ(phones_from_ipa(c.ipa), c.phones) << c.ipa;
}

// ---- pocketsphinx on synthesised speech -----------------------------------

const fs::path kModel = "/usr/share/pocketsphinx/model/en-us";

// Speaks `text` into a WAV, or returns an empty path when espeak-ng is missing.
fs::path speak(const TempDir& dir, const std::string& name, const std::string& text) {
  if (find_program("espeak-ng").empty()) return {};
  auto path = dir.path / name;
  auto run = run_process({"espeak-ng", "-v", "en-us+f2", "-s", "150", "-w", path.string(), text},
                         {.timeout = std::chrono::seconds(20)});
  return run.exit_code == 0 ? path : fs::path();
}

// The team's model is mixed with the generic one: no generic word is lost,
// and the team's own words, those the generic model lacks too (a possessive
// name, an alias), come out more likely than the generic model makes them.
// One catalog is built once: again from memory, and in a new engine from the
// work folder.
TEST(PocketsphinxEngine, KeepsEveryGenericWordAndLiftsTheTeamsOwn) {
  ASSERT_TRUE(pocketsphinx_model_available(kModel))
      << "the speech model is not installed at " << kModel << " (scripts/install-deps.sh installs it)";
  TempDir dir;
  PocketsphinxSettings settings;
  settings.work_dir = dir.path / "models";
  settings.generic_share = 0.5;
  PocketsphinxEngine engine(settings);
  TeamVocabulary team{{{"Pyrotechnics", {"flash pot"}}, {"Lighting", {"gobo"}}}, {"Hazel Moreno"}};
  std::string error;
  ngram_model_t* mixed = engine.language_model(team, error);
  ASSERT_NE(mixed, nullptr) << error;
  ngram_model_t* generic = engine.generic_language_model(error);
  ASSERT_NE(generic, nullptr) << error;

  // A word neither model has scores as the generic model's unknown word: far
  // below any word it knows.
  const int32 unknown = ngram_score(generic, "zzqxv", nullptr);
  const uint32 generic_words = ngram_model_get_counts(generic)[0];
  ASSERT_GT(generic_words, 50000u);
  int unreachable = 0;
  std::string first_lost;
  for (uint32 wid = 0; wid < generic_words; ++wid) {
    const char* w = ngram_word(generic, static_cast<int32>(wid));
    if (!w || w[0] == '<') continue;
    if (ngram_score(mixed, w, nullptr) <= unknown && unreachable++ == 0) first_lost = w;
  }
  EXPECT_EQ(unreachable, 0) << "first generic word lost: " << first_lost;
  for (const char* w : {"pyrotechnics", "hazel", "lighting"})
    EXPECT_GT(ngram_score(mixed, w, nullptr), ngram_score(generic, w, nullptr)) << w;
  for (const char* w : {"hazel's", "moreno's", "gobo"})
    EXPECT_GT(ngram_score(mixed, w, nullptr), ngram_score(generic, w, nullptr)) << w;
  // The mix's part, and the team's model alone that numbers are heard again with.
  EXPECT_EQ(engine.models_built(), 2);

  auto reordered = team;
  std::reverse(reordered.tags.begin(), reordered.tags.end());
  EXPECT_EQ(engine.language_model(reordered, error), mixed);
  EXPECT_EQ(engine.models_built(), 2);
  PocketsphinxEngine restarted(settings);
  ASSERT_NE(restarted.language_model(team, error), nullptr) << error;
  EXPECT_EQ(restarted.models_built(), 0) << "the stored model is read back, not built again";
}

TEST(PocketsphinxEngine, HearsTheTeamsWordsAndPicksUpCatalogChanges) {
  ASSERT_TRUE(pocketsphinx_model_available(kModel))
      << "the speech model is not installed at " << kModel << " (scripts/install-deps.sh installs it)";
  TempDir dir;
  auto note = speak(dir, "note.wav", "lighting the follow spot was late on cue forty two");
  auto custom = speak(dir, "custom.wav", "props for okafor's entrance");
  ASSERT_FALSE(note.empty() || custom.empty())
      << "espeak-ng is not installed (scripts/install-deps.sh installs it)";

  PocketsphinxSettings settings;
  settings.work_dir = dir.path / "models";
  PocketsphinxEngine engine(settings);
  TranscriptionRequest request;
  request.content_type = "audio/wav";
  request.vocabulary.tags = {{"Lighting", {"follow spot", "lights"}}, {"Sound", {"mic"}}};

  request.audio_path = note;
  auto heard = engine.transcribe(request);
  ASSERT_TRUE(heard.ok) << heard.error;
  EXPECT_NE(heard.text.find("lighting"), std::string::npos) << heard.text;
  EXPECT_NE(heard.text.find("forty two"), std::string::npos) << heard.text;

  // A member who joins later is heard, in the possessive too, once the team
  // has them: no dictionary knows the name, so it is heard by the
  // pronunciation guessed for it.
  request.audio_path = custom;
  auto before = engine.transcribe(request);
  EXPECT_EQ(before.text.find("okafor"), std::string::npos) << before.text;
  request.vocabulary.member_names.push_back("Grace Okafor");
  auto after = engine.transcribe(request);
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_NE(after.text.find("okafor's"), std::string::npos) << after.text;

  // "mic" is said as the theatre says it, not as the dictionary's "Mick".
  auto mic = speak(dir, "mic.wav", "sound the body mic is crackling");
  ASSERT_FALSE(mic.empty());
  request.audio_path = mic;
  auto heard_mic = engine.transcribe(request);
  ASSERT_TRUE(heard_mic.ok) << heard_mic.error;
  EXPECT_NE((heard_mic.text + " ").find("mic "), std::string::npos) << heard_mic.text;

  // Silence is reported, never invented.
  auto silence = dir.write("silence.wav", wav(1, 1, 16000, 16, pcm16(std::vector<int16_t>(16000, 0))));
  request.audio_path = silence;
  EXPECT_FALSE(engine.transcribe(request).ok);

  // Heard again at other speaking rates, the note still comes through the vote.
  // A further decoder argument replaces the engine's own choice of that flag
  // (the parser refuses a flag given twice).
  settings.tempo_variants = {0.9, 1.1};
  settings.decoder_arguments = {"-fwdtree", "yes", "-lw", "8"};
  PocketsphinxEngine voting(settings);
  request.audio_path = note;
  auto voted = voting.transcribe(request);
  ASSERT_TRUE(voted.ok) << voted.error;
  EXPECT_NE(voted.text.find("follow spot"), std::string::npos) << voted.text;
  EXPECT_NE(voted.text.find("forty two"), std::string::npos) << voted.text;
}

}  // namespace
}  // namespace vm::transcription
